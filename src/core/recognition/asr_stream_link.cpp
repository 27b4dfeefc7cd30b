/*
 * Adapts the WebSocket client to the session's link and connector interfaces. The connector keeps
 * one set of settings and opens each connection with it; the resulting client moves into a link
 * that owns it and forwards calls unchanged. A connection opened earlier enters through adopt and
 * is then driven the same way.
 */
#include "core/recognition/asr_stream_link.h"

#include <utility>

namespace voxella::core {
namespace {

class ClientLink final : public StreamLink {
 public:
  explicit ClientLink(StreamClient client) : client_(std::move(client)) {}

  boost::asio::awaitable<base::Result<void>> send_audio_chunk(std::string bytes) override {
    co_return co_await client_.send_audio_chunk(std::move(bytes));
  }
  boost::asio::awaitable<base::Result<void>> send_finish(std::optional<std::string> last_chunk) override {
    co_return co_await client_.send_finish(std::move(last_chunk));
  }
  boost::asio::awaitable<std::optional<StreamEvent>> recv_event() override { co_return co_await client_.recv_event(); }
  StreamTake try_recv_event() override { return client_.try_recv_event(); }

 private:
  StreamClient client_;
};

class WebSocketConnector final : public StreamConnector {
 public:
  explicit WebSocketConnector(StreamClientSettings settings) : settings_(std::move(settings)) {}

  boost::asio::awaitable<base::Result<std::unique_ptr<StreamLink>>> connect(StreamConnectParams params) override {
    // Passes a copy of the settings, because the connector stays usable for further connections.
    base::Result<StreamClient> client = co_await connect_stream(std::move(params), settings_);
    if (!client) co_return base::Err(client.error());
    // The client is move-only, so the link becomes its sole owner and the stream lives exactly as
    // long as the link.
    co_return std::unique_ptr<StreamLink>(std::make_unique<ClientLink>(std::move(*client)));
  }

  std::unique_ptr<StreamLink> adopt(StreamClient client) override {
    return std::make_unique<ClientLink>(std::move(client));
  }

 private:
  StreamClientSettings settings_;
};

}  // namespace

std::shared_ptr<StreamConnector> websocket_stream_connector(StreamClientSettings settings) {
  return std::make_shared<WebSocketConnector>(std::move(settings));
}

}  // namespace voxella::core
