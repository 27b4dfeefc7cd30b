#pragma once
// The vocabulary of the streaming recognition WebSocket: the stream URL, the client's JSON
// messages, the server's messages as stream events and the close-code classes. Pure functions,
// shared by the client and the fuzz target that feeds them arbitrary server frames.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/recognition_answers.h"

namespace voxella::core {

inline constexpr std::uint32_t kStreamSampleRateHz = 16000;
// The code of every failure the stream itself reports as an Error event.
inline constexpr std::string_view kStreamErrorCode = "ERR_ASR_009";

// The stream endpoint of an API base URL: trailing "/" removed, the scheme prefix http:// or
// https:// turned into ws:// or wss:// (only the prefix: a URL may carry "http://" in its path),
// then "/asr/stream" appended.
std::string stream_ws_url(std::string_view base_url);

struct StreamReady {
  std::string request_id;
  bool operator==(const StreamReady&) const = default;
};
struct StreamPartial {
  std::string text;
  bool stable = true;
  bool operator==(const StreamPartial&) const = default;
};
struct StreamFinal {
  std::string text;
  std::string provider;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> finish_to_final_ms;
  std::optional<std::string> x_tt_logid;
  bool operator==(const StreamFinal&) const = default;
};
struct StreamError {
  std::string code;
  std::string message;
  bool operator==(const StreamError&) const = default;
};
struct StreamDisconnected {
  std::string reason;
  bool operator==(const StreamDisconnected&) const = default;
};

// What the background task reports; Final and Error end it.
using StreamEvent = std::variant<StreamReady, StreamPartial, StreamFinal, StreamError, StreamDisconnected>;

// "ready", "partial", "final", "error" or "disconnected".
std::string_view stream_event_label(const StreamEvent& event);

// A parsed server message as the event the session sees (defaults for absent fields, unknown
// types as Error "ERR_ASR_009" / "未知消息类型: {type}").
StreamEvent server_message_to_event(const model::ServerMessage& message);

// The close frame a server sent: code and reason as received.
struct WsCloseFrame {
  std::uint16_t code = 0;
  std::string reason;
};

// "ws_close class={} code={} reason_len={}"; a close without a frame gives
// "ws_close class=unknown code=none reason_len=0".
std::string describe_ws_close(const std::optional<WsCloseFrame>& frame);

// Follows the bytes a server sends on one connection (the upgrade answer's head, then frame
// headers and payloads) and keeps its last close frame as it was written: code and reason as
// sent, 1005 for an empty one. The socket layer refuses to hand over a close code that RFC 6455
// forbids on the wire (1004, 1005, 1015, 0..999, ...), yet such a close is still described by its
// code. A close payload of one byte carries no code and is not kept.
class WsCloseSniffer {
 public:
  void feed(std::string_view bytes);
  const std::optional<WsCloseFrame>& last_close() const { return last_close_; }

 private:
  enum class State { Head, FrameHeader, Payload };
  void start_payload();
  void end_frame();

  State state_ = State::Head;
  std::size_t head_matched_ = 0;  // bytes of "\r\n\r\n" matched so far
  std::string header_;
  std::uint64_t remaining_ = 0;
  bool in_close_ = false;
  bool masked_ = false;
  unsigned char mask_[4] = {0, 0, 0, 0};
  std::string close_payload_;
  std::optional<WsCloseFrame> last_close_;
};

// The settings of one connection.
struct StreamConnectParams {
  std::string url;       // from stream_ws_url
  std::string trace_id;  // "trace-" and a UUID
  std::vector<std::string> hotwords;
  std::string language;  // empty: no language is sent
  std::uint64_t chunk_ms = 100;
  std::optional<std::string> purpose;  // only "translation" is passed
  bool opus = true;                    // Ogg/Opus pages, else raw PCM16
};

// The compact start message, keys in ascending byte order.
std::string stream_start_message(const StreamConnectParams& params);
// The finish message; `last_chunk` travels as standard Base64.
std::string stream_finish_message(const std::optional<std::string>& last_chunk);
// The cancel message.
std::string_view stream_cancel_message();

}  // namespace voxella::core
