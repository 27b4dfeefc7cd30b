/*
 * Hands out one in-memory HTML page, once, over HTTP on the loopback interface, at a path built
 * from a fresh UUID. The calling thread binds the port, queues the accept loop and then starts one
 * thread on the io_context; accepting, parsing and answering run there as coroutines. Port, URL
 * and host are set before that thread starts and stay unchanged, so the accessors read them
 * without a lock, while the served flag is atomic because both sides use it.
 */
#include "core/assistant/print_page_server.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/ids.h"

namespace voxella::core {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr std::string_view kUrlFormat = "http://127.0.0.1:{}/{}";
constexpr std::string_view kHostFormat = "127.0.0.1:{}";
constexpr std::string_view kPageType = "text/html";
constexpr std::string_view kNoStore = "no-store";
constexpr std::string_view kPolicyHeader = "Content-Security-Policy";
constexpr std::string_view kNotFoundText = "not found";
constexpr std::string_view kPlainText = "text/plain";

// One browser asks for one page: a request head is small, and a connection that sends nothing
// goes; the print itself is bounded by the renderer.
constexpr std::uint32_t kMaxRequestHead = 8 * 1024;
constexpr auto kReadDeadline = std::chrono::seconds{10};
constexpr std::size_t kMaxConnections = 8;

}  // namespace

struct PrintPageServer::Impl {
  Impl(std::string page, std::string_view policy)
      : page(std::move(page)), policy(policy), path("/" + base::new_uuid_v4()), acceptor(io) {}

  std::string page;
  std::string policy;
  std::string path;
  std::string url;
  std::string host;
  std::uint16_t port = 0;
  std::atomic<bool> served{false};
  std::size_t open_connections = 0;  // server thread only

  // Declared after open_connections because members die in reverse order: coroutines still
  // suspended are destroyed with the io_context, and their Count guards then decrement that
  // counter.
  net::io_context io;
  tcp::acceptor acceptor;
  std::jthread thread;

  // Each step runs only if the one before left ec clear. Port 0 lets the system pick a free port,
  // which local_endpoint then reports.
  bool listen() {
    boost::system::error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.bind({net::ip::address_v4::loopback(), 0}, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return false;
    const auto endpoint = acceptor.local_endpoint(ec);
    if (ec) return false;
    port = endpoint.port();
    // The path begins with a slash and so does the placeholder in the format, so "/ab12" is passed
    // as "ab12".
    url = fmt::format(fmt::runtime(kUrlFormat), port, std::string_view(path).substr(1));
    host = fmt::format(fmt::runtime(kHostFormat), port);
    return true;
  }

  net::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
      if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      if (open_connections >= kMaxConnections) continue;  // the socket closes here
      net::co_spawn(io, serve(std::move(socket)), net::detached);
    }
  }

  // The page once, to a GET of its own path on its own host; anything else is not found.
  bool hands_out_page(const http::request_header<>& head) {
    if (head.method() != http::verb::get || head.target() != path) return false;
    // A missing or repeated Host header is refused, and the value must match exactly, port
    // included, so a "localhost" spelling gets not found.
    if (head.count(http::field::host) != 1 || head[http::field::host] != host) return false;
    // Tested last, so a request with a wrong method, path or host doesn't use up the page.
    // exchange returns the old value: false for the first match, true for later ones.
    return !served.exchange(true);
  }

  http::response<http::string_body> answer(const http::request_header<>& head) {
    http::response<http::string_body> res;
    res.version(head.version());
    res.keep_alive(false);
    res.set(http::field::cache_control, kNoStore);
    if (hands_out_page(head)) {
      res.result(http::status::ok);
      res.set(http::field::content_type, kPageType);
      if (!policy.empty()) res.set(kPolicyHeader, policy);
      // Moving is fine because hands_out_page returns true at most once.
      res.body() = std::move(page);
    } else {
      res.result(http::status::not_found);
      res.set(http::field::content_type, kPlainText);
      res.body() = std::string(kNotFoundText);
    }
    // Sets Content-Length from the body, so it must follow the body assignment.
    res.prepare_payload();
    return res;
  }

  net::awaitable<void> serve(tcp::socket socket) {
    ++open_connections;
    struct Count {
      std::size_t& n;
      ~Count() { --n; }
    } count{open_connections};
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxRequestHead);
    boost::system::error_code ec;
    stream.expires_after(kReadDeadline);
    co_await http::async_read_header(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
    // A timeout, an oversized head or a malformed request ends here, closing the connection
    // without a reply.
    if (ec) co_return;
    auto res = answer(parser.get());
    // Restarts the timer, so the write gets its own ten seconds.
    stream.expires_after(kReadDeadline);
    co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }
};

std::unique_ptr<PrintPageServer> PrintPageServer::start(std::string page, std::string_view policy) {
  auto impl = std::make_unique<Impl>(std::move(page), policy);
  if (!impl->listen()) return nullptr;
  // Queued before the thread starts, since run() returns at once when the context has no work.
  net::co_spawn(impl->io, impl->accept_loop(), net::detached);
  // The Impl lives on the heap, so this reference stays valid when the unique_ptr moves into the
  // server.
  Impl& running = *impl;
  impl->thread = std::jthread([&running] { running.io.run(); });
  return std::unique_ptr<PrintPageServer>(new PrintPageServer(std::move(impl)));
}

PrintPageServer::PrintPageServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PrintPageServer::~PrintPageServer() {
  // Makes run() return without waiting for open connections; joining first would block while the
  // accept loop waits.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t PrintPageServer::port() const { return impl_->port; }

const std::string& PrintPageServer::url() const { return impl_->url; }

// Turns true when the page is claimed, before the response is written, so it doesn't show that the
// browser has received it.
bool PrintPageServer::served() const { return impl_->served.load(); }

}  // namespace voxella::core
