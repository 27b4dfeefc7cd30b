#pragma once
// The small enumerations of a task and their text names. PressType, TaskOutcome, Domain, Scene,
// LengthHint and StylePreference belong with the shared records; they are declared here until
// those land in src/model.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json/names.h"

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

enum class PressType : std::uint8_t { Short, Long, HelpMeDo, Translation };
inline constexpr base::json::Names<PressType, 4> kPressTypeNames{{"short", "long", "help_me_do", "translation"}};
constexpr const auto& json_names(base::json::Tag<PressType>) { return kPressTypeNames; }
constexpr std::string_view press_type_name(PressType p) { return kPressTypeNames.name(p); }

// How a finished task ended, as history rows store it.
enum class TaskOutcome : std::uint8_t { Success, Failed, WaitingInsert };
inline constexpr base::json::Names<TaskOutcome, 3> kTaskOutcomeNames{{"success", "failed", "waiting_insert"}};
constexpr const auto& json_names(base::json::Tag<TaskOutcome>) { return kTaskOutcomeNames; }

enum class Domain : std::uint8_t { Code, CustomerService, Creative, General };
inline constexpr base::json::Names<Domain, 4> kDomainNames{{"code", "customer_service", "creative", "general"}};
constexpr const auto& json_names(base::json::Tag<Domain>) { return kDomainNames; }

enum class Scene : std::uint8_t { ChatReply, Document, Command, PlainInput };
inline constexpr base::json::Names<Scene, 4> kSceneNames{{"chat_reply", "document", "command", "plain_input"}};
constexpr const auto& json_names(base::json::Tag<Scene>) { return kSceneNames; }

enum class LengthHint : std::uint8_t { Short, Normal, Expand };
inline constexpr base::json::Names<LengthHint, 3> kLengthHintNames{{"short", "normal", "expand"}};
constexpr const auto& json_names(base::json::Tag<LengthHint>) { return kLengthHintNames; }

enum class StylePreference : std::uint8_t { Standard, Humor, SichuanLight, HighEq, SpicyRoastLight };
inline constexpr base::json::Names<StylePreference, 5> kStylePreferenceNames{
    {"standard", "humor", "sichuan_light", "high_eq", "spicy_roast_light"}};
constexpr const auto& json_names(base::json::Tag<StylePreference>) { return kStylePreferenceNames; }

// The routing of a target window.
struct AppRoute {
  float confidence = 0.0F;
  Domain domain = Domain::General;
  Scene scene = Scene::PlainInput;

  friend bool operator==(const AppRoute&, const AppRoute&) = default;
};

}  // namespace voxella::app::runtime
