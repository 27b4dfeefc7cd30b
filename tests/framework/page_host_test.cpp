/*
 * Drives a running page host over real loopback sockets and checks what it answers to pages, to
 * bridges and to test drivers. In the fixture the application's loop runs on a thread of its own
 * while the test body plays the client. A page's way in is a fixed chain: a launch URL with a
 * ticket, the cookie it is traded for, the WebSocket handshake with host, origin and cookie, then
 * JSON frames matched to their answers by id. The port and the control state are shared by the
 * helpers and are set before the loop starts. Tests with other options, or with no control
 * endpoint, build an application and a host of their own, and the host name, cookie and ticket
 * rules are also checked with no server at all.
 */
#include "framework/page_host.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "framework/embedded_pages.h"
#include "base/log_text.h"
#include "framework/test_control.h"
#include "support/page_bridge_client.h"

namespace voxella::framework {
namespace VOXELLA_FILE_LOCAL {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using base::json::Object;
using base::json::Value;
using test_support::BridgeClient;
using test_support::launch_cookie;
using test_support::open_bridge;

constexpr unsigned char kIndex[] = "<!doctype html><title>main</title>";
constexpr unsigned char kCapsule[] = "<!doctype html><title>capsule</title>";
constexpr unsigned char kScript[] = "console.log(1)";
// The sizes leave out the closing NUL of each literal, so a served body can be compared with the
// plain text. kScript, for example, is an array of 15 bytes and is stored as the 14 characters of
// console.log(1).
const EmbeddedFile kFiles[] = {
    {"index.html", kIndex, sizeof kIndex - 1},
    {"capsule.html", kCapsule, sizeof kCapsule - 1},
    {"assets/app-1a2b.js", kScript, sizeof kScript - 1},
};

// Owns copies of everything the tests look at, so it stays valid after the socket and the parsed
// response of the request are gone.
struct HttpAnswer {
  unsigned status = 0;
  std::string body;
  http::fields headers;
};

// The program as the pages see it: an application running its main loop on a thread of its
// own, windows main and capsule with local pages, wechat-auth with an outside page, the page
// host and the test commands.
class PageHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first two windows exist before the host is built, while wechat-auth is created after it.
    // Tests that add windows must work in either order, and the control test even adds one while
    // the loop runs.
    for (auto [label, page] : {std::pair{"main", "index.html"}, {"capsule", "capsule.html"}}) {
      WindowOptions o;
      o.label = label;
      o.url = WindowUrl::app(page);
      o.visible = false;
      ASSERT_TRUE(app_.create_window(o).ok());
    }
    // The program's real table is used, not an open one made for tests.
    // AnswersCallsAndRoutesEventsToTheirWindows expects a page's plugin:window|close to be refused
    // with the text of main::acl_refusal.
    app_.set_capabilities(std::make_shared<main::CapabilityTable>(main::build_capability_table()));
    host_ = std::make_unique<PageHost>(app_, store_, PageHostOptions{});
    WindowOptions remote;
    remote.label = "wechat-auth";
    remote.url = WindowUrl::external("https://open.example.com/connect/qrconnect");
    remote.visible = false;
    ASSERT_TRUE(app_.create_window(remote).ok());
    control_ = install_test_control(app_, *host_, nullptr);
    // The port is known only from here on, and host names, origins and control requests are all
    // built from it. The loop thread comes last, so windows, host and control commands are in
    // place before run() begins.
    port_ = host_->start().value();
    loop_ = std::thread([this] { app_.run(); });
  }

  // The order matters: exit lets run() return, join waits for that, and the host is stopped once
  // the loop thread is gone. A std::thread destroyed while still joinable would end the whole
  // process through std::terminate.
  void TearDown() override {
    app_.exit(0);
    loop_.join();
    host_->stop();
  }

  std::string host_of(std::string_view label) const { return host_->window_host(label); }
  std::string origin_of(std::string_view label) const { return host_->window_origin(label); }

  HttpAnswer request(http::verb verb, std::string host, std::string target,
                     std::vector<std::pair<std::string, std::string>> extra = {}, std::string body = {}) {
    net::io_context io;
    tcp::socket socket(io);
    socket.connect({net::ip::make_address("127.0.0.1"), port_});
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, host);
    for (auto& [k, v] : extra) req.set(k, v);
    req.body() = std::move(body);
    // Sets the body's headers after the body is in place. A POST with an empty body goes out with
    // Content-Length: 0, a GET with an empty body without that header.
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    HttpAnswer out{res.result_int(), res.body(), {}};
    // set replaces an earlier field of the same name, so when a header is repeated in the answer
    // only its last value is seen by the tests.
    for (const auto& f : res) out.headers.set(f.name_string(), f.value());
    return out;
  }

  // A control request as a test driver sends it, with the run's secret.
  HttpAnswer control_request(std::string target, std::string body = {},
                             std::vector<std::pair<std::string, std::string>> extra = {}) {
    extra.emplace_back(std::string(kControlSecretHeader), control_->secret);
    return request(http::verb::post, fmt::format("127.0.0.1:{}", port_), std::move(target), std::move(extra),
                   std::move(body));
  }

  // Opens the window's launch URL and answers the cookie it set.
  std::string launch(std::string_view label) {
    unsigned status = 0;
    auto cookie = launch_cookie(*host_, label, &status);
    // An ASSERT needs a function returning void, so a failed launch is recorded here and the test
    // goes on with whatever cookie came back.
    EXPECT_EQ(status, 303u);
    return cookie;
  }

  // The bridge handshake; null with `status` set when the host refused it.
  std::unique_ptr<BridgeClient> connect(std::string host, std::string origin, std::string cookie,
                                        unsigned* status = nullptr) {
    auto b = open_bridge(port_, std::move(host), std::move(origin), std::move(cookie), status);
    // Beast refuses messages above 16 MiB by default. The limit is raised to 64 MiB so that the 30
    // MiB answer of ALargeAnswerArrivesIntact can be read.
    if (b) b->ws.read_message_max(64u << 20);
    return b;
  }

  // Goes through a launch of its own each time, with a fresh ticket and cookie. Calling it twice
  // for one label therefore gives two bridges of the same window that are open together, which is
  // how the reload test stands in for an old and a new page.
  std::unique_ptr<BridgeClient> connect_window(std::string_view label) {
    auto cookie = launch(label);
    auto b = connect(host_of(label), origin_of(label), cookie);
    EXPECT_NE(b, nullptr) << label;
    return b;
  }

  static void send(BridgeClient& b, const std::string& frame) {
    b.ws.text(true);
    b.ws.write(net::buffer(frame));
  }

  // Returns the very next message, whatever it is, which lets tests check order and catch frames
  // nobody asked for. It waits without a time limit and throws when the connection closes, so call
  // it only where the host must send something.
  static Value next_frame(BridgeClient& b) {
    beast::flat_buffer buffer;
    b.ws.read(buffer);
    return base::json::parse(beast::buffers_to_string(buffer.data())).value();
  }

  static Value call(BridgeClient& b, std::uint64_t id, std::string_view cmd, Value args = Value(Object{})) {
    send(b,
         base::json::write(Value(Object{{"kind", "invoke"}, {"id", Value(id)}, {"cmd", Value(cmd)}, {"args", args}})));
    // Frames read on the way to the wanted answer are thrown away. An event that a test wants to
    // see must therefore be read with next_frame before the next call on the same bridge. The kind
    // is compared first because an event frame has no id to look up.
    for (;;) {
      Value frame = next_frame(b);
      if (frame.find("kind")->as_string() == "answer" && frame.find("id")->as_uint() == id) return frame;
    }
  }

  // Members are destroyed in reverse order, so the host goes before the application and the store
  // it was built from. Keep host_ below both.
  App app_;
  FileTableStore store_{kFiles};
  std::unique_ptr<PageHost> host_;
  std::shared_ptr<TestControlState> control_;
  std::uint16_t port_ = 0;
  std::thread loop_;
};

// The table varies one thing at a time: the name in the Host header, its port, its install label,
// or the path. The same "/" must give different pages for main and capsule, since the host name
// decides which window is asking.
TEST_F(PageHostTest, ServesEachWindowsPagesUnderItsOwnHostWithAStrictPolicy) {
  struct Case {
    std::string host;
    std::string target;
    unsigned status;
    std::string body;  // empty: not checked
  };
  const std::string install = host_->install_label();
  // Builds the row that shows host names are matched without regard to case. The cast to unsigned
  // char is needed because std::toupper is undefined for negative char values.
  auto upper = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // A correct name with a wrong port. Port 4310 gives 4311, while 65535 wraps to 1 because 65536
  // is not a port.
  const std::string other_port = fmt::format("main-{}.localhost:{}", install, port_ == 65535 ? 1 : port_ + 1);
  const Case cases[] = {
      {host_of("main"), "/", 200, "<!doctype html><title>main</title>"},
      {host_of("capsule"), "/", 200, "<!doctype html><title>capsule</title>"},
      {upper("main-" + install + ".localhost:") + std::to_string(port_), "/capsule.html", 200,
       "<!doctype html><title>capsule</title>"},
      {host_of("main"), "/assets/app-1a2b.js", 200, "console.log(1)"},
      {host_of("main"), "/assets/missing.js", 404, ""},
      {host_of("main"), "/../index.html", 400, ""},
      {host_of("main"), "/assets/%2e%2e/index.html", 400, ""},
      {host_of("main"), "/bad%zzescape", 400, ""},
      {host_of("wechat-auth"), "/", 403, "unknown host"},
      {host_of("nobody"), "/", 403, "unknown host"},
      {"evil.example:80", "/", 403, "unknown host"},
      {other_port, "/", 403, "unknown host"},
      // Without this install's label a window's name is just another host.
      {fmt::format("main.localhost:{}", port_), "/", 403, "unknown host"},
      {fmt::format("main-{}.localhost:{}", std::string(install.size(), 'a'), port_), "/", 403, "unknown host"},
      // The bare loopback address is the test control endpoint's, never a window's.
      {fmt::format("127.0.0.1:{}", port_), "/", 404, "no such endpoint"},
  };
  for (const auto& c : cases) {
    auto res = request(http::verb::get, c.host, c.target);
    EXPECT_EQ(res.status, c.status) << c.host << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body) << c.host << c.target;
    }
  }
  auto page = request(http::verb::get, host_of("main"), "/");
  EXPECT_EQ(page.headers["Content-Type"], "text/html; charset=utf-8");
  // The expected policy is built from main's own origin, so a policy naming another window's
  // origin would fail here.
  EXPECT_EQ(std::string(page.headers["Content-Security-Policy"]), content_security_policy(origin_of("main"), {}));
  EXPECT_EQ(page.headers["Cross-Origin-Opener-Policy"], "same-origin");
  EXPECT_EQ(request(http::verb::get, host_of("main"), "/assets/app-1a2b.js").headers["Content-Type"],
            "text/javascript; charset=utf-8");
  // This POST carries Content-Length: 0, which does not count as a body, so it is the method that
  // is refused. With a real body the same request gets 413, as
  // RequestsWithABodyOrTwoHostsAreRefused shows.
  EXPECT_EQ(request(http::verb::post, host_of("main"), "/").status, 405u);
}

TEST_F(PageHostTest, ALaunchTicketIsSpentOnceAndOnlyOpensItsOwnWindow) {
  auto url = host_->launch_url("capsule").value();
  EXPECT_TRUE(url.starts_with(origin_of("capsule") + "/__launch?ticket=")) << url;
  // Cuts the origin off the absolute URL and leaves the request target, /__launch?ticket= and the
  // ticket, so that it can be presented to any host name.
  const auto path = url.substr(url.find(kLaunchPath));

  // Presented to another window the ticket opens nothing, and is spent all the same.
  EXPECT_EQ(request(http::verb::get, host_of("main"), path).status, 403u);
  EXPECT_EQ(request(http::verb::get, host_of("capsule"), path).status, 403u);

  // Presented to its own window, a fresh ticket is traded for the session cookie and a redirect to
  // the page the window was created with, so the ticket is not in the address the page ends up on.
  // Using it again, or coming with no ticket, gets the same 403 as a ticket for another window.
  auto fresh = host_->launch_url("capsule").value();
  auto fresh_path = fresh.substr(fresh.find(kLaunchPath));
  auto res = request(http::verb::get, host_of("capsule"), fresh_path);
  EXPECT_EQ(res.status, 303u);
  EXPECT_EQ(res.headers[http::field::location], "/capsule.html");
  const std::string cookie(res.headers[http::field::set_cookie]);
  EXPECT_TRUE(cookie.starts_with(fmt::format("voxella_session_{}=", host_->install_label()))) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_EQ(request(http::verb::get, host_of("capsule"), fresh_path).status, 403u);
  EXPECT_EQ(request(http::verb::get, host_of("capsule"), std::string(kLaunchPath)).status, 403u);

  // An outside page is opened as it is, with no ticket and no secret.
  EXPECT_EQ(host_->launch_url("wechat-auth").value(), "https://open.example.com/connect/qrconnect");
  EXPECT_FALSE(host_->launch_url("nobody").ok());
}

TEST_F(PageHostTest, TheBridgeRefusesEveryCallerThatIsNotTheWindowItClaims) {
  // Both cookies come from completed launches. The rows for main change one part of a valid
  // handshake and keep the rest, so each 403 is owed to the part the row names and not to a
  // missing session.
  const auto main_cookie = launch("main");
  const auto capsule_cookie = launch("capsule");
  struct Case {
    std::string what;
    std::string host;
    std::string origin;
    std::string cookie;
  };
  const Case cases[] = {
      {"no secret", host_of("main"), origin_of("main"), ""},
      {"a made-up secret", host_of("main"), origin_of("main"), host_->session_cookie() + "=00ff"},
      {"another window's secret", host_of("main"), origin_of("main"), capsule_cookie},
      {"a foreign origin", host_of("main"), "http://evil.example", main_cookie},
      {"another window's origin", host_of("main"), origin_of("capsule"), main_cookie},
      {"no origin", host_of("main"), "", main_cookie},
      {"a foreign host", "evil.example", origin_of("main"), main_cookie},
      {"the outside window", host_of("wechat-auth"), origin_of("wechat-auth"), main_cookie},
  };
  for (const auto& c : cases) {
    unsigned status = 0;
    EXPECT_EQ(connect(c.host, c.origin, c.cookie, &status), nullptr) << c.what;
    EXPECT_EQ(status, 403u) << c.what;
  }
  // The counter still stands at 0 after the refused handshakes, so the first __test_count over the
  // accepted bridge must answer 1.
  EXPECT_EQ(control_->counted_calls.load(), 0u);

  auto ok = connect(host_of("main"), origin_of("main"), main_cookie);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(base::json::write(call(*ok, 1, "__test_count")), R"({"kind":"answer","id":1,"ok":true,"value":1})");

  // A cookie of the same name planted by another server on a *.localhost name arrives first (a
  // longer path or an older cookie); the real one beside it still opens the bridge.
  const std::string planted = host_->session_cookie() + "=planted";
  // The real secret stands last, then first, then behind both a planted value and the capsule's
  // own valid secret under the same cookie name. A host that looked at only the first or only the
  // last value would turn away one of these.
  for (const auto& cookies : {planted + "; " + main_cookie, main_cookie + "; " + planted,
                              "other=1; " + planted + "; " + capsule_cookie + "; " + main_cookie}) {
    EXPECT_NE(connect(host_of("main"), origin_of("main"), cookies), nullptr) << cookies;
  }
}

// Frames are compared as whole texts, so a change in member order, a missing source or an extra
// member fails the test. An event from a page names the window that sent it, and one from the
// program has source null.
TEST_F(PageHostTest, AnswersCallsAndRoutesEventsToTheirWindows) {
  auto main = connect_window("main");
  auto capsule = connect_window("capsule");
  // The listener runs on the loop thread while the test reads the count, hence the atomic. Only
  // events whose source is the capsule are counted, so a ping reported under another window's name
  // would leave it at 0.
  std::atomic<int> heard{0};
  app_.listen("ping", [&](const EventMessage& e) {
    if (e.source == "capsule") ++heard;
  });

  auto echo = call(*main, 7, "__test_echo", Value(Object{{"text", "你好"}}));
  EXPECT_EQ(base::json::write(echo), R"({"kind":"answer","id":7,"ok":true,"value":{"text":"你好"}})");
  EXPECT_EQ(base::json::write(call(*capsule, 8, "no_such_command")),
            R"({"kind":"answer","id":8,"ok":false,"error":"command no_such_command not found"})");
  EXPECT_EQ(base::json::write(call(*capsule, 9, "plugin:window|close")),
            base::json::write(Value(Object{{"kind", "answer"},
                                           {"id", Value(std::uint64_t{9})},
                                           {"ok", false},
                                           {"error", Value(main::acl_refusal("plugin:window|close"))}})));

  // The capsule's event for main is answered on the capsule before anything else is sent to it.
  EXPECT_TRUE(call(*capsule, 11, "plugin:event|emit_to",
                   Value(Object{{"target", "main"}, {"event", "ping"}, {"payload", Value(Object{{"n", 3}})}}))
                  .find("ok")
                  ->as_bool());
  ASSERT_TRUE(app_.emit_to("main", "only_main", Value(1)).ok());
  ASSERT_TRUE(app_.emit("everyone", Value(2)).ok());
  // Per connection, frames keep their order: the capsule's first event is the broadcast.
  EXPECT_EQ(base::json::write(next_frame(*main)),
            R"({"kind":"event","event":"ping","payload":{"n":3},"source":"capsule"})");
  EXPECT_EQ(base::json::write(next_frame(*main)), R"({"kind":"event","event":"only_main","payload":1,"source":null})");
  EXPECT_EQ(base::json::write(next_frame(*main)), R"({"kind":"event","event":"everyone","payload":2,"source":null})");
  EXPECT_EQ(base::json::write(next_frame(*capsule)),
            R"({"kind":"event","event":"everyone","payload":2,"source":null})");
  // The program's own listener heard the page's event on the main loop.
  EXPECT_EQ(call(*capsule, 10, "__test_echo").find("ok")->as_bool(), true);
  EXPECT_EQ(heard.load(), 1);
}

TEST_F(PageHostTest, MalformedFramesAreDroppedOrAnsweredAndTheBridgeStaysUp) {
  auto main = connect_window("main");
  send(*main, "not json");
  send(*main, R"([1,2])");
  send(*main, R"({"kind":"invoke","cmd":"__test_count"})");  // no id: nothing to answer
  send(*main, R"({"kind":"launch"})");
  send(*main, R"({"kind":"invoke","id":5})");
  // Five frames were sent and only the last can be answered. Since next_frame skips nothing, a
  // reply to one of the first four would turn up here in place of the refusal for id 5.
  auto refused = next_frame(*main);
  EXPECT_EQ(base::json::write(refused),
            R"({"kind":"answer","id":5,"ok":false,"error":"invalid invoke frame: cmd must be a text"})");
  EXPECT_EQ(control_->counted_calls.load(), 0u);
  // The count of 1 shows that the earlier __test_count without an id was dropped and not run: had
  // it run, this call would answer 2.
  EXPECT_EQ(call(*main, 6, "__test_count").find("value")->as_uint(), 1u);
}

TEST_F(PageHostTest, AWindowsCallsKeepTheirOrderWhenALargeFrameIsReadAside) {
  auto main = connect_window("main");
  auto capsule = connect_window("capsule");
  // A large frame goes to the frame reader; the small ones sent right behind it must not pass it.
  const std::string padding(1u << 20, 'x');
  send(*main, base::json::write(Value(Object{{"kind", "invoke"},
                                             {"id", Value(std::uint64_t{1})},
                                             {"cmd", "__test_count"},
                                             {"args", Value(Object{{"padding", Value(padding)}})}})));
  for (std::uint64_t id = 2; id <= 4; ++id) {
    // fmt turns doubled braces into single ones, so id 2 is sent as
    // {"kind":"invoke","id":2,"cmd":"__test_count","args":{}}.
    send(*main, fmt::format(R"({{"kind":"invoke","id":{},"cmd":"__test_count","args":{{}}}})", id));
  }
  // The counter goes up by one for each call that runs, so call 1 must answer 1 and call 4 must
  // answer 4. If call 2 overtook the large frame it would answer 1. The frames are read with
  // next_frame because call() would silently skip answers that come in the wrong order.
  for (std::uint64_t id = 1; id <= 4; ++id) {
    const Value answer = next_frame(*main);
    EXPECT_EQ(answer.find("id")->as_uint(), id);
    EXPECT_EQ(answer.find("value")->as_uint(), id) << "call " << id << " ran out of order";
  }
  // Other windows are served beside it as before.
  EXPECT_EQ(call(*capsule, 5, "__test_count").find("value")->as_uint(), 5u);
}

TEST_F(PageHostTest, ALargeAnswerArrivesIntact) {
  auto main = connect_window("main");
  // 31,457,280 bytes. The size check finds a cut answer, and the search for a character other than
  // x finds one whose pieces were damaged or mixed with other data.
  constexpr std::uint64_t kBytes = 30u << 20;
  auto answer = call(*main, 1, "__test_large", Value(Object{{"bytes", Value(kBytes)}}));
  const auto& text = answer.find("value")->as_string();
  ASSERT_EQ(text.size(), kBytes);
  EXPECT_EQ(text.find_first_not_of('x'), std::string::npos);
}

TEST_F(PageHostTest, AClosedBridgeIsToldToTheApplicationWithItsWindowAndItsOwnPage) {
  // The hook writes from another thread than the one that reads, so both sides take the mutex, and
  // read() hands out a copy that can be compared after the lock is released.
  struct Heard {
    std::mutex mutex;
    std::vector<std::string> notices;
    std::vector<std::string> read() {
      std::lock_guard lock(mutex);
      return notices;
    }
  };
  auto heard = std::make_shared<Heard>();  // the hook outlives the test body
  app_.on_page_away([heard](const std::string& label, PageAway why, PageId page) {
    std::lock_guard lock(heard->mutex);
    heard->notices.push_back(fmt::format("{} {} {}", label, why == PageAway::BridgeClosed ? "disconnected" : "hidden", page));
  });
  // Answers just its own command with the id of the page that sent the request. Returning false
  // passes every other command on.
  app_.add_invoke_handler([](InvokeRequest& request, Responder& responder) {
    if (request.command != "which_page") return false;
    responder.resolve(Value(request.page));
    return true;
  });
  auto page_of = [](BridgeClient& b, std::uint64_t id) { return call(b, id, "which_page").find("value")->as_uint(); };
  // A reload: the new page connects before the old one is seen to close.
  auto old_page = connect_window("capsule");
  const std::uint64_t old_id = page_of(*old_page, 1);
  auto new_page = connect_window("capsule");
  const std::uint64_t new_id = page_of(*new_page, 1);
  // Both bridges belong to the window capsule, so the label cannot tell them apart and only the
  // page id can. The old page keeps its id after the new one connects, and no notice may have been
  // sent while both are open.
  EXPECT_NE(old_id, 0u);
  EXPECT_NE(new_id, old_id);
  EXPECT_EQ(page_of(*old_page, 2), old_id);
  EXPECT_TRUE(heard->read().empty());
  // Polls every 5 ms for at most 20 seconds and gives up without a failure of its own. The
  // comparison after it then shows which notices did arrive.
  auto wait_for = [&](std::size_t notices) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{20};
    while (heard->read().size() < notices && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
  };
  old_page->ws.close(beast::websocket::close_code::going_away);
  wait_for(1);
  // The whole list is compared, so a second notice or one with the new page's id fails. Going by
  // the label alone, an application would take the reloaded window for gone although its new page
  // is still served.
  EXPECT_EQ(heard->read(), std::vector<std::string>{fmt::format("capsule disconnected {}", old_id)});
  EXPECT_EQ(page_of(*new_page, 2), new_id);
  new_page->ws.close(beast::websocket::close_code::going_away);
  wait_for(2);
  EXPECT_EQ(heard->read(), (std::vector<std::string>{fmt::format("capsule disconnected {}", old_id),
                                                     fmt::format("capsule disconnected {}", new_id)}));
}

TEST_F(PageHostTest, ADestroyedWindowLosesItsConnectionsAndItsSecret) {
  auto capsule = connect_window("capsule");
  ASSERT_TRUE(call(*capsule, 1, "__test_echo").find("ok")->as_bool());  // the host holds the connection now
  // This second cookie is good until the window is destroyed, so the 403 for it below is owed to
  // the destruction and not to a failed launch.
  const auto cookie = launch("capsule");
  ASSERT_TRUE(app_.get_window("capsule")->destroy().ok());
  beast::flat_buffer buffer;
  beast::error_code ec;
  // The error code overload is used because the read is meant to fail: the host closes the open
  // bridge together with the window.
  capsule->ws.read(buffer, ec);
  EXPECT_TRUE(ec);
  unsigned status = 0;
  EXPECT_EQ(connect(host_of("capsule"), origin_of("capsule"), cookie, &status), nullptr);
  EXPECT_EQ(status, 403u);
}

TEST_F(PageHostTest, ABridgeThatClosesIsReportedForItsWindow) {
  auto closed = std::make_shared<std::promise<std::string>>();
  // A promise can be set only once and a second set_value throws, so the once_flag lets just the
  // first closed bridge through. Promise and flag are held by the hook itself, which stays
  // registered after the test body has returned.
  app_.on_page_away([closed, once = std::make_shared<std::once_flag>()](const std::string& label, PageAway why,
                                                                        PageId) {
    if (why == PageAway::BridgeClosed) std::call_once(*once, [&] { closed->set_value(label); });
  });
  auto capsule = connect_window("capsule");
  ASSERT_TRUE(call(*capsule, 1, "__test_echo").find("ok")->as_bool());
  capsule->ws.close(boost::beast::websocket::close_code::normal);
  auto label = closed->get_future();
  // The wait is bounded because get() alone would block for good if no notice came.
  ASSERT_EQ(label.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(label.get(), "capsule");
}

// Answers the status line's code of what the host says to `text`, sent as it is.
unsigned raw_status(std::uint16_t port, const std::string& text) {
  net::io_context io;
  tcp::socket socket(io);
  socket.connect({net::ip::make_address("127.0.0.1"), port});
  // The text goes out byte for byte, which allows requests a Beast request object would not
  // produce, such as a body shorter than announced. A result of 0 means no complete answer could
  // be read, and no case expects it.
  net::write(socket, net::buffer(text));
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  beast::error_code ec;
  http::read(socket, buffer, res, ec);
  return ec ? 0 : res.result_int();
}

TEST_F(PageHostTest, TheControlEndpointAnswersTestDriversButNeverAPage) {
  const auto control = fmt::format("127.0.0.1:{}", port_);
  auto created = control_request("/__control/create_window", R"({"label":"tray-popup","page":"index.html"})");
  EXPECT_EQ(created.status, 200u) << created.body;
  EXPECT_NE(app_.get_window("tray-popup"), nullptr);
  auto url = control_request("/__control/launch_url", R"({"label":"tray-popup"})");
  EXPECT_NE(url.body.find(origin_of("tray-popup")), std::string::npos) << url.body;

  // control_request adds the run's secret to this one too, so the 403 rests on the Origin header
  // alone. The missing window below shows that the refused operation had no effect.
  EXPECT_EQ(control_request("/__control/create_window", R"({"label":"evil"})", {{"Origin", "http://evil.example"}})
                .status,
            403u);
  EXPECT_EQ(app_.get_window("evil"), nullptr);
  auto bad = control_request("/__control/nothing");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, R"({"error":"unknown control operation `nothing`"})");
  // Even with the right secret, a GET is answered as if the endpoint did not exist.
  EXPECT_EQ(request(http::verb::get, control, "/__control/calls",
                    {{std::string(kControlSecretHeader), control_->secret}})
                .status,
            404u);
  EXPECT_EQ(control_request("/__control/create_window", "{oops").status, 400u);
}

TEST_F(PageHostTest, AControlRequestWithoutTheRunsSecretIsRefusedBeforeItsBody) {
  const auto control = fmt::format("127.0.0.1:{}", port_);
  // As long as the real secret, so this row cannot be turned away for its length. The cut secret
  // covers that other case.
  const std::string wrong(control_->secret.size(), '0');
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  };
  const Case cases[] = {
      {"no secret", {}, 403},
      {"a wrong secret", {{std::string(kControlSecretHeader), wrong}}, 403},
      {"a cut secret", {{std::string(kControlSecretHeader), control_->secret.substr(1)}}, 403},
      {"the secret", {{std::string(kControlSecretHeader), control_->secret}}, 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request(http::verb::post, control, "/__control/window", c.headers, R"({"label":"main"})").status,
              c.status)
        << c.what;
  }
  // The refusal comes from the head alone: the announced body never arrives, and the answer does
  // not wait for it.
  EXPECT_EQ(raw_status(port_, fmt::format("POST /__control/window HTTP/1.1\r\nHost: {}\r\nContent-Length: "
                                          "100000\r\n\r\n{{",
                                          control)),
            403u);
  // Two secret headers are one too many, even when one of them is right.
  EXPECT_EQ(raw_status(port_, fmt::format("POST /__control/window HTTP/1.1\r\nHost: {}\r\n{}: {}\r\n{}: {}\r\n\r\n",
                                          control, kControlSecretHeader, wrong, kControlSecretHeader,
                                          control_->secret)),
            403u);
}

// Without install_test_control the path gives 404, with a body and without one, where the
// fixture's host answers 403 to a missing secret. No run() loop is started, so the host has to
// answer without the application's main loop.
TEST(PageHostWithoutControl, TheControlRouteDoesNotExist) {
  App app;
  FileTableStore store{kFiles};
  PageHost host(app, store, PageHostOptions{});
  const std::uint16_t port = host.start().value();
  const auto control = fmt::format("127.0.0.1:{}", port);
  EXPECT_EQ(raw_status(port, fmt::format("POST /__control/clipboard HTTP/1.1\r\nHost: {}\r\n\r\n", control)), 404u);
  EXPECT_EQ(raw_status(port, fmt::format("POST /__control/clipboard HTTP/1.1\r\nHost: {}\r\nContent-Length: "
                                         "2\r\n\r\n{{}}",
                                         control)),
            404u);
  host.stop();
}

TEST_F(PageHostTest, TheControlEndpointReadsBackEveryPageCallInOrder) {
  auto main = connect_window("main");
  auto capsule = connect_window("capsule");
  // Each call waits for its answer before the next is sent, which fixes the order across the two
  // windows. A call made without arguments sends an empty object, and it is recorded as "args":{}.
  call(*main, 1, "__test_echo", Value(Object{{"text", "你好"}, {"n", 2}}));
  call(*capsule, 2, "no_such_command");
  call(*capsule, 3, "plugin:window|close", Value(Object{{"label", "main"}}));
  call(*main, 4, "__test_count");
  auto read = control_request("/__control/commands");
  ASSERT_EQ(read.status, 200u) << read.body;
  // Refused and unknown calls are kept too: they are what the page asked for.
  EXPECT_EQ(read.body,
            R"([{"command":"__test_echo","args":{"text":"你好","n":2},"window":"main"},)"
            R"({"command":"no_such_command","args":{},"window":"capsule"},)"
            R"({"command":"plugin:window|close","args":{"label":"main"},"window":"capsule"},)"
            R"({"command":"__test_count","args":{},"window":"main"}])");
}

// What is hidden depends on the command as well as on the argument's name: value is redacted for
// store_credential and store_auth_value and shown for __test_echo.
TEST_F(PageHostTest, TheCommandRecordKeepsNoSecretArgument) {
  auto main = connect_window("main");
  call(*main, 1, "set_proxy_user_token", Value(Object{{"token", "utok-LEAKCHECK"}}));
  call(*main, 2, "store_credential", Value(Object{{"key", "own_key"}, {"secret", "sk-LEAKCHECK"}}));
  call(*main, 3, "store_credential", Value(Object{{"value", "v-LEAKCHECK"}, {"password", "pw-LEAKCHECK"}}));
  // The stored session holds the account's tokens.
  call(*main, 5, "store_auth_value", Value(Object{{"region", "cn"}, {"name", "cn-session"}, {"value", "{\"accessToken\":\"at-LEAKCHECK\"}"}}));
  // Another command's members of those names are its own business.
  call(*main, 4, "__test_echo", Value(Object{{"value", "shown"}}));
  auto read = control_request("/__control/commands");
  ASSERT_EQ(read.status, 200u) << read.body;
  // Each value that must be hidden contains the marker LEAKCHECK, so one search covers them all,
  // including the token nested inside the stored session's JSON text. The exact comparison then
  // shows that names and harmless arguments are kept, in order of arrival and not of id.
  EXPECT_EQ(read.body.find("LEAKCHECK"), std::string::npos) << read.body;
  EXPECT_EQ(read.body,
            R"([{"command":"set_proxy_user_token","args":{"token":"[redacted]"},"window":"main"},)"
            R"({"command":"store_credential","args":{"key":"own_key","secret":"[redacted]"},"window":"main"},)"
            R"({"command":"store_credential","args":{"value":"[redacted]","password":"[redacted]"},"window":"main"},)"
            R"({"command":"store_auth_value","args":{"region":"cn","name":"cn-session","value":"[redacted]"},"window":"main"},)"
            R"({"command":"__test_echo","args":{"value":"shown"},"window":"main"}])");
}

TEST_F(PageHostTest, RequestsWithABodyOrTwoHostsAreRefused) {
  const auto main = host_of("main");
  const auto control = fmt::format("127.0.0.1:{}", port_);
  struct Case {
    std::string what;
    std::string request;
    unsigned status;
  };
  // The raw requests show which rule wins. A ticket of x would earn a 403 by itself, so the 413
  // means the body is refused before the ticket is looked at. Two Host headers get 400 even when
  // the first is valid, so the host does not pick one. The control row's length of 16 is that of
  // {"label":"main"}.
  const Case cases[] = {
      {"a page request with a body", fmt::format("POST / HTTP/1.1\r\nHost: {}\r\nContent-Length: 5\r\n\r\nhello", main),
       413},
      {"a chunked body",
       fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", main),
       413},
      {"a launch with a body",
       fmt::format("GET /__launch?ticket=x HTTP/1.1\r\nHost: {}\r\nContent-Length: 1\r\n\r\nx", main), 413},
      {"two Host headers", fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nHost: evil.example\r\n\r\n", main), 400},
      {"two Host headers on the control host",
       fmt::format("POST /__control/window HTTP/1.1\r\nHost: {}\r\nHost: {}\r\n\r\n", control, main), 400},
      {"an empty body is no body", fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nContent-Length: 0\r\n\r\n", main), 200},
      {"a control request takes its body",
       fmt::format("POST /__control/window HTTP/1.1\r\nHost: {}\r\n{}: {}\r\nContent-Length: "
                   "16\r\n\r\n{{\"label\":\"main\"}}",
                   control, kControlSecretHeader, control_->secret),
       200},
  };
  for (const auto& c : cases) EXPECT_EQ(raw_status(port_, c.request), c.status) << c.what;
}

TEST_F(PageHostTest, APageCannotEmitTheProgramsOwnEvents) {
  constexpr std::string_view kReserved[] = {"locale_changed"};
  // The reservation binds pages only. The program's own emit of the same name is expected to work
  // at the end of the test.
  app_.reserve_program_events(kReserved);
  auto main = connect_window("main");
  auto capsule = connect_window("capsule");
  for (const auto* cmd : {"plugin:event|emit", "plugin:event|emit_to"}) {
    auto answer =
        call(*capsule, 1, cmd, Value(Object{{"target", "main"}, {"event", "locale_changed"}, {"payload", "en-US"}}));
    EXPECT_EQ(base::json::write(answer),
              R"({"kind":"answer","id":1,"ok":false,"error":"event `locale_changed` is emitted only by the program"})")
        << cmd;
  }
  // A page's own event still goes through, with the window that sent it.
  EXPECT_TRUE(
      call(*capsule, 2, "plugin:event|emit", Value(Object{{"event", "agent_card_visibility"}, {"payload", true}}))
          .find("ok")
          ->as_bool());
  // The program's own emit of the name reaches the pages; main heard nothing of the capsule's.
  ASSERT_TRUE(app_.emit("locale_changed", Value("ja-JP")).ok());
  // This must be the first frame main receives. Had one of the two refused events slipped through,
  // it would have been queued ahead and been read here instead.
  EXPECT_EQ(base::json::write(next_frame(*main)),
            R"({"kind":"event","event":"agent_card_visibility","payload":true,"source":"capsule"})");
  EXPECT_EQ(base::json::write(next_frame(*main)),
            R"({"kind":"event","event":"locale_changed","payload":"ja-JP","source":null})");
}

TEST_F(PageHostTest, ValuesFromAPageAreEscapedOnLogLines) {
  // Capturing starts before the bridge is opened and covers every line logged up to the checks.
  base::CapturedLines lines;
  auto main = connect_window("main");
  // Written unescaped, the line break would end the log line, and the rest would read like an
  // entry of the host's own.
  const std::string forged = "x\n[page-host] open main: http://evil.example/";
  send(*main, base::json::write(Value(Object{{"kind", forged}})));
  EXPECT_EQ(call(*main, 1, "__test_echo").find("ok")->as_bool(), true);  // the frame was handled
  for (const auto& line : lines.lines()) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_FALSE(line.starts_with("[page-host] open")) << line;
  }
  EXPECT_TRUE(lines.contains_fragment("unknown frame kind x\\x0a[page-host] open main"));
  // Control characters become \x and two hex digits: the tab is 09, DEL is 7f and ESC is 1b. The
  // backslash is doubled, so a page that sends the characters \x0a as text cannot pass them off as
  // an escaped line break. UTF-8 text stays readable.
  EXPECT_EQ(base::log_safe("a\tb\\c\x7f\x1b[31m你好"), "a\\x09b\\\\c\\x7f\\x1b[31m你好");
}

TEST(PageHost, ClosesTheConnectionOfAPageThatStopsReading) {
  App app;
  WindowOptions o;
  o.label = "main";
  o.visible = false;
  ASSERT_TRUE(app.create_window(o).ok());
  FileTableStore store{kFiles};
  PageHostOptions options;
  // An allowance of 1 MiB is used up by about 16 of the 64 KiB events below, while the 1000 events
  // together carry 65,536,000 bytes.
  options.max_queued_bytes = 1u << 20;
  PageHost host(app, store, options);
  const auto port = host.start().value();
  std::thread loop([&] { app.run(); });

  const auto cookie = launch_cookie(host, "main");
  auto bridge = open_bridge(port, host.window_host("main"), host.window_origin("main"), cookie);
  ASSERT_NE(bridge, nullptr);
  auto& ws = bridge->ws;
  ws.read_message_max(1u << 20);
  // One answered call: the host has taken the connection in before the flood starts.
  ws.write(net::buffer(std::string(R"({"kind":"invoke","id":1,"cmd":"ready"})")));
  beast::flat_buffer answer;
  ws.read(answer);

  // Far more than the socket buffers and the allowance hold, while the page reads nothing.
  const Value big(std::string(64u << 10, 'x'));
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(app.emit("flood", big).ok());
  beast::error_code ec;
  std::size_t frames = 0;
  // Reading starts only after the flood. It first yields the frames that got through before the
  // host gave up and then ends with an error. Fewer than 1000 frames shows that the connection was
  // cut and not just slow. Each frame is far below the 1 MiB message limit set above, so the limit
  // does not cause that error.
  while (!ec) {
    beast::flat_buffer b;
    ws.read(b, ec);
    if (!ec) ++frames;
  }
  EXPECT_LT(frames, 1000u);
  app.exit(0);
  loop.join();
}

PageHostOptions kept_in(const std::filesystem::path& file) {
  PageHostOptions options;
  options.port_file = file;
  return options;
}

TEST(PageHost, KeepsItsPortAcrossRestarts) {
  // The process id keeps parallel runs apart, and leftovers of an earlier run are removed first.
  // The folder is not created here: keeping the port has to create it.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("voxella-page-host-{}", ::getpid());
  std::filesystem::remove_all(dir);
  const auto file = dir / "page_host_port";
  FileTableStore store{kFiles};
  std::uint16_t first = 0;
  std::string install;
  {
    // The inner scope ends the first host before the second starts, which frees the port it has to
    // take again.
    App app;
    PageHost host(app, store, kept_in(file));
    first = host.start().value();
    install = host.install_label();
  }
  App app;
  PageHost host(app, store, kept_in(file));
  EXPECT_EQ(host.start().value(), first);
  EXPECT_EQ(host.install_label(), install);

  // A kept port that another program took is given up for a new one, which is kept instead.
  App other_app;
  // `host` is still listening on the first port, so this one finds the kept port taken.
  PageHost other(other_app, store, kept_in(file));
  const auto moved = other.start().value();
  EXPECT_NE(moved, first);
  // Frees the new port before the third host starts. The third returns to it, and not to the
  // first, which shows that the file was rewritten.
  other.stop();
  App third_app;
  PageHost third(third_app, store, kept_in(file));
  EXPECT_EQ(third.start().value(), moved);
  std::filesystem::remove_all(dir);
}

TEST(PageAccess, HostsAndCookiesNameOnlyWhatTheySay) {
  const std::string install = "abcdefghij234567klmn";
  ASSERT_TRUE(valid_install_label(install));
  struct HostCase {
    std::string host;
    std::optional<std::string> label;
  };
  // A window label may hold hyphens, so the install label is taken from the end:
  // Result-Card-ABCDEFGHIJ234567KLMN gives result-card, in lower case. The port must be there and
  // match, and an empty label, a label with a dot or anything after .localhost gives no window.
  const HostCase hosts[] = {
      {"main-abcdefghij234567klmn.localhost:4310", "main"},
      {"Result-Card-ABCDEFGHIJ234567KLMN.LOCALHOST:4310", "result-card"},
      {"main-abcdefghij234567klmn.localhost:4311", std::nullopt},
      {"main-abcdefghij234567klmn.localhost", std::nullopt},
      {"main.localhost:4310", std::nullopt},
      {"main-zzzzzzzzzzzzzzzzzzzz.localhost:4310", std::nullopt},
      {"-abcdefghij234567klmn.localhost:4310", std::nullopt},
      {"a.b-abcdefghij234567klmn.localhost:4310", std::nullopt},
      {"main-abcdefghij234567klmn.localhost.evil:4310", std::nullopt},
      {"127.0.0.1:4310", std::nullopt},
  };
  for (const auto& c : hosts) EXPECT_EQ(label_from_host(c.host, install, 4310), c.label) << c.host;
  EXPECT_EQ(window_origin("agent-card", install, 4310), "http://agent-card-abcdefghij234567klmn.localhost:4310");
  EXPECT_EQ(label_from_host(window_host("agent-card", install, 4310), install, 4310), "agent-card");
  EXPECT_TRUE(is_control_host("127.0.0.1:4310", 4310));
  EXPECT_FALSE(is_control_host("localhost:4310", 4310));

  const auto fresh = new_install_label();
  EXPECT_TRUE(valid_install_label(fresh)) << fresh;
  EXPECT_NE(fresh, new_install_label());
  EXPECT_FALSE(valid_install_label("short"));
  // Upper case is accepted in a Host header but not in an install label itself.
  EXPECT_FALSE(valid_install_label("ABCDEFGHIJ234567KLMN"));

  // All values of the name come back in the order they were sent, which verify_any relies on to
  // find the real secret beside a planted one. The name must match as a whole, so xs does not
  // count as s.
  EXPECT_EQ(cookie_values("a=1; s=abc; b=2; s=def", "s"), (std::vector<std::string>{"abc", "def"}));
  EXPECT_TRUE(cookie_values("xs=abc", "s").empty());
  EXPECT_TRUE(cookie_values("", "s").empty());

  SecretBook book;
  book.add_window("main");
  // The time is handed in, so expiry is tested without waiting. A ticket is already expired at
  // exactly now plus kTicketLifetime, so the lifetime excludes its last instant.
  const auto now = SecretBook::Clock::now();
  auto ticket = book.issue_ticket("main", now).value();
  EXPECT_FALSE(book.redeem(ticket, "main", now + SecretBook::kTicketLifetime).ok());  // expired
  ticket = book.issue_ticket("main", now).value();
  auto secret = book.redeem(ticket, "main", now).value();
  EXPECT_TRUE(book.verify("main", secret));
  EXPECT_FALSE(book.verify("main", secret.substr(1)));
  EXPECT_FALSE(book.verify("capsule", secret));
  EXPECT_TRUE(book.verify_any("main", {"planted", secret}));
  EXPECT_TRUE(book.verify_any("main", {secret, "planted"}));
  EXPECT_FALSE(book.verify_any("main", {"planted"}));
  EXPECT_FALSE(book.verify_any("main", {}));
  // capsule was not added to the book, so it gets no ticket, just as main's secret did not verify
  // for it above.
  EXPECT_FALSE(book.issue_ticket("capsule").ok());
}

}  // namespace
}  // namespace voxella::framework

namespace voxella::framework {
namespace VOXELLA_FILE_LOCAL {

// Unlike kIndex this page has a head element. The mark is expected right behind its opening tag,
// ahead of the title.
constexpr unsigned char kHeadPage[] = "<!doctype html><html><head><title>p</title></head><body></body></html>";
const EmbeddedFile kHeadFiles[] = {
    {"index.html", kHeadPage, sizeof kHeadPage - 1},
    {"assets/app-1a2b.js", kScript, sizeof kScript - 1},
};

// Returns the body without looking at the status. An error answer still fails the tests, because
// its text differs from the page they compare with.
std::string fetch(std::uint16_t port, const std::string& host, const std::string& target) {
  net::io_context io;
  tcp::socket socket(io);
  socket.connect({net::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host);
  req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return res.body();
}

// A window whose webview has the browser keys off gets its pages marked; the others, and
// every file that is not a page, are served as stored.
TEST(PageHost, MarksThePagesOfAWindowWhoseBrowserKeysAreOff) {
  App app;
  for (const char* label : {"main", "capsule"}) {
    WindowOptions o;
    o.label = label;
    o.visible = false;
    ASSERT_TRUE(app.create_window(o).ok());
  }
  FileTableStore store{kHeadFiles};
  PageHostOptions options;
  // Asked with the window's label, so the same stored index.html is marked for main and left alone
  // for capsule.
  options.browser_keys_off = [](std::string_view label) { return label == "main"; };
  PageHost host(app, store, options);
  const auto port = host.start().value();
  const std::string mark = R"(<meta name="voxella-browser-keys" content="off">)";
  EXPECT_EQ(fetch(port, host.window_host("main"), "/"),
            "<!doctype html><html><head>" + mark + "<title>p</title></head><body></body></html>");
  // The array ends with a NUL that the file table leaves out, so building the string from the
  // pointer gives exactly the stored bytes.
  EXPECT_EQ(fetch(port, host.window_host("capsule"), "/"), std::string(reinterpret_cast<const char*>(kHeadPage)));
  // Requested from main, whose browser keys are off: only pages are marked, and the script comes
  // back as stored.
  EXPECT_EQ(fetch(port, host.window_host("main"), "/assets/app-1a2b.js"), "console.log(1)");
  host.stop();
}

}  // namespace
}  // namespace voxella::framework
