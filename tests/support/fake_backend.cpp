#include "support/fake_backend.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/test_ca.h"

namespace voxella::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return value;
  }
  return std::nullopt;
}

FakeResponse FakeResponse::json(std::string body, int status) {
  FakeResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

struct FakeBackend::Impl {
  struct Route {
    std::string method;
    std::string path;
    FakeHandler handler;
  };

  Transport transport;
  std::optional<TestCa> ca;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Route> routes;
  std::vector<FakeRequest> requests;
  std::size_t connections = 0;
  std::size_t stalls = 0;

  // Declared before the io_context: connections still open at shutdown refer to it.
  std::optional<asio::ssl::context> tls;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;

  explicit Impl(Transport t) : transport(t) {}

  template <class Pred>
  bool wait(std::chrono::milliseconds limit, Pred pred) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, pred);
  }

  std::size_t note_connection() {
    std::lock_guard lock(mutex);
    ++connections;
    changed.notify_all();
    return connections;
  }

  void note_stall() {
    std::lock_guard lock(mutex);
    ++stalls;
    changed.notify_all();
  }

  FakeResponse dispatch(const FakeRequest& request) {
    FakeHandler handler;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      changed.notify_all();
      for (const auto& r : routes) {
        if (r.method == request.method && r.path == request.path) handler = r.handler;
      }
    }
    if (!handler) {
      FakeResponse missing;
      missing.status = 404;
      missing.body = "no route for " + request.method + " " + request.path;
      return missing;
    }
    return handler(request);
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, std::size_t connection) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      co_await http::async_read(stream, buffer, req, asio::use_awaitable);

      FakeRequest recorded;
      recorded.method = std::string(req.method_string());
      recorded.target = std::string(req.target());
      recorded.path = recorded.target.substr(0, recorded.target.find('?'));
      for (const auto& field : req) {
        recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      recorded.body = req.body();
      recorded.connection = connection;
      const FakeResponse scripted = dispatch(recorded);

      http::response<http::string_body> res{static_cast<http::status>(scripted.status), req.version()};
      for (const auto& [name, value] : scripted.headers) res.set(name, value);
      res.body() = scripted.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();

      if (scripted.stall == Stall::None) {
        co_await http::async_write(stream, res, asio::use_awaitable);
        if (!res.keep_alive()) co_return;
        continue;
      }
      std::ostringstream wire_stream;
      wire_stream << res;
      const std::string wire = wire_stream.str();
      const std::size_t head = wire.find(kHeadEnd) + kHeadEnd.size();
      const std::size_t sent = scripted.stall == Stall::BeforeHead ? 0 : head + scripted.body.size() / 2;
      if (sent > 0) co_await asio::async_write(stream, asio::buffer(wire.data(), sent), asio::use_awaitable);
      note_stall();
      // Hold the answer until the client gives up and closes (the read then throws).
      char sink[512];
      for (;;) co_await stream.async_read_some(asio::buffer(sink), asio::use_awaitable);
    }
  }

  asio::awaitable<void> run_connection(tcp::socket socket, std::size_t connection) {
    try {
      if (tls) {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        co_await serve(stream, connection);
      } else {
        beast::tcp_stream stream(std::move(socket));
        co_await serve(stream, connection);
      }
    } catch (const std::exception&) {
      // The client left, refused our certificate or broke the protocol: the connection ends.
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      const std::size_t connection = note_connection();
      asio::co_spawn(io, run_connection(std::move(socket), connection), asio::detached);
    }
  }
};

FakeBackend::FakeBackend(Transport transport) : impl_(std::make_unique<Impl>(transport)) {
  if (transport == Transport::Https) {
    impl_->ca.emplace();
    const ServerIdentity identity = impl_->ca->issue_server_identity();
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(identity.certificate_pem));
    impl_->tls->use_private_key(asio::buffer(identity.private_key_pem), asio::ssl::context::pem);
  }
  const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(loopback.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(loopback);
  impl_->acceptor.listen();
  impl_->work.emplace(asio::make_work_guard(impl_->io));
  asio::co_spawn(
      impl_->io, [impl = impl_.get()] { return impl->accept_loop(); },
      [](std::exception_ptr) { /* the acceptor closed at shutdown */ });
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeBackend::~FakeBackend() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeBackend::route(std::string method, std::string path, FakeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  auto& routes = impl_->routes;
  routes.erase(std::remove_if(routes.begin(), routes.end(),
                              [&](const Impl::Route& r) { return r.method == method && r.path == path; }),
               routes.end());
  routes.push_back(Impl::Route{std::move(method), std::move(path), std::move(handler)});
}

void FakeBackend::route_sequence(std::string method, std::string path, std::vector<FakeResponse> responses) {
  if (responses.empty()) responses.push_back(FakeResponse{});
  auto script = std::make_shared<std::vector<FakeResponse>>(std::move(responses));
  auto next = std::make_shared<std::size_t>(0);
  // Handlers run one at a time on the server thread, so the counter needs no lock.
  route(std::move(method), std::move(path), [script, next](const FakeRequest&) {
    const std::size_t at = std::min(*next, script->size() - 1);
    ++*next;
    return (*script)[at];
  });
}

std::uint16_t FakeBackend::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeBackend::base_url() const {
  const char* scheme = impl_->transport == Transport::Https ? "https" : "http";
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port());
}

std::string FakeBackend::ca_certificate_pem() const { return impl_->ca ? impl_->ca->certificate_pem() : std::string(); }

std::vector<FakeRequest> FakeBackend::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t FakeBackend::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

std::size_t FakeBackend::stall_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stalls;
}

bool FakeBackend::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->requests.size() >= n; });
}

bool FakeBackend::wait_for_stalls(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->stalls >= n; });
}

bool FakeBackend::wait_for_connections(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->connections >= n; });
}

}  // namespace voxella::test_support
