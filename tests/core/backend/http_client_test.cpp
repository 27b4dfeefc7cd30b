/*
 * Tests HttpClient over real sockets, mostly against FakeBackend: what reaches the server, how
 * connections are reused and requests repeated, how failures are classified, and what is refused
 * before sending. The helpers build on each other: get() makes a request, start() turns the
 * completion callback into a future, and send_and_wait() bounds the wait in real time. Tests of
 * time limits freeze the project clock, wait until the server reports a stall, and then advance
 * the clock, so the request is known to be in flight when time moves. The death tests change
 * environment variables in a child process, away from the other tests.
 */
#include "core/backend/http_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "core/backend/backend_access.h"
#include "core/backend/backend_fixtures.h"
#include "core/backend/proxy_auth.h"
#include "core/backend/proxy_user_token.h"
#include "support/fake_backend.h"
#include "support/https_backend.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::FakeBackend;
using test_support::closed_port;
using test_support::FakeRequest;
using test_support::FakeResponse;
using test_support::Stall;
using test_support::Transport;

constexpr auto kResultWait = 20s;  // real-time bound for a result that should come at once

std::shared_ptr<HttpClient> make_client(HttpClientOptions options = {}) {
  auto client = HttpClient::create(std::move(options));
  if (!client) throw std::runtime_error(client.error());
  return std::move(*client);
}

// Starts a request and hands back a future of its result.
std::future<HttpResult> start(HttpClient& client, HttpRequest request) {
  // The callback shares ownership of the promise, so the promise is still there when the result
  // comes after this function has returned, or after the caller has given up on the future.
  auto promise = std::make_shared<std::promise<HttpResult>>();
  std::future<HttpResult> result = promise->get_future();
  client.start(std::move(request), [promise](HttpResult r) { promise->set_value(std::move(r)); });
  return result;
}

// After 20 s of real time an exception fails the test in place of a hang. A test that must act
// while the request is pending, such as one that moves a frozen clock, uses start() instead.
HttpResult send_and_wait(HttpClient& client, HttpRequest request) {
  std::future<HttpResult> result = start(client, std::move(request));
  if (result.wait_for(kResultWait) != std::future_status::ready) throw std::runtime_error("no HTTP result in time");
  return result.get();
}

HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

TEST(HttpClient, VoiceProxyHeadersAndBodyArrive) {
  FakeBackend backend;
  backend.route("POST", "/api/rewrite", [](const FakeRequest& r) { return FakeResponse::json(r.body, 201); });
  const BackendAccess access(testing::env_of({{"PROXY_URL_CN", backend.base_url() + "/api/"},
                                              {"VOICE_PROXY_TOKEN_CN", std::string(testing::kCnToken)}}),
                             "cn", built_in_region_bases());
  ProxyUserTokenStore users;
  users.store(testing::kUserToken);

  HttpRequest request;
  request.method = "POST";
  // Plain joining works because the region base ends in a slash: /api/ plus rewrite is the routed
  // /api/rewrite.
  request.url = access.proxy_base_for_region(ProxyRegion::Cn) + "rewrite";
  request.body = R"({"text":"你好"})";
  request.header("Content-Type", "application/json");
  auto client = make_client();
  // add_voice_proxy_auth puts the region's token in X-Voice-Token and the user's in Authorization;
  // the checks on the received headers show that the two are not mixed up.
  HttpResult result = send_and_wait(*client, add_voice_proxy_auth(std::move(request), access, users));

  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result.response().status, 201);
  EXPECT_EQ(result.response().body, R"({"text":"你好"})");
  EXPECT_EQ(result.response().find_header("content-type"), "application/json");
  const auto seen = backend.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("X-Voice-Token"), std::string(testing::kCnToken));
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + std::string(testing::kUserToken));
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"text":"你好"})");
}

TEST(HttpClient, SequentialRequestsReuseOneConnection) {
  FakeBackend backend;
  backend.route("GET", "/config", [](const FakeRequest&) { return FakeResponse::json("{}"); });
  auto client = make_client();
  for (int i = 0; i < 3; ++i) {
    HttpResult result = send_and_wait(*client, get(backend.base_url() + "/config"));
    ASSERT_TRUE(result.ok()) << result.error().message;
  }
  EXPECT_EQ(backend.connection_count(), 1u);
  // Another client keeps a pool of its own.
  auto other = make_client();
  ASSERT_TRUE(send_and_wait(*other, get(backend.base_url() + "/config")).ok());
  EXPECT_EQ(backend.connection_count(), 2u);
}

// A server that reads the second request of each kept-alive connection and closes it without a
// byte of answer, until it is made healthy.
struct ClosingSecondRequests {
  FakeBackend backend;
  // Atomic because the test thread sets it while the server reads it in the handler on another
  // thread.
  std::atomic<bool> healthy{false};

  ClosingSecondRequests() {
    for (const char* method : {"POST", "PATCH", "GET"}) {
      backend.route(method, "/once", [this](const FakeRequest& r) {
        FakeResponse answer = FakeResponse::json("{}");
        // The first request on a connection is answered, which leaves that connection in the
        // client's pool; the close then hits a request sent over a reused connection.
        if (!healthy && r.nth_on_connection >= 2) answer.stall = Stall::CloseUnanswered;
        return answer;
      });
    }
  }
  std::size_t seen(std::string_view method) const {
    std::size_t n = 0;
    for (const FakeRequest& r : backend.requests()) n += r.method == method ? 1 : 0;
    return n;
  }
};

HttpRequest to_once(const FakeBackend& backend, std::string method) {
  HttpRequest request = get(backend.base_url() + "/once");
  request.method = std::move(method);
  request.body = R"({"n":1})";
  return request;
}

// A closed connection does not tell whether the server acted on the request, so a repeated POST or
// PATCH could take effect twice. Both must fail instead of being sent again on a new connection.
TEST(HttpClient, AOneShotRequestIsNotSentAgainWhenItsConnectionCloses) {
  for (const std::string method : {"POST", "PATCH"}) {
    SCOPED_TRACE(method);
    ClosingSecondRequests server;
    auto client = make_client();
    ASSERT_TRUE(send_and_wait(*client, to_once(server.backend, method)).ok());

    HttpResult dropped = send_and_wait(*client, to_once(server.backend, method));
    ASSERT_FALSE(dropped.ok());
    EXPECT_EQ(dropped.error().kind, HttpErrorKind::Other);
    EXPECT_EQ(dropped.error().stage, HttpFailureStage::Send);
    EXPECT_EQ(dropped.error().message, "the connection closed before any answer; the request is not sent again");
    EXPECT_EQ(server.seen(method), 2u) << "the dropped request reached the server again";

    // The pool is sound afterwards: a healthy server sees its requests share one new connection.
    server.healthy = true;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(send_and_wait(*client, to_once(server.backend, method)).ok());
    const auto seen = server.backend.requests();
    // One answered, one dropped and three healthy requests. Index 2 is the first after the drop
    // and needs a new connection; 3 and 4 share it.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_NE(seen[2].connection, seen[0].connection);
    EXPECT_EQ(seen[3].connection, seen[2].connection);
    EXPECT_EQ(seen[4].connection, seen[2].connection);
  }
}

// A GET is meant to have no side effects, so the client may repeat it by itself. The repeat is the
// first request on its new connection, which the server answers: one answered, one dropped, one
// repeated, three in all.
TEST(HttpClient, AReadIsStillRepeatedOnAFreshConnection) {
  ClosingSecondRequests server;
  auto client = make_client();
  ASSERT_TRUE(send_and_wait(*client, to_once(server.backend, "GET")).ok());
  HttpResult repeated = send_and_wait(*client, to_once(server.backend, "GET"));
  ASSERT_TRUE(repeated.ok()) << repeated.error().message;
  EXPECT_EQ(server.seen("GET"), 3u);
}

// An error status is still a complete answer, so ok() is true and the caller judges the status. A
// failed HttpResult means that the exchange itself did not complete.
TEST(HttpClient, StatusesAndBodiesOfFailedAnswersArePassedOn) {
  FakeBackend backend;
  backend.route("GET", "/boom", [](const FakeRequest&) { return FakeResponse::json(R"({"error":"down"})", 503); });
  auto client = make_client();
  HttpResult result = send_and_wait(*client, get(backend.base_url() + "/boom"));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.response().status, 503);
  EXPECT_EQ(result.response().body, R"({"error":"down"})");
  HttpResult missing = send_and_wait(*client, get(backend.base_url() + "/nowhere"));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing.response().status, 404);
}

TEST(HttpClient, TimeoutsRunOnTheProjectClock) {
  struct Case {
    Stall stall;
    HttpFailureStage stage;
    // 0 when the request failed before a status line came; a failure in the body keeps the status
    // already received.
    int status;
  };
  const Case cases[] = {{Stall::BeforeHead, HttpFailureStage::Send, 0}, {Stall::InBody, HttpFailureStage::Body, 200}};
  for (const auto& c : cases) {
    base::FrozenClock clock;
    FakeBackend backend;
    FakeResponse slow = FakeResponse::json(R"({"ok":true,"rollout":{}})");
    slow.stall = c.stall;
    backend.route("GET", "/slow", [slow](const FakeRequest&) { return slow; });
    HttpClientOptions options;
    options.request_timeout = 30s;
    auto client = make_client(options);

    std::future<HttpResult> pending = start(*client, get(backend.base_url() + "/slow"));
    // The request must be under way first: time that passes before its timer is set would not
    // count towards the 30 s.
    ASSERT_TRUE(backend.wait_for_stalls(1));
    clock.advance(29s);
    // The 50 ms are real time and give a timer that fires too early the chance to show; 29 of the
    // 30 s have passed.
    EXPECT_NE(pending.wait_for(50ms), std::future_status::ready) << "fired before its time-out";
    clock.advance(1s);
    ASSERT_EQ(pending.wait_for(kResultWait), std::future_status::ready);
    HttpResult result = pending.get();
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().is_timeout());
    EXPECT_FALSE(result.error().is_connect());
    EXPECT_EQ(result.error().stage, c.stage);
    EXPECT_EQ(result.error().status, c.status);
    EXPECT_EQ(result.error().message, "request timed out after 30000 ms");
  }
}

TEST(HttpClient, RequestTimeoutReplacesTheClients) {
  base::FrozenClock clock;
  FakeBackend backend;
  FakeResponse slow;
  slow.stall = Stall::BeforeHead;
  backend.route("GET", "/slow", [slow](const FakeRequest&) { return slow; });
  auto client = make_client();  // no time-out of its own
  HttpRequest request = get(backend.base_url() + "/slow");
  // The client has no limit, so a time-out after 2 s can come from this field alone.
  request.timeout = 2s;
  std::future<HttpResult> pending = start(*client, std::move(request));
  ASSERT_TRUE(backend.wait_for_stalls(1));
  clock.advance(2s);
  ASSERT_EQ(pending.wait_for(kResultWait), std::future_status::ready);
  EXPECT_TRUE(pending.get().error().is_timeout());
}

// A stall limit ends an answer that stops arriving, before its head or within its body, on the
// project clock; one that keeps trickling in goes on however long it takes in all.
TEST(HttpClient, AStalledAnswerFailsAtItsStallLimitATricklingOneGoesOn) {
  struct Case {
    Stall stall;
    HttpFailureStage stage;
    int status;
    std::size_t sent;  // body bytes the server sends before it stalls
  };
  // The body is 24 bytes long and the server sends half of it before the in-body stall, hence 12.
  const Case cases[] = {{Stall::BeforeHead, HttpFailureStage::Send, 0, 0},
                        {Stall::InBody, HttpFailureStage::Body, 200, 12}};
  for (const auto& c : cases) {
    base::FrozenClock clock;
    FakeBackend backend;
    FakeResponse slow = FakeResponse::json(R"({"ok":true,"rollout":{}})");
    slow.stall = c.stall;
    backend.route("GET", "/slow", [slow](const FakeRequest&) { return slow; });
    auto client = make_client();  // no overall time-out
    HttpRequest request = get(backend.base_url() + "/slow");
    request.stall_limit = 10s;
    auto received = std::make_shared<std::atomic<std::size_t>>(0);
    // Streaming shows the test how many bytes the client has taken in while the request is still
    // open, which the wait below depends on.
    request.body_stream = std::make_shared<HttpRequest::BodyStream>();
    request.body_stream->on_body = [received](std::string_view piece) -> base::Result<void> {
      *received += piece.size();
      return base::Ok();
    };
    std::future<HttpResult> pending = start(*client, std::move(request));
    ASSERT_TRUE(backend.wait_for_stalls(1));
    // What was sent must be in before time moves: read later, it would count as arriving later.
    const auto give_up = std::chrono::steady_clock::now() + kResultWait;
    while (*received < c.sent && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(*received, c.sent);
    // The limit counts silence since the last arrival: 9 s are allowed, and the tenth ends the
    // request.
    clock.advance(9s);
    EXPECT_NE(pending.wait_for(50ms), std::future_status::ready) << "stalled before its limit";
    clock.advance(1s);
    ASSERT_EQ(pending.wait_for(kResultWait), std::future_status::ready);
    HttpResult result = pending.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, HttpErrorKind::Stalled);
    EXPECT_EQ(result.error().stage, c.stage);
    EXPECT_EQ(result.error().status, c.status);
    EXPECT_EQ(result.error().message, "no data arrived for 10000 ms");
  }
  {
    base::FrozenClock clock;
    FakeBackend backend;
    FakeResponse trickle;
    // Each hold stops the answer until release() is called with its name, which splits abc into
    // three pieces with a quiet spell between them.
    trickle.stream = std::vector{test_support::StreamStep::write("a"), test_support::StreamStep::hold("1"),
                                 test_support::StreamStep::write("b"), test_support::StreamStep::hold("2"),
                                 test_support::StreamStep::write("c")};
    backend.route("GET", "/trickle", [trickle](const FakeRequest&) { return trickle; });
    auto client = make_client();
    HttpRequest request = get(backend.base_url() + "/trickle");
    request.stall_limit = 10s;
    std::future<HttpResult> pending = start(*client, std::move(request));
    std::size_t holds = 0;
    for (const char* gate : {"1", "2"}) {
      // Stalls are counted over the backend's life, so the second hold is waited for as number 2.
      ASSERT_TRUE(backend.wait_for_stalls(++holds));
      // Two holds of 9 s make 18 s in all, more than the 10 s limit, yet neither hold reaches it
      // alone.
      clock.advance(9s);
      backend.release(gate);
    }
    ASSERT_EQ(pending.wait_for(kResultWait), std::future_status::ready);
    HttpResult result = pending.get();
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result.response().body, "abc");
  }
}

TEST(HttpClient, ConnectionFailuresAreToldApart) {
  auto client = make_client();
  // Nothing listens on this port, so the connect is refused. That is a connect failure within the
  // Send stage, not a time-out.
  HttpResult refused = send_and_wait(*client, get("http://127.0.0.1:" + std::to_string(closed_port()) + "/config"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is_connect());
  EXPECT_FALSE(refused.error().is_timeout());
  EXPECT_EQ(refused.error().stage, HttpFailureStage::Send);
}

TEST(HttpClient, RefusesBadRequestsBeforeSending) {
  FakeBackend backend;
  struct Case {
    const char* name;
    HttpRequest request;
  };
  HttpRequest smuggled = get(backend.base_url() + "/x");
  // The CR LF would end the header early and make X-Admin: 1 a header line of its own.
  smuggled.header("Authorization", "Bearer " + std::string(testing::kUserToken) + "\r\nX-Admin: 1");
  HttpRequest bad_name = get(backend.base_url() + "/x");
  bad_name.header("Bad Name", "v");
  HttpRequest bad_method = get(backend.base_url() + "/x");
  // Copied into the request line as it stands, this would read as a GET for /other.
  bad_method.method = "GET /other";
  std::vector<Case> cases = {
      {"CR LF in a header value", smuggled},      {"space in a header name", bad_name},
      {"method that is not a token", bad_method}, {"scheme other than http and https", get("file:///etc/passwd")},
      {"no scheme", get("127.0.0.1/x")},
  };
  // Every credential header, over plain http to a host off this machine (a documentation
  // address: refused before anything is resolved or connected).
  for (auto name : kCredentialHeaders) {
    HttpRequest leaking = get("http://192.0.2.1/x");
    leaking.header(std::string(name), std::string(testing::kUserToken));
    cases.push_back({"a credential header over plain http", leaking});
  }
  auto client = make_client();
  for (const auto& c : cases) {
    HttpResult result = send_and_wait(*client, c.request);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().kind, HttpErrorKind::Invalid) << c.name << ": " << result.error().message;
    // Error messages can end up in logs, so the text must not repeat the header value it refuses.
    EXPECT_FALSE(testing::token_in(result.error().message)) << c.name;
  }
  EXPECT_TRUE(backend.requests().empty());
}

TEST(HttpClient, ATokenGoesOverPlainHttpOnlyToThisMachine) {
  struct Case {
    std::string url;
    bool loopback;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/x", true},
      {"http://127.1.2.3/x", true},
      {"http://localhost/x", true},
      {"http://LOCALHOST:1/x", true},
      {"http://main.localhost/x", true},
      {"http://[::1]:80/x", true},
      {"http://127.0.0.1.evil.example/", false},
      {"http://localhost.evil.example/", false},
      {"http://192.0.2.1/", false},
      {"http://[::2]/", false},
      {"http://1270.0.0.1/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_url(c.url), c.loopback) << c.url;

  FakeBackend backend;  // on 127.0.0.1 over plain http
  backend.route("GET", "/me", [](const FakeRequest&) { return FakeResponse::json("{}"); });
  auto client = make_client();
  HttpRequest request = get(backend.base_url() + "/me");
  request.header("Authorization", "Bearer " + std::string(testing::kUserToken));
  HttpResult result = send_and_wait(*client, request);
  EXPECT_TRUE(result.ok()) << result.error().message;
}

// If the rule and curl split a URL differently, the rule could judge one host while curl connects
// to another. Spellings with a single slash, backslashes or capitals therefore have to give the
// same host in both.
TEST(HttpClient, TheTokenRuleReadsTheAddressAsCurlDoes) {
  FakeBackend backend;
  backend.route("GET", "/api/me", [](const FakeRequest&) { return FakeResponse::json("{}"); });
  const std::string port = std::to_string(backend.port());
  auto client = make_client();
  auto with_token = [](std::string url) {
    HttpRequest request = get(std::move(url));
    request.header("X-Voice-Token", std::string(testing::kUserToken));
    return request;
  };
  // Spellings curl reads as plain http to a host off this machine (a documentation address that
  // is never connected): each refused before anything is sent.
  for (const char* url : {"http:/203.0.113.1/api", "HTTP:/203.0.113.1/api", "http:\\\\203.0.113.1\\api",
                          "Http://203.0.113.1/api"}) {
    HttpResult result = send_and_wait(*client, with_token(url));
    ASSERT_FALSE(result.ok()) << url;
    EXPECT_EQ(result.error().kind, HttpErrorKind::Invalid) << url;
    // Comparing the full text shows that the token rule made the refusal; another Invalid reason,
    // such as a malformed URL, would not pass.
    EXPECT_EQ(result.error().message, kPlainHttpTokenText) << url;
  }
  // The same spellings to this machine go through, to the address the rule judged.
  for (const std::string& url : {"http:/127.0.0.1:" + port + "/api/me", "HTTP://127.0.0.1:" + port + "/api/me",
                                 "http://127.0.0.1:" + port + "/api/me"}) {
    HttpResult result = send_and_wait(*client, with_token(url));
    ASSERT_TRUE(result.ok()) << url << ": " << result.error().message;
    EXPECT_EQ(result.response().status, 200) << url;
  }
  EXPECT_EQ(backend.requests().size(), 3u);
}

TEST(HttpClient, AnAnswerBodyOverTheLimitFailsTheRequest) {
  constexpr std::size_t kLimit = 1u << 20;
  FakeBackend backend;
  backend.route("GET", "/big", [](const FakeRequest&) { return FakeResponse::json(std::string(2 * kLimit, 'x')); });
  // Exactly the limit of 1048576 bytes, to show that it is inclusive: a body fails when it goes
  // beyond it.
  backend.route("GET", "/fits", [](const FakeRequest&) { return FakeResponse::json(std::string(kLimit, 'x')); });
  HttpClientOptions options;
  options.max_response_bytes = kLimit;
  auto client = make_client(options);

  HttpResult big = send_and_wait(*client, get(backend.base_url() + "/big"));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().kind, HttpErrorKind::Other);
  EXPECT_EQ(big.error().stage, HttpFailureStage::Body);
  EXPECT_EQ(big.error().message, "response body larger than 1048576 bytes");

  HttpResult fits = send_and_wait(*client, get(backend.base_url() + "/fits"));
  ASSERT_TRUE(fits.ok()) << fits.error().message;
  EXPECT_EQ(fits.response().body.size(), kLimit);

  // A request that expects more says so.
  HttpRequest wide = get(backend.base_url() + "/big");
  // The request's 4 MiB take the place of the client's 1 MiB, so the 2 MiB body that failed above
  // now arrives whole.
  wide.max_response_bytes = 4 * kLimit;
  HttpResult wide_result = send_and_wait(*client, wide);
  ASSERT_TRUE(wide_result.ok()) << wide_result.error().message;
  EXPECT_EQ(wide_result.response().body.size(), 2 * kLimit);
}

TEST(HttpClient, ConnectingHasADeadlineOfItsOwn) {
  // A listener whose accept queue is full drops further handshakes: connecting to it hangs.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is zero, so the system picks one; getsockname() below writes it back
  // into a for the URL.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because connect() on a full queue would otherwise hang the test itself. The
    // sockets stay open until the end to keep the queue full.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  HttpClientOptions options;
  // No frozen clock here, so the 300 ms pass in real time. The client is given no overall
  // time-out, so the failure has to come from the connect limit.
  options.connect_timeout = 300ms;
  auto client = make_client(options);
  HttpResult result = send_and_wait(*client, get("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x"));
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is_connect()) << result.error().message;
  EXPECT_EQ(result.error().message, "connect timed out after 300 ms");
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST(HttpClient, TlsPeersAreAlwaysVerified) {
  FakeBackend backend(Transport::Https);
  backend.route("GET", "/config", [](const FakeRequest&) { return FakeResponse::json("{}"); });
  HttpClientOptions trusting;
  trusting.extra_root_ca_pem = backend.ca_certificate_pem();
  auto trusted = make_client(trusting);
  HttpResult ok = send_and_wait(*trusted, get(backend.base_url() + "/config"));
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok.response().body, "{}");

  // The certificate names 127.0.0.1 and localhost only.
  HttpResult by_name = send_and_wait(*trusted, get("https://localhost:" + std::to_string(backend.port()) + "/config"));
  EXPECT_TRUE(by_name.ok()) << by_name.error().message;

  // Without the extra root the same server is refused during the handshake, which counts as a
  // connect failure. The server never gets a request to read, so its count stays at the two
  // trusted ones.
  auto stranger = make_client();
  HttpResult refused = send_and_wait(*stranger, get(backend.base_url() + "/config"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is_connect()) << refused.error().message;
  EXPECT_EQ(backend.requests().size(), 2u);

  HttpClientOptions garbage;
  // An unusable certificate fails at creation and not at the first request.
  garbage.extra_root_ca_pem = "not a certificate";
  EXPECT_FALSE(HttpClient::create(garbage).ok());
}

TEST(HttpClient, AbortingTheAwaitingTaskCancelsTheTransfer) {
  FakeBackend backend;
  FakeResponse never;
  never.stall = Stall::BeforeHead;
  backend.route("GET", "/hang", [never](const FakeRequest&) { return never; });
  base::Runtime runtime(1, 1);  // outlives the client, whose thread posts the cancellation into it
  auto client = make_client();
  // The lambda captures nothing and takes what it needs as parameters: those live in the coroutine
  // frame, while the lambda object is gone after this statement. The client is passed by reference
  // and must outlive the task, which is joined below.
  auto task = runtime.spawn([](HttpClient& c, std::string url) -> asio::awaitable<int> {
    HttpResult result = co_await c.send(get(std::move(url)));
    co_return result.ok() ? 1 : 2;
  }(*client, backend.base_url() + "/hang"));
  // An abort before this point could end the task before there is a transfer to cancel.
  ASSERT_TRUE(backend.wait_for_stalls(1));
  task.abort();
  const auto joined = task.join();
  // The co_await returns a failed HttpResult and the coroutine runs on to its co_return, so the
  // join yields a value and not an abort error.
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(joined.value(), 2);  // resumed with the cancellation, not left hanging
}

TEST(HttpClient, ClosingCompletesUnfinishedRequests) {
  FakeBackend backend;
  FakeResponse never;
  never.stall = Stall::BeforeHead;
  backend.route("GET", "/hang", [never](const FakeRequest&) { return never; });
  auto client = make_client();
  std::future<HttpResult> pending = start(*client, get(backend.base_url() + "/hang"));
  ASSERT_TRUE(backend.wait_for_stalls(1));
  // Drops the only reference while the request still waits for its head. The callback must run all
  // the same, with Cancelled, or whoever holds the future would wait for ever.
  client.reset();
  ASSERT_EQ(pending.wait_for(kResultWait), std::future_status::ready);
  HttpResult result = pending.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, HttpErrorKind::Cancelled);
}

TEST(HttpClient, CompletionMayDropTheLastReferenceToItsClient) {
  FakeBackend backend;
  backend.route("GET", "/config", [](const FakeRequest&) { return FakeResponse::json("{}"); });
  auto client = make_client();
  HttpClient& raw = *client;
  std::promise<bool> done;
  raw.start(get(backend.base_url() + "/config"), [keep = std::move(client), &done](HttpResult r) mutable {
    // A thread cannot join itself, so a client destroyed here must not wait for its network thread
    // to finish as it would when destroyed elsewhere.
    keep.reset();  // the client goes away on its own network thread
    done.set_value(r.ok());
  });
  auto finished = done.get_future();
  ASSERT_EQ(finished.wait_for(kResultWait), std::future_status::ready);
  EXPECT_TRUE(finished.get());
}

TEST(HttpClient, UnavailableClientFailsEveryRequestWithItsReason) {
  // Such a client still completes a request through its callback, with the given text as the
  // error, so callers need no separate path for a client that could not start.
  auto client = HttpClient::unavailable("no network thread");
  HttpResult result = send_and_wait(*client, get("https://api.backend.test/config"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "no network thread");
}

// The proxy variables are set in a child process of this test alone: setenv is unsafe while
// other threads may read the environment.
TEST(HttpClientDeathTest, ProxyEnvironmentIsNeverContacted) {
  // This style starts the test binary anew for the child. A plain fork would copy a process whose
  // other threads are gone, perhaps while they held locks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits 0 only if a fresh client and the shared one both reached the backend and the
  // trap saw no connection. no_proxy is unset so that an exemption for the local address cannot
  // hide a use of the proxy. _Exit skips destructors and exit handlers, so nothing after the
  // verdict can change the exit code.
  EXPECT_EXIT(
      {
        FakeBackend trap;
        FakeBackend backend;
        backend.route("GET", "/config", [](const FakeRequest&) { return FakeResponse::json("{}"); });
        const std::string trap_url = trap.base_url();
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
          ::setenv(name, trap_url.c_str(), 1);
        }
        ::unsetenv("no_proxy");
        ::unsetenv("NO_PROXY");
        HttpResult result = send_and_wait(*make_client(), get(backend.base_url() + "/config"));
        HttpResult shared = send_and_wait(shared_http_client(), get(backend.base_url() + "/config"));
        const bool direct = result.ok() && shared.ok() && backend.requests().size() == 2;
        std::_Exit(direct && trap.connection_count() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace voxella::core

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

TEST(HttpClientDeathTest, TlsSecretsNeverReachAKeyLogFile) {
  // A process started anew has not run the earlier tests, so none of them can have initialised
  // curl before the child sets its environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto log = std::filesystem::temp_directory_path() / fmt::format("voxella-keylog-{}", ::getpid());
  std::filesystem::remove(log);
  // Exit code 0 means that the HTTPS request succeeded in the child with the variable set.
  EXPECT_EXIT(
      {
        // Set before curl starts, as a user's environment would be.
        ::setenv("SSLKEYLOGFILE", log.c_str(), 1);
        FakeBackend backend(Transport::Https);
        backend.route("GET", "/config", [](const FakeRequest&) { return FakeResponse::json("{}"); });
        HttpClientOptions options;
        options.extra_root_ca_pem = backend.ca_certificate_pem();
        HttpResult result = send_and_wait(*make_client(options), get(backend.base_url() + "/config"));
        std::_Exit(result.ok() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  std::error_code ec;
  const auto size = std::filesystem::file_size(log, ec);
  EXPECT_TRUE(ec || size == 0) << size << " bytes of key log";
  std::filesystem::remove(log, ec);
}

}  // namespace
}  // namespace voxella::core
