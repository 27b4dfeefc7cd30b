/*
 * Serves the program's pages to its windows over HTTP on the loopback addresses, and carries their
 * command calls, answers and events over websockets. One server thread accepts connections,
 * answers requests and turns an upgrade into a Session; large frames are parsed on a second
 * thread. A page first trades its ticket for a cookie at the launch path, and the bridge then asks
 * for that cookie. Sessions are written to on the server thread only, so answers and events from
 * elsewhere are posted to it. start() opens the port and begins serving, and stop() takes
 * everything down in a fixed order.
 */
#include "framework/page_host.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <fstream>
#include <list>
#include <set>

#include "base/json/reader.h"
#include "base/log.h"
#include "base/log_text.h"
#include "framework/port_file.h"

#ifdef _WIN32
#include "platform/win32/win32_sockets.h"
#endif

namespace voxella::framework {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using base::json::Value;

constexpr std::string_view kPageHostLogTag = "[page-host]";
constexpr std::string_view kLoopbackV4 = "127.0.0.1";
constexpr std::string_view kLoopbackV6 = "::1";
constexpr std::size_t kMaxRequestBody = 1 << 20;  // control requests only
// New ports the OS is asked for when the one it gave is taken on the other loopback address.
constexpr int kFreshPortAttempts = 8;
// A failing accept (out of descriptors, most often) waits before the next one, doubling up to a
// second, so it cannot spin a core.
constexpr auto kAcceptBackoffFirst = std::chrono::milliseconds{10};
constexpr auto kAcceptBackoffMax = std::chrono::milliseconds{1000};
constexpr auto kAcceptLogInterval = std::chrono::seconds{10};
constexpr std::size_t kIdleReadChunk = 4096;
constexpr std::string_view kBodyRefusedText = "request body not accepted";
constexpr char kBinaryHeaderEnd = '\n';  // ends the JSON header of a binary invoke frame
constexpr std::string_view kNoHeaderText = "no header line";
constexpr std::string_view kTwoHostsText = "more than one Host header";
constexpr std::size_t kMaxPageFrame = 64u << 20;  // what a page may send in one frame
// A frame this large is read off the server thread: reading it could hold every other window's
// frames back for a noticeable time.
constexpr std::size_t kFrameReadOnServerThread = 64u << 10;
constexpr std::string_view kServerName = "voxella-page-host";
constexpr std::string_view kUnknownHostText = "unknown host";
constexpr std::string_view kNotAllowedText = "not allowed";
constexpr std::string_view kNoEndpointText = "no such endpoint";

struct ContentType {
  std::string_view extension;
  std::string_view type;
};
constexpr ContentType kContentTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
};

// Tells the page its webview has the browser's accelerator keys off: a meta element first in
// its head, read by the common boot before any page code runs.
void mark_browser_keys_off(std::string& html) {
  constexpr std::string_view kHead = "<head>";
  constexpr std::string_view kMark = R"(<meta name="voxella-browser-keys" content="off">)";
  const auto at = html.find(kHead);
  // Only the exact text `<head>` is matched; a page without it goes out unchanged.
  if (at == std::string::npos) return;
  html.insert(at + kHead.size(), kMark);
}

// The dot is part of each extension, so "a.mjs" does not match ".js". Case matters, and an unknown
// extension gets the generic type, which the nosniff header keeps the browser from
// second-guessing.
std::string_view content_type(std::string_view path) {
  for (const auto& c : kContentTypes) {
    if (path.ends_with(c.extension)) return c.type;
  }
  return "application/octet-stream";
}

// "%41" → "A"; none for a malformed escape.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Two more characters must follow the percent sign: in "a%4" i is 1 and i + 2 equals the size
    // 3, so the text is refused.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex(s[i + 1]);
    const int lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop's own step covers the percent sign. For "%41" hi is 4 and lo
    // is 1, giving 65, the letter A.
    i += 2;
  }
  return out;
}

// The first pair with this key decides. Keys are compared undecoded, a plus sign stays a plus
// sign, and a malformed escape in the value gives none, just as a missing key does.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto end = query.find('&');
    std::string_view part = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == key) return percent_decode(part.substr(eq + 1));
  }
  return std::nullopt;
}

// A page path inside the store, or none for one that tries to leave it.
std::optional<std::string> store_path(std::string_view target) {
  // Decoded once and before the checks, so "%2e%2e" and "%2f" are judged as the ".." and "/" they
  // stand for.
  auto decoded = percent_decode(target);
  if (!decoded) return std::nullopt;
  std::string path = *decoded;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  // A backslash separates folders on Windows and would slip past the split on "/" below.
  if (path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) return std::nullopt;
  std::size_t start = 0;
  // Walks the segments: "a/../b" gives "a" and then "..", which is refused. `<=` lets a path
  // ending in "/" have an empty last segment. An empty path passes as it is, and handle() puts the
  // window's own page in its place.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    auto segment = std::string_view(path).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (segment == ".." || segment == ".") return std::nullopt;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return path;
}

using Response = http::response<http::string_body>;

Response small_response(http::status status, std::string_view type, std::string body, unsigned version,
                        bool keep_alive) {
  Response res{status, version};
  res.set(http::field::server, kServerName);
  res.set(http::field::content_type, type);
  res.keep_alive(keep_alive);
  res.body() = std::move(body);
  // Works out Content-Length from the body, so it has to come after the body is set.
  res.prepare_payload();
  return res;
}

Response text_response(http::status status, std::string_view body, unsigned version, bool keep_alive) {
  return small_response(status, "text/plain; charset=utf-8", std::string(body), version, keep_alive);
}

// The text of the last member `key` of the JSON object `object_text`, exactly as written; none
// when the object has no such member. The frame was parsed whole before, so it is well formed.
std::optional<std::string_view> member_text(std::string_view object_text, std::string_view key) {
  base::json::Reader reader(object_text);
  if (reader.peek() != '{' || !reader.enter()) return std::nullopt;
  std::optional<std::string_view> found;
  bool first = true;
  std::string_view name;
  for (;;) {
    if (reader.next_key(first, name) != base::json::Reader::Step::Item) break;
    const bool wanted = name == key;
    if (!reader.expect_colon()) break;
    reader.peek();
    const std::size_t start = reader.position();
    if (!reader.skip_value()) break;
    // No break here, so a later duplicate replaces an earlier one. The view points into
    // `object_text` and is good only as long as that text is.
    if (wanted) found = object_text.substr(start, reader.position() - start);
  }
  return found;
}

// The member `key` of the object `object`, for moving out of; none when absent.
Value* member_of(Value& object, std::string_view key) {
  for (auto& [name, value] : object.as_object()) {
    if (name == key) return &value;
  }
  return nullptr;
}

std::string answer_frame(std::uint64_t id, const InvokeAnswer& a) {
  // Doubled braces are fmt's way of writing one. Call 7 answered with 5 becomes
  // {"kind":"answer","id":7,"ok":true,"value":5}; values and error texts go through the JSON
  // writer, which does the quoting.
  std::string out = fmt::format(R"({{"kind":"answer","id":{},"ok":{},)", id, a.ok ? "true" : "false");
  if (a.ok) {
    out += R"("value":)";
    base::json::write_to(out, a.value);
  } else {
    out += R"("error":)";
    base::json::write_to(out, Value(a.error));
  }
  out += '}';
  return out;
}

std::string event_frame(const EventMessage& e) {
  std::string out = R"({"kind":"event","event":)";
  base::json::write_to(out, Value(e.name));
  out += R"(,"payload":)";
  base::json::write_to(out, e.payload);
  out += R"(,"source":)";
  // The member is written even when the event has no source, so the frame's shape stays the same.
  base::json::write_to(out, e.source ? Value(*e.source) : Value());
  out += '}';
  return out;
}

}  // namespace

std::string content_security_policy(std::string_view origin, const std::vector<std::string>& backend_origins) {
  // `origin` must begin with "http", as window_origin makes it, because exactly four characters
  // are replaced below.
  std::string connect(origin);
  connect.replace(0, 4, "ws");  // "http://x" → "ws://x": the page's own bridge socket
  for (const auto& o : backend_origins) connect += " " + o;
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
      "font-src 'self' data:; connect-src {}; object-src 'none'; base-uri 'none'; form-action 'self'; "
      "frame-ancestors 'none'",
      connect);
}

// One page's bridge connection. Lives on the server thread; other threads reach it only through
// Impl::send, which posts.
struct Session : std::enable_shared_from_this<Session> {
  Session(websocket::stream<beast::tcp_stream> s, std::string l, PageId p, std::size_t max_queued)
      : ws(std::move(s)), label(std::move(l)), page(p), max_queued_bytes(max_queued) {}

  void enqueue(std::shared_ptr<const std::string> frame) {
    if (closed) return;
    // The frame being written still counts, since its bytes are given back only when its write
    // completes. With a limit of 1000 and 900 queued, a frame of 100 bytes is taken and one of 101
    // closes the connection. The raw socket is closed because a page that reads nothing would not
    // finish a websocket close either; the read pending in upgrade() then fails, and the session
    // is unregistered there.
    if (queued_bytes + frame->size() > max_queued_bytes) {
      base::log_linef("{} {} stopped reading; its bridge connection is closed", kPageHostLogTag, label);
      closed = true;
      beast::error_code ignored;
      ws.next_layer().socket().close(ignored);
      return;
    }
    queued_bytes += frame->size();
    queue.push_back(std::move(frame));
    // A websocket stream allows one write at a time. While one is running, the frame just waits in
    // the queue and the completion handler picks it up.
    if (!writing) write_next();
  }

  void write_next() {
    writing = true;
    ws.text(true);
    // The buffer points into the front frame, so that frame stays in the queue until the write is
    // done, and `self` keeps the session alive until then.
    ws.async_write(net::buffer(*queue.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->queued_bytes -= self->queue.front()->size();
      self->queue.pop_front();
      // After an error nothing more can be written: emptying the queue makes the test below end
      // the chain of writes.
      if (ec) {
        self->closed = true;
        self->queue.clear();
        self->queued_bytes = 0;
      }
      if (self->queue.empty()) {
        self->writing = false;
        return;
      }
      self->write_next();
    });
  }

  websocket::stream<beast::tcp_stream> ws;
  const std::string label;
  const PageId page;
  const std::size_t max_queued_bytes;
  std::deque<std::shared_ptr<const std::string>> queue;
  std::size_t queued_bytes = 0;
  bool writing = false;
  bool closed = false;
  // Frames of this window handed to the frame reader and not yet through it: while there are
  // any, its small frames go there too, behind them, so its calls keep their order.
  std::atomic<std::size_t> frames_with_reader{0};
};

// State shared by the server thread, the frame reader and callers on other threads. It is held by
// shared_ptr so that callbacks the application keeps can hold weak pointers and do nothing once
// the host is gone.
struct PageHost::Impl : std::enable_shared_from_this<PageHost::Impl> {
  Impl(App& a, const main::PageStore& p, PageHostOptions o) : app(a), pages(p), options(std::move(o)) {}

  App& app;
  const main::PageStore& pages;
  const PageHostOptions options;
  SecretBook secrets;
  std::atomic<PageId> last_page{0};
  std::uint16_t port = 0;
  std::string install;  // set before serving, read-only afterwards
  std::string cookie_name;

  // Optional so that stop() can destroy it at a chosen point, ahead of the members that its
  // pending coroutines still use.
  std::optional<net::io_context> io{std::in_place, 1};
  // Not empty means start() got its port. The accept loops hold references to the elements, so the
  // vector must not change while they run.
  std::vector<tcp::acceptor> acceptors;
  std::thread thread;
  // The frame reader: one thread, so what is handed to it runs in the order it was handed.
  std::optional<net::thread_pool> frame_reader{std::in_place, 1};

  // Every open connection, oldest first; server thread only.
  struct Connection {
    // Points to wherever the stream is now; upgrade() moves it and has to update this each time.
    beast::tcp_stream* stream;
    bool bridge = false;   // holds a window's bridge: never dropped to make room
    bool dropped = false;  // closed to make room, still unwinding
  };
  std::list<Connection> connections;
  // Kept beside the list because open_connections() may be called on any thread, while the list
  // belongs to the server thread.
  std::atomic<std::size_t> open_count{0};
  std::chrono::steady_clock::time_point last_accept_log{};  // server thread only

  mutable std::mutex mutex;  // guards everything below
  // While this is true and the mutex is held, `io` exists and may be posted to.
  bool running = false;
  // Open bridges by window label. A window can have several at once, and its entry goes when the
  // last one does.
  std::map<std::string, std::vector<std::shared_ptr<Session>>, std::less<>> sessions;
  ControlHandler control;
  std::string control_secret;

  // ---- delivery from any thread ----
  void send(const std::shared_ptr<Session>& session, std::shared_ptr<const std::string> frame) {
    // The lock is held across the post on purpose: stop() clears `running` under the same mutex
    // before it destroys the context, so a post can't land on a context that is gone.
    std::lock_guard lock(mutex);
    if (!running) return;
    net::post(*io, [session, frame = std::move(frame)]() mutable { session->enqueue(std::move(frame)); });
  }

  void deliver(const EventMessage& event) {
    // Serialised once and before the lock; all receiving sessions share this one text.
    auto frame = std::make_shared<const std::string>(event_frame(event));
    std::lock_guard lock(mutex);
    if (!running) return;
    auto post_all = [&](const std::vector<std::shared_ptr<Session>>& list) {
      for (const auto& s : list) net::post(*io, [s, frame] { s->enqueue(frame); });
    };
    if (event.target) {
      auto it = sessions.find(*event.target);
      if (it != sessions.end()) post_all(it->second);
      return;
    }
    for (const auto& [label, list] : sessions) post_all(list);
  }

  // Tells every bridge of the window's page to load the page again.
  void reload(const std::string& label) {
    static const auto frame = std::make_shared<const std::string>(R"({"kind":"reload"})");
    std::lock_guard lock(mutex);
    if (!running) return;
    auto it = sessions.find(label);
    if (it == sessions.end()) return;
    for (const auto& s : it->second) net::post(*io, [s] { s->enqueue(frame); });
  }

  void forget_window(const std::string& label) {
    // The secret goes first, so a bridge request checked from here on is refused while the open
    // ones are still closing.
    secrets.remove_window(label);
    std::vector<std::shared_ptr<Session>> closing;
    {
      std::lock_guard lock(mutex);
      auto it = sessions.find(label);
      if (it == sessions.end()) return;
      closing = std::move(it->second);
      sessions.erase(it);
      if (!running) return;
    }
    for (auto& s : closing) {
      net::post(*io, [s] {
        // Set before the close begins, so frames posted later are dropped by enqueue and not
        // written behind the close frame.
        s->closed = true;
        s->ws.async_close(websocket::close_code::going_away, [s](beast::error_code) {});
      });
    }
  }

  // ---- server thread ----
  net::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
    auto backoff = kAcceptBackoffFirst;
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
      // Cancelling or closing the acceptor ends the loop; other errors are taken as passing and
      // tried again.
      if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        // One line per flood, not one per failed accept.
        const auto now = std::chrono::steady_clock::now();
        if (now - last_accept_log >= kAcceptLogInterval) {
          last_accept_log = now;
          base::log_linef("{} accepting a connection failed: {}; waiting before the next", kPageHostLogTag,
                          ec.message());
        }
        // Out of descriptors, a connection without a bridge gives its own back.
        drop_oldest_unbridged();
        net::steady_timer pause(*io, backoff);
        co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
        // Waits of 10, 20, 40 and so on up to 640 ms, then 1000 ms, since 1280 is over the limit.
        // One successful accept starts it again at 10.
        backoff = std::min(backoff * 2, kAcceptBackoffMax);
        continue;
      }
      backoff = kAcceptBackoffFirst;
      // Small interactive messages: Nagle plus delayed ACK would hold each one back.
      socket.set_option(tcp::no_delay(true), ec);
      // Each connection runs in its own coroutine, so a client that is slow to send does not hold
      // up the next accept.
      net::co_spawn(*io, serve(std::move(socket)), net::detached);
    }
  }

  // Closes the oldest connection that holds no bridge; false when there is none.
  bool drop_oldest_unbridged() {
    for (auto& c : connections) {
      if (c.bridge || c.dropped) continue;
      // The entry stays in the list until its coroutine has unwound, so the flag keeps the next
      // call from choosing it again and keeps it out of live_connections().
      c.dropped = true;
      beast::error_code ignored;
      c.stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
      // Makes the pending read or write finish with an error; serve() then returns and its slot
      // takes the entry off the list.
      c.stream->cancel();
      return true;
    }
    return false;
  }

  std::size_t live_connections() const {
    return static_cast<std::size_t>(
        std::count_if(connections.begin(), connections.end(), [](const Connection& c) { return !c.dropped; }));
  }

  // Unregisters a connection when its coroutine ends, however it ends.
  struct ConnectionSlot {
    Impl& impl;
    std::list<Connection>::iterator it;
    // Erasing from a std::list leaves other iterators valid, so each connection can keep its own.
    ~ConnectionSlot() {
      impl.connections.erase(it);
      --impl.open_count;
    }
  };

  net::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // With a limit of 3 and 3 live connections, one of them without a bridge, that one is dropped,
    // the live count falls to 2 and the new connection makes it 3 again.
    if (live_connections() >= options.max_connections && !drop_oldest_unbridged()) co_return;  // all bridges
    connections.push_back(Connection{&stream});
    ++open_count;
    // Declared after `stream` and so destroyed before it: the list entry is gone before the stream
    // it points to.
    ConnectionSlot slot{*this, std::prev(connections.end())};
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
      beast::error_code ec;
      // Between requests the connection may idle; once a request starts, its head has a
      // shorter deadline.
      if (!first && buffer.size() == 0) {
        // Skipped for the first request, and when the buffer already holds the start of the next
        // one because the client sent it early.
        stream.expires_after(options.idle_timeout);
        const auto n = co_await stream.async_read_some(buffer.prepare(kIdleReadChunk),
                                                       net::redirect_error(net::use_awaitable, ec));
        if (ec) co_return;
        // These bytes begin the next request; the parser below takes them from the buffer before
        // it reads from the socket.
        buffer.commit(n);
      }
      stream.expires_after(options.header_timeout);
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxRequestBody);
      // Reads the head only, so the checks that follow can refuse a request before its body is
      // taken in.
      co_await http::async_read_header(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      const auto& head = parser.get();
      // The host decides which window is asking, and two of them would leave that open.
      if (head.count(http::field::host) > 1) {
        co_await write_final(stream, text_response(http::status::bad_request, kTwoHostsText, head.version(), false));
        co_return;
      }
      if (auto refused = refuse_control(head)) {
        co_await write_final(stream, std::move(*refused));
        co_return;
      }
      // A chunked body announces no length, so it counts as a body whatever its size turns out to
      // be.
      const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
      if (has_body && !takes_body(head)) {
        co_await write_final(stream,
                             text_response(http::status::payload_too_large, kBodyRefusedText, head.version(), false));
        co_return;
      }
      // A request without a body is complete as soon as its head is.
      if (!parser.is_done()) {
        co_await http::async_read(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
        if (ec) co_return;
      }
      auto req = parser.release();
      if (websocket::is_upgrade(req)) {
        co_await upgrade(std::move(stream), std::move(req), *slot.it);
        co_return;
      }
      Response res = handle(req);
      const bool keep = res.keep_alive();
      stream.expires_after(options.idle_timeout);
      co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
      if (ec || !keep) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // A control request is decided on its head alone: without an endpoint it does not exist, and
  // without the run's secret nothing of it is read further.
  std::optional<Response> refuse_control(const http::request_header<>& head) {
    // None means the request may go on, either because it is not for the control endpoint or
    // because it carried the right secret.
    if (!is_control_host(std::string_view(head[http::field::host]), port) ||
        !std::string_view(head.target()).starts_with(kControlPrefix)) {
      return std::nullopt;
    }
    std::lock_guard lock(mutex);
    if (!control) return text_response(http::status::not_found, kNoEndpointText, head.version(), false);
    const auto offered = head.find(kControlSecretHeader);
    // The count is tested first, so `offered` is only dereferenced when the header is there. A
    // repeated header is refused, and so is each request while the control secret is empty, since
    // same_secret matches nothing then.
    if (head.count(kControlSecretHeader) != 1 || !same_secret(control_secret, std::string_view(offered->value()))) {
      return text_response(http::status::forbidden, kNotAllowedText, head.version(), false);
    }
    return std::nullopt;
  }

  // Only a control request carries a body.
  bool takes_body(const http::request_header<>& head) {
    std::lock_guard lock(mutex);
    return control && is_control_host(std::string_view(head[http::field::host]), port);
  }

  net::awaitable<void> write_final(beast::tcp_stream& stream, Response res) {
    beast::error_code ec;
    stream.expires_after(options.idle_timeout);
    co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
    // Closes the sending side only, so the client can still read the answer to its end. Callers
    // return right after this.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  std::optional<std::string> local_label(const http::request<http::string_body>& req) const {
    auto label = label_from_host(std::string_view(req[http::field::host]), install, port);
    // Remote windows are given no secret, so a host that names one is unknown here even though its
    // label is well formed.
    if (!label || !secrets.has_window(*label)) return std::nullopt;
    return label;
  }

  net::awaitable<void> upgrade(beast::tcp_stream stream, http::request<http::string_body> req, Connection& conn) {
    // The stream now lives in this coroutine's parameter; the list has to follow it, or
    // drop_oldest_unbridged would act on the stream it was moved out of.
    conn.stream = &stream;
    auto refuse = [&](http::status status, std::string_view why) -> net::awaitable<void> {
      base::log_linef("{} bridge connection refused: {}", kPageHostLogTag, why);
      co_await write_final(stream, text_response(status, why, req.version(), false));
    };
    auto label = local_label(req);
    if (!label) co_return co_await refuse(http::status::forbidden, kUnknownHostText);
    if (req.target() != kIpcPath) co_return co_await refuse(http::status::not_found, kNoEndpointText);
    // A browser puts the page's real origin in the handshake and scripts can't change it, so a
    // page from elsewhere is turned away here even if the browser adds the cookie.
    if (std::string_view(req[http::field::origin]) != framework::window_origin(*label, install, port)) {
      co_return co_await refuse(http::status::forbidden, "foreign origin");
    }
    // Every cookie of the name counts: one planted beside the real one must not hide it.
    std::vector<std::string> offered;
    // Beast keeps fields of one name next to each other, so the walk starts at the first Cookie
    // header and stops at the first field with another name.
    for (auto it = req.find(http::field::cookie); it != req.end() && it->name() == http::field::cookie; ++it) {
      for (auto& v : cookie_values(std::string_view(it->value()), cookie_name)) offered.push_back(std::move(v));
    }
    if (!secrets.verify_any(*label, offered)) co_return co_await refuse(http::status::forbidden, "no window secret");

    // Page ids start at 1 and are not reused, so two bridges of one window can be told apart.
    auto session = std::make_shared<Session>(websocket::stream<beast::tcp_stream>(std::move(stream)), *label,
                                             last_page.fetch_add(1) + 1, options.max_queued_bytes);
    // The stream has moved again, into the session, and the list follows it.
    conn.stream = &session->ws.next_layer();
    conn.bridge = true;
    session->ws.read_message_max(kMaxPageFrame);
    // The websocket's own timer takes over: a handshake deadline, then pings when the page is
    // quiet and a close when nothing answers them.
    session->ws.next_layer().expires_never();
    session->ws.set_option(websocket::stream_base::timeout{options.header_timeout, options.bridge_idle_timeout, true});
    session->ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
    beast::error_code ec;
    co_await session->ws.async_accept(req, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    {
      std::lock_guard lock(mutex);
      // Registered only after the handshake, so that no event is written to a websocket that is
      // not open yet.
      sessions[*label].push_back(session);
    }
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      co_await session->ws.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
      // The frame is copied out because the buffer is cleared for the next one while the frame
      // reader may still be working on this one.
      read_frame(session, beast::buffers_to_string(buffer.data()), session->ws.got_text());
    }
    session->closed = true;
    {
      std::lock_guard lock(mutex);
      auto it = sessions.find(session->label);
      // forget_window may have removed the entry already, so its absence is normal.
      if (it != sessions.end()) {
        std::erase(it->second, session);
        if (it->second.empty()) sessions.erase(it);
      }
    }
    // Called after the lock is released: the application may send events or answers from here, and
    // those take the same mutex.
    app.page_bridge_closed(session->label, session->page);
  }

  // Reads a frame here, or on the frame reader when it is large or the window has frames there.
  void read_frame(const std::shared_ptr<Session>& session, std::string data, bool text) {
    // The count goes up on this thread and down only after the reader has handled the frame, so
    // zero means nothing earlier is pending. After a frame of 100 KiB, one of 1 KiB that finds the
    // count at 1 goes to the reader too, behind it.
    if (data.size() < kFrameReadOnServerThread && session->frames_with_reader.load() == 0) {
      return text ? on_frame(session, data) : on_binary_frame(session, data);
    }
    session->frames_with_reader.fetch_add(1);
    // The task holds the host's state and the session, so both outlive a bridge that closes while
    // its frame waits.
    net::post(*frame_reader, [self = shared_from_this(), session, data = std::move(data), text] {
      text ? self->on_frame(session, data) : self->on_binary_frame(session, data);
      session->frames_with_reader.fetch_sub(1);
    });
  }

  // A binary frame is an invoke header (one line of JSON, no "args") and then the raw bytes.
  void on_binary_frame(const std::shared_ptr<Session>& session, const std::string& data) {
    // Only the first newline counts, so the raw bytes may contain more of them. They may also be
    // empty, when the newline ends the frame.
    const std::size_t end = data.find(kBinaryHeaderEnd);
    auto parsed = end == std::string::npos ? base::Result<Value>(base::Err(std::string(kNoHeaderText)))
                                           : base::json::parse(std::string_view(data).substr(0, end));
    if (!parsed || !parsed->is_object()) {
      base::log_linef("{} malformed binary frame from {}: {}", kPageHostLogTag, session->label,
                      base::log_safe(parsed ? "not an object" : parsed.error()));
      return;
    }
    const Value* kind = parsed->find("kind");
    if (!kind || !kind->is_string() || kind->as_string() != "invoke") {
      base::log_linef("{} binary frame from {} ignored", kPageHostLogTag, session->label);
      return;
    }
    // The frame text is left empty because on_invoke looks for "args" in it only when there are no
    // raw bytes.
    on_invoke(session, *parsed, {}, data.substr(end + 1));
  }

  void on_frame(const std::shared_ptr<Session>& session, const std::string& text) {
    auto parsed = base::json::parse(text);
    if (!parsed || !parsed->is_object()) {
      base::log_linef("{} malformed frame from {}: {}", kPageHostLogTag, session->label,
                      base::log_safe(parsed ? "not an object" : parsed.error()));
      return;
    }
    Value& frame = *parsed;
    const Value* kind = frame.find("kind");
    if (!kind || !kind->is_string()) {
      base::log_linef("{} frame without a kind from {}", kPageHostLogTag, session->label);
      return;
    }
    // The text goes along so that the arguments can be kept exactly as the page wrote them.
    if (kind->as_string() == "invoke") return on_invoke(session, frame, text, std::nullopt);
    base::log_linef("{} unknown frame kind {} from {}", kPageHostLogTag, base::log_safe(kind->as_string()),
                    session->label);
  }

  // `frame` gives its arguments up to the request.
  void on_invoke(const std::shared_ptr<Session>& session, Value& frame, std::string_view frame_text,
                 std::optional<std::string> bytes) {
    const Value* id = frame.find("id");
    // Without an id no answer could be matched to the call, so the frame is only logged. From here
    // on errors go back through the responder.
    if (!id || id->kind() != Value::Kind::UInt) {
      base::log_linef("{} invoke frame without an id from {}", kPageHostLogTag, session->label);
      return;
    }
    const std::uint64_t call_id = id->as_uint();
    std::weak_ptr<Impl> weak_impl = weak_from_this();
    std::weak_ptr<Session> weak_session = session;
    // A command may answer long after the page or the host has gone. Weak pointers let it do so
    // without keeping either alive, and the answer is then dropped.
    Responder responder([weak_impl, weak_session, call_id](InvokeAnswer answer) {
      auto impl = weak_impl.lock();
      auto s = weak_session.lock();
      if (!impl || !s) return;
      impl->send(s, std::make_shared<const std::string>(answer_frame(call_id, answer)));
    });
    const Value* cmd = frame.find("cmd");
    if (!cmd || !cmd->is_string() || cmd->as_string().empty())
      return responder.reject("invalid invoke frame: cmd must be a text");
    InvokeRequest request;
    request.command = cmd->as_string();
    // Raw bytes win over "args", and a call with neither, or with a null "args", gets an empty
    // object as its payload.
    if (bytes) {
      request.bytes = std::move(bytes);
    } else if (Value* args = member_of(frame, "args"); args && !args->is_null()) {
      request.payload = std::move(*args);
      // Cut from the frame's text, because the parsed arguments have just been moved into the
      // payload.
      if (auto raw = member_text(frame_text, "args")) request.args_text = std::string(*raw);
    } else {
      request.payload = Value(base::json::Object{});
    }
    // Label and page come from the session that upgrade() admitted and not from the frame, so a
    // page can't call in another window's name.
    request.window_label = session->label;
    request.page = session->page;
    request.webview_label = session->label;
    // The way back that a PageChannel uses as its sink; like an answer, a message for a closed
    // page is dropped.
    request.to_caller = [weak_impl, weak_session](std::string out) {
      auto impl = weak_impl.lock();
      auto s = weak_session.lock();
      if (!impl || !s) return;
      impl->send(s, std::make_shared<const std::string>(std::move(out)));
    };
    request.origin = main::PageOrigin::local();
    app.invoke(std::move(request), std::move(responder));
  }

  Response handle(const http::request<http::string_body>& req) {
    const bool keep = req.keep_alive();
    const auto host = std::string_view(req[http::field::host]);
    ControlHandler control_handler;
    {
      std::lock_guard lock(mutex);
      // Copied so that the handler runs without the mutex: it may call into the host, and
      // set_control_handler may replace it meanwhile.
      control_handler = control;
    }
    if (control_handler && is_control_host(host, port)) return handle_control(req, control_handler);

    auto label = local_label(req);
    if (!label) return text_response(http::status::forbidden, kUnknownHostText, req.version(), false);
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return text_response(http::status::method_not_allowed, kNotAllowedText, req.version(), keep);
    }
    std::string_view target(req.target());
    std::string_view query;
    if (auto q = target.find('?'); q != std::string_view::npos) {
      query = target.substr(q + 1);
      target = target.substr(0, q);
    }
    auto window = app.get_window(*label);
    if (!window) return text_response(http::status::forbidden, kUnknownHostText, req.version(), false);

    if (target == kLaunchPath) {
      auto ticket = query_value(query, "ticket");
      // The ticket is redeemed for the window named by the host, so one issued for another window
      // fails. A missing or undecodable ticket is answered with the same text as an unknown one.
      auto secret = ticket ? secrets.redeem(*ticket, *label)
                           : base::Result<std::string>(base::Err(std::string(kTicketRefusedText)));
      if (!secret) return text_response(http::status::forbidden, secret.error(), req.version(), keep);
      // A redirect, so the page ends up at an address without the spent ticket in it.
      Response res{http::status::see_other, req.version()};
      res.set(http::field::server, kServerName);
      res.set(http::field::location, "/" + window->url().target);
      // Without a Domain attribute the browser returns the cookie only to this window's host, and
      // without an expiry it lasts for the browser session. The no-store below keeps the answer
      // that holds the secret out of the cache.
      res.set(http::field::set_cookie, fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookie_name, *secret));
      res.set(http::field::cache_control, "no-store");
      res.keep_alive(keep);
      res.prepare_payload();
      return res;
    }

    auto path = store_path(target);
    if (!path) return text_response(http::status::bad_request, "bad path", req.version(), keep);
    // "/" stands for the window's own page. The path itself is replaced, so content type and
    // caching below follow the real file name.
    if (path->empty()) *path = window->url().target;
    auto body = pages.find(*path);
    if (!body) return text_response(http::status::not_found, "not found", req.version(), keep);
    Response res{http::status::ok, req.version()};
    res.set(http::field::server, kServerName);
    res.set(http::field::content_type, content_type(*path));
    res.set("Content-Security-Policy",
            content_security_policy(framework::window_origin(*label, install, port), options.backend_origins));
    res.set("Cross-Origin-Opener-Policy", "same-origin");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    // 31536000 seconds are 365 days. Anything under assets/ therefore needs a new name when its
    // content changes, while other files are checked with the host before a cached copy is used.
    res.set(http::field::cache_control, path->starts_with("assets/") ? "max-age=31536000, immutable" : "no-cache");
    res.keep_alive(keep);
    // A copy, because the mark below is meant for this window alone and must not get into the
    // shared store.
    std::string content(*body);
    if (path->ends_with(".html") && options.browser_keys_off && options.browser_keys_off(*label)) {
      mark_browser_keys_off(content);
    }
    if (req.method() == http::verb::get) res.body() = content;
    res.prepare_payload();
    // prepare_payload saw an empty body, so the length is set after it, to what a GET of the same
    // page would carry, mark included.
    if (req.method() == http::verb::head) res.content_length(content.size());
    return res;
  }

  Response handle_control(const http::request<http::string_body>& req, const ControlHandler& handler) {
    const bool keep = req.keep_alive();
    // A web page always sends an Origin with a POST; the endpoint is for test drivers only.
    if (req.find(http::field::origin) != req.end()) {
      return text_response(http::status::forbidden, kNotAllowedText, req.version(), false);
    }
    if (req.method() != http::verb::post || !std::string_view(req.target()).starts_with(kControlPrefix)) {
      return text_response(http::status::not_found, kNoEndpointText, req.version(), keep);
    }
    // "/__control/reload" gives the operation "reload".
    const std::string op(std::string_view(req.target()).substr(kControlPrefix.size()));
    Value body{base::json::Object{}};
    if (!req.body().empty()) {
      auto parsed = base::json::parse(req.body());
      if (!parsed) return json_response(http::status::bad_request, error_body(parsed.error()), req.version(), keep);
      body = std::move(parsed.value());
    }
    base::Result<Value> result = base::Err("control operation failed");
    try {
      // An exception becomes an error answer; let through, it would end the connection's coroutine
      // and the caller would get no answer.
      result = handler(op, body);
    } catch (const std::exception& e) {
      result = base::Err(e.what());
    }
    if (!result) return json_response(http::status::bad_request, error_body(result.error()), req.version(), keep);
    return json_response(http::status::ok, base::json::write(*result), req.version(), keep);
  }

  static std::string error_body(const std::string& text) {
    return base::json::write(Value(base::json::Object{{"error", Value(text)}}));
  }

  static Response json_response(http::status status, std::string body, unsigned version, bool keep) {
    return small_response(status, "application/json", std::move(body), version, keep);
  }
};

namespace {

// Forwards the application's events to the host while it lives.
struct HostSink : EventSink {
  std::weak_ptr<PageHost::Impl> impl;
  void deliver(const EventMessage& event) override {
    if (auto i = impl.lock()) i->deliver(event);
  }
};

}  // namespace

PageHost::PageHost(App& app, const main::PageStore& pages, PageHostOptions options)
    : impl_(std::make_shared<Impl>(app, pages, std::move(options))) {
  // The callbacks below stay with the application and hold only this weak pointer, so they neither
  // keep the host alive nor reach into a destroyed one.
  std::weak_ptr<Impl> weak = impl_;
  auto sink = std::make_shared<HostSink>();
  sink->impl = weak;
  app.add_event_sink(sink);
  app.on_window_created([weak](const Window& w) {
    if (auto i = weak.lock(); i && !w.is_remote()) i->secrets.add_window(w.label());
  });
  app.on_page_reload([weak](const std::string& label) {
    if (auto i = weak.lock()) i->reload(label);
  });
  app.on_window_event([weak](Window& w, const WindowEvent& e) {
    if (!std::holds_alternative<WindowEvent::Destroyed>(e.kind)) return;
    if (auto i = weak.lock()) i->forget_window(w.label());
  });
  // Windows that existed before the host get their secrets here. Subscribing comes first so that
  // one created meanwhile is not missed; at worst it gets a secret twice and the later one counts.
  for (const auto& w : app.windows()) {
    if (!w->is_remote()) impl_->secrets.add_window(w->label());
  }
}

PageHost::~PageHost() { stop(); }

std::uint16_t PageHost::port() const { return impl_->port; }

namespace {

enum class Taken { No, Yes };

struct Listening {
  std::vector<tcp::acceptor> acceptors;
  std::uint16_t port = 0;
};

void set_listener_address_use(tcp::acceptor& acceptor, beast::error_code& ec) {
#ifdef _WIN32
  // On Windows SO_REUSEADDR would let another process bind the same port: claim it exclusively.
  if (const int err = platform::win32::set_exclusive_address_use(acceptor.native_handle()); err != 0) {
    ec = beast::error_code(err, boost::system::system_category());
  }
#else
  // Lets a restarted program take its kept port again while connections of the previous run are
  // still in TIME_WAIT.
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
#endif
}

base::Result<tcp::acceptor> listen_one(net::io_context& io, std::string_view address, std::uint16_t port,
                                       beast::error_code& ec) {
  const auto ip = net::ip::make_address(address);
  tcp::acceptor acceptor(io);
  acceptor.open(ip.is_v6() ? tcp::v6() : tcp::v4(), ec);
  // The socket options have to be set before bind. Each step runs only if the ones before it
  // succeeded, so `ec` keeps the first failure, and listen_both reads its code.
  if (!ec && ip.is_v6()) acceptor.set_option(net::ip::v6_only(true), ec);
  if (!ec) set_listener_address_use(acceptor, ec);
  if (!ec) acceptor.bind({ip, port}, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return base::Err(fmt::format("{}:{}: {}", address, port, ec.message()));
  return acceptor;
}

// Both loopback addresses on one port, or why not. A machine without IPv6 has no ::1 for a
// browser to try nor for anyone to take, so 127.0.0.1 alone serves there.
base::Result<Listening> listen_both(net::io_context& io, std::uint16_t candidate) {
  beast::error_code ec;
  auto v4 = listen_one(io, kLoopbackV4, candidate, ec);
  if (!v4) return std::move(v4).take_error();
  Listening out;
  // For candidate 0 the system picks the port, which is known only after bind. If it gives 50123,
  // ::1 is then tried on 50123 as well.
  out.port = v4->local_endpoint().port();
  out.acceptors.push_back(std::move(*v4));
  auto v6 = listen_one(io, kLoopbackV6, out.port, ec);
  if (v6) {
    out.acceptors.push_back(std::move(*v6));
    return out;
  }
  // Only these two errors mean that there is no IPv6 loopback; any other one makes the candidate
  // fail.
  if (ec == boost::system::errc::address_not_available || ec == boost::system::errc::address_family_not_supported) {
    base::log_linef("{} no IPv6 loopback here; serving on {} only", kPageHostLogTag, kLoopbackV4);
    return out;
  }
  base::log_linef("{} port {} is taken on [{}]; picking another port", kPageHostLogTag, out.port, kLoopbackV6);
  // Returning destroys `out` and with it the IPv4 acceptor, so the half-taken port is released
  // before the next candidate is tried.
  return std::move(v6).take_error();
}

}  // namespace

base::Result<std::uint16_t> PageHost::start() {
  auto& impl = *impl_;
  if (!impl.acceptors.empty()) return impl.port;
  KeptAddress kept = read_kept_address(impl.options.port_file);
  // Tried in order: the port from the options, the one kept from the last run, then 0 eight times.
  // The kept port matters because the port is part of a page's origin, and a browser ties stored
  // data to the origin.
  std::vector<std::uint16_t> candidates;
  if (impl.options.port) candidates.push_back(*impl.options.port);
  if (kept.port) candidates.push_back(*kept.port);
  for (int i = 0; i < kFreshPortAttempts; ++i) candidates.push_back(0);
  std::string last_error;
  for (auto candidate : candidates) {
    auto listening = listen_both(*impl.io, candidate);
    if (!listening) {
      last_error = listening.error();
      continue;
    }
    impl.acceptors = std::move(listening->acceptors);
    impl.port = listening->port;
    break;
  }
  if (impl.acceptors.empty()) {
    return base::Err(
        fmt::format("the page host could not listen on {} and [{}]: {}", kLoopbackV4, kLoopbackV6, last_error));
  }
  // Kept across runs for the same reason: the label is part of the host name and of the cookie's
  // name.
  impl.install = kept.install.empty() ? new_install_label() : kept.install;
  impl.cookie_name = session_cookie_name(impl.install);
  // Rewritten only when something moved.
  if (!impl.options.port_file.empty() && (kept.port != impl.port || kept.install != impl.install)) {
    // A failed write is only logged; this run serves as usual, but the next one may come up under
    // another address.
    if (auto written = write_kept_address(impl.options.port_file, impl.port, impl.install); !written) {
      base::log_linef("{} could not keep the port in {}: {}", kPageHostLogTag, impl.options.port_file.string(),
                      written.error());
    }
  }
  {
    std::lock_guard lock(impl.mutex);
    // Set before the thread starts; whatever is posted in between waits in the context.
    impl.running = true;
  }
  // Spawned before the thread, because run() returns at once when the context has no work.
  for (auto& acceptor : impl.acceptors) net::co_spawn(*impl.io, impl.accept_loop(acceptor), net::detached);
  impl.thread = std::thread([io = &*impl.io] {
    try {
      io->run();
    } catch (const std::exception& e) {
      base::log_linef("{} server thread ended: {}", kPageHostLogTag, e.what());
    }
  });
  return impl.port;
}

const std::string& PageHost::install_label() const { return impl_->install; }

std::string PageHost::window_host(std::string_view label) const {
  return framework::window_host(label, impl_->install, impl_->port);
}

std::string PageHost::window_origin(std::string_view label) const {
  return framework::window_origin(label, impl_->install, impl_->port);
}

std::string PageHost::session_cookie() const { return impl_->cookie_name; }

std::size_t PageHost::open_connections() const { return impl_->open_count.load(); }

// Must not be called on the server thread or the frame reader, since it waits for both to end. A
// second call, or one before start(), does nothing, so the destructor can call it in any case.
void PageHost::stop() {
  auto& impl = *impl_;
  {
    std::lock_guard lock(impl.mutex);
    if (!impl.running) return;
    // From here on send, deliver and reload return without touching the context, which is
    // destroyed last.
    impl.running = false;
    impl.sessions.clear();
  }
  impl.io->stop();
  if (impl.thread.joinable()) impl.thread.join();
  // Frames still waiting for the reader are dropped; their sessions go before the context that
  // owns their sockets.
  impl.frame_reader->stop();
  impl.frame_reader->join();
  impl.frame_reader.reset();
  // Pending coroutine frames own the sockets; destroying the context releases them while the
  // rest of the host is still alive.
  impl.acceptors.clear();
  impl.io.reset();
}

base::Result<std::string> PageHost::launch_url(std::string_view label) {
  auto window = impl_->app.get_window(label);
  if (!window) return base::Err(fmt::format("window `{}` not found", label));
  // A remote window loads its own address and gets no ticket, as it has no secret to trade one
  // for.
  if (window->is_remote()) return window->url().target;
  auto ticket = impl_->secrets.issue_ticket(label);
  if (!ticket) return std::move(ticket).take_error();
  // Needs start() first, as the address holds the port and install label. Each call makes a fresh
  // ticket, so a returned address works once and only within the ticket's lifetime.
  return fmt::format("{}{}?ticket={}", window_origin(label), kLaunchPath, *ticket);
}

void PageHost::set_control_handler(ControlHandler handler, std::string secret) {
  // Handler and secret change under one lock, so a request is not checked against a new handler
  // with an old secret. An empty handler switches the endpoint off.
  std::lock_guard lock(impl_->mutex);
  impl_->control = std::move(handler);
  impl_->control_secret = std::move(secret);
}

std::size_t PageHost::connection_count(std::string_view label) const {
  std::lock_guard lock(impl_->mutex);
  // Counts bridges past their handshake; plain HTTP connections show up only in
  // open_connections().
  auto it = impl_->sessions.find(label);
  return it == impl_->sessions.end() ? 0 : it->second.size();
}

}  // namespace voxella::framework
