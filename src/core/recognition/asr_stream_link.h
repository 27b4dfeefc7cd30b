#pragma once
// What the streaming session needs of one recognition connection, as an interface: the session
// then builds in every configuration, while the WebSocket client behind it exists only where its
// TLS stack does. `websocket_stream_connector` is that client; a build without it hands the
// session a connector whose connections all fail, and the session falls back to HTTP.
//
// A link has the client's promises: not thread-safe, one task uses it, and destroying it cancels
// the stream (the connection task sends what was queued, then the cancel message).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "core/recognition/asr_stream_client.h"
#include "core/recognition/asr_stream_protocol.h"

namespace voxella::core {

class StreamLink {
 public:
  virtual ~StreamLink() = default;
  // Queues one binary audio frame; fails once the connection has ended or after its send limit.
  virtual boost::asio::awaitable<base::Result<void>> send_audio_chunk(std::string bytes) = 0;
  // Queues the finish message, with `last_chunk` as its final audio when present.
  virtual boost::asio::awaitable<base::Result<void>> send_finish(std::optional<std::string> last_chunk) = 0;
  // The next event; nothing once the connection has ended and every buffered event was taken.
  virtual boost::asio::awaitable<std::optional<StreamEvent>> recv_event() = 0;
  // A buffered event, else whether the connection is still open; never waits.
  virtual StreamTake try_recv_event() = 0;
};

class StreamConnector {
 public:
  virtual ~StreamConnector() = default;
  // Opens one connection and sends its start message; the failure text otherwise.
  virtual boost::asio::awaitable<base::Result<std::unique_ptr<StreamLink>>> connect(StreamConnectParams params) = 0;
  // Takes over a connection the preconnect opened.
  virtual std::unique_ptr<StreamLink> adopt(StreamClient client) = 0;
};

// Connections through the WebSocket client (not in builds without it).
std::shared_ptr<StreamConnector> websocket_stream_connector(StreamClientSettings settings = {});

}  // namespace voxella::core
