#pragma once
// The records of a finished task that the runtime hands to storage: the window it was aimed at,
// the route it was written for, its timing trace and the task record itself. History rows,
// timing traces and the application status are all written from a TaskRecord.

#include <cstdint>
#include <optional>
#include <string>

#include "model/app_route.h"
#include "model/preferences.h"
#include "model/task_records.h"

namespace voxella::model {

// The foreground window: image file name, full image path and title.
struct FocusSnapshot {
  std::string app_name;        // e.g. "notepad.exe"
  std::string app_executable;  // full image path
  std::string window_title;

  friend bool operator==(const FocusSnapshot&, const FocusSnapshot&) = default;
};

// {"app_name":…,"app_executable":…,"window_title":…}, the form history rows store.
void write_json(std::string& out, const FocusSnapshot& focus);

// The context router's answer for the window a task was aimed at.
struct AppRoute {
  Domain domain = Domain::General;
  Scene scene = Scene::PlainInput;
  float confidence = 0.35f;

  friend bool operator==(const AppRoute&, const AppRoute&) = default;
};

// The timing part of a finished task. Stamps are local RFC 3339 texts with milliseconds.
struct PerfTrace {
  std::string trace_id;
  std::string task_id;
  std::string result;  // the outcome text given to the snapshot
  std::optional<std::string> record_start_at, record_end_at, asr_start_at, asr_end_at;
  std::optional<std::string> organize_start_at, organize_end_at, inject_start_at, inject_end_at;
  std::optional<std::string> error_code;
  PressType press_type = PressType::Short;
};

// The snapshot of a finished task.
struct TaskRecord {
  std::optional<std::uint64_t> output_chars;  // characters of final_text
  std::optional<std::uint64_t> duration_ms;
  std::string trace_id;
  std::string task_id;
  std::string app_name;
  std::string app_executable;
  std::string window_title;
  PerfTrace perf_trace;
  std::optional<std::string> raw_asr;
  std::optional<std::string> final_text;
  std::optional<std::string> error_code;
  std::optional<std::string> asr_provider;
  std::optional<std::string> llm_provider;
  std::optional<std::string> prompt_version;
  std::optional<AppRoute> route;
  TaskOutcome status = TaskOutcome::Success;
  PressType press_type = PressType::Short;
  std::optional<LengthHint> length_hint;
  std::optional<StylePreference> style;
};

}  // namespace voxella::model
