/*
 * Drives a streaming speech recognition client against a scripted fake server and checks the
 * messages it sends, the events it hands back and how its waits end. Pure functions for URLs,
 * messages, events and close codes are tested with tables; the rest runs through a fixture that
 * owns server, credentials and runtime. Such a test first gives the server a script for the stream
 * route, then connects, sends chunks through the client's queue and reads events until the stream
 * ends. Tests of time limits freeze the clock before connecting and advance it by hand once the
 * task is known to be waiting.
 */
#include "core/recognition/asr_stream_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "core/backend/backend_access.h"
#include "core/backend/proxy_user_token.h"
#include "core/env_fixture.h"
#include "support/boxed_task.h"
#include "support/fake_backend.h"

namespace voxella::core {

// Failure messages show the event's label and its texts.
void PrintTo(const StreamEvent& event, std::ostream* os) {
  *os << stream_event_label(event);
  // The visitor is one generic lambda for all alternatives: if constexpr discards the branches
  // whose members the held type lacks, so naming e.text for a type without a text still compiles.
  std::visit(
      [os](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, StreamReady>) *os << " " << e.request_id;
        if constexpr (std::is_same_v<E, StreamPartial>) *os << " " << e.text << " stable=" << e.stable;
        if constexpr (std::is_same_v<E, StreamFinal>) *os << " " << e.text << " provider=" << e.provider;
        if constexpr (std::is_same_v<E, StreamError>) *os << " " << e.code << " " << e.message;
        if constexpr (std::is_same_v<E, StreamDisconnected>) *os << " " << e.reason;
      },
      event);
}

namespace VOXELLA_FILE_LOCAL {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::FakeBackend;
using test_support::Transport;
using test_support::WsScript;
using test_support::WsStep;

constexpr auto kRealWait = 20s;  // bound for what should happen at once
constexpr auto kSettle = 300ms;  // real time for the task to reach a wait it cannot leave
constexpr std::string_view kRoute = "/api/asr/stream";
// The tab is deliberate test data: it is allowed inside a header value, and the upgrade request is
// expected to carry it unchanged, unlike the newline in the header test.
constexpr std::string_view kVoiceToken = "voice\ttoken-8c1f";
constexpr std::string_view kUserToken = "user-token-5d2e";
constexpr std::string_view kReady = R"({"type":"ready","request_id":"r-1"})";
constexpr std::string_view kFinal = R"({"type":"final","text":"你好","provider":"p"})";

using test_support::await_on;

// The runtime's tasks hand back a default value on failure, which a Result has not.
asio::awaitable<std::optional<base::Result<StreamClient>>> connect_task(StreamConnectParams p, StreamClientSettings s) {
  // Both parameters are taken by value and live in the coroutine frame, so a spawned connect does
  // not depend on the caller's temporaries. The settings still point into the fixture, which must
  // outlive the task.
  co_return co_await connect_stream(std::move(p), std::move(s));
}

// Everything one stream needs, built fresh for each test or table row so that recorded requests
// and frames start empty. Clients are declared after the fixture and therefore go before it.
struct StreamFixture {
  explicit StreamFixture(Transport transport = Transport::Http, std::string voice_token = std::string(kVoiceToken))
      : server(transport), access(testing::env_of({{"VOICE_PROXY_TOKEN", std::move(voice_token)}})) {
    // Stored up front so that a normal connect sends an Authorization header; a test that wants
    // another user token stores it over this one before connecting.
    users.store(kUserToken);
  }

  StreamConnectParams params() const {
    StreamConnectParams p;
    p.url = stream_ws_url(server.base_url() + "/api/");
    p.trace_id = "trace-42";
    return p;
  }

  // Holds the addresses of the fixture's members, not copies, so the settings must not be used
  // after the fixture is gone. The last member stays empty unless a test adds a root certificate.
  StreamClientSettings settings() { return StreamClientSettings{&access, &users, {}}; }

  base::Result<StreamClient> connect(StreamConnectParams p, StreamClientSettings s) {
    return std::move(*await_on(runtime, connect_task(std::move(p), std::move(s))));
  }
  StreamClient connect() {
    auto client = connect(params(), settings());
    // ASSERT macros need a function that returns void, so a failed connect is thrown instead;
    // GoogleTest reports the exception as a failure of the running test.
    if (!client) throw std::runtime_error(client.error());
    return std::move(*client);
  }

  // An empty optional means that the stream has ended, not that no event has arrived yet;
  // try_recv_event tells those two apart by its status.
  std::optional<StreamEvent> next(StreamClient& client) { return await_on(runtime, client.recv_event()); }

  // Every event up to the end of the stream.
  std::vector<StreamEvent> drain(StreamClient& client) {
    // Collects until recv_event gives nothing more, so it suits only scripts that end the stream,
    // by a final, an error, a close or a dropped connection.
    std::vector<StreamEvent> events;
    while (auto event = next(client)) events.push_back(std::move(*event));
    return events;
  }

  base::Result<void> send(StreamClient& client, std::string bytes) {
    // Success means the chunk was queued, not that it was written: the write limit test has 48
    // chunks accepted while the server reads nothing.
    return await_on(runtime, client.send_audio_chunk(std::move(bytes)));
  }

  FakeBackend server;
  BackendAccess access;
  ProxyUserTokenStore users;
  // Declared last and so destroyed first: the runtime goes before the token stores and the server
  // that its tasks may still be using.
  base::Runtime runtime{2, 1};
};

TEST(AsrStreamClient, StreamUrlChangesOnlyTheSchemePrefix) {
  struct Case {
    std::string base;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"http://h/api/", "ws://h/api/asr/stream"},
      {"https://h/api//", "wss://h/api/asr/stream"},
      {"https://h/relay/http://inner/api", "wss://h/relay/http://inner/api/asr/stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(stream_ws_url(c.base), c.url) << c.base;
}

TEST(AsrStreamClient, ClientMessagesAreCompactWithSortedKeys) {
  StreamConnectParams p;
  p.trace_id = "trace-1";
  // Unset language and purpose leave their keys out, whereas an empty hotword list is still
  // written as []. The comparison is by text, so key order and the absence of spaces count too.
  EXPECT_EQ(
      stream_start_message(p),
      R"({"chunk_ms":100,"format":"ogg_opus","hotwords":[],"sample_rate":16000,"trace_id":"trace-1","type":"start"})");
  p.language = "en";
  p.purpose = "translation";
  p.hotwords = {"Tarn", "语音"};
  p.chunk_ms = 40;
  p.opus = false;
  EXPECT_EQ(stream_start_message(p),
            R"({"chunk_ms":40,"format":"pcm_s16le","hotwords":["Tarn","语音"],"language":"en","purpose":"translation",)"
            R"("sample_rate":16000,"trace_id":"trace-1","type":"start"})");
  // The length is given because the literal begins with a zero byte and would otherwise make an
  // empty string. The three bytes 00 01 02 are 24 bits, or four Base64 characters: AAEC.
  EXPECT_EQ(stream_finish_message(std::string("\x00\x01\x02", 3)), R"({"last_chunk":"AAEC","type":"finish"})");
  EXPECT_EQ(stream_finish_message(std::nullopt), R"({"type":"finish"})");
  EXPECT_EQ(stream_cancel_message(), R"({"type":"cancel"})");
}

TEST(AsrStreamClient, ServerMessagesMapToEventsWithDefaults) {
  struct Case {
    std::string frame;
    StreamEvent event;
  };
  // Absent fields take defaults: empty text, stable true, provider "unknown", code ERR_ASR_009.
  // Types are matched with their case, so "Final" is as unknown as "x". An unknown type still
  // deserializes and only turns into an error event in the mapping.
  const std::vector<Case> cases = {
      {R"({"type":"ready"})", StreamReady{""}},
      {R"({"type":"partial"})", StreamPartial{"", true}},
      {R"({"type":"partial","text":"a","stable":false})", StreamPartial{"a", false}},
      {R"({"type":"final"})", StreamFinal{"", "unknown", {}, {}, {}}},
      {R"({"type":"final","text":"t","provider":"p","duration_ms":5,"finish_to_final_ms":7,"x_tt_logid":"l"})",
       StreamFinal{"t", "p", 5, 7, "l"}},
      {R"({"type":"error"})", StreamError{"ERR_ASR_009", "unknown error"}},
      {R"({"type":"error","code":"ERR_ASR_002","error":"busy"})", StreamError{"ERR_ASR_002", "busy"}},
      {R"({"type":"x"})", StreamError{"ERR_ASR_009", "未知消息类型: x"}},
      {R"({"type":"Final"})", StreamError{"ERR_ASR_009", "未知消息类型: Final"}},
  };
  for (const auto& c : cases) {
    auto message = model::deserialize_server_message(c.frame);
    ASSERT_TRUE(message.ok()) << c.frame;
    EXPECT_EQ(server_message_to_event(*message), c.event) << c.frame;
  }
}

TEST(AsrStreamClient, CloseCodesAreClassed) {
  struct Case {
    std::uint16_t code;
    std::string_view cls;
  };
  // The rows sit on the edges of the ranges: 1016 to 2999 is reserved, 3000 to 3999 iana, 4000 to
  // 4999 library. 999 and 5000 fall just outside, while 1004 and 1014 are bad although their
  // neighbours have classes.
  const std::vector<Case> cases = {
      {1000, "normal"},   {1001, "retryable"}, {1012, "retryable"}, {1013, "retryable"}, {1005, "missing_status"},
      {1006, "abnormal"}, {1011, "server"},    {1015, "tls"},       {1002, "protocol"},  {1003, "protocol"},
      {1007, "protocol"}, {1010, "protocol"},  {1016, "reserved"},  {2999, "reserved"},  {3000, "iana"},
      {3999, "iana"},     {4000, "library"},   {4999, "library"},   {0, "bad"},          {999, "bad"},
      {1004, "bad"},      {1014, "bad"},       {5000, "bad"},       {65535, "bad"},
  };
  for (const auto& c : cases) {
    // Only the length of the reason is described, never its text: "ab" appears as reason_len=2.
    EXPECT_EQ(describe_ws_close(WsCloseFrame{c.code, "ab"}),
              fmt::format("ws_close class={} code={} reason_len=2", c.cls, c.code));
  }
  // No close frame at all is class unknown, which differs from a close frame without a status,
  // reported as 1005.
  EXPECT_EQ(describe_ws_close(std::nullopt), "ws_close class=unknown code=none reason_len=0");
}

TEST(AsrStreamClient, FramesLeaveInQueueOrderAndTheFinalEndsTheTask) {
  // Capturing begins before the client connects, because the connect and start lines checked at
  // the end are logged during the connect.
  base::CapturedLines lines;
  StreamFixture f;
  // wait_finish holds the final back until the client's finish has arrived. Without it the final
  // could end the stream while the chunks are still queued.
  f.server.ws_route(std::string(kRoute),
                    {{WsStep::text(std::string(kReady)), WsStep::wait_finish(), WsStep::text(std::string(kFinal))}});
  StreamClient client = f.connect();
  EXPECT_TRUE(client.tcp_no_delay());
  ASSERT_TRUE(f.send(client, "abc").ok());
  // The explicit length keeps the leading zero byte; together with 0xff it shows that audio passes
  // through as raw bytes, neither cut short nor treated as text.
  ASSERT_TRUE(f.send(client, std::string("\x00\xff", 2)).ok());
  ASSERT_TRUE(await_on(f.runtime, client.send_finish(std::string("\x00\x01\x02", 3))).ok());

  const std::vector<StreamEvent> events = f.drain(client);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], StreamEvent(StreamReady{"r-1"}));
  EXPECT_EQ(events[1], StreamEvent(StreamFinal{"你好", "p", {}, {}, {}}));
  // Closed, not Empty: the final ended the task, so no event can follow. For the same reason the
  // next send is refused at once instead of being queued.
  EXPECT_EQ(client.try_recv_event().status, StreamTakeStatus::Closed);
  auto late = f.send(client, "late");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "stream client 已关闭");

  const auto frames = f.server.ws_frames();
  // The start message sent by the connect, two binary chunks and the finish. A cancel would be a
  // fifth frame, so this also shows that none follows a completed stream.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_TRUE(frames[0].text);
  EXPECT_EQ(frames[0].data, stream_start_message(f.params()));
  EXPECT_EQ(frames[1].data, "abc");
  EXPECT_FALSE(frames[1].text);
  EXPECT_EQ(frames[2].data, std::string("\x00\xff", 2));
  EXPECT_EQ(frames[3].data, R"({"last_chunk":"AAEC","type":"finish"})");

  const auto upgrade = f.server.requests().at(0);
  EXPECT_EQ(upgrade.path, kRoute);
  EXPECT_EQ(upgrade.header("X-Voice-Token"), std::string(kVoiceToken));
  EXPECT_EQ(upgrade.header("Authorization"), "Bearer " + std::string(kUserToken));
  const std::string port = std::to_string(f.server.port());
  EXPECT_TRUE(lines.contains("[asr-stream-client] 连接 ws://127.0.0.1:" + port + "/api/asr/stream"));
  EXPECT_TRUE(lines.contains("[asr-stream-client] start 已发送, trace_id=trace-42"));
  EXPECT_TRUE(lines.contains("[asr-stream-client] background task 结束"));
}

TEST(AsrStreamClient, DroppingTheClientSendsQueuedCommandsThenCancel) {
  StreamFixture f;
  f.server.ws_route(std::string(kRoute), {{WsStep::text(std::string(kReady))}});
  {
    // The inner scope destroys the client right after the send, with no finish. The server should
    // then see three frames: start, the queued chunk and a cancel behind it.
    StreamClient client = f.connect();
    ASSERT_TRUE(f.send(client, "queued").ok());
  }
  ASSERT_TRUE(f.server.wait_for_ws_frames(3));
  const auto frames = f.server.ws_frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].data, "queued");
  EXPECT_EQ(frames[2].data, R"({"type":"cancel"})");
}

TEST(AsrStreamClient, HeaderChecksRunBeforeConnecting) {
  {
    // A newline cannot stand in a header value. For this token the connect itself fails, and it
    // does so before a connection is opened, as the count of zero shows.
    StreamFixture f(Transport::Http, "bad\ntoken");
    f.server.ws_route(std::string(kRoute), {{}});
    auto client = f.connect(f.params(), f.settings());
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error(), "[asr-stream-client] VOICE_PROXY_TOKEN 含非法 header 字符");
    EXPECT_EQ(f.server.connection_count(), 0u);
  }
  {
    StreamFixture f;
    // An unusable user token is handled differently from the voice token: its header is left out
    // and the stream goes on with X-Voice-Token alone.
    f.users.store("user\x01token");
    f.server.ws_route(std::string(kRoute), {{WsStep::text(std::string(kReady))}});
    StreamClient client = f.connect();
    EXPECT_EQ(f.next(client), StreamEvent(StreamReady{"r-1"}));
    const auto upgrade = f.server.requests().at(0);
    EXPECT_EQ(upgrade.header("Authorization"), std::nullopt);
    EXPECT_EQ(upgrade.header("X-Voice-Token"), std::string(kVoiceToken));
  }
}

TEST(AsrStreamClient, ServerFramesBecomeEventsOrEndTheStream) {
  struct Case {
    std::string name;
    WsScript script;
    std::vector<std::string> labels;  // the events' labels in order
    std::string last;                 // the message or reason of the last event, when it matters
  };
  const std::string close_normal = "ws_close class=normal code=1000 reason_len=0";
  // Each script ends the stream in its own way. The ready after the unknown type must not appear,
  // since an error event is the last one. A repeated key is refused even with equal values, and
  // the 5 MiB frame must get as far as the parser instead of failing on its size.
  const std::vector<Case> cases = {
      {"partial only",
       {WsStep::text(R"({"type":"partial"})"), WsStep::close(1000)},
       {"partial", "disconnected"},
       close_normal},
      {"unknown type ends",
       {WsStep::text(R"({"type":"x"})"), WsStep::text(std::string(kReady))},
       {"error"},
       "未知消息类型: x"},
      {"missing type", {WsStep::text(R"({"text":"a"})")}, {"error"}, "下行消息解析失败: missing field `type`"},
      {"duplicate key",
       {WsStep::text(R"({"type":"final","type":"final"})")},
       {"error"},
       "下行消息解析失败: duplicate field `type`"},
      {"string for a boolean",
       {WsStep::text(R"({"type":"partial","stable":"true"})")},
       {"error"},
       "下行消息解析失败: invalid type: string (4 chars), expected a boolean"},
      {"binary frames carry nothing",
       {WsStep::binary(std::string(kReady)), WsStep::close(1000)},
       {"disconnected"},
       close_normal},
      {"large garbage",
       {WsStep::text(std::string(5 * 1024 * 1024, 'g'))},
       {"error"},
       "下行消息解析失败: expected value"},
      {"tcp drop", {WsStep::drop_tcp()}, {"disconnected"}, "WS "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFixture f;
    f.server.ws_route(std::string(kRoute), {c.script});
    StreamClient client = f.connect();
    const std::vector<StreamEvent> events = f.drain(client);
    std::vector<std::string> labels;
    for (const auto& e : events) labels.emplace_back(stream_event_label(e));
    EXPECT_EQ(labels, c.labels);
    // The label comparison has already reported a missing event; going on would call back() on an
    // empty vector.
    if (events.empty()) continue;
    const StreamEvent& last = events.back();
    const std::string text = std::holds_alternative<StreamError>(last) ? std::get<StreamError>(last).message
                             : std::holds_alternative<StreamDisconnected>(last)
                                 ? std::get<StreamDisconnected>(last).reason
                                 : std::string();
    // Compared as a prefix, so that the dropped connection can be checked by "WS " alone, without
    // fixing the wording of the socket error after it.
    EXPECT_EQ(text.substr(0, c.last.size()), c.last) << text;
    if (const auto* error = std::get_if<StreamError>(&last)) {
      EXPECT_EQ(error->code, "ERR_ASR_009");
    }
  }
}

// Close frames as the server wrote them, also the codes the WebSocket layer itself neither sends
// nor accepts: each ends the stream with its description.
TEST(AsrStreamClient, EveryCloseOfTheServerIsDescribedByItsCode) {
  struct Case {
    WsStep close;
    std::string reason;
  };
  // The bytes 88 00 are a close frame with an empty payload, so they give the same 1005 as
  // close_empty and as a 1005 actually written in the frame. The last row's reason is not valid
  // UTF-8, yet is still counted as two bytes.
  const std::vector<Case> cases = {
      {WsStep::close(1000), "ws_close class=normal code=1000 reason_len=0"},
      {WsStep::raw_close(1000, "done"), "ws_close class=normal code=1000 reason_len=4"},
      {WsStep::close(1001), "ws_close class=retryable code=1001 reason_len=0"},
      {WsStep::close_empty(), "ws_close class=missing_status code=1005 reason_len=0"},
      {WsStep::raw(std::string("\x88\x00", 2)), "ws_close class=missing_status code=1005 reason_len=0"},
      {WsStep::raw_close(1005), "ws_close class=missing_status code=1005 reason_len=0"},
      {WsStep::raw_close(1004), "ws_close class=bad code=1004 reason_len=0"},
      {WsStep::raw_close(0, "x"), "ws_close class=bad code=0 reason_len=1"},
      {WsStep::raw_close(1006), "ws_close class=abnormal code=1006 reason_len=0"},
      {WsStep::raw_close(1015), "ws_close class=tls code=1015 reason_len=0"},
      {WsStep::raw_close(2000), "ws_close class=reserved code=2000 reason_len=0"},
      {WsStep::raw_close(3000, "bye"), "ws_close class=iana code=3000 reason_len=3"},
      {WsStep::raw_close(4001), "ws_close class=library code=4001 reason_len=0"},
      {WsStep::raw_close(5000), "ws_close class=bad code=5000 reason_len=0"},
      {WsStep::raw_close(4001, "\xff\xfe"), "ws_close class=library code=4001 reason_len=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    StreamFixture f;
    f.server.ws_route(std::string(kRoute), {{WsStep::text(std::string(kReady)), c.close}});
    StreamClient client = f.connect();
    const std::vector<StreamEvent> events = f.drain(client);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], StreamEvent(StreamDisconnected{c.reason}));
  }
}

TEST(AsrStreamClient, TheCloseSnifferFollowsFramesAcrossReads) {
  // The sniffer sees the raw connection, so it has to pass over the HTTP response head, up to its
  // blank line, before it can read frames.
  std::string wire = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
  wire += std::string("\x81\x02hi", 4);                      // a short text frame
  // A length field of 7e (126) says that the real length is in the next two bytes: 01 00 is 256.
  // The payload is all 0x88, the first byte of a close frame, so losing count of the frame's
  // length would show up as a false close.
  wire += std::string("\x82\x7e\x01\x00", 4) + std::string(256, '\x88');  // 16-bit length, close-like bytes
  wire += std::string("\x88\x84\x01\x02\x03\x04", 6);         // a masked close: 3000, reason "ab"
  // The code is big-endian, 0x0BB8 being 3000. Each byte is XORed with the mask byte at its
  // position, so 0B B8 61 62 goes out as 0A BA 62 66.
  const char code_and_reason[] = {0x0B, static_cast<char>(0xB8), 'a', 'b'};
  const char mask[] = {0x01, 0x02, 0x03, 0x04};
  for (int i = 0; i < 4; ++i) wire.push_back(static_cast<char>(code_and_reason[i] ^ mask[i]));

  // The wire is 330 bytes. Steps of one split every header and length field, steps of seven make
  // 47 pieces and a last one of a single byte, and the full size delivers everything in one read.
  for (const std::size_t step : {std::size_t{1}, std::size_t{7}, wire.size()}) {
    WsCloseSniffer sniffer;
    for (std::size_t at = 0; at < wire.size(); at += step) {
      // Checked before each feed, so a close may be reported only after the last piece: a partly
      // received close frame does not count.
      EXPECT_FALSE(sniffer.last_close().has_value()) << at;
      sniffer.feed(std::string_view(wire).substr(at, step));
    }
    ASSERT_TRUE(sniffer.last_close().has_value()) << step;
    EXPECT_EQ(sniffer.last_close()->code, 3000);
    EXPECT_EQ(sniffer.last_close()->reason, "ab");
  }
}

TEST(AsrStreamClient, MalformedFrameValuesNeverReachTheLog) {
  base::CapturedLines lines;
  StreamFixture f;
  // The value sits where a boolean belongs, which makes the parser complain about it. It may be
  // described only by kind and length, "string (10 chars)", both in the event and in the log.
  f.server.ws_route(std::string(kRoute), {{WsStep::text(R"({"type":"partial","stable":"MARKER-7f3"})")}});
  StreamClient client = f.connect();
  const auto events = f.drain(client);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<StreamError>(events[0]).message.find("MARKER"), std::string::npos);
  EXPECT_TRUE(lines.contains_fragment(
      "[asr-stream-client] parse downstream message failed: invalid type: string (10 chars), expected a boolean"));
  EXPECT_FALSE(lines.contains_fragment("MARKER"));
}

TEST(AsrStreamClient, RefusedAndStalledUpgradesFailTheConnect) {
  {
    StreamFixture f;
    f.server.ws_route(std::string(kRoute), {{WsStep::refuse(401)}});
    auto client = f.connect(f.params(), f.settings());
    ASSERT_FALSE(client.ok());
    EXPECT_TRUE(client.error().starts_with("[asr-stream-client] WS 连接失败: ")) << client.error();
    EXPECT_NE(client.error().find("401"), std::string::npos) << client.error();
  }
  {
    // Frozen before the connect starts, so the handshake limit is measured on this clock and
    // passes only when the test advances it.
    base::FrozenClock clock;
    StreamFixture f;
    f.server.ws_route(std::string(kRoute), {{WsStep::stall_handshake()}});
    auto handle = f.runtime.spawn(connect_task(f.params(), f.settings()));
    // The server must have the stalled upgrade before time moves; advancing earlier could happen
    // before the client has begun its wait.
    ASSERT_TRUE(f.server.wait_for_stalls(1));
    // One millisecond short of the 5000 ms limit. The real sleep gives a limit that fires too
    // early the chance to show itself before the check.
    clock.advance(4999ms);
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(handle.is_finished());
    clock.advance(1ms);
    auto client = handle.join();
    // Three layers are opened in turn: the task ended normally, it returned a value, and that
    // value is the failed result of the connect.
    ASSERT_TRUE(client.ok() && client->has_value());
    ASSERT_FALSE((*client)->ok());
    EXPECT_EQ((*client)->error(), "[asr-stream-client] WS 握手超时 (5000ms)");
  }
}

TEST(AsrStreamClient, AServerThatStopsReadingEndsTheStreamAtTheWriteLimit) {
  base::FrozenClock clock;
  StreamFixture f;
  f.server.ws_route(std::string(kRoute), {{WsStep::stop_reading()}});
  StreamClient client = f.connect();
  const std::string chunk(1024 * 1024, 'a');
  constexpr int kChunks = 48;  // far beyond what the loopback socket buffers hold
  // All 48 MiB are accepted because sending only queues. The writer meanwhile blocks on the full
  // socket, and the sleep after the loop lets it get there before the clock moves.
  for (int i = 0; i < kChunks; ++i) ASSERT_TRUE(f.send(client, chunk).ok());
  std::this_thread::sleep_for(kSettle);
  clock.advance(4999ms);
  std::this_thread::sleep_for(kSettle);
  // Empty means that the stream is still open with nothing to report; a write limit that fired
  // early would have left an event here.
  EXPECT_EQ(client.try_recv_event().status, StreamTakeStatus::Empty);
  clock.advance(1ms);
  EXPECT_EQ(f.next(client), StreamEvent(StreamDisconnected{"send failed: write timeout (5000ms)"}));
  EXPECT_EQ(f.next(client), std::nullopt);
}

TEST(AsrStreamClient, ASessionWaitingOnAFullCommandChannelGivesUpAtTheSendLimit) {
  base::FrozenClock clock;
  StreamFixture f;
  WsScript flood;
  // Twice what the event channel holds, and the test reads none of it, so the session has to stall
  // on delivering events and stops taking commands from its queue.
  for (std::size_t i = 0; i < 2 * kStreamEventCapacity; ++i) flood.push_back(WsStep::text(R"({"type":"partial"})"));
  f.server.ws_route(std::string(kRoute), {flood});
  // Held in an optional so that the client can be destroyed in the middle of the test, while the
  // fixture stays to check what was still sent.
  std::optional<StreamClient> client = f.connect();
  ASSERT_TRUE(f.server.wait_for_ws_scripts_done(1));
  std::this_thread::sleep_for(kSettle);  // the reader now waits for room in the event channel

  std::atomic<int> sent{0};
  // Client and counter are parameters, not captures, because a coroutine frame keeps its
  // parameters but not the lambda object. Both are references, so the task is joined before the
  // client is reset.
  auto sender = [](StreamClient& c, std::atomic<int>& count) -> asio::awaitable<std::string> {
    // Bounded, so a task that never pushes back ends the loop instead of the test.
    for (std::size_t i = 0; i < 8 * kStreamCommandCapacity; ++i) {
      std::string chunk = "x";
      auto r = co_await c.send_audio_chunk(std::move(chunk));
      if (!r) co_return r.error();
      ++count;
    }
    co_return std::string("every chunk was taken");
  };
  auto handle = f.runtime.spawn(sender(*client, sent));
  // Waits until the count stays the same for a whole settle period, which means the sender is
  // blocked on the full channel. Starting at -1 makes the loop run at least once, even while the
  // count is still zero.
  int last = -1;
  while (last != sent.load()) {
    last = sent.load();
    std::this_thread::sleep_for(kSettle);
  }
  // A lower bound only: the task may have taken some chunks out of the channel before it stalled,
  // which makes room for more.
  EXPECT_GE(sent.load(), static_cast<int>(kStreamCommandCapacity));
  EXPECT_FALSE(handle.is_finished());
  clock.advance(kStreamSendWait);
  auto failure = handle.join();
  ASSERT_TRUE(failure.ok());
  EXPECT_EQ(*failure, "stream client 发送超时");

  client.reset();  // nothing hangs: the queued chunks and the cancel still go out
  // The two extra frames are the start and the cancel. The chunk whose send timed out was not
  // counted, so it is not expected on the wire.
  ASSERT_TRUE(f.server.wait_for_ws_frames(static_cast<std::size_t>(sent.load()) + 2));
  EXPECT_EQ(f.server.ws_frames().back().data, R"({"type":"cancel"})");
}

// The system's roots and, beside them, the test CA only when given as an extra root; the name is
// checked against the URL's host in every case.
TEST(AsrStreamClient, SecureStreamsVerifyTheServer) {
  struct Case {
    const char* name;
    Transport transport;
    bool extra_root;
    bool ready;
  };
  // The first two rows differ only in the extra root and the first and third only in the
  // certificate's name, so each refusal has a single cause.
  const Case cases[] = {
      {"trusted through the extra root", Transport::Https, true, true},
      {"issuer not trusted", Transport::Https, false, false},
      {"certificate for another name", Transport::HttpsOtherName, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFixture f(c.transport);
    f.server.ws_route(std::string(kRoute), {{WsStep::text(std::string(kReady))}});
    StreamClientSettings settings = f.settings();
    if (c.extra_root) settings.extra_root_ca_pem = f.server.ca_certificate_pem();
    auto client = f.connect(f.params(), settings);
    if (c.ready) {
      ASSERT_TRUE(client.ok()) << client.error();
      EXPECT_EQ(f.next(*client), StreamEvent(StreamReady{"r-1"}));
      EXPECT_EQ(f.server.requests().at(0).header("X-Voice-Token"), std::string(kVoiceToken));
      continue;
    }
    ASSERT_FALSE(client.ok());
    EXPECT_TRUE(client.error().starts_with("[asr-stream-client] WS 连接失败: ")) << client.error();
    // An unknown issuer and a wrong name both surface as a failed certificate verification, so the
    // same text is expected for either.
    EXPECT_NE(client.error().find("certificate verify failed"), std::string::npos) << client.error();
    EXPECT_TRUE(f.server.requests().empty());  // nothing went over the refused connection
  }
}

TEST(AsrStreamClient, PlainStreamsToOtherHostsCarryNoToken) {
  base::CapturedLines lines;
  StreamFixture f;
  StreamConnectParams p = f.params();
  p.url = "ws://192.0.2.1:9/api/asr/stream";  // never answers: the refusal is logged before connecting
  // Spawned instead of awaited, since this connect is not expected to complete; only the log line
  // it writes on the way is of interest.
  auto handle = f.runtime.spawn(connect_task(p, f.settings()));
  // The loop polls for the line and gives up after a bounded real time, so a missing line fails
  // the check below instead of hanging the test.
  const auto until = std::chrono::steady_clock::now() + kRealWait;
  while (!lines.contains_fragment("明文 ws 连接不发送令牌") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(lines.contains("[asr-stream-client] 明文 ws 连接不发送令牌: host=192.0.2.1"));
  // The connect may still be pending, so it is aborted and then joined, which sees the task ended
  // before the fixture it points into is destroyed.
  handle.abort();
  (void)handle.join();
}

}  // namespace
}  // namespace voxella::core
