#include "core/backend/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "base/ascii.h"
#include "core/backend/curl_url.h"
#include "core/backend/extra_root_cas.h"

namespace voxella::core {
namespace {

using namespace std::string_view_literals;

// Longest wait of an idle network thread; a new request or a cancel wakes it earlier.
constexpr auto kIdlePoll = std::chrono::milliseconds{1000};
// While the project clock is frozen, deadlines are re-checked this often to notice an advance.
constexpr auto kFrozenClockPoll = std::chrono::milliseconds{1};
constexpr std::size_t kThreadNameMax = 15;

constexpr std::string_view kClosedText = "http client closed";
constexpr std::string_view kCancelledText = "request cancelled";
constexpr std::string_view kTimedOutText = "request timed out after {} ms";
constexpr std::string_view kStalledText = "no data arrived for {} ms";
constexpr std::string_view kAllowedProtocols = "http,https";
constexpr std::string_view kResendRefusedText =
    "the connection closed before any answer; the request is not sent again";

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// CR, LF and NUL would end a header line early and smuggle in another one.
bool breaks_header_line(std::string_view text) { return text.find_first_of("\r\n\0"sv) != std::string_view::npos; }

bool is_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7f && c != ':'; });
}

bool is_method_token(std::string_view method) {
  return !method.empty() && std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::optional<std::string_view> find_in(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (base::ascii_iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::string_view trim_http_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

base::Result<void> ensure_curl_global() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) return base::Err(fmt::format("curl could not be initialised: {}", curl_easy_strerror(code)));
  return base::Ok();
}

HttpErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return HttpErrorKind::Connect;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpErrorKind::Invalid;
    default:
      return HttpErrorKind::Other;
  }
}

// Absolute http(s) URLs only: curl would otherwise guess a scheme for "host/path" and send
// tokens in clear text.
// A request's address as curl's parser reads it: the scheme and host it will use, and the
// address in the normal form it prints, which is what curl is then handed.
struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;
  std::string normalised;
};

// None unless `url` is an absolute http or https address.
std::optional<ParsedUrl> parse_request_url(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  // Before the query, a backslash is read as a slash, as browsers read http addresses: a setting
  // typed "http:\\host\api" means plain http to that host, and is judged so.
  std::string text(url);
  const std::size_t query = text.find_first_of("?#");
  const auto path_end = query == std::string::npos ? text.end() : text.begin() + static_cast<std::ptrdiff_t>(query);
  std::replace(text.begin(), path_end, '\\', '/');
  const CurlUrl parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::optional<std::string> scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  std::optional<std::string> host = url_part(parsed.get(), CURLUPART_HOST);
  std::optional<std::string> normalised = url_part(parsed.get(), CURLUPART_URL);
  if (!scheme || !host || !normalised) return std::nullopt;
  *scheme = base::ascii_lower(*scheme);
  if (*scheme != "http" && *scheme != "https") return std::nullopt;
  return ParsedUrl{std::move(*scheme), std::move(*host), std::move(*normalised)};
}

// This machine by the host curl parsed: localhost, *.localhost, 127.0.0.0/8 as curl normalises
// it (four decimal parts, the first 127) and [::1].
bool is_loopback_host(std::string_view host) {
  const std::string h = base::ascii_lower(host);
  if (h == "localhost" || h.ends_with(".localhost") || h == "[::1]") return true;
  if (!h.starts_with("127.")) return false;
  int dots = 0;
  for (char c : h) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

long whole_seconds(std::chrono::seconds s) { return static_cast<long>(s.count()); }

// A request that may change something on the server: curl must not repeat it on its own.
bool is_one_shot_method(std::string_view method) { return method == "POST" || method == "PATCH"; }

}  // namespace

HttpRequest& HttpRequest::header(std::string name, std::string value) {
  headers.push_back(HttpHeader{std::move(name), std::move(value)});
  return *this;
}

std::optional<std::string_view> HttpRequest::find_header(std::string_view name) const { return find_in(headers, name); }

std::optional<std::string_view> HttpResponse::find_header(std::string_view name) const {
  return find_in(headers, name);
}

// One request in flight. Owned by the network thread from the moment it is queued.
struct Transfer {
  HttpClient::RequestId id = 0;
  HttpRequest request;
  HttpClient::Completion done;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  HttpResponse response;
  int latest_status = 0;       // status line of the answer being read (may be an interim 1xx)
  bool head_complete = false;  // the final answer's headers have all arrived
  std::optional<base::Clock::time_point> deadline;
  base::Clock::duration timeout{};
  std::optional<base::Clock::duration> stall_limit;
  base::Clock::time_point last_arrival{};  // the start, then the latest byte of the answer
  std::size_t max_body = 0;
  bool body_too_large = false;  // the write callback stopped the transfer for it
  std::size_t streamed = 0;     // bytes handed to the request's body stream
  std::optional<std::string> stream_error;  // the body stream stopped the transfer with it
  bool stopped_at_head = false;  // the header callback ended a failed answer without its body
  bool request_sent = false;     // one-shot requests: the request went out once already
  bool resend_refused = false;   // the pre-request callback stopped curl from sending it again
  char error_buffer[CURL_ERROR_SIZE] = {};
};

struct HttpClient::Impl {
  HttpClientOptions options;
  std::optional<std::string> unavailable_reason;  // set: every request fails with it
  std::unique_ptr<CURLM, MultiDeleter> multi;
  ExtraRootCas extra_cas;
  std::atomic<RequestId> next_id{1};

  // Shared with callers; the network thread takes these in batches.
  std::mutex mutex;
  std::vector<std::unique_ptr<Transfer>> incoming;
  std::vector<RequestId> cancels;
  bool stopping = false;

  // Network thread only.
  std::map<RequestId, std::unique_ptr<Transfer>> active;
  std::thread thread;

  ~Impl() { stop(); }

  void stop() {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      stopping = true;
    }
    if (multi) curl_multi_wakeup(multi.get());
    if (!thread.joinable()) return;
    // A completion that dropped the last reference to its client runs on this very thread: let
    // the thread finish on its own (it keeps the state alive) instead of joining itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }

  void wake() { curl_multi_wakeup(multi.get()); }

  void run();
  void begin(std::unique_ptr<Transfer> transfer);
  base::Result<void> configure(Transfer& t);
  void drain_finished();
  void expire_deadlines();
  static bool past_deadline(const Transfer& t, base::Clock::time_point now);
  static bool stalled(const Transfer& t, base::Clock::time_point now);
  std::chrono::milliseconds next_wait() const;
  std::unique_ptr<Transfer> take(RequestId id);
  void finish(std::unique_ptr<Transfer> t, HttpResult result);
  void fail(std::unique_ptr<Transfer> t, HttpErrorKind kind, std::string message);

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
  static int on_prerequest(void* user, char* remote_ip, char* local_ip, int remote_port, int local_port);
};

std::size_t HttpClient::Impl::on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stall_limit) t->last_arrival = base::Clock::now();
  if (const auto& stream = t->request.body_stream; stream && t->response.status >= 200 && t->response.status <= 299) {
    if (t->streamed + size * count > t->max_body) {
      t->body_too_large = true;
      return 0;
    }
    t->streamed += size * count;
    if (auto taken = stream->on_body(std::string_view(data, size * count)); !taken) {
      t->stream_error = taken.error();
      return 0;
    }
    return size * count;
  }
  if (t->response.body.size() + size * count > t->max_body) {
    t->body_too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  t->response.body.append(data, size * count);
  return size * count;
}

std::size_t HttpClient::Impl::on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stall_limit) t->last_arrival = base::Clock::now();
  const std::string_view line = trim_http_space(std::string_view(data, size * count));
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after an interim 1xx): only the final one's headers are kept.
    t->response.headers.clear();
    t->head_complete = false;
    t->latest_status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      const std::string_view code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), t->latest_status);
    }
  } else if (line.empty()) {
    if (t->latest_status >= 200) {
      t->head_complete = true;
      t->response.status = t->latest_status;
      if (t->request.skip_failed_body && t->latest_status > 299) {
        t->stopped_at_head = true;
        return 0;  // curl ends the transfer with a write error
      }
      if (const auto& stream = t->request.body_stream; stream && stream->on_head && t->latest_status <= 299) {
        stream->on_head(t->latest_status, t->response.headers);
      }
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response.headers.push_back(HttpHeader{std::string(trim_http_space(line.substr(0, colon))),
                                             std::string(trim_http_space(line.substr(colon + 1)))});
  }
  return size * count;
}

// Runs each time curl is about to send the request. A kept-alive connection the server closed
// after the request went out but before any answer makes curl send it again on a new connection,
// unseen by the caller: for a one-shot request that second send is refused, and the request
// fails as the attempt it was.
int HttpClient::Impl::on_prerequest(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request_sent) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->request_sent = true;
  return CURL_PREREQFUNC_OK;
}

base::Result<void> HttpClient::Impl::configure(Transfer& t) {
  const HttpRequest& req = t.request;
  if (!is_method_token(req.method)) return base::Err(fmt::format("invalid method: {}", req.method));
  for (const auto& h : req.headers) {
    // The value is left out of the message: it may be a token.
    if (!is_header_name(h.name) || breaks_header_line(h.value))
      return base::Err(fmt::format("invalid header: {}", h.name));
  }
  // The token rule and curl go by one reading of the address: "http:/host", "HTTP:\\host" and
  // the like are plain http to that host for both.
  const std::optional<ParsedUrl> url = parse_request_url(req.url);
  if (!url) return base::Err("invalid url: an absolute http or https URL is required");
  if (url->scheme == "http" && !is_loopback_host(url->host)) {
    for (const auto& h : req.headers) {
      const bool credential = std::any_of(std::begin(kCredentialHeaders), std::end(kCredentialHeaders),
                                          [&](std::string_view name) { return base::ascii_iequals(h.name, name); });
      if (credential) return base::Err(std::string(kPlainHttpTokenText));
    }
  }
  t.max_body = req.max_response_bytes.value_or(options.max_response_bytes);

  t.easy.reset(curl_easy_init());
  if (!t.easy) return base::Err("curl could not create a transfer");
  CURL* e = t.easy.get();
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_URL, url->normalised.c_str());  // curl keeps its own copy
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, kAllowedProtocols.data());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
  // No proxy at all: an empty proxy and a match-everything no-proxy list also override the
  // http_proxy / https_proxy / all_proxy environment variables.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  extra_cas.apply(e);
  if (options.tcp_keepalive_idle) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, whole_seconds(*options.tcp_keepalive_idle));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, whole_seconds(*options.tcp_keepalive_idle));
  }
  if (options.pool_idle_timeout) curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, whole_seconds(*options.pool_idle_timeout));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  if (is_one_shot_method(req.method)) {
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Impl::on_prerequest);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  }

  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "POST" || !req.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
  }

  curl_slist* list = nullptr;
  const auto append = [&](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  };
  bool appended = true;
  for (const auto& h : req.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    appended = appended && append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // No "Expect: 100-continue" round trip before a large body.
  if (!req.find_header("Expect")) appended = appended && append("Expect:");
  t.header_list.reset(list);
  if (!appended) return base::Err("curl could not build the header list");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list.get());

  const std::optional<base::Clock::duration> timeout = req.timeout ? req.timeout : options.request_timeout;
  if (timeout) {
    t.timeout = *timeout;
    t.deadline = base::Clock::now() + *timeout;
  }
  if (req.stall_limit) {
    t.stall_limit = *req.stall_limit;
    t.last_arrival = base::Clock::now();
  }
  return base::Ok();
}

void HttpClient::Impl::begin(std::unique_ptr<Transfer> transfer) {
  if (auto configured = configure(*transfer); !configured) {
    return fail(std::move(transfer), HttpErrorKind::Invalid, configured.error());
  }
  if (const CURLMcode added = curl_multi_add_handle(multi.get(), transfer->easy.get()); added != CURLM_OK) {
    return fail(std::move(transfer), HttpErrorKind::Other, curl_multi_strerror(added));
  }
  const RequestId id = transfer->id;
  active.emplace(id, std::move(transfer));
}

std::unique_ptr<Transfer> HttpClient::Impl::take(RequestId id) {
  const auto it = active.find(id);
  if (it == active.end()) return nullptr;
  std::unique_ptr<Transfer> t = std::move(it->second);
  active.erase(it);
  curl_multi_remove_handle(multi.get(), t->easy.get());
  return t;
}

void HttpClient::Impl::finish(std::unique_ptr<Transfer> t, HttpResult result) {
  Completion done = std::move(t->done);
  t.reset();  // the curl handle goes back before the caller sees the result
  if (done) done(std::move(result));
}

void HttpClient::Impl::fail(std::unique_ptr<Transfer> t, HttpErrorKind kind, std::string message) {
  HttpError error;
  error.kind = kind;
  if (t->head_complete) {
    error.stage = HttpFailureStage::Body;
    error.status = t->response.status;
  }
  error.message = std::move(message);
  finish(std::move(t), HttpResult(std::move(error)));
}

void HttpClient::Impl::drain_finished() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* raw = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
    const CURLcode code = msg->data.result;
    if (raw == nullptr) continue;
    std::unique_ptr<Transfer> t = take(raw->id);
    if (!t) continue;
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &status);
      t->response.status = static_cast<int>(status);
      HttpResponse response = std::move(t->response);
      finish(std::move(t), HttpResult(std::move(response)));
      continue;
    }
    if (t->resend_refused) {
      fail(std::move(t), HttpErrorKind::Other, std::string(kResendRefusedText));
      continue;
    }
    if (t->stopped_at_head) {
      HttpResponse response = std::move(t->response);
      response.body.clear();
      finish(std::move(t), HttpResult(std::move(response)));
      continue;
    }
    if (t->stream_error) {
      std::string message = std::move(*t->stream_error);
      fail(std::move(t), HttpErrorKind::Other, std::move(message));
      continue;
    }
    if (t->body_too_large) {
      const std::size_t limit = t->max_body;
      fail(std::move(t), HttpErrorKind::Other, fmt::format("response body larger than {} bytes", limit));
      continue;
    }
    // The request's own deadline is this client's, not curl's: a time-out from curl is the
    // connect time-out, and there is no connection to speak of.
    if (code == CURLE_OPERATION_TIMEDOUT) {
      fail(std::move(t), HttpErrorKind::Connect,
           fmt::format("connect timed out after {} ms", options.connect_timeout.count()));
      continue;
    }
    std::string message = t->error_buffer[0] != '\0' ? std::string(t->error_buffer) : curl_easy_strerror(code);
    fail(std::move(t), classify(code), std::move(message));
  }
}

bool HttpClient::Impl::past_deadline(const Transfer& t, base::Clock::time_point now) {
  return t.deadline && *t.deadline <= now;
}

bool HttpClient::Impl::stalled(const Transfer& t, base::Clock::time_point now) {
  return t.stall_limit && now - t.last_arrival >= *t.stall_limit;
}

void HttpClient::Impl::expire_deadlines() {
  const base::Clock::time_point now = base::Clock::now();
  const bool any = std::any_of(active.begin(), active.end(), [&](const auto& entry) {
    return past_deadline(*entry.second, now) || stalled(*entry.second, now);
  });
  if (!any) return;
  // Take in what already arrived first, so a transfer whose data is waiting in the socket is
  // judged on it, not on when this thread last looked: a stalled-looking download whose next
  // piece is there goes on.
  int running = 0;
  curl_multi_perform(multi.get(), &running);
  drain_finished();
  std::vector<std::pair<RequestId, HttpErrorKind>> expired;
  for (const auto& [id, t] : active) {
    if (past_deadline(*t, now)) {
      expired.emplace_back(id, HttpErrorKind::Timeout);
    } else if (stalled(*t, now)) {
      expired.emplace_back(id, HttpErrorKind::Stalled);
    }
  }
  for (const auto& [id, kind] : expired) {
    std::unique_ptr<Transfer> t = take(id);
    if (!t) continue;
    const bool timed_out = kind == HttpErrorKind::Timeout;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timed_out ? t->timeout : *t->stall_limit);
    fail(std::move(t), kind, fmt::format(fmt::runtime(timed_out ? kTimedOutText : kStalledText), ms.count()));
  }
}

std::chrono::milliseconds HttpClient::Impl::next_wait() const {
  std::chrono::milliseconds wait = kIdlePoll;
  long curl_wait_ms = -1;
  curl_multi_timeout(multi.get(), &curl_wait_ms);
  if (curl_wait_ms >= 0) wait = std::min(wait, std::chrono::milliseconds{curl_wait_ms});
  const base::Clock::time_point now = base::Clock::now();
  for (const auto& [id, t] : active) {
    for (const std::optional<base::Clock::time_point> due :
         {t->deadline, t->stall_limit ? std::optional(t->last_arrival + *t->stall_limit) : std::nullopt}) {
      if (!due) continue;
      if (base::Clock::frozen()) return std::min(wait, kFrozenClockPoll);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - now);
      wait = std::min(wait, std::max(left, std::chrono::milliseconds{0}));
    }
  }
  return wait;
}

void HttpClient::Impl::run() {
  for (;;) {
    std::vector<std::unique_ptr<Transfer>> fresh;
    std::vector<RequestId> cancelled;
    {
      std::lock_guard lock(mutex);
      if (stopping) break;
      fresh.swap(incoming);
      cancelled.swap(cancels);
    }
    for (auto& t : fresh) begin(std::move(t));
    for (const RequestId id : cancelled) {
      if (auto t = take(id)) fail(std::move(t), HttpErrorKind::Cancelled, std::string(kCancelledText));
    }
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    drain_finished();
    expire_deadlines();
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(next_wait().count()), nullptr);
  }
  // Closing: nothing unfinished is left without an answer.
  std::vector<std::unique_ptr<Transfer>> queued;
  {
    std::lock_guard lock(mutex);
    queued.swap(incoming);
  }
  while (!active.empty()) fail(take(active.begin()->first), HttpErrorKind::Cancelled, std::string(kClosedText));
  for (auto& t : queued) fail(std::move(t), HttpErrorKind::Cancelled, std::string(kClosedText));
}

bool is_loopback_url(std::string_view url) {
  const std::optional<ParsedUrl> parsed = parse_request_url(url);
  return parsed && is_loopback_host(parsed->host);
}

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() { impl_->stop(); }

base::Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  if (auto init = ensure_curl_global(); !init) return std::move(init).take_error();
  auto impl = std::make_shared<Impl>();
  if (!options.extra_root_ca_pem.empty()) {
    auto certs = ExtraRootCas::parse(options.extra_root_ca_pem);
    if (!certs) return std::move(certs).take_error();
    impl->extra_cas = std::move(*certs);
  }
  impl->options = std::move(options);
  impl->multi.reset(curl_multi_init());
  if (!impl->multi) return base::Err("curl could not create a multi handle");
  try {
    impl->thread = std::thread([keep_alive = impl] {
      const std::string name = keep_alive->options.thread_name.substr(0, kThreadNameMax);
      pthread_setname_np(pthread_self(), name.c_str());
      keep_alive->run();
    });
  } catch (const std::system_error& e) {
    return base::Err(fmt::format("network thread could not start: {}", e.what()));
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

std::shared_ptr<HttpClient> HttpClient::unavailable(std::string reason) {
  auto impl = std::make_shared<Impl>();
  impl->unavailable_reason = std::move(reason);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::RequestId HttpClient::start(HttpRequest request, Completion done) {
  const RequestId id = impl_->next_id.fetch_add(1);
  auto t = std::make_unique<Transfer>();
  t->id = id;
  t->request = std::move(request);
  t->done = std::move(done);
  if (impl_->unavailable_reason) {
    impl_->fail(std::move(t), HttpErrorKind::Other, *impl_->unavailable_reason);
    return id;
  }
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->stopping) {
      impl_->incoming.push_back(std::move(t));
    }
  }
  if (t) {
    impl_->fail(std::move(t), HttpErrorKind::Cancelled, std::string(kClosedText));
    return id;
  }
  impl_->wake();
  return id;
}

void HttpClient::cancel(RequestId id) { cancel_in(*impl_, id); }

void HttpClient::cancel_in(Impl& impl, RequestId id) {
  if (impl.unavailable_reason) return;
  {
    std::lock_guard lock(impl.mutex);
    if (impl.stopping) return;
    impl.cancels.push_back(id);
  }
  impl.wake();
}

boost::asio::awaitable<HttpResult> HttpClient::send(HttpRequest request) {
  co_return co_await async_send(std::move(request), boost::asio::use_awaitable);
}

std::shared_ptr<HttpClient> init_shared_http_client() {
  HttpClientOptions tuned;
  tuned.tcp_keepalive_idle = std::chrono::seconds{30};
  tuned.pool_idle_timeout = std::chrono::seconds{60};
  auto client = HttpClient::create(tuned);
  if (client) return std::move(*client);
  auto fallback = HttpClient::create();
  if (fallback) return std::move(*fallback);
  return HttpClient::unavailable(fallback.error());
}

HttpClient& shared_http_client() {
  // Never destroyed: requests may still be in flight at exit, and their completions must not
  // run into a runtime that is already gone.
  static std::shared_ptr<HttpClient>* const client = new std::shared_ptr<HttpClient>(init_shared_http_client());
  return **client;
}

}  // namespace voxella::core
