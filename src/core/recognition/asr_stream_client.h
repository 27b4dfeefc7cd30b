#pragma once
// The WebSocket client of the streaming recognition service behind the voice proxy.
//
// `connect_stream` opens one connection per recording attempt (TCP, TLS for wss, the upgrade with
// the voice-proxy headers) within 5 s, sends the JSON start message and starts one background
// task that alone reads and writes the socket. The caller then drives it through the returned
// `StreamClient`: audio chunks and the finish message go in through a bounded command channel
// (256), stream events come out through a bounded event channel (64). Dropping the client is the
// only way to cancel: the task sends every command queued before the drop, then the cancel
// message, and ends. Nothing here retries or reconnects; the session decides that.
//
// Promises:
// - Frames leave in queue order: start, audio in the order queued, at most one finish, cancel last.
// - Every frame write has a 5 s deadline, so a server that stops reading cannot hold the task.
// - A sender waits at most 5 s for room in the command channel ("stream client 发送超时"), so a
//   task stuck on a full event channel and a session stuck on a full command channel cannot wait
//   for each other for ever.
// - While the event channel is full the task neither reads the socket nor takes commands.
// - No token travels over plain ws:// except to a loopback host; no fault text quotes a value of
//   a server message (recognised speech) into a log line or an event.
// - Not thread-safe: one task (the session) uses a client.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/runtime/channel.h"
#include "core/recognition/asr_stream_protocol.h"

namespace voxella::core {

class BackendAccess;
class ProxyUserTokenStore;

inline constexpr std::size_t kStreamCommandCapacity = 256;
inline constexpr std::size_t kStreamEventCapacity = 64;
inline constexpr auto kStreamConnectTimeout = std::chrono::milliseconds{5000};
inline constexpr auto kStreamWriteTimeout = std::chrono::milliseconds{5000};
inline constexpr auto kStreamSendWait = std::chrono::milliseconds{5000};

// The error texts of the client side.
inline constexpr std::string_view kStreamClientClosedText = "stream client 已关闭";
inline constexpr std::string_view kStreamClientSendTimeoutText = "stream client 发送超时";

// Where the tokens and the trusted certificates come from; the defaults are the process-wide ones.
struct StreamClientSettings {
  const BackendAccess* access = nullptr;  // nothing: backend_access()
  ProxyUserTokenStore* users = nullptr;   // nothing: proxy_user_token_store()
  // PEM certificates trusted beside the system store (tests' own CA).
  std::string extra_root_ca_pem;
};

// What the client queues for the background task.
struct StreamAudio {
  std::string bytes;  // one binary frame
};
struct StreamFinish {
  std::optional<std::string> last_chunk;
};
using StreamCommand = std::variant<StreamAudio, StreamFinish>;

// The outcome of a non-blocking take from the event channel.
enum class StreamTakeStatus { Event, Empty, Closed };
struct StreamTake {
  StreamTakeStatus status = StreamTakeStatus::Empty;
  std::optional<StreamEvent> event;
};

// The session's handle on one connection. Move-only; dropping it cancels the stream.
class StreamClient {
 public:
  StreamClient(StreamClient&&) noexcept = default;
  StreamClient& operator=(StreamClient&&) noexcept = default;
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;
  ~StreamClient() = default;

  // Queues one audio frame; fails with "stream client 已关闭" once the task has ended and with
  // "stream client 发送超时" after 5 s without room.
  boost::asio::awaitable<base::Result<void>> send_audio_chunk(std::string bytes);
  // Queues the finish message, with the same waiting and failures.
  boost::asio::awaitable<base::Result<void>> send_finish(std::optional<std::string> last_chunk);

  // The next event; nothing once the task has ended and every buffered event was taken.
  boost::asio::awaitable<std::optional<StreamEvent>> recv_event();
  // An event if one is buffered, else whether the stream is still open.
  StreamTake try_recv_event();
  // Whether the connected socket sends without the Nagle delay (diagnostics).
  bool tcp_no_delay() const;

  struct Shared;

 private:
  friend boost::asio::awaitable<base::Result<StreamClient>> connect_stream(StreamConnectParams params,
                                                                           StreamClientSettings settings);
  StreamClient(base::Sender<StreamCommand> commands, base::Receiver<StreamEvent> events,
               std::shared_ptr<Shared> shared);

  // By reference: g++ 12 may destroy a temporary inside a co_await expression twice.
  boost::asio::awaitable<base::Result<void>> queue(StreamCommand& command);

  base::Sender<StreamCommand> commands_;
  base::Receiver<StreamEvent> events_;
  std::shared_ptr<Shared> shared_;
};

// Opens the connection and starts its background task; any failure returns only its text
// ("[asr-stream-client] WS 连接失败: …" and the others) and leaves nothing running.
boost::asio::awaitable<base::Result<StreamClient>> connect_stream(StreamConnectParams params,
                                                                  StreamClientSettings settings = {});

}  // namespace voxella::core
