#pragma once
// The state of a task and the shared records the runtime names it by.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json/names.h"
#include "model/app_route.h"
#include "model/finished_task.h"
#include "model/preferences.h"
#include "model/task_records.h"

namespace voxella::app::runtime {

// The state of the active task. Only the TaskCoordinator changes it.
enum class TaskState : std::uint8_t {
  Idle,
  Recording,
  Transcribing,
  Organizing,
  Injecting,
  WaitingInsert,
  Inserted,
  UndoWindowClosed,
  Canceled,
  Failed,
};
inline constexpr std::size_t kTaskStateCount = 10;

// The variant name as the coordinator's transition lines print it ("Recording").
constexpr std::string_view task_state_name(TaskState s) {
  constexpr std::string_view kNames[kTaskStateCount] = {
      "Idle",          "Recording", "Transcribing",     "Organizing", "Injecting",
      "WaitingInsert", "Inserted",  "UndoWindowClosed", "Canceled",   "Failed"};
  return kNames[static_cast<std::size_t>(s)];
}

// The name the pages see in "task_state_changed" and AppStatus, for the states that have one.
constexpr std::optional<std::string_view> task_state_event_name(TaskState s) {
  switch (s) {
    case TaskState::Idle:
      return "idle";
    case TaskState::Recording:
      return "recording";
    case TaskState::Transcribing:
      return "transcribing";
    case TaskState::Organizing:
      return "organizing";
    case TaskState::Injecting:
      return "injecting";
    case TaskState::WaitingInsert:
      return "waiting_insert";
    default:
      return std::nullopt;
  }
}

// How a recording was started; kept with it, since only a role capture may cancel its own.
enum class RecordingTrigger : std::uint8_t { MainKey, ThirdKey, RoleCapture };

// The shared records of a task, as every layer names them.
using model::AppRoute;
using model::Domain;
using model::LengthHint;
using model::PressType;
using model::Scene;
using model::StylePreference;
using model::TaskOutcome;
constexpr std::string_view press_type_name(PressType p) { return model::kPressTypeNames.name(p); }

}  // namespace voxella::app::runtime
