/*
 * Serves WebSocket clients from a background thread while a benchmark sends to it and waits for
 * arrivals. The constructor opens the port and starts the thread; accept_loop hands each socket to
 * its own serve coroutine, all on that one thread. serve raises frames_, which callers on other
 * threads read through frames() and wait_for().
 */
#pragma once
// A WebSocket server on 127.0.0.1 for the recognition benchmarks: it reads and counts every frame
// of every connection. As a recognition peer it also answers like the voice proxy: "ready" after
// the first text frame (the start message) and a final after a text frame holding the finish.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <thread>

namespace voxella::bench {

inline constexpr std::string_view kBenchReady = R"({"type":"ready","request_id":"req-bench"})";
inline constexpr std::string_view kBenchFinal = R"({"type":"final","text":"今天天气不错","provider":"bench"})";

class LoopbackWsServer {
 public:
  enum class Mode { CountOnly, AnswerRecognition };

  // Port 0 lets the system pick a free port. The acceptor is listening before the constructor
  // returns, so a client may connect at once.
  explicit LoopbackWsServer(Mode mode = Mode::CountOnly)
      : mode_(mode), acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return even with connections open; the join must finish before the members
  // the thread uses are destroyed.
  ~LoopbackWsServer() {
    io_.stop();
    thread_.join();
  }
  LoopbackWsServer(const LoopbackWsServer&) = delete;
  LoopbackWsServer& operator=(const LoopbackWsServer&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // Spins without a timeout. The count covers all connections and never resets, so pass a running
  // total.
  void wait_for(std::uint64_t frames) const {
    while (frames_.load(std::memory_order_acquire) < frames) std::this_thread::yield();
  }
  std::uint64_t frames() const { return frames_.load(std::memory_order_acquire); }

 private:
  using tcp = boost::asio::ip::tcp;

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      socket.set_option(tcp::no_delay(true));
      boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
    }
  }
  boost::asio::awaitable<void> serve(tcp::socket socket) {
    namespace websocket = boost::beast::websocket;
    try {
      websocket::stream<tcp::socket> ws(std::move(socket));
      co_await ws.async_accept(boost::asio::use_awaitable);
      boost::beast::flat_buffer buffer;
      bool started = false;
      for (;;) {
        co_await ws.async_read(buffer, boost::asio::use_awaitable);
        const bool text = ws.got_text();
        const bool finish = text && boost::beast::buffers_to_string(buffer.data()).find(R"("type":"finish")") !=
                                        std::string::npos;
        // async_read appends to the buffer, so a message left here would be searched again with
        // the next one.
        buffer.consume(buffer.size());
        // Counted before the answer is written, so wait_for may return while that answer is still
        // pending.
        frames_.fetch_add(1, std::memory_order_release);
        if (mode_ != Mode::AnswerRecognition || !text) continue;
        std::string_view answer;
        // A first text message holding the finish still gets only ready; a later one gets the
        // final.
        if (!started) {
          started = true;
          answer = kBenchReady;
        } else if (finish) {
          answer = kBenchFinal;
        } else {
          continue;
        }
        ws.text(true);
        co_await ws.async_write(boost::asio::buffer(answer.data(), answer.size()), boost::asio::use_awaitable);
      }
    } catch (const std::exception&) {
    }
  }

  Mode mode_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<std::uint64_t> frames_{0};
  std::thread thread_;
};

}  // namespace voxella::bench
