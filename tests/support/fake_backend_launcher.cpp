// The fake backend as a program of its own, for the black-box runs and the pages' suites: it serves
// a JSON script on one 127.0.0.1 port, prints "listening {base_url}" on its first line, and runs
// until its standard input closes. Control routes on the same port (127.0.0.1 only, as the whole
// server) script it while it runs and read back what it recorded.
//
// With --https CA.pem it serves TLS under a fresh test CA and writes that CA's certificate to CA.pem.
// Script (the file named by the optional argument; none serves nothing until scripted):
//   {"ws":   [{"path": "/api/asr/stream", "connections": [[step, ...], ...]}],
//    "http": [{"method": "POST", "path": "/api/rewrite", "responses": [answer, ...]}]}
// step: {"kind": "text"|"binary", "data": "..."}, {"kind": "wait_finish"}, {"kind": "close",
//   "code": 1011, "reason": "..."}, {"kind": "drop_tcp"}, {"kind": "wait_frames", "count": n}.
// The n-th upgrade of a path runs its n-th connection script, the last one repeating.
// answer: {"status": 200, "body": "...", "stall": "none"|"before_head"|"in_body"|"close_in_body"},
//   or a streamed one {"status": 200, "stream": [part, ...]} (text/event-stream, chunked);
//   the answers of a route are given in order, the last one repeating. A plain answer may give its
//   body as "hex" (any bytes, an image say) and "headers" {"Retry-After": "2", "Content-Type":
//   "image/png"} that replace the default ones of that name (Content-Length is always the body's
//   own). Every answer exposes Retry-After to the pages, as the account service does.
// part: {"kind": "write", "data": "..."} or {"kind": "write", "hex": "e4b8"} (any bytes, also a
//   character cut in two), {"kind": "hold", "gate": "g1"} (waits until g1 is released),
//   {"kind": "close"} (drops the connection before the body's end).
// Control (JSON bodies; these requests are not recorded):
//   POST /__fake/route {"method": "POST", "path": "/agent/run", "responses": [answer, ...]}
//     adds or replaces a route; POST /__fake/release {"gate": "g1"} opens a gate;
//   GET /__fake/requests: every request so far as a JSON list of {method, target, path, headers
//     (lower-case names), body, connection};
//   GET /__fake/audio?connection=n: the Ogg bytes that WebSocket connection sent.
// A refused control request is answered 400 with {"error": "..."}.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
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

constexpr std::string_view kControlPrefix = "/__fake/";
constexpr std::string_view kRequestsRoute = "/__fake/requests";
constexpr std::string_view kAudioRoute = "/__fake/audio";
constexpr std::string_view kRouteRoute = "/__fake/route";
constexpr std::string_view kReleaseRoute = "/__fake/release";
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

Result<std::string> bytes_of_hex(std::string_view hex) {
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return voxella::base::Err(fmt::format("bad hex `{}`", hex));
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  if (hex.size() % 2 != 0) return voxella::base::Err(fmt::format("odd hex `{}`", hex));
  return out;
}

bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

Result<StreamStep> part_of(const Value& v) {
  const std::string kind = text_or(v, "kind");
  if (kind == "write") {
    if (v.find("hex") == nullptr) return StreamStep::write(text_or(v, "data"));
    auto bytes = bytes_of_hex(text_or(v, "hex"));
    if (!bytes) return voxella::base::Err(bytes.error());
    return StreamStep::write(std::move(*bytes));
  }
  if (kind == "hold") {
    const std::string gate = text_or(v, "gate");
    if (gate.empty()) return voxella::base::Err("a hold needs a gate");
    return StreamStep::hold(gate);
  }
  if (kind == "close") return StreamStep::close();
  return voxella::base::Err(fmt::format("unknown stream part `{}`", kind));
}

Result<FakeResponse> answer_of(const Value& v) {
  const int status = static_cast<int>(uint_or(v, "status", 200));
  if (const Value* parts = v.find("stream")) {
    if (!parts->is_array()) return voxella::base::Err("a stream is a list of parts");
    std::vector<StreamStep> steps;
    for (const Value& part : parts->as_array()) {
      auto made = part_of(part);
      if (!made) return voxella::base::Err(made.error());
      steps.push_back(std::move(*made));
    }
    return FakeResponse::event_stream(std::move(steps), status);
  }
  FakeResponse r = FakeResponse::json(text_or(v, "body"), status);
  if (v.find("hex") != nullptr) {
    auto bytes = bytes_of_hex(text_or(v, "hex"));
    if (!bytes) return voxella::base::Err(bytes.error());
    r.body = std::move(*bytes);
  }
  if (const Value* headers = v.find("headers")) {
    if (!headers->is_object()) return voxella::base::Err("headers are an object of texts");
    for (const auto& [name, value] : headers->as_object()) {
      if (!value.is_string() || name.empty()) return voxella::base::Err(fmt::format("bad header `{}`", name));
      std::erase_if(r.headers, [&](const auto& kv) { return same_name(kv.first, name); });
      r.headers.emplace_back(name, value.as_string());
    }
  }
  r.headers.emplace_back("Access-Control-Expose-Headers", "Retry-After");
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

Result<void> add_http_route(FakeBackend& backend, const Value& route) {
  std::vector<FakeResponse> answers;
  for (const Value& answer : array_at(route, "responses")) {
    auto made = answer_of(answer);
    if (!made) return voxella::base::Err(made.error());
    answers.push_back(std::move(*made));
  }
  if (answers.empty()) return voxella::base::Err("an HTTP route needs an answer");
  const std::string path = text_or(route, "path");
  if (path.empty() || path.front() != '/' || path.starts_with(kControlPrefix)) {
    return voxella::base::Err(fmt::format("bad route path `{}`", path));
  }
  backend.route_sequence(text_or(route, "method", "GET"), path, std::move(answers));
  return voxella::base::Ok();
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
    if (auto added = add_http_route(backend, route); !added) return added;
  }
  return voxella::base::Ok();
}

FakeResponse refused(std::string_view why) {
  return FakeResponse::json(voxella::base::json::write(Value(Object{{"error", Value(std::string(why))}})), 400);
}

// The control requests' own answer: an empty JSON object, or 400 with the reason.
template <class Act>
FakeHandler control(Act act) {
  return [act](const FakeRequest& r) {
    auto body = voxella::base::json::parse(r.body);
    if (!body || !body->is_object()) return refused("the body is not a JSON object");
    if (auto done = act(*body); !done) return refused(done.error());
    return FakeResponse::json("{}");
  };
}

Value headers_of(const FakeRequest& r) {
  Object out;
  for (const auto& [name, value] : r.headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const bool seen = std::any_of(out.begin(), out.end(), [&](const auto& kv) { return kv.first == lower; });
    if (!seen) out.emplace_back(std::move(lower), Value(value));
  }
  return Value(std::move(out));
}

void serve_control(FakeBackend& backend) {
  backend.route("POST", std::string(kRouteRoute),
                control([&backend](const Value& body) { return add_http_route(backend, body); }));
  backend.route("POST", std::string(kReleaseRoute), control([&backend](const Value& body) -> Result<void> {
                  const std::string gate = text_or(body, "gate");
                  if (gate.empty()) return voxella::base::Err("no gate named");
                  backend.release(gate);
                  return voxella::base::Ok();
                }));
  backend.route("GET", std::string(kRequestsRoute), [&backend](const FakeRequest&) {
    Array out;
    for (const FakeRequest& r : backend.requests()) {
      if (r.path.starts_with(kControlPrefix)) continue;
      out.push_back(Value(Object{{"method", Value(r.method)},
                                 {"target", Value(r.target)},
                                 {"path", Value(r.path)},
                                 {"headers", headers_of(r)},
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
  // --https CA.pem: TLS with a fresh test CA, whose certificate is written to CA.pem for the
  // client side to trust.
  const char* ca_file = nullptr;
  int next = 1;
  if (argc > 2 && std::string_view(argv[1]) == "--https") {
    ca_file = argv[2];
    next = 3;
  }
  if (argc - next > 1) {
    std::fprintf(stderr, "usage: %s [--https CA.pem] [SCRIPT.json]\n", argv[0]);
    return 2;
  }
  FakeBackend backend(ca_file ? Transport::Https : Transport::Http);
  if (ca_file) {
    std::ofstream out(ca_file, std::ios::binary | std::ios::trunc);
    out << backend.ca_certificate_pem();
    if (!out.flush()) {
      std::fprintf(stderr, "cannot write the CA certificate to %s\n", ca_file);
      return 2;
    }
  }
  if (argc - next == 1) {
    const char* script_file = argv[next];
    std::ifstream in(script_file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto script = voxella::base::json::parse(text);
    if (!in || !script) {
      std::fprintf(stderr, "cannot read the script %s: %s\n", script_file, script ? "unreadable" : script.error().c_str());
      return 2;
    }
    if (auto loaded = load_script(backend, *script); !loaded) {
      std::fprintf(stderr, "bad script: %s\n", loaded.error().c_str());
      return 2;
    }
  }
  serve_control(backend);
  std::printf("listening %s\n", backend.base_url().c_str());
  std::fflush(stdout);
  // Runs until the test closes our standard input (or ends the process).
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
