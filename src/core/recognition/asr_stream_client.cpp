#include "core/recognition/asr_stream_client.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>
#include <utility>

#include "base/ascii.h"
#include "base/json/fault_redaction.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/utf8.h"
#include "core/backend/backend_access.h"
#include "core/backend/curl_url.h"
#include "core/backend/proxy_auth.h"
#include "core/backend/proxy_user_token.h"
#include "core/recognition/tls_system_roots.h"

namespace voxella::core {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Log lines and connection errors.
constexpr std::string_view kConnectingLine = "[asr-stream-client] 连接 {}";
constexpr std::string_view kRequestBuildFailed = "[asr-stream-client] WS 请求构造失败: {}";
constexpr std::string_view kBadVoiceToken = "[asr-stream-client] VOICE_PROXY_TOKEN 含非法 header 字符";
constexpr std::string_view kConnectFailed = "[asr-stream-client] WS 连接失败: {}";
constexpr std::string_view kHandshakeTimeout = "[asr-stream-client] WS 握手超时 ({}ms)";
constexpr std::string_view kStartSendFailed = "[asr-stream-client] 发送 start 失败: {}";
constexpr std::string_view kStartSentLine = "[asr-stream-client] start 已发送, trace_id={}";
constexpr std::string_view kAudioSendFailedLine = "[asr-stream-client] 发送 audio chunk 失败: {}";
constexpr std::string_view kFinishSendFailedLine = "[asr-stream-client] 发送 finish 失败: {}";
constexpr std::string_view kParseFailedLine = "[asr-stream-client] parse downstream message failed: {}, message_len={}";
constexpr std::string_view kPartialLine = "[asr-stream-client] partial received: text_len={}";
constexpr std::string_view kCloseLine = "[asr-stream-client] WS 关闭: {}";
constexpr std::string_view kReadErrorLine = "[asr-stream-client] WS 读取错误: {}";
constexpr std::string_view kTaskEndedLine = "[asr-stream-client] background task 结束";
constexpr std::string_view kTokensWithheldLine = "[asr-stream-client] 明文 ws 连接不发送令牌: host={}";

// Event texts.
constexpr std::string_view kSendFailedReason = "send failed: {}";
constexpr std::string_view kFinishSendFailedReason = "finish send failed: {}";
constexpr std::string_view kStreamEndedReason = "WS stream ended";
constexpr std::string_view kReadErrorReason = "WS error: {}";
constexpr std::string_view kParseFailedMessage = "下行消息解析失败: {}";
constexpr std::string_view kWriteTimeoutText = "write timeout ({}ms)";
constexpr std::string_view kDeclinedStatusText = "{} (HTTP {})";

// URL faults.
constexpr std::string_view kUrlNulText = "URL holds a NUL byte";
constexpr std::string_view kUrlSchemeText = "unsupported scheme: {}";
constexpr std::string_view kUrlHostText = "URL has no host";

constexpr std::string_view kDefaultWsPort = "80";
constexpr std::string_view kDefaultWssPort = "443";
constexpr std::string_view kLocalhost = "localhost";

constexpr std::uint16_t kNoStatusCode = 1005;
// A text frame larger than this is refused by the socket layer (a 5 MB garbage frame still reads).
constexpr std::size_t kReadMessageMax = 16 * 1024 * 1024;
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;

// The transport under the WebSocket layer, with every byte it reads shown to a close-frame
// sniffer on the way up: the WebSocket layer fails a close frame whose code RFC 6455 forbids on
// the wire without saying which code it was.
template <class Next>
class SniffedStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit SniffedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  const WsCloseSniffer& sniffer() const { return sniffer_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, error_code ec = {}, std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            next_.async_read_some(buffers, std::move(self));
            return;
          }
          std::size_t left = n;
          for (auto it = asio::buffer_sequence_begin(buffers); left > 0 && it != asio::buffer_sequence_end(buffers);
               ++it) {
            const asio::mutable_buffer b(*it);
            const std::size_t take = std::min(left, b.size());
            sniffer_.feed(std::string_view(static_cast<const char*>(b.data()), take));
            left -= take;
          }
          self.complete(ec, n);
        },
        token, next_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  Next next_;
  WsCloseSniffer sniffer_;
};

// The WebSocket layer ends a connection through its transport's teardown.
template <class Next, class Handler>
void async_teardown(beast::role_type role, SniffedStream<Next>& stream, Handler&& handler) {
  using beast::async_teardown;
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

template <class Next>
void teardown(beast::role_type role, SniffedStream<Next>& stream, error_code& ec) {
  using beast::teardown;
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

using PlainWs = websocket::stream<SniffedStream<tcp::socket>>;
using TlsWs = websocket::stream<SniffedStream<asio::ssl::stream<tcp::socket>>>;

// Where one stream URL points.
struct StreamEndpoint {
  bool tls = false;
  std::string host;  // without IPv6 brackets: what is resolved, verified and sent as SNI
  std::string port;
  std::string host_header;  // the Host header: host as written, ":port" when the URL names one
  std::string target;       // path and query
  std::string log_form;     // scheme, host, port and path: no user information, no query
};

base::Result<StreamEndpoint> parse_stream_url(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return base::Err(std::string(kUrlNulText));
  const CurlUrl parsed(curl_url());
  if (!parsed) return base::Err("out of memory");
  const std::string text(url);
  if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return base::Err(curl_url_strerror(rc));
  }
  StreamEndpoint endpoint;
  const std::string scheme = base::ascii_lower(url_part(parsed.get(), CURLUPART_SCHEME).value_or(""));
  if (scheme != "ws" && scheme != "wss") return base::Errf(kUrlSchemeText, scheme);
  endpoint.tls = scheme == "wss";
  std::string host = url_part(parsed.get(), CURLUPART_HOST).value_or("");
  if (host.empty()) return base::Err(std::string(kUrlHostText));
  const std::optional<std::string> port = url_part(parsed.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  const std::string path = url_part(parsed.get(), CURLUPART_PATH).value_or("/");
  const std::optional<std::string> query = url_part(parsed.get(), CURLUPART_QUERY);
  endpoint.host_header = port ? fmt::format("{}:{}", host, *port) : host;
  endpoint.log_form = fmt::format("{}://{}{}", scheme, endpoint.host_header, path);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  endpoint.host = std::move(host);
  endpoint.port = port ? *port : std::string(endpoint.tls ? kDefaultWssPort : kDefaultWsPort);
  endpoint.target = query ? fmt::format("{}?{}", path, *query) : path;
  return endpoint;
}

bool is_loopback_host(std::string_view host) {
  if (base::ascii_iequals(host, kLocalhost)) return true;
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

// A header value may hold TAB but no other control byte and no DEL.
bool is_header_safe(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < kFirstPrintable && c != '\t') || c == kDelete) return false;
  }
  return true;
}

// The upgrade's authentication headers, or the refusal of a bad voice token.
base::Result<std::vector<HttpHeader>> handshake_headers(const StreamEndpoint& endpoint, std::string_view url,
                                                        const BackendAccess& access, ProxyUserTokenStore& users) {
  std::vector<HttpHeader> headers;
  for (HttpHeader& header : voice_proxy_auth_headers(url, access, users)) {
    if (!is_header_safe(header.value)) {
      if (header.name == kVoiceTokenHeader) return base::Err(std::string(kBadVoiceToken));
      continue;  // a bad bearer value is left out without a word
    }
    headers.push_back(std::move(header));
  }
  // A token over plain ws:// to another machine could be read on the way; the server then
  // answers as it does to an anonymous client.
  if (!endpoint.tls && !headers.empty() && !is_loopback_host(endpoint.host)) {
    base::log_linef(fmt::runtime(kTokensWithheldLine), endpoint.host);
    headers.clear();
  }
  return headers;
}

base::Result<std::shared_ptr<asio::ssl::context>> make_tls_context(const std::string& extra_root_ca_pem) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  if (auto roots = add_system_roots(context->native_handle()); !roots) return base::Err(roots.error());
  if (!extra_root_ca_pem.empty()) {
    context->add_certificate_authority(asio::buffer(extra_root_ca_pem), ec);
    if (ec) return base::Err(ec.message());
  }
  context->set_verify_mode(asio::ssl::verify_peer);
  return context;
}

std::string write_timeout_text() { return fmt::format(fmt::runtime(kWriteTimeoutText), kStreamWriteTimeout.count()); }

// What the socket layer hands the session back.
struct Handles {
  base::Sender<StreamCommand> commands;
  base::Receiver<StreamEvent> events;
  std::shared_ptr<StreamClient::Shared> shared;
};

// co_spawn hands a default value back with an exception, so the outcome must have one.
struct ConnectOutcome {
  std::optional<Handles> handles;
  std::string error;
};

}  // namespace

struct StreamClient::Shared {
  // Set once the task has ended and emitted its last event.
  std::atomic<bool> closed{false};
  // Read back from the socket after connecting.
  bool tcp_no_delay = false;
};

namespace {

// One connection: the socket, and after the handshake the reader and writer coroutines of the
// background task. Everything runs on `strand`, so no member needs a lock; Beast allows one read
// and one write in flight at a time, which is what the two coroutines keep to.
template <class Ws>
class StreamConnection : public std::enable_shared_from_this<StreamConnection<Ws>> {
 public:
  StreamConnection(asio::strand<asio::any_io_executor> strand, std::shared_ptr<asio::ssl::context> tls)
      : strand_(strand),
        tls_(std::move(tls)),
        ws_(make_ws(strand, tls_.get())),
        gate_(strand),
        shared_(std::make_shared<StreamClient::Shared>()) {}

  // Arguments by reference: g++ 12 may destroy a temporary inside a co_await expression twice.
  asio::awaitable<base::Result<Handles>> start(const StreamEndpoint& endpoint, std::vector<HttpHeader>& headers,
                                               const StreamConnectParams& params) {
    if (auto opened = co_await open(endpoint, headers); !opened) co_return base::Err(opened.error());
    const std::string start_message = stream_start_message(params);
    if (auto failure = co_await write_frame(FrameKind::Text, start_message)) {
      close_socket();
      co_return base::Errf(kStartSendFailed, *failure);
    }
    base::log_linef(fmt::runtime(kStartSentLine), params.trace_id);

    auto [command_tx, command_rx] = base::make_channel<StreamCommand>(kStreamCommandCapacity);
    auto [event_tx, event_rx] = base::make_channel<StreamEvent>(kStreamEventCapacity);
    events_.emplace(std::move(event_tx));
    auto self = this->shared_from_this();
    asio::co_spawn(strand_, run_reader(self), asio::bind_cancellation_slot(reader_cancel_.slot(), asio::detached));
    asio::co_spawn(strand_, run_writer(self, std::move(command_rx)),
                   asio::bind_cancellation_slot(writer_cancel_.slot(), asio::detached));
    co_return Handles{std::move(command_tx), std::move(event_rx), shared_};
  }

 private:
  enum class FrameKind { Text, Binary };
  enum class Emitter { Reader, Writer };

  static Ws make_ws(asio::strand<asio::any_io_executor> strand, asio::ssl::context* tls) {
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      return Ws(strand, *tls);
    } else {
      (void)tls;
      return Ws(strand);
    }
  }

  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

  void close_socket() {
    error_code ignored;
    socket().close(ignored);
  }
  void cancel_socket() {
    error_code ignored;
    socket().cancel(ignored);
  }

  // Resolve, TCP, TLS and the upgrade, all within one limit on the project clock.
  asio::awaitable<base::Result<void>> open(const StreamEndpoint& endpoint, std::vector<HttpHeader>& headers) {
    struct Watch {
      bool expired = false;
      bool done = false;
    };
    auto watch = std::make_shared<Watch>();
    auto resolver = std::make_shared<tcp::resolver>(strand_);
    base::Timer timer(strand_);
    timer.expires_after(kStreamConnectTimeout);
    timer.async_wait([self = this->shared_from_this(), watch, resolver](error_code ec) {
      if (ec || watch->done) return;
      watch->expired = true;
      resolver->cancel();
      self->close_socket();
    });
    const auto finish = [&](std::optional<std::string> failure) -> base::Result<void> {
      watch->done = true;
      timer.cancel();
      if (watch->expired) {
        close_socket();
        return base::Errf(kHandshakeTimeout, kStreamConnectTimeout.count());
      }
      if (failure) {
        close_socket();
        return base::Errf(kConnectFailed, *failure);
      }
      return base::Ok();
    };

    auto [resolve_ec, results] =
        co_await resolver->async_resolve(endpoint.host, endpoint.port, asio::as_tuple(asio::use_awaitable));
    if (resolve_ec || watch->expired) co_return finish(resolve_ec.message());
    auto [connect_ec, peer] = co_await asio::async_connect(socket(), results, asio::as_tuple(asio::use_awaitable));
    if (connect_ec || watch->expired) co_return finish(connect_ec.message());
    error_code option_ec;
    socket().set_option(tcp::no_delay(true), option_ec);  // interactive stream: no Nagle delay
    tcp::no_delay no_delay;
    socket().get_option(no_delay, option_ec);
    shared_->tcp_no_delay = !option_ec && no_delay.value();

    if constexpr (std::is_same_v<Ws, TlsWs>) {
      auto& tls_stream = ws_.next_layer().next_layer();
      error_code address_ec;
      asio::ip::make_address(endpoint.host, address_ec);
      // SNI carries names only, never an address literal.
      if (address_ec && !SSL_set_tlsext_host_name(tls_stream.native_handle(), endpoint.host.c_str())) {
        co_return finish("TLS server name could not be set");
      }
      tls_stream.set_verify_callback(asio::ssl::host_name_verification(endpoint.host));
      auto [tls_ec] =
          co_await tls_stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      if (tls_ec || watch->expired) co_return finish(tls_ec.message());
    }

    ws_.read_message_max(kReadMessageMax);
    ws_.auto_fragment(false);  // one audio chunk, one frame
    ws_.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& req) {
      for (const HttpHeader& header : headers) req.set(header.name, header.value);
    }));
    websocket::response_type response;
    auto [ws_ec] = co_await ws_.async_handshake(response, endpoint.host_header, endpoint.target,
                                                asio::as_tuple(asio::use_awaitable));
    if (ws_ec || watch->expired) {
      std::string failure = ws_ec.message();
      if (const unsigned status = response.result_int(); ws_ec && status != 0) {
        failure = fmt::format(fmt::runtime(kDeclinedStatusText), failure, status);
      }
      co_return finish(std::move(failure));
    }
    co_return finish(std::nullopt);
  }

  // Writes one frame within the write limit; the failure text, or nothing when it went out.
  asio::awaitable<std::optional<std::string>> write_frame(FrameKind kind, std::string_view data) {
    struct Watch {
      bool expired = false;
      bool done = false;
    };
    auto watch = std::make_shared<Watch>();
    base::Timer timer(strand_);
    timer.expires_after(kStreamWriteTimeout);
    timer.async_wait([self = this->shared_from_this(), watch](error_code ec) {
      if (ec || watch->done) return;
      // A frame cut off half way leaves the stream unusable: the socket's operations are
      // cancelled and the socket goes once the write has come back, which reports it (the
      // reader's aborted read says nothing). A close under the pending send crashed Wine's
      // socket layer.
      watch->expired = true;
      self->write_timed_out_ = true;
      self->cancel_socket();
    });
    ws_.text(kind == FrameKind::Text);
    auto [ec, written] =
        co_await ws_.async_write(asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
    watch->done = true;
    timer.cancel();
    if (watch->expired) {
      close_socket();
      co_return write_timeout_text();
    }
    if (ec) co_return ec.message();
    co_return std::nullopt;
  }

  // Waits for room in the event channel; a vanished receiver discards the event.
  asio::awaitable<void> emit(StreamEvent& event, Emitter emitter) {
    if (!events_) co_return;
    auto outcome = events_->try_send(std::move(event));
    if (outcome.status() != base::TrySendStatus::Full) co_return;
    if (emitter == Emitter::Reader) reader_emitting_ = true;
    // A vanished receiver completes this with an error: the event is discarded.
    StreamEvent pending = outcome.take_value();
    (void)co_await events_->async_send(std::move(pending), asio::as_tuple(asio::use_awaitable));
    if (emitter == Emitter::Reader) {
      reader_emitting_ = false;
      gate_.cancel();
    }
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    base::log_line(kTaskEndedLine);
    close_socket();
    gate_.cancel();
    reader_cancel_.emit(asio::cancellation_type::terminal);
    writer_cancel_.emit(asio::cancellation_type::terminal);
  }

  // The last of the two coroutines closes the event channel behind the buffered events.
  void exited() {
    if (--running_ > 0) return;
    events_.reset();
    shared_->closed.store(true, std::memory_order_release);
  }

  static asio::awaitable<void> run_reader(std::shared_ptr<StreamConnection> self) {
    try {
      co_await self->read_loop();
    } catch (const std::exception&) {
      self->end();  // cancelled while waiting: the task is ending anyway
    }
    self->exited();
  }

  static asio::awaitable<void> run_writer(std::shared_ptr<StreamConnection> self,
                                          base::Receiver<StreamCommand> commands) {
    try {
      co_await self->write_loop(commands);
    } catch (const std::exception&) {
      self->end();
    }
    self->exited();
  }

  asio::awaitable<void> read_loop() {
    beast::flat_buffer buffer;
    while (!ended_) {
      auto [ec, size] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ended_) co_return;
      if (ec && write_timed_out_) {
        reader_stopped_ = true;
        co_return;
      }
      // A close code or reason the WebSocket layer refuses is still the server's close.
      const std::optional<WsCloseFrame>& sniffed = ws_.next_layer().sniffer().last_close();
      const bool refused_close =
          (ec == websocket::error::bad_close_code || ec == websocket::error::bad_close_payload) && sniffed;
      if (ec == websocket::error::closed || refused_close) {
        const websocket::close_reason& reason = ws_.reason();
        // An empty close frame carries no status: RFC 6455 names that 1005.
        const WsCloseFrame frame =
            refused_close ? *sniffed
                          : WsCloseFrame{reason.code == websocket::close_code::none
                                             ? kNoStatusCode
                                             : static_cast<std::uint16_t>(reason.code),
                                         std::string(reason.reason.data(), reason.reason.size())};
        const std::string description = describe_ws_close(frame);
        base::log_linef(fmt::runtime(kCloseLine), description);
        StreamEvent event = StreamDisconnected{description};
        co_await emit(event, Emitter::Reader);
        co_return end();
      }
      if (ec == asio::error::eof) {
        StreamEvent event = StreamDisconnected{std::string(kStreamEndedReason)};
        co_await emit(event, Emitter::Reader);
        co_return end();
      }
      if (ec) {
        base::log_linef(fmt::runtime(kReadErrorLine), ec.message());
        StreamEvent event = StreamDisconnected{fmt::format(fmt::runtime(kReadErrorReason), ec.message())};
        co_await emit(event, Emitter::Reader);
        co_return end();
      }
      const bool text = ws_.got_text();
      std::string frame = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (!text) continue;  // binary frames carry nothing the session reads
      if (co_await handle_text(frame)) co_return end();
    }
  }

  // True when the frame ends the task.
  asio::awaitable<bool> handle_text(const std::string& frame) {
    auto message = model::deserialize_server_message(frame);
    if (!message) {
      // The fault quotes the frame's values, which may be recognised speech.
      const std::string fault = base::json::redact_fault_values(message.error());
      base::log_linef(fmt::runtime(kParseFailedLine), fault, frame.size());
      StreamEvent event =
          StreamError{std::string(kStreamErrorCode), fmt::format(fmt::runtime(kParseFailedMessage), fault)};
      co_await emit(event, Emitter::Reader);
      co_return true;
    }
    StreamEvent mapped = server_message_to_event(*message);
    if (const auto* partial = std::get_if<StreamPartial>(&mapped)) {
      base::log_linef(fmt::runtime(kPartialLine), base::utf8::count_scalars(partial->text));
    }
    const bool terminal = std::holds_alternative<StreamFinal>(mapped) || std::holds_alternative<StreamError>(mapped);
    co_await emit(mapped, Emitter::Reader);
    co_return terminal || ended_;
  }

  asio::awaitable<void> write_loop(base::Receiver<StreamCommand>& commands) {
    while (!ended_) {
      // While the reader waits for room in the event channel, no command is taken either.
      while (reader_emitting_ && !ended_) {
        gate_.expires_at(asio::steady_timer::time_point::max());
        co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (ended_) co_return;
      auto [ec, command] = co_await commands.async_recv(asio::as_tuple(asio::use_awaitable));
      if (ended_ || ec) co_return;
      if (!command) {
        // The client is gone and every command it queued went out.
        (void)co_await write_frame(FrameKind::Text, stream_cancel_message());
        co_return end();
      }
      if (auto* audio = std::get_if<StreamAudio>(&*command)) {
        const auto failure = co_await write_frame(FrameKind::Binary, audio->bytes);
        if (ended_) co_return;
        if (failure) {
          base::log_linef(fmt::runtime(kAudioSendFailedLine), *failure);
          StreamEvent event = StreamDisconnected{fmt::format(fmt::runtime(kSendFailedReason), *failure)};
          co_await emit(event, Emitter::Writer);
          co_return end();
        }
        continue;
      }
      const auto& finish = std::get<StreamFinish>(*command);
      const std::string finish_message = stream_finish_message(finish.last_chunk);
      const auto failure = co_await write_frame(FrameKind::Text, finish_message);
      if (ended_) co_return;
      if (failure) {
        // The server may still answer what it has: the reader goes on.
        base::log_linef(fmt::runtime(kFinishSendFailedLine), *failure);
        StreamEvent event = StreamDisconnected{fmt::format(fmt::runtime(kFinishSendFailedReason), *failure)};
        co_await emit(event, Emitter::Writer);
        // A timed-out write took the socket with it: nothing more can be read.
        if (reader_stopped_) co_return end();
      }
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that uses it
  Ws ws_;
  asio::steady_timer gate_;  // never expires; cancelled when the reader's event got room
  asio::cancellation_signal reader_cancel_;
  asio::cancellation_signal writer_cancel_;
  std::optional<base::Sender<StreamEvent>> events_;
  std::shared_ptr<StreamClient::Shared> shared_;
  bool reader_emitting_ = false;
  bool write_timed_out_ = false;  // a write ran out of time and closed the socket
  bool reader_stopped_ = false;   // the reader left after that, leaving the ending to the writer
  bool ended_ = false;
  int running_ = 2;
};

template <class Ws>
asio::awaitable<ConnectOutcome> start_connection(asio::strand<asio::any_io_executor> strand,
                                                 std::shared_ptr<asio::ssl::context> tls, StreamEndpoint endpoint,
                                                 std::vector<HttpHeader> headers, StreamConnectParams params) {
  auto connection = std::make_shared<StreamConnection<Ws>>(strand, std::move(tls));
  auto started = co_await connection->start(endpoint, headers, params);
  if (!started) co_return ConnectOutcome{std::nullopt, started.error()};
  co_return ConnectOutcome{std::move(started.value()), {}};
}

// Runs the opening on the connection's strand and awaits it. Boost 1.81's co_spawn hands a
// cancellation over to another executor with a pointer into the awaiting frame's slot, which
// dangles when the opening ends first (an abort racing a connect crashed there); this relay keeps
// its signal alive until the hand-over has run.
asio::awaitable<ConnectOutcome> open_on_strand(asio::strand<asio::any_io_executor> strand,
                                               asio::awaitable<ConnectOutcome> opening) {
  auto relay = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot outer_slot = outer.slot();
  if (outer_slot.is_connected()) {
    outer_slot.assign([relay, strand](asio::cancellation_type_t type) {
      asio::dispatch(strand, [relay, type] { relay->emit(type); });
    });
  }
  std::exception_ptr failed;
  ConnectOutcome outcome;
  try {
    outcome = co_await asio::co_spawn(strand, std::move(opening),
                                      asio::bind_cancellation_slot(relay->slot(), asio::use_awaitable));
  } catch (...) {
    failed = std::current_exception();
  }
  if (outer_slot.is_connected()) outer_slot.clear();
  if (failed) std::rethrow_exception(failed);
  co_return outcome;
}

}  // namespace

StreamClient::StreamClient(base::Sender<StreamCommand> commands, base::Receiver<StreamEvent> events,
                           std::shared_ptr<Shared> shared)
    : commands_(std::move(commands)), events_(std::move(events)), shared_(std::move(shared)) {}

asio::awaitable<base::Result<void>> StreamClient::queue(StreamCommand& command) {
  auto outcome = commands_.try_send(std::move(command));
  if (outcome.sent()) co_return base::Ok();
  if (outcome.status() == base::TrySendStatus::Closed) co_return base::Err(std::string(kStreamClientClosedText));

  // Full: wait for room, at most kStreamSendWait, and no longer than the waiting task lives.
  auto executor = co_await asio::this_coro::executor;
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto expired = std::make_shared<bool>(false);
  base::Timer timer(executor);
  timer.expires_after(kStreamSendWait);
  timer.async_wait([signal, expired](error_code ec) {
    if (ec) return;
    *expired = true;
    signal->emit(asio::cancellation_type::terminal);
  });
  asio::cancellation_state outer_state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot outer = outer_state.slot();
  if (outer.is_connected()) outer.assign([signal](asio::cancellation_type type) { signal->emit(type); });
  StreamCommand pending = outcome.take_value();
  auto [ec] = co_await commands_.async_send(
      std::move(pending), asio::bind_cancellation_slot(signal->slot(), asio::as_tuple(asio::use_awaitable)));
  if (outer.is_connected()) outer.clear();
  timer.cancel();
  if (!ec) co_return base::Ok();
  if (ec == asio::error::operation_aborted) {
    if (*expired) co_return base::Err(std::string(kStreamClientSendTimeoutText));
    throw boost::system::system_error(ec);
  }
  co_return base::Err(std::string(kStreamClientClosedText));
}

bool StreamClient::tcp_no_delay() const { return shared_->tcp_no_delay; }

asio::awaitable<base::Result<void>> StreamClient::send_audio_chunk(std::string bytes) {
  StreamCommand command = StreamAudio{std::move(bytes)};
  co_return co_await queue(command);
}

asio::awaitable<base::Result<void>> StreamClient::send_finish(std::optional<std::string> last_chunk) {
  StreamCommand command = StreamFinish{std::move(last_chunk)};
  co_return co_await queue(command);
}

asio::awaitable<std::optional<StreamEvent>> StreamClient::recv_event() { co_return co_await events_.recv(); }

StreamTake StreamClient::try_recv_event() {
  // Read the flag first: once set, every event is already buffered.
  const bool closed = shared_->closed.load(std::memory_order_acquire);
  if (auto event = events_.try_recv()) return StreamTake{StreamTakeStatus::Event, std::move(event)};
  return StreamTake{closed ? StreamTakeStatus::Closed : StreamTakeStatus::Empty, std::nullopt};
}

asio::awaitable<base::Result<StreamClient>> connect_stream(StreamConnectParams params, StreamClientSettings settings) {
  const BackendAccess& access = settings.access ? *settings.access : backend_access();
  ProxyUserTokenStore& users = settings.users ? *settings.users : proxy_user_token_store();

  auto endpoint = parse_stream_url(params.url);
  base::log_linef(fmt::runtime(kConnectingLine), endpoint ? endpoint->log_form : sanitize_endpoint_for_log(params.url));
  if (!endpoint) co_return base::Errf(kRequestBuildFailed, endpoint.error());
  auto headers = handshake_headers(*endpoint, params.url, access, users);
  if (!headers) co_return base::Err(headers.error());

  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  ConnectOutcome outcome;
  if (endpoint->tls) {
    auto tls = make_tls_context(settings.extra_root_ca_pem);
    if (!tls) co_return base::Errf(kConnectFailed, tls.error());
    auto opening =
        start_connection<TlsWs>(strand, std::move(*tls), std::move(*endpoint), std::move(*headers), std::move(params));
    outcome = co_await open_on_strand(strand, std::move(opening));
  } else {
    auto opening =
        start_connection<PlainWs>(strand, nullptr, std::move(*endpoint), std::move(*headers), std::move(params));
    outcome = co_await open_on_strand(strand, std::move(opening));
  }
  if (!outcome.handles) co_return base::Err(std::move(outcome.error));
  Handles& handles = *outcome.handles;
  co_return StreamClient(std::move(handles.commands), std::move(handles.events), std::move(handles.shared));
}

}  // namespace voxella::core
