// The fake backend as a program of its own, for the black-box runs: it serves a JSON script on one
// 127.0.0.1 port, prints "listening {base_url}" on its first line, and runs until its standard
// input closes. What it recorded is read back over two routes of the same port.
//
// Script (the file named by the one argument):
//   {"ws":   [{"path": "/api/asr/stream", "connections": [[step, ...], ...]}],
//    "http": [{"method": "POST", "path": "/api/rewrite", "responses": [answer, ...]}]}
// step: {"kind": "text"|"binary", "data": "..."}, {"kind": "wait_finish"}, {"kind": "close",
//   "code": 1011, "reason": "..."}, {"kind": "drop_tcp"}, {"kind": "wait_frames", "count": n}.
// The n-th upgrade of a path runs its n-th connection script, the last one repeating.
// answer: {"status": 200, "body": "...", "stall": "none"|"before_head"|"in_body"|"close_in_body"};
//   the answers of a route are given in order, the last one repeating.
// Read back: GET /__fake/requests (every request before it, as JSON) and
// GET /__fake/audio?connection=n (the Ogg bytes that WebSocket connection sent).

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "base/json/value.h"
#include "support/fake_backend.h"
#include "support/voice_proxy_audio.h"

namespace {

using voxella::base::Result;
using voxella::base::json::Array;
using voxella::base::json::Object;
using voxella::base::json::Value;
using namespace voxella::test_support;

constexpr std::string_view kRequestsRoute = "/__fake/requests";
constexpr std::string_view kAudioRoute = "/__fake/audio";
constexpr std::string_view kConnectionQuery = "connection=";

std::string text_or(const Value& v, std::string_view key, std::string fallback = {}) {
  const Value* found = v.find(key);
  return found && found->is_string() ? found->as_string() : fallback;
}

std::uint64_t uint_or(const Value& v, std::string_view key, std::uint64_t fallback) {
  const Value* found = v.find(key);
  return found && found->kind() == Value::Kind::UInt ? found->as_uint() : fallback;
}

const Array& array_at(const Value& v, std::string_view key) {
  static const Array empty;
  const Value* found = v.find(key);
  return found && found->is_array() ? found->as_array() : empty;
}

Result<WsStep> step_of(const Value& v) {
  const std::string kind = text_or(v, "kind");
  if (kind == "text") return WsStep::text(text_or(v, "data"));
  if (kind == "binary") return WsStep::binary(text_or(v, "data"));
  if (kind == "wait_finish") return WsStep::wait_finish();
  if (kind == "close") return WsStep::close(static_cast<std::uint16_t>(uint_or(v, "code", 1000)), text_or(v, "reason"));
  if (kind == "drop_tcp") return WsStep::drop_tcp();
  if (kind == "wait_frames") return WsStep::wait_frames(uint_or(v, "count", 1));
  return voxella::base::Err(fmt::format("unknown step kind `{}`", kind));
}

Result<FakeResponse> answer_of(const Value& v) {
  FakeResponse r = FakeResponse::json(text_or(v, "body"), static_cast<int>(uint_or(v, "status", 200)));
  const std::string stall = text_or(v, "stall", "none");
  if (stall == "before_head") {
    r.stall = Stall::BeforeHead;
  } else if (stall == "in_body") {
    r.stall = Stall::InBody;
  } else if (stall == "close_in_body") {
    r.stall = Stall::CloseInBody;
  } else if (stall != "none") {
    return voxella::base::Err(fmt::format("unknown stall `{}`", stall));
  }
  return r;
}

Result<void> load_script(FakeBackend& backend, const Value& script) {
  for (const Value& route : array_at(script, "ws")) {
    std::vector<WsScript> connections;
    for (const Value& steps : array_at(route, "connections")) {
      if (!steps.is_array()) return voxella::base::Err("a connection script is a list of steps");
      WsScript one;
      for (const Value& step : steps.as_array()) {
        auto made = step_of(step);
        if (!made) return voxella::base::Err(made.error());
        one.push_back(std::move(*made));
      }
      connections.push_back(std::move(one));
    }
    if (connections.empty()) return voxella::base::Err("a WebSocket route needs a connection script");
    backend.ws_route(text_or(route, "path"), std::move(connections));
  }
  for (const Value& route : array_at(script, "http")) {
    std::vector<FakeResponse> answers;
    for (const Value& answer : array_at(route, "responses")) {
      auto made = answer_of(answer);
      if (!made) return voxella::base::Err(made.error());
      answers.push_back(std::move(*made));
    }
    if (answers.empty()) return voxella::base::Err("an HTTP route needs an answer");
    backend.route_sequence(text_or(route, "method", "GET"), text_or(route, "path"), std::move(answers));
  }
  return voxella::base::Ok();
}

void serve_records(FakeBackend& backend) {
  backend.route("GET", std::string(kRequestsRoute), [&backend](const FakeRequest&) {
    Array out;
    for (const FakeRequest& r : backend.requests()) {
      if (r.path == kRequestsRoute || r.path == kAudioRoute) continue;
      out.push_back(Value(Object{{"method", Value(r.method)},
                                 {"path", Value(r.path)},
                                 {"body", Value(r.body)},
                                 {"connection", Value(static_cast<std::uint64_t>(r.connection))}}));
    }
    return FakeResponse::json(voxella::base::json::write(Value(std::move(out))));
  });
  backend.route("GET", std::string(kAudioRoute), [&backend](const FakeRequest& r) {
    const std::size_t at = r.target.find(kConnectionQuery);
    const std::size_t connection =
        at == std::string::npos ? 1 : std::stoul(r.target.substr(at + kConnectionQuery.size()));
    FakeResponse out;
    out.headers.emplace_back("Content-Type", "application/ogg");
    out.body = received_stream_audio(backend.ws_frames(), connection);
    return out;
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SCRIPT.json\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto script = voxella::base::json::parse(text);
  if (!in || !script) {
    std::fprintf(stderr, "cannot read the script %s: %s\n", argv[1], script ? "unreadable" : script.error().c_str());
    return 2;
  }
  FakeBackend backend;
  if (auto loaded = load_script(backend, *script); !loaded) {
    std::fprintf(stderr, "bad script: %s\n", loaded.error().c_str());
    return 2;
  }
  serve_records(backend);
  std::printf("listening %s\n", backend.base_url().c_str());
  std::fflush(stdout);
  // Runs until the test closes our standard input (or ends the process).
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
