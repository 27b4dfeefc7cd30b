// Feeds arbitrary bytes as a server text frame of the recognition stream through the reader, the
// mapping to a stream event and the fault redaction. Any crash or sanitizer report is a finding,
// and so is a redacted fault that still holds a string value of the frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/fault_redaction.h"
#include "core/recognition/asr_stream_protocol.h"
#include "model/recognition_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto message = voxella::model::deserialize_server_message(frame);
  if (message.ok()) {
    const voxella::core::StreamEvent event = voxella::core::server_message_to_event(*message);
    if (voxella::core::stream_event_label(event).empty()) std::abort();
    return 0;
  }
  const std::string redacted = voxella::base::json::redact_fault_values(message.error());
  if (redacted.find('"') != std::string::npos) std::abort();
  return 0;
}
