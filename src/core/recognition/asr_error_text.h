#pragma once
// The error code of a recognition failure text, shared by the runtime's streaming path and the
// batch recognition task so both report a failure under the same code.

#include <string>
#include <string_view>

namespace voxella::core {

// The text between the first "[ERR_" and the next "]" when it is at least 8 bytes long (an
// embedded registered code such as "[ERR_ASR_002]"); otherwise, on the lower-cased text,
// "ERR_ASR_001" for "timeout" or "超时", "ERR_ASR_003" for "connect", "unavailable", "dns" or
// "network", "ERR_SEC_001" for "401", "403", "unauthorized" or "forbidden", else "ERR_ASR_008".
// The first rule that applies wins. Never fails.
std::string classify_error_text(std::string_view error_text);

}  // namespace voxella::core
