#pragma once
// Fault texts of the JSON reader quote the offending value ("invalid type: string \"…\", expected
// a boolean"), and the values of backend answers are user text: recognised speech, rewritten
// drafts, assistant replies. Before such a fault reaches a log line or an error event, each
// quoted value gives way to its length, so the line still says which field failed, how and where.

#include <string>
#include <string_view>

namespace voxella::base::json {

// `fault` with each double-quoted value (its escapes honoured) and each unknown enum name replaced
// by "(N chars)", N counted in code points of the value as read. Field names, expectations and
// the "at line L column C" position are kept byte for byte.
std::string redact_fault_values(std::string_view fault);

}  // namespace voxella::base::json
