#include "base/log.h"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>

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

}  // namespace

void write_stderr_line(std::string_view line) {
  std::string buffer;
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
  auto logger = spdlog::stderr_color_mt("voxella");
  spdlog::set_default_logger(logger);
  spdlog::set_level(spdlog::level::info);
  spdlog::cfg::load_env_levels();
}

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
