/*
 * Runs a scripted HTTP and WebSocket server on a loopback port for tests. The constructor starts
 * one server thread; a test then registers routes built from the response and step factories,
 * points its client at the base URL, and reads back what arrived. Routes, recorded traffic and
 * counters are shared between the test and server threads under one mutex. The wait functions
 * block until a counter reaches a total, and opening a gate signals a change to waiters.
 */
#include "support/fake_backend.h"

#include "support/fake_backend_server.h"

namespace voxella::test_support {

// Names are compared without regard to case, as HTTP requires, and the first match wins. A header
// present with no value gives an empty string, while an absent one gives nullopt.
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

// Bytes to write and a gate's name travel in the same string field, so the kind decides how it is
// read. A hold's name has to match the one later passed to release.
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
// Builds the close frame by hand and sends it as a raw step. The payload is the code, high byte
// first, then the reason, so the reason may have at most 123 bytes. Code 1000 (0x03E8) with reason
// "bye" gives 88 05 03 E8 followed by the three letters.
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

FakeBackend::FakeBackend(Transport transport) : impl_(std::make_unique<Impl>(transport)) {
  if (transport != Transport::Http) {
    // The authority is created for this backend alone, so a client accepts the server only after
    // being given ca_certificate_pem. The other-name case changes just the certificate; base_url
    // stays the same, which is what makes the host name check fail.
    impl_->ca.emplace();
    const ServerIdentity identity = transport == Transport::HttpsOtherName
                                        ? impl_->ca->issue_server_identity(kOtherServerName)
                                        : impl_->ca->issue_server_identity();
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(identity.certificate_pem));
    impl_->tls->use_private_key(asio::buffer(identity.private_key_pem), asio::ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, so several backends can run side by side. Listening
  // begins before the thread starts, so port() is valid once the constructor returns and early
  // connections queue.
  const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(loopback.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(loopback);
  impl_->acceptor.listen();
  // Without the work guard, run() would return as soon as nothing was pending, and the server
  // thread would end.
  impl_->work.emplace(asio::make_work_guard(impl_->io));
  asio::co_spawn(
      impl_->io, [impl = impl_.get()] { return impl->accept_loop(); },
      [](std::exception_ptr) { /* the acceptor closed at shutdown */ });
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeBackend::~FakeBackend() {
  // Stopping makes run() return without finishing pending operations, so a held response does not
  // delay teardown. The join must come before impl_ is destroyed, because the thread uses it
  // through a plain pointer.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeBackend::route(std::string method, std::string path, FakeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  auto& routes = impl_->routes;
  // Registering the same method and path again replaces the earlier handler, so a test can change
  // an answer while the server runs.
  routes.erase(std::remove_if(routes.begin(), routes.end(),
                              [&](const Impl::Route& r) { return r.method == method && r.path == path; }),
               routes.end());
  routes.push_back(Impl::Route{std::move(method), std::move(path), std::move(handler)});
}

void FakeBackend::route_sequence(std::string method, std::string path, std::vector<FakeResponse> responses) {
  // An empty list becomes one default response, which also keeps size() - 1 below from wrapping
  // around.
  if (responses.empty()) responses.push_back(FakeResponse{});
  auto script = std::make_shared<std::vector<FakeResponse>>(std::move(responses));
  auto next = std::make_shared<std::size_t>(0);
  // Handlers run one at a time on the server thread, so the counter needs no lock.
  route(std::move(method), std::move(path), [script, next](const FakeRequest&) {
    // The last response repeats once the list is used up: with three responses, calls pick 0, 1,
    // 2, 2 and so on.
    const std::size_t at = std::min(*next, script->size() - 1);
    ++*next;
    return (*script)[at];
  });
}

void FakeBackend::ws_route(std::string path, std::vector<WsScript> scripts) {
  // A path registered without scripts gets a single empty one, so the list is never empty.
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
  // The total so far is compared, not the growth since this call, so frames that arrived earlier
  // count and extra ones do no harm. The other waits follow the same rule.
  return impl_->wait(limit, [&] { return impl_->ws_frames.size() >= n; });
}

bool FakeBackend::wait_for_ws_scripts_done(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->ws_scripts_done >= n; });
}

bool FakeBackend::wait_for_ws_closed(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->ws_closed >= n; });
}

// Asks the acceptor for the bound port, since the constructor requested port 0.
std::uint16_t FakeBackend::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeBackend::base_url() const {
  const char* scheme = impl_->transport == Transport::Http ? "http" : "https";
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port());
}

// Empty over plain HTTP, where no authority is created.
std::string FakeBackend::ca_certificate_pem() const { return impl_->ca ? impl_->ca->certificate_pem() : std::string(); }

void FakeBackend::release(std::string gate) {
  std::lock_guard lock(impl_->mutex);
  // Gate names stay in the set, so releasing one twice changes nothing. The insert happens under
  // the mutex before the notification, so a woken waiter sees the gate open.
  impl_->open_gates.insert(std::move(gate));
  impl_->changed.notify_all();
}

std::vector<FakeRequest> FakeBackend::requests() const {
  // Returns a copy made under the lock, so the caller can examine it while the server keeps
  // recording.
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
