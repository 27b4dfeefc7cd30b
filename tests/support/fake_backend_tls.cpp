/*
 * Completes the server side of the TLS handshake before handing the stream to serve(); a failed
 * handshake throws, so serve() never starts.
 */
#include "support/fake_backend_server.h"

namespace voxella::test_support {

asio::awaitable<void> FakeBackend::Impl::serve_tls(tcp::socket socket, std::size_t connection) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
  co_await serve(stream, connection);
}

}  // namespace voxella::test_support
