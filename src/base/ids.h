#pragma once
// Identifiers: a prefix followed by a new version-4 UUID in lower-case hyphenated form.

#include <string>
#include <string_view>

namespace voxella::base {

inline constexpr std::string_view kTaskIdPrefix = "task-";
inline constexpr std::string_view kTraceIdPrefix = "trace-";
inline constexpr std::string_view kHelpMeDoTaskIdPrefix = "hmd-task-";

// A random (version 4) UUID, e.g. "3b241101-e2bb-4255-8caf-4136c566a962".
std::string new_uuid_v4();

// `prefix` followed by a new UUID.
std::string new_prefixed_id(std::string_view prefix);

inline std::string new_task_id() { return new_prefixed_id(kTaskIdPrefix); }
inline std::string new_trace_id() { return new_prefixed_id(kTraceIdPrefix); }
inline std::string new_help_me_do_task_id() { return new_prefixed_id(kHelpMeDoTaskIdPrefix); }

}  // namespace voxella::base
