#pragma once
// The HTTP client of every backend call, over libcurl.
//
// One client is one curl multi handle driven by its own network thread: all of the client's
// requests share that thread and its connection pool, so sequential requests to one host reuse
// a kept-alive connection. A client never uses a proxy (system settings and the proxy
// environment variables are ignored), never follows redirects, accepts only http and https, and
// always verifies TLS peers and host names; a test may trust its own CA beside the system store,
// never switch verification off.
//
// Time-outs and stall limits run on the project clock (base::Clock), so a frozen test clock drives
// them. A request has no overall time-out unless its client or the request itself sets one, and
// no stall limit unless it sets one; connecting has a
// time-out of its own (curl's clock), so an unreachable host fails even without one. An answer's
// body larger than a limit fails the request instead of filling memory. A POST or PATCH reaches
// the server at most once: when a reused connection closes after the request went out and
// before any answer, curl would send it again on a new connection; that is refused, and the
// request fails with HttpErrorKind::Other (the caller decides whether to try again). A credential header
// (a token) is never sent over plain http except to a loopback host, and release builds never
// hand TLS secrets to a key log file named in SSLKEYLOGFILE.
//
// Completion: `start` calls its callback exactly once on the network thread; `async_send` and
// `send` resume the caller on its own executor. Cancelling the awaiting task (its cancellation
// slot) cancels the transfer, which then completes with HttpErrorKind::Cancelled. Destroying the
// client stops its thread and completes every unfinished request as cancelled; a client must
// outlive the tasks that await it.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/runtime/clock.h"

namespace voxella::core {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  // This request's own time-out, in place of the client's.
  std::optional<base::Clock::duration> timeout;
  // When set, the request fails as stalled once no byte of the answer has arrived for this long:
  // from the start until the first, and between any two. A long download with no overall bound
  // worth the name still ends soon after its server stops sending.
  std::optional<base::Clock::duration> stall_limit;
  // The largest answer body this request takes, in place of the client's.
  std::optional<std::size_t> max_response_bytes;
  // Completes at the head of an answer outside 200-299, with an empty body: the caller has no
  // use for it and must not wait on a slow one.
  bool skip_failed_body = false;
  // When set, the body of an answer in 200-299 goes to `on_body` piece by piece instead of into
  // the response, so a large download never sits in memory; `on_head` runs first, once the final
  // answer's headers are in. The size limit counts the pieces. An error from `on_body` stops the
  // transfer and fails the request with its text. Both run on the network thread.
  struct BodyStream {
    std::function<void(int status, const std::vector<HttpHeader>& headers)> on_head;
    std::function<base::Result<void>(std::string_view piece)> on_body;
  };
  std::shared_ptr<BodyStream> body_stream;

  // Appends a header; a name or value holding CR, LF or NUL makes the request fail unsent.
  HttpRequest& header(std::string name, std::string value);
  // The first header of that name (ASCII case-insensitive), or nothing.
  std::optional<std::string_view> find_header(std::string_view name) const;
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;  // of the final answer, in arrival order
  std::string body;

  std::optional<std::string_view> find_header(std::string_view name) const;
};

enum class HttpErrorKind {
  Timeout,    // the request's time-out ran out
  Stalled,    // no byte of the answer arrived for the request's stall limit
  Connect,    // no connection: name resolution, TCP connect or the TLS handshake failed
  Cancelled,  // cancelled by the caller, or the client was closed
  Invalid,    // refused before sending (bad URL, header or method)
  Other,      // any other transfer failure
};

// Where a failed request stood when it failed.
enum class HttpFailureStage {
  Send,  // before the answer's headers arrived
  Body,  // the headers arrived; reading the body failed
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  HttpFailureStage stage = HttpFailureStage::Send;
  int status = 0;  // the answer's status when stage is Body
  std::string message;

  bool is_timeout() const { return kind == HttpErrorKind::Timeout; }
  bool is_connect() const { return kind == HttpErrorKind::Connect; }
};

// A response or the error that stopped it.
class HttpResult {
 public:
  HttpResult(HttpResponse response) : state_(std::move(response)) {}
  HttpResult(HttpError error) : state_(std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  HttpResponse& response() { return std::get<0>(state_); }
  const HttpResponse& response() const { return std::get<0>(state_); }
  const HttpError& error() const { return std::get<1>(state_); }

 private:
  std::variant<HttpResponse, HttpError> state_;
};

// Headers that carry a credential; none of them goes over plain http to a host off this machine.
inline constexpr std::string_view kCredentialHeaders[] = {"Authorization", "Proxy-Authorization", "Cookie",
                                                          "X-Voice-Token", "X-Agent-Token"};
inline constexpr std::string_view kPlainHttpTokenText =
    "refused: a token is never sent over plain http to a host off this machine";

struct HttpClientOptions {
  // Overall time-out of each request; nothing means none.
  std::optional<base::Clock::duration> request_timeout;
  // How long connecting (TCP and TLS handshake) may take.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds{10}};
  // The largest answer body a request takes unless it sets its own.
  std::size_t max_response_bytes = std::size_t{64} << 20;
  // TCP keep-alive probes after this much idleness; nothing leaves them off.
  std::optional<std::chrono::seconds> tcp_keepalive_idle;
  // A pooled connection idle this long is closed instead of reused; nothing keeps curl's default.
  std::optional<std::chrono::seconds> pool_idle_timeout;
  // PEM certificates trusted beside the system store (tests' own CA).
  std::string extra_root_ca_pem;
  // Name of the network thread (at most 15 bytes are kept).
  std::string thread_name = "voxella-http";
};

class HttpClient {
 public:
  using Completion = std::function<void(HttpResult)>;
  using RequestId = std::uint64_t;

  // Builds a client and starts its network thread; fails when curl or the CA text refuses.
  static base::Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options = {});
  // A client that fails every request with `reason`; the last resort when none can be built.
  static std::shared_ptr<HttpClient> unavailable(std::string reason);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts a request; `done` runs once on the network thread with its result.
  RequestId start(HttpRequest request, Completion done);
  // Cancels a request that has not completed yet; unknown or finished ids are ignored.
  void cancel(RequestId id);

  // Asio form of start: the completion runs on the handler's executor and honours its
  // cancellation slot. Takes the request by rvalue so no temporary lives in a co_await.
  template <class Token>
  auto async_send(HttpRequest&& request, Token&& token) {
    return boost::asio::async_initiate<Token, void(HttpResult)>(
        [this](auto handler, HttpRequest req) { initiate(std::move(handler), std::move(req)); }, token,
        std::move(request));
  }

  // Sends and resumes the awaiting task with the result.
  boost::asio::awaitable<HttpResult> send(HttpRequest request);

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl);

  template <class Handler>
  void initiate(Handler handler, HttpRequest request) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto executor = boost::asio::get_associated_executor(handler);
    auto shared = std::make_shared<Handler>(std::move(handler));
    const RequestId id = start(std::move(request), [executor, shared, slot](HttpResult result) mutable {
      boost::asio::post(executor, [shared, slot, result = std::move(result)]() mutable {
        // Runs where the slot is emitted from, so clearing it cannot race a cancellation.
        slot.clear();
        std::move (*shared)(std::move(result));
      });
    });
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Impl>(impl_), id](boost::asio::cancellation_type) {
        if (auto impl = weak.lock()) cancel_in(*impl, id);
      });
    }
  }
  static void cancel_in(Impl& impl, RequestId id);

  std::shared_ptr<Impl> impl_;
};

// True when `url`'s host is this machine (localhost, *.localhost, 127.0.0.0/8, ::1).
bool is_loopback_url(std::string_view url);

// Release builds drop SSLKEYLOGFILE from the environment, so curl never opens a key log; call it
// first thing in main, before any thread starts. Debug builds keep it for looking at traffic.
void forget_tls_key_log_request();

// The shared client of the backend calls, built on first use by init_shared_http_client and kept
// for the life of the process with its connection pool. Callers set their own time-outs.
HttpClient& shared_http_client();

// Builds the shared client's settings: no proxy, keep-alive probes after 30 s, pooled connections
// closed after 60 s idle, no overall time-out. Falls back to the defaults, then to a client that
// reports why it could not be built.
std::shared_ptr<HttpClient> init_shared_http_client();

}  // namespace voxella::core
