// Per-chunk overhead of the recognition stream client: batches of 3200-byte audio chunks (100 ms
// of PCM16 at 16 kHz) queued with send_audio_chunk to a loopback sink, against a bare Beast write
// loop of the same frames to the same sink. Both wait until the sink has read every frame.
#include "core/recognition/asr_stream_client.h"

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <string>

#include "base/runtime/runtime.h"
#include "core/backend/backend_access.h"
#include "core/backend/proxy_user_token.h"
#include "loopback_ws_server.h"
#include "ratio_reporter.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace voxella;

constexpr std::size_t kChunkBytes = 3200;
// Frames per iteration. The send loops, the expected counts and the items processed all use it, so
// both rates come out per chunk whatever its value.
constexpr std::size_t kBatch = 100;

using Sink = bench::LoopbackWsServer;

// Boxes the result in an optional, since the runtime's tasks need a default-constructible value.
// Taking both arguments by value keeps them alive in the coroutine frame while the connect is
// suspended.
asio::awaitable<std::optional<base::Result<core::StreamClient>>> connect_task(core::StreamConnectParams p,
                                                                              core::StreamClientSettings s) {
  co_return co_await core::connect_stream(std::move(p), std::move(s));
}

// Holds references across suspension points, so client and chunk must outlive the task; the
// benchmark joins each batch before either goes away. The first refused chunk ends the batch.
asio::awaitable<bool> send_batch(core::StreamClient& client, const std::string& chunk) {
  for (std::size_t i = 0; i < kBatch; ++i) {
    std::string bytes = chunk;
    if (!(co_await client.send_audio_chunk(std::move(bytes)))) co_return false;
  }
  co_return true;
}

void BM_StreamClientChunks(benchmark::State& state) {
  Sink sink;
  base::Runtime runtime(2, 1);
  core::BackendAccess access([](std::string_view) { return std::optional<std::string>(); });
  core::ProxyUserTokenStore users;
  core::StreamConnectParams params;
  params.url = "ws://127.0.0.1:" + std::to_string(sink.port()) + "/api/asr/stream";
  params.trace_id = "trace-bench";
  auto connected = runtime.spawn(connect_task(params, core::StreamClientSettings{&access, &users, {}})).join();
  // Three layers are checked in turn: the joined task, the optional around its value, and the
  // connect's own result.
  if (!connected || !connected->has_value() || !(*connected)->ok()) {
    state.SkipWithError("the stream client could not connect");
    return;
  }
  core::StreamClient client = std::move((*connected)->value());
  const std::string chunk(kChunkBytes, '\x11');
  std::uint64_t expected = 1;  // the start message
  for (auto _ : state) {
    if (!runtime.spawn(send_batch(client, chunk)).join().value_or(false)) {
      state.SkipWithError("a chunk was refused");
      return;
    }
    // The target runs on across iterations: 1 + 100 = 101 after the first batch, 201 after the
    // second. Waiting inside the timed loop makes the figure cover delivery, not just queueing.
    expected += kBatch;
    sink.wait_for(expected);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}

void BM_BareBeastWrites(benchmark::State& state) {
  Sink sink;
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), sink.port()));
  ws.next_layer().set_option(tcp::no_delay(true));
  // Keeps Beast from splitting a message into several frames.
  ws.auto_fragment(false);
  ws.handshake("127.0.0.1", "/api/asr/stream");
  ws.binary(true);
  const std::string chunk(kChunkBytes, '\x11');
  // No start message goes out here, so the targets are 100, 200 and so on.
  std::uint64_t expected = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBatch; ++i) ws.write(asio::buffer(chunk));
    expected += kBatch;
    sink.wait_for(expected);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}

// Wall-clock time is used because the client's sends run as runtime tasks, outside the benchmark
// thread's CPU time. It also adds the /real_time suffix that main looks up.
BENCHMARK(BM_StreamClientChunks)->UseRealTime();
BENCHMARK(BM_BareBeastWrites)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return voxella::bench::run_with_ratios(
      argc, argv,
      {{"stream client / bare Beast per chunk", "BM_StreamClientChunks/real_time", "BM_BareBeastWrites/real_time"}});
}
