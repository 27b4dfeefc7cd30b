/*
 * Builds what backend client tests start from: a client trusting the test CA, a dead port and a
 * stored user token.
 */
#include "support/https_backend.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <stdexcept>

namespace voxella::test_support {

std::shared_ptr<core::HttpClient> client_trusting(const FakeBackend& backend) {
  core::HttpClientOptions options;
  options.extra_root_ca_pem = backend.ca_certificate_pem();
  auto built = core::HttpClient::create(std::move(options));
  if (!built) throw std::runtime_error(built.error());
  return std::move(*built);
}

std::uint16_t closed_port() {
  namespace asio = boost::asio;
  // Port 0 lets the system pick a free port; the acceptor closes on return, leaving the number
  // unreserved.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

SignedInHttpsBackend::SignedInHttpsBackend() { users.store(core::testing::kUserToken); }

}  // namespace voxella::test_support
