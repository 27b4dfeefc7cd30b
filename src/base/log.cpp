/*
 * Delivers log lines to a replaceable sink, or to stderr when none is set. log_line calls the sink
 * under a shared lock, and set_line_sink swaps it under the exclusive one. Real-time callers
 * instead copy their line into a bounded queue, which one writer thread drains through log_line.
 * init_logging starts that thread ahead of time and sets up spdlog, while CapturedLines installs a
 * sink that collects lines in memory.
 */
#include "base/log.h"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/runtime/address_wait.h"
#include "base/runtime/bounded_queue.h"

namespace voxella::base {
namespace {

std::shared_mutex& sink_mutex() {
  static std::shared_mutex m;
  return m;
}

LineSink& current_sink() {
  static LineSink sink;
  return sink;
}

// Holds its text inline, so filling one allocates nothing.
struct RealtimeLine {
  std::array<char, kRealtimeLineMax> text;
  std::size_t size = 0;
};

// Drains the real-time buffer into the ordinary sink on its own thread.
class RealtimeLineWriter {
 public:
  RealtimeLineWriter() {
    // The sink's statics must outlive this writer, which flushes into them on destruction.
    sink_mutex();
    current_sink();
    thread_ = std::thread([this] { run(); });
  }
  ~RealtimeLineWriter() {
    // stop_ is set before posted_ changes, so a thread woken by that change finds the flag set.
    stop_.store(true);
    posted_.fetch_add(1);
    wake_all_waiters(posted_);
    thread_.join();
  }
  RealtimeLineWriter(const RealtimeLineWriter&) = delete;
  RealtimeLineWriter& operator=(const RealtimeLineWriter&) = delete;

  // Cuts a line to kRealtimeLineMax bytes and, when the queue refuses it, counts it as dropped
  // instead of waiting.
  void post(std::string_view line) {
    RealtimeLine entry;
    entry.size = std::min(line.size(), entry.text.size());
    std::copy_n(line.data(), entry.size, entry.text.data());
    if (!queue_.push(entry)) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    accepted_.fetch_add(1);
    posted_.fetch_add(1);
    wake_all_waiters(posted_);
  }

  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // The target is read once, so lines accepted later do not prolong the wait. Must not be called
  // from a sink running on the writer thread, since that thread is the one that advances written_.
  void flush() {
    const std::uint64_t target = accepted_.load();
    for (std::uint64_t done = written_.load(); done < target; done = written_.load()) wait_for_change(written_, done);
  }

 private:
  void run() {
    for (;;) {
      // Read before the queue is drained: a post that lands after the last pop has then changed
      // posted_, and the wait below does not sleep through it.
      const std::uint32_t seen = posted_.load();
      while (auto entry = queue_.pop()) {
        log_line(std::string_view(entry->text.data(), entry->size));
        // Counted only after log_line returns, so written_ stands for lines already handed to the
        // sink.
        written_.fetch_add(1);
        wake_all_waiters(written_);
      }
      if (stop_.load()) return;
      wait_for_change(posted_, seen);
    }
  }

  BoundedQueue<RealtimeLine> queue_{kRealtimeLineSlots};
  std::atomic<std::uint32_t> posted_{0};
  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

RealtimeLineWriter& realtime_writer() {
  static RealtimeLineWriter writer;
  return writer;
}

}  // namespace

void log_line_realtime(std::string_view line) { realtime_writer().post(line); }

std::uint64_t realtime_lines_dropped() { return realtime_writer().dropped(); }

void flush_realtime_lines() { realtime_writer().flush(); }

void write_stderr_line(std::string_view line) {
  std::string buffer;
  // Line and newline share one buffer, so they normally leave in a single write and lines of
  // different threads are less likely to mix. After a partial write the loop goes on with the
  // rest.
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  const char* data = buffer.data();
  std::size_t left = buffer.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // stderr is gone; nothing better to do with a log line
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

// The lock is held during the sink call, so a replaced sink is no longer running once
// set_line_sink returns. Several threads may be inside the sink at once, so it needs its own
// locking, and it must not call set_line_sink, which would deadlock.
void log_line(std::string_view line) {
  std::shared_lock lock(sink_mutex());
  const LineSink& sink = current_sink();
  if (sink) {
    sink(line);
  } else {
    write_stderr_line(line);
  }
}

LineSink set_line_sink(LineSink sink) {
  std::unique_lock lock(sink_mutex());
  return std::exchange(current_sink(), std::move(sink));
}

void init_logging() {
  realtime_writer();  // started here, so no real-time thread ever starts it
  // spdlog throws if this name is already registered, so this is to run once per process.
  auto logger = spdlog::stderr_color_mt("voxella");
  spdlog::set_default_logger(logger);
  // Without SPDLOG_LEVEL the libraries' records are errors only; the tagged lines never pass here.
  spdlog::set_level(spdlog::level::err);
  // Comes after set_level so that a level from the environment wins over the default.
  spdlog::cfg::load_env_levels();
}

// Shared by the capture and its sink, so it lives as long as either does.
struct CapturedLines::State {
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

CapturedLines::CapturedLines() : state_(std::make_shared<State>()) {
  previous_ = set_line_sink([state = state_](std::string_view line) {
    std::lock_guard lock(state->mutex);
    state->lines.emplace_back(line);
  });
}

// Puts back the sink found at construction, so nested captures must end in reverse order.
CapturedLines::~CapturedLines() { set_line_sink(std::move(previous_)); }

std::vector<std::string> CapturedLines::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

bool CapturedLines::contains(std::string_view line) const {
  std::lock_guard lock(state_->mutex);
  return std::find(state_->lines.begin(), state_->lines.end(), line) != state_->lines.end();
}

bool CapturedLines::contains_fragment(std::string_view fragment) const {
  std::lock_guard lock(state_->mutex);
  return std::any_of(state_->lines.begin(), state_->lines.end(),
                     [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
}

}  // namespace voxella::base
