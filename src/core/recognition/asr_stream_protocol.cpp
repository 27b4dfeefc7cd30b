/*
 * Turns base URLs, parsed server messages and close frames into stream URLs, events and log text,
 * and builds the client's JSON messages. These functions keep no state; the close sniffer does,
 * carrying its position from one feed call to the next. feed walks the bytes from the upgrade head
 * into frame headers and payloads, start_payload decodes a complete header, and end_frame records
 * a close and waits for the next header. The sniffer never goes back to the head, so each
 * connection needs its own, fed in wire order.
 */
#include "core/recognition/asr_stream_protocol.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/base64.h"
#include "base/json/writer.h"

namespace voxella::core {
namespace {

constexpr std::string_view kStreamPath = "/asr/stream";
constexpr std::string_view kHttpPrefix = "http://";
constexpr std::string_view kHttpsPrefix = "https://";
constexpr std::string_view kWsPrefix = "ws://";
constexpr std::string_view kWssPrefix = "wss://";
constexpr std::string_view kFormatOpus = "ogg_opus";
constexpr std::string_view kFormatPcm = "pcm_s16le";
constexpr std::string_view kTypeReady = "ready";
constexpr std::string_view kTypePartial = "partial";
constexpr std::string_view kTypeFinal = "final";
constexpr std::string_view kTypeError = "error";
constexpr std::string_view kCancelMessage = R"({"type":"cancel"})";
constexpr std::string_view kUnknownTypeMessage = "未知消息类型: {}";
constexpr std::string_view kDefaultErrorText = "unknown error";
constexpr std::string_view kDefaultProvider = "unknown";
constexpr std::string_view kCloseDescription = "ws_close class={} code={} reason_len={}";
constexpr std::string_view kCloseWithoutFrame = "ws_close class=unknown code=none reason_len=0";

// Codes that match no test fall through to "bad": 0 to 999, 1004, 1014 and everything from 5000
// up.
std::string_view close_class(std::uint16_t code) {
  if (code == 1000) return "normal";
  if (code == 1001 || code == 1012 || code == 1013) return "retryable";
  if (code == 1005) return "missing_status";
  if (code == 1006) return "abnormal";
  if (code == 1011) return "server";
  if (code == 1015) return "tls";
  if ((code >= 1002 && code <= 1003) || (code >= 1007 && code <= 1010)) return "protocol";
  if (code >= 1016 && code <= 2999) return "reserved";
  if (code >= 3000 && code <= 3999) return "iana";
  if (code >= 4000 && code <= 4999) return "library";
  return "bad";
}

}  // namespace

std::string stream_ws_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string url;
  if (base_url.starts_with(kHttpPrefix)) {
    url = fmt::format("{}{}", kWsPrefix, base_url.substr(kHttpPrefix.size()));
  } else if (base_url.starts_with(kHttpsPrefix)) {
    url = fmt::format("{}{}", kWssPrefix, base_url.substr(kHttpsPrefix.size()));
  } else {
    url = std::string(base_url);
  }
  url += kStreamPath;
  return url;
}

std::string_view stream_event_label(const StreamEvent& event) {
  // Indexed by the variant's alternative, so this order must follow StreamEvent; a swap there
  // would still compile and mislabel events.
  static constexpr std::string_view kLabels[] = {"ready", "partial", "final", "error", "disconnected"};
  return kLabels[event.index()];
}

StreamEvent server_message_to_event(const model::ServerMessage& message) {
  if (message.type == kTypeReady) return StreamReady{message.request_id.value_or("")};
  if (message.type == kTypePartial) return StreamPartial{message.text.value_or(""), message.stable.value_or(true)};
  if (message.type == kTypeFinal) {
    return StreamFinal{message.text.value_or(""), message.provider.value_or(std::string(kDefaultProvider)),
                       message.duration_ms, message.finish_to_final_ms, message.x_tt_logid};
  }
  if (message.type == kTypeError) {
    return StreamError{message.code.value_or(std::string(kStreamErrorCode)),
                       message.error.value_or(std::string(kDefaultErrorText))};
  }
  return StreamError{std::string(kStreamErrorCode), fmt::format(fmt::runtime(kUnknownTypeMessage), message.type)};
}

std::string describe_ws_close(const std::optional<WsCloseFrame>& frame) {
  if (!frame) return std::string(kCloseWithoutFrame);
  return fmt::format(fmt::runtime(kCloseDescription), close_class(frame->code), frame->code, frame->reason.size());
}

namespace {
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr unsigned char kOpcodeMask = 0x0F;
constexpr unsigned char kCloseOpcode = 0x08;
constexpr unsigned char kMaskBit = 0x80;
constexpr unsigned char kLength7Mask = 0x7F;
constexpr unsigned char kLength16 = 126;
constexpr unsigned char kLength64 = 127;
constexpr std::size_t kMaskKeyBytes = 4;
constexpr std::size_t kControlPayloadMax = 125;
constexpr std::uint16_t kNoStatusCloseCode = 1005;
}  // namespace

// The input may be split anywhere, even inside a header, since all progress lives in members. Each
// pass consumes at least one byte: Payload is never left current with nothing remaining, because
// start_payload ends an empty frame itself.
void WsCloseSniffer::feed(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    switch (state_) {
      case State::Head: {
        const char c = bytes[at++];
        if (c == kHeadEnd[head_matched_]) {
          if (++head_matched_ == kHeadEnd.size()) state_ = State::FrameHeader;
        } else {
          // A mismatching CR may itself open the terminator: in CR CR LF CR LF the second CR sets
          // the count to 1, not 0, and the match still completes.
          head_matched_ = c == kHeadEnd[0] ? 1 : 0;
        }
        break;
      }
      case State::FrameHeader: {
        header_.push_back(bytes[at++]);
        if (header_.size() < 2) break;
        const auto b1 = static_cast<unsigned char>(header_[1]);
        const unsigned char len7 = b1 & kLength7Mask;
        const std::size_t extended = len7 == kLength16 ? 2 : len7 == kLength64 ? 8 : 0;
        const bool masked = (b1 & kMaskBit) != 0;
        // The header is 2 to 14 bytes long. A second byte of 0xFE means masked with length code
        // 126, so 2 + 2 + 4 = 8 bytes are gathered before it is decoded.
        if (header_.size() == 2 + extended + (masked ? kMaskKeyBytes : 0)) start_payload();
        break;
      }
      case State::Payload: {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - at));
        // Only close payloads are kept, and at most 125 bytes of them, so a huge declared length
        // cannot grow the buffer; the rest is just counted off.
        for (std::size_t i = 0; in_close_ && i < take && close_payload_.size() < kControlPayloadMax; ++i) {
          char c = bytes[at + i];
          // The kept size is the payload position, so the key stays in step when a payload spans
          // several calls: the sixth byte uses mask_[1].
          if (masked_) c = static_cast<char>(c ^ mask_[close_payload_.size() % kMaskKeyBytes]);
          close_payload_.push_back(c);
        }
        at += take;
        remaining_ -= take;
        if (remaining_ == 0) end_frame();
        break;
      }
    }
  }
}

void WsCloseSniffer::start_payload() {
  const auto b0 = static_cast<unsigned char>(header_[0]);
  const auto b1 = static_cast<unsigned char>(header_[1]);
  const unsigned char len7 = b1 & kLength7Mask;
  std::size_t pos = 2;
  std::uint64_t length = len7;
  if (len7 == kLength16 || len7 == kLength64) {
    const std::size_t n = len7 == kLength16 ? 2 : 8;
    length = 0;
    // Big-endian: the bytes 0x01 0x2C give 1 * 256 + 44 = 300.
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | static_cast<unsigned char>(header_[pos + i]);
    pos += n;
  }
  masked_ = (b1 & kMaskBit) != 0;
  for (std::size_t i = 0; masked_ && i < kMaskKeyBytes; ++i) mask_[i] = static_cast<unsigned char>(header_[pos + i]);
  in_close_ = (b0 & kOpcodeMask) == kCloseOpcode;
  close_payload_.clear();
  remaining_ = length;
  header_.clear();
  state_ = State::Payload;
  // An empty frame has no payload byte to finish it; without this call a bare close would go
  // unrecorded until more data came.
  if (remaining_ == 0) end_frame();
}

void WsCloseSniffer::end_frame() {
  if (in_close_) {
    if (close_payload_.empty()) {
      last_close_ = WsCloseFrame{kNoStatusCloseCode, {}};
    } else if (close_payload_.size() >= 2) {
      // Network byte order: 0x03 0xE8 is 1000. A later close replaces an earlier one, while a
      // one-byte payload leaves the earlier one in place.
      const auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(close_payload_[0]) << 8) |
                                                   static_cast<unsigned char>(close_payload_[1]));
      last_close_ = WsCloseFrame{code, close_payload_.substr(2)};
    }
  }
  in_close_ = false;
  state_ = State::FrameHeader;
}

std::string stream_start_message(const StreamConnectParams& params) {
  // Keys in ascending byte order.
  std::string out;
  base::json::ObjectWriter w(out);
  w.field("chunk_ms", params.chunk_ms)
      .field("format", params.opus ? kFormatOpus : kFormatPcm)
      .field("hotwords", params.hotwords);
  if (!params.language.empty()) w.field("language", params.language);
  w.field_if_present("purpose", params.purpose)
      .field("sample_rate", static_cast<std::uint64_t>(kStreamSampleRateHz))
      .field("trace_id", params.trace_id)
      .field("type", std::string_view("start"));
  w.end();
  return out;
}

std::string stream_finish_message(const std::optional<std::string>& last_chunk) {
  std::string out;
  base::json::ObjectWriter w(out);
  // The chunk is raw bytes, which a JSON string cannot carry as they are, hence Base64. No value
  // omits the key; an empty chunk still writes it, with an empty string.
  if (last_chunk) w.field("last_chunk", base::base64_encode(*last_chunk));
  w.field("type", std::string_view("finish"));
  w.end();
  return out;
}

std::string_view stream_cancel_message() { return kCancelMessage; }

}  // namespace voxella::core
