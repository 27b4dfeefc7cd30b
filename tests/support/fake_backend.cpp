#include "support/fake_backend.h"

#include <algorithm>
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
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/runtime/clock.h"
#include "support/test_ca.h"

namespace voxella::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint64_t kRequestBodyLimit = std::uint64_t{64} << 20;

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kFinishMarker = R"("type":"finish")";
constexpr auto kScriptPoll = std::chrono::milliseconds{2};
// After each write of a streamed answer, so the client reads it before the next one arrives.
constexpr auto kStreamPause = std::chrono::milliseconds{5};
constexpr std::string_view kPreflightMethods = "GET, POST";
constexpr std::string_view kPreflightHeaders = "Authorization, X-Agent-Token, Content-Type";
namespace websocket = beast::websocket;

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

FakeResponse FakeResponse::event_stream(std::vector<StreamStep> steps, int status) {
  FakeResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/event-stream");
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.stream = std::move(steps);
  return r;
}

StreamStep StreamStep::write(std::string bytes) { return StreamStep{Kind::Write, std::move(bytes)}; }
StreamStep StreamStep::hold(std::string gate) { return StreamStep{Kind::Hold, std::move(gate)}; }
StreamStep StreamStep::close() { return StreamStep{Kind::Close, {}}; }

WsStep WsStep::refuse(int status) {
  WsStep s;
  s.kind = Kind::RefuseUpgrade;
  s.status = status;
  return s;
}
WsStep WsStep::stall_handshake() {
  WsStep s;
  s.kind = Kind::StallHandshake;
  return s;
}
WsStep WsStep::text(std::string data) {
  WsStep s;
  s.kind = Kind::SendText;
  s.data = std::move(data);
  return s;
}
WsStep WsStep::binary(std::string data) {
  WsStep s;
  s.kind = Kind::SendBinary;
  s.data = std::move(data);
  return s;
}
WsStep WsStep::close(std::uint16_t code, std::string reason) {
  WsStep s;
  s.kind = Kind::Close;
  s.code = code;
  s.reason = std::move(reason);
  return s;
}
WsStep WsStep::close_empty() {
  WsStep s;
  s.kind = Kind::CloseEmpty;
  return s;
}
WsStep WsStep::raw(std::string bytes) {
  WsStep s;
  s.kind = Kind::Raw;
  s.data = std::move(bytes);
  return s;
}
WsStep WsStep::raw_close(std::uint16_t code, std::string reason) {
  constexpr char kFinClose = '\x88';  // FIN and the close opcode; a server's frame is unmasked
  std::string frame;
  frame.push_back(kFinClose);
  frame.push_back(static_cast<char>(2 + reason.size()));  // at most 125 bytes: one length byte
  frame.push_back(static_cast<char>(code >> 8));
  frame.push_back(static_cast<char>(code & 0xFF));
  frame += reason;
  return raw(std::move(frame));
}
WsStep WsStep::drop_tcp() {
  WsStep s;
  s.kind = Kind::DropTcp;
  return s;
}
WsStep WsStep::stop_reading() {
  WsStep s;
  s.kind = Kind::StopReading;
  return s;
}
WsStep WsStep::wait_frames(std::size_t count) {
  WsStep s;
  s.kind = Kind::WaitFrames;
  s.count = count;
  return s;
}
WsStep WsStep::wait_finish() {
  WsStep s;
  s.kind = Kind::WaitFinish;
  return s;
}
WsStep WsStep::wait_clock(std::chrono::milliseconds delay) {
  WsStep s;
  s.kind = Kind::WaitClock;
  s.delay = delay;
  return s;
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
  std::set<std::string, std::less<>> open_gates;
  struct WsRoute {
    std::string path;
    std::vector<WsScript> scripts;
    std::size_t served = 0;
  };
  std::vector<WsRoute> ws_routes;
  std::vector<FakeWsFrame> ws_frames;
  std::size_t ws_scripts_done = 0;
  std::size_t ws_closed = 0;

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
    if (!handler && request.method == "OPTIONS" && request.header("Origin")) {
      FakeResponse preflight;
      preflight.status = 204;
      preflight.headers.emplace_back("Access-Control-Allow-Methods", kPreflightMethods);
      preflight.headers.emplace_back("Access-Control-Allow-Headers", kPreflightHeaders);
      preflight.headers.emplace_back("Access-Control-Max-Age", "0");
      return preflight;
    }
    if (!handler) {
      FakeResponse missing;
      missing.status = 404;
      missing.body = "no route for " + request.method + " " + request.path;
      return missing;
    }
    return handler(request);
  }

  // The script for the next upgrade of `path`, or nothing when no WebSocket route serves it.
  std::optional<WsScript> take_ws_script(std::string_view path) {
    std::lock_guard lock(mutex);
    for (auto& r : ws_routes) {
      if (r.path != path) continue;
      const std::size_t at = std::min(r.served, r.scripts.size() - 1);
      ++r.served;
      return r.scripts[at];
    }
    return std::nullopt;
  }

  void note_ws_frame(std::size_t connection, bool text, std::string data) {
    std::lock_guard lock(mutex);
    ws_frames.push_back(FakeWsFrame{connection, text, std::move(data)});
    changed.notify_all();
  }

  void note_ws_count(std::size_t FakeBackend::Impl::*counter) {
    std::lock_guard lock(mutex);
    ++(this->*counter);
    changed.notify_all();
  }

  // Frames of one connection so far, and whether its finish message is among them.
  std::pair<std::size_t, bool> ws_progress(std::size_t connection) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    bool finished = false;
    for (const auto& f : ws_frames) {
      if (f.connection != connection) continue;
      ++n;
      if (f.text && f.data.find(kFinishMarker) != std::string::npos) finished = true;
    }
    return {n, finished};
  }

  // What the reader and the script of one WebSocket connection share (one thread, no lock).
  struct WsState {
    bool stop_reading = false;
    bool reader_done = false;
  };

  template <class Ws>
  asio::awaitable<void> read_ws_frames(Ws& ws, std::shared_ptr<WsState> state, std::size_t connection) {
    try {
      beast::flat_buffer buffer;
      while (!state->stop_reading) {
        co_await ws.async_read(buffer, asio::use_awaitable);
        note_ws_frame(connection, ws.got_text(), beast::buffers_to_string(buffer.data()));
        buffer.consume(buffer.size());
      }
    } catch (const std::exception&) {
      // the client closed or left
    }
    state->reader_done = true;
  }

  enum class WsWait { Frames, Finish, ReaderDone, Forever };

  // Polls the recorded frames until the condition holds or the reader has ended.
  asio::awaitable<void> wait_ws(const std::shared_ptr<WsState>& state, std::size_t connection, std::size_t frames,
                                WsWait what) {
    asio::steady_timer poll(io);
    for (;;) {
      if (what != WsWait::Forever && state->reader_done) co_return;
      const auto [seen, finished] = ws_progress(connection);
      if (what == WsWait::Frames && seen >= frames) co_return;
      if (what == WsWait::Finish && finished) co_return;
      poll.expires_after(kScriptPoll);
      co_await poll.async_wait(asio::use_awaitable);
    }
  }

  bool gate_open(std::string_view gate) const {
    std::lock_guard lock(mutex);
    return open_gates.contains(gate);
  }

  // Writes a streamed answer step by step; false when a step closed the connection.
  template <class Stream>
  asio::awaitable<bool> send_stream(Stream& stream, http::response<http::empty_body>& head,
                                    const std::vector<StreamStep>& steps) {
    beast::get_lowest_layer(stream).socket().set_option(tcp::no_delay(true));
    head.chunked(true);
    http::response_serializer<http::empty_body> serializer{head};
    co_await http::async_write_header(stream, serializer, asio::use_awaitable);
    asio::steady_timer timer(io);
    for (const StreamStep& step : steps) {
      switch (step.kind) {
        case StreamStep::Kind::Write:
          if (step.data.empty()) break;  // an empty chunk would end the body
          co_await asio::async_write(stream, http::make_chunk(asio::buffer(step.data)), asio::use_awaitable);
          timer.expires_after(kStreamPause);
          co_await timer.async_wait(asio::use_awaitable);
          break;
        case StreamStep::Kind::Hold:
          note_stall();
          while (!gate_open(step.data)) {
            timer.expires_after(kScriptPoll);
            co_await timer.async_wait(asio::use_awaitable);
          }
          break;
        case StreamStep::Kind::Close:
          co_return false;
      }
    }
    co_await asio::async_write(stream, http::make_chunk_last(), asio::use_awaitable);
    co_return true;
  }

  template <class Stream>
  asio::awaitable<void> hold_until_client_leaves(Stream& stream) {
    char sink[512];
    for (;;) co_await stream.async_read_some(asio::buffer(sink), asio::use_awaitable);
  }

  template <class Stream>
  // Arguments by reference: g++ 12 may destroy a temporary inside a co_await expression twice.
  asio::awaitable<void> serve_ws(Stream& stream, const http::request<http::string_body>& req, const WsScript& script,
                                 std::size_t connection) {
    if (!script.empty() && script.front().kind == WsStep::Kind::RefuseUpgrade) {
      http::response<http::string_body> res{static_cast<http::status>(script.front().status), req.version()};
      res.body() = "upgrade refused";
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::use_awaitable);
      note_ws_count(&Impl::ws_closed);
      co_return;
    }
    if (!script.empty() && script.front().kind == WsStep::Kind::StallHandshake) {
      note_stall();
      co_await hold_until_client_leaves(stream);
    }
    websocket::stream<Stream&> ws(stream);
    ws.auto_fragment(false);
    co_await ws.async_accept(req, asio::use_awaitable);
    auto state = std::make_shared<WsState>();
    asio::co_spawn(io, read_ws_frames(ws, state, connection), asio::detached);
    try {
      for (const WsStep& step : script) {
        switch (step.kind) {
          case WsStep::Kind::SendText:
          case WsStep::Kind::SendBinary:
            ws.text(step.kind == WsStep::Kind::SendText);
            co_await ws.async_write(asio::buffer(step.data), asio::use_awaitable);
            break;
          case WsStep::Kind::Close: {
            const websocket::close_reason reason(static_cast<websocket::close_code>(step.code), step.reason);
            co_await ws.async_close(reason, asio::use_awaitable);
          } break;
          case WsStep::Kind::CloseEmpty: {
            const websocket::close_reason reason{};
            co_await ws.async_close(reason, asio::use_awaitable);
          } break;
          case WsStep::Kind::Raw:
            co_await asio::async_write(stream, asio::buffer(step.data), asio::use_awaitable);
            break;
          case WsStep::Kind::DropTcp:
            beast::get_lowest_layer(stream).socket().close();
            break;
          case WsStep::Kind::StopReading:
            state->stop_reading = true;
            break;
          case WsStep::Kind::WaitFrames:
            co_await wait_ws(state, connection, step.count, WsWait::Frames);
            break;
          case WsStep::Kind::WaitFinish:
            co_await wait_ws(state, connection, 0, WsWait::Finish);
            break;
          case WsStep::Kind::WaitClock: {
            // Polled in real time, so a test's frozen clock paces the script by its advances.
            const auto until = base::Clock::now() + step.delay;
            asio::steady_timer poll(io);
            while (base::Clock::now() < until) {
              poll.expires_after(kScriptPoll);
              co_await poll.async_wait(asio::use_awaitable);
            }
          } break;
          case WsStep::Kind::RefuseUpgrade:
          case WsStep::Kind::StallHandshake:
            break;
        }
      }
      note_ws_count(&Impl::ws_scripts_done);
    } catch (const std::exception&) {
      // the client went away in the middle of the script
    }
    // The reader holds a reference to `ws`: this frame stays until it is done. A connection that
    // stopped reading stays open until the server stops, so the client's writes back up.
    co_await wait_ws(state, connection, 0, state->stop_reading ? WsWait::Forever : WsWait::ReaderDone);
    note_ws_count(&Impl::ws_closed);
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, std::size_t connection) {
    beast::flat_buffer buffer;
    for (;;) {
      // Room for a long recording's upload (Beast's default limit is 1 MB).
      http::request_parser<http::string_body> parser;
      parser.body_limit(kRequestBodyLimit);
      co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
      http::request<http::string_body> req = parser.release();

      FakeRequest recorded;
      recorded.method = std::string(req.method_string());
      recorded.target = std::string(req.target());
      recorded.path = recorded.target.substr(0, recorded.target.find('?'));
      for (const auto& field : req) {
        recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      recorded.body = req.body();
      recorded.connection = connection;
      if (websocket::is_upgrade(req)) {
        if (auto script = take_ws_script(recorded.path)) {
          {
            std::lock_guard lock(mutex);
            requests.push_back(recorded);
            changed.notify_all();
          }
          const WsScript steps = std::move(*script);
          co_await serve_ws(stream, req, steps, connection);
          co_return;
        }
      }
      FakeResponse scripted = dispatch(recorded);
      if (const auto origin = recorded.header("Origin")) {
        scripted.headers.emplace_back("Access-Control-Allow-Origin", *origin);
        scripted.headers.emplace_back("Vary", "Origin");
      }

      if (scripted.stream) {
        http::response<http::empty_body> head{static_cast<http::status>(scripted.status), req.version()};
        for (const auto& [name, value] : scripted.headers) head.set(name, value);
        head.keep_alive(req.keep_alive());
        // Ending the coroutine drops the connection before the closing chunk.
        if (!co_await send_stream(stream, head, *scripted.stream) || !head.keep_alive()) co_return;
        continue;
      }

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
      // Ending the coroutine drops the connection with the body cut short.
      if (scripted.stall == Stall::CloseInBody) co_return;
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
  if (transport != Transport::Http) {
    impl_->ca.emplace();
    const ServerIdentity identity = transport == Transport::HttpsOtherName
                                        ? impl_->ca->issue_server_identity(kOtherServerName)
                                        : impl_->ca->issue_server_identity();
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

void FakeBackend::ws_route(std::string path, std::vector<WsScript> scripts) {
  if (scripts.empty()) scripts.emplace_back();
  std::lock_guard lock(impl_->mutex);
  auto& routes = impl_->ws_routes;
  routes.erase(std::remove_if(routes.begin(), routes.end(), [&](const Impl::WsRoute& r) { return r.path == path; }),
               routes.end());
  routes.push_back(Impl::WsRoute{std::move(path), std::move(scripts), 0});
}

std::vector<FakeWsFrame> FakeBackend::ws_frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ws_frames;
}

bool FakeBackend::wait_for_ws_frames(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->ws_frames.size() >= n; });
}

bool FakeBackend::wait_for_ws_scripts_done(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->ws_scripts_done >= n; });
}

bool FakeBackend::wait_for_ws_closed(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->ws_closed >= n; });
}

std::uint16_t FakeBackend::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeBackend::base_url() const {
  const char* scheme = impl_->transport == Transport::Http ? "http" : "https";
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port());
}

std::string FakeBackend::ca_certificate_pem() const { return impl_->ca ? impl_->ca->certificate_pem() : std::string(); }

void FakeBackend::release(std::string gate) {
  std::lock_guard lock(impl_->mutex);
  impl_->open_gates.insert(std::move(gate));
  impl_->changed.notify_all();
}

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
