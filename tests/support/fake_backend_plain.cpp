/*
 * Serves an accepted connection without TLS by handing its socket to the shared serve() as a TCP
 * stream.
 */
#include "support/fake_backend_server.h"

namespace voxella::test_support {

asio::awaitable<void> FakeBackend::Impl::serve_plain(tcp::socket socket, std::size_t connection) {
  beast::tcp_stream stream(std::move(socket));
  co_await serve(stream, connection);
}

}  // namespace voxella::test_support
