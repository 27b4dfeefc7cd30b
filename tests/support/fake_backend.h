#pragma once
// The fake backend: a real HTTP(S) server on 127.0.0.1 that tests script route by route, so the
// program's clients talk to it over real sockets (keep-alive, TLS with verification, time-outs).
//
// A route is a method and an exact path; its handler turns the recorded request into a scripted
// answer. An answer may stall: hold the connection open before its head or in the middle of its
// body until the client gives up, which is how time-outs are exercised without real sleeps. A
// request no route matches gets 404. Every request and connection is recorded for the test to
// inspect. Handlers run on the server's own thread, one at a time.
//
// Differences from the real backend: HTTP/1.1 only, no compression, answers exactly what the test
// scripted. The server stops and drops its connections when the object is destroyed.
//
// Pages call it from their own origin: a request with an Origin header gets that origin allowed
// in its answer, and a preflight (OPTIONS with an Origin, no OPTIONS route) is answered 204
// allowing GET and POST with the headers Authorization, X-Agent-Token and Content-Type.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voxella::test_support {

// Upper bound of the waits below, in real time; they return as soon as the event happened.
inline constexpr auto kFakeBackendWait = std::chrono::seconds{20};

struct FakeRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target without its query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t connection = 0;  // which accepted connection carried it, counting from 1
  std::size_t nth_on_connection = 0;  // which request of its connection it was, counting from 1

  // The first header of that name (ASCII case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

enum class Stall {
  None,         // send the whole answer
  BeforeHead,   // send nothing and hold the connection
  InBody,       // send the head and half the body, then hold the connection
  CloseInBody,  // send the head and half the body, then close the connection
  CloseUnanswered,  // read the request, then close the connection without a byte of answer
};

// One step of a streamed answer: bytes written and flushed on their own (a short pause follows, so
// a client reads them as a separate piece), a hold until the test releases the named gate, or the
// connection closed before the body's end.
struct StreamStep {
  enum class Kind { Write, Hold, Close };
  Kind kind = Kind::Write;
  std::string data;  // Write: the bytes; Hold: the gate's name

  static StreamStep write(std::string bytes);
  static StreamStep hold(std::string gate);
  static StreamStep close();
};

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Stall stall = Stall::None;
  // When set, the body is these steps in chunked encoding instead of `body` (`stall` unused); the
  // closing chunk follows the last step unless that step closed the connection.
  std::optional<std::vector<StreamStep>> stream;

  // A JSON answer with its content type.
  static FakeResponse json(std::string body, int status = 200);
  // A server-sent event stream (text/event-stream, not cached) of `steps`.
  static FakeResponse event_stream(std::vector<StreamStep> steps, int status = 200);
};

using FakeHandler = std::function<FakeResponse(const FakeRequest&)>;

// One step of a scripted WebSocket connection. Unless the first step refuses or stalls the
// upgrade, the server accepts it and then runs the steps in order while it records every frame
// the client sends; when the steps run out it goes on recording until the client leaves.
struct WsStep {
  enum class Kind {
    RefuseUpgrade,   // answer the upgrade with `status` and close
    StallHandshake,  // read the upgrade request and never answer it
    SendText,        // one text frame holding `data` (any bytes)
    SendBinary,      // one binary frame holding `data`
    Close,           // a close frame with `code` and `reason`, then wait for the client to go
    CloseEmpty,      // a close frame without status, then wait for the client to go
    Raw,             // `data` written to the connection as it is (a hand-made frame)
    DropTcp,         // close the TCP connection without a close frame
    StopReading,     // stop reading the client's frames (its writes then back up)
    WaitFrames,      // wait until the connection has recorded `count` client frames
    WaitFinish,      // wait until the client's finish message has arrived
    WaitClock,       // wait until the project clock (base::Clock) is `delay` past the step's start
  };
  Kind kind = Kind::SendText;
  std::string data;
  int status = 0;
  std::uint16_t code = 0;
  std::string reason;
  std::size_t count = 0;
  std::chrono::milliseconds delay{0};

  static WsStep refuse(int status);
  static WsStep stall_handshake();
  static WsStep text(std::string data);
  static WsStep binary(std::string data);
  static WsStep close(std::uint16_t code, std::string reason = {});
  static WsStep close_empty();
  // A close frame written byte by byte, so any code goes on the wire, also those the WebSocket
  // layer refuses to send or that RFC 6455 forbids (0, 1004, 1005, 1015, ...); then the server
  // waits for the client to go.
  static WsStep raw_close(std::uint16_t code, std::string reason = {});
  static WsStep raw(std::string bytes);
  static WsStep drop_tcp();
  static WsStep stop_reading();
  static WsStep wait_frames(std::size_t count);
  static WsStep wait_finish();
  static WsStep wait_clock(std::chrono::milliseconds delay);
};

using WsScript = std::vector<WsStep>;

// A frame a client sent on a scripted WebSocket connection, in arrival order.
struct FakeWsFrame {
  std::size_t connection = 0;
  bool text = false;
  std::string data;
};

// HttpsOtherName: TLS with a certificate from the same test CA that names only kOtherServerName,
// so a client reaching it at 127.0.0.1 must refuse it for the name alone.
enum class Transport { Http, Https, HttpsOtherName };
inline constexpr const char* kOtherServerName = "DNS:elsewhere.invalid";

class FakeBackend {
 public:
  // Starts listening on an ephemeral port of 127.0.0.1; HTTPS makes its own test CA.
  explicit FakeBackend(Transport transport = Transport::Http);
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // Adds or replaces the handler of one method and path.
  void route(std::string method, std::string path, FakeHandler handler);
  // Answers the route's requests with `responses` in order; the last one repeats.
  void route_sequence(std::string method, std::string path, std::vector<FakeResponse> responses);

  // Serves WebSocket upgrades of `path`: the n-th upgrade runs scripts[n - 1], the last one
  // repeating. The upgrade request itself is recorded with the other requests.
  void ws_route(std::string path, std::vector<WsScript> scripts);
  std::vector<FakeWsFrame> ws_frames() const;
  bool wait_for_ws_frames(std::size_t n, std::chrono::milliseconds limit = kFakeBackendWait) const;
  // Waits until `n` scripted connections have run all their steps.
  bool wait_for_ws_scripts_done(std::size_t n, std::chrono::milliseconds limit = kFakeBackendWait) const;
  // Waits until `n` scripted connections have ended (the client left or the script dropped it).
  bool wait_for_ws_closed(std::size_t n, std::chrono::milliseconds limit = kFakeBackendWait) const;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}" or "https://127.0.0.1:{port}".
  std::string base_url() const;
  // The PEM certificate of the CA that issued the server's certificate (HTTPS only, else empty).
  std::string ca_certificate_pem() const;

  // Opens a gate: streams held at it go on, and later holds at it pass at once.
  void release(std::string gate);

  std::vector<FakeRequest> requests() const;
  std::size_t connection_count() const;
  // How many answers have been held open (their bytes, if any, already written): stalls and the
  // holds streams reached.
  std::size_t stall_count() const;

  // Bounded waits for an event; false when it did not happen within `limit`.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = kFakeBackendWait) const;
  bool wait_for_stalls(std::size_t n, std::chrono::milliseconds limit = kFakeBackendWait) const;
  bool wait_for_connections(std::size_t n, std::chrono::milliseconds limit = kFakeBackendWait) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace voxella::test_support
