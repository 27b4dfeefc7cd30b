#include "main/stack_thread.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace voxella::main {
namespace {

constexpr std::size_t kMaxThreadNameBytes = 15;  // the kernel keeps 16 bytes with the NUL
constexpr std::string_view kUnknownException = "unknown exception";

std::string os_error(int code) {
  // The C library's text for the errno value, on every platform (glibc and the Windows CRT
  // differ in their reentrant strerror).
  return std::generic_category().message(code) + " (os error " + std::to_string(code) + ")";
}

// Owns a pthread attribute object for the length of one create call.
class ThreadAttributes {
 public:
  ThreadAttributes() { ok_ = ::pthread_attr_init(&attr_) == 0; }
  ~ThreadAttributes() {
    if (ok_) ::pthread_attr_destroy(&attr_);
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;

  bool ok() const { return ok_; }
  pthread_attr_t* get() { return &attr_; }

 private:
  pthread_attr_t attr_{};
  bool ok_ = false;
};

}  // namespace

struct StackThread::State {
  std::string name;
  std::function<void()> body;
  std::optional<std::string> failure;  // written by the thread, read after the join
  pthread_t thread{};
  bool joined = false;
};

// Nothing may throw through the OS thread entry: the body's exception becomes the join's error.
void* StackThread::entry(void* raw) noexcept {
  auto* state = static_cast<State*>(raw);
  // A name only helps debuggers; a refused name does not stop the work.
  (void)::pthread_setname_np(::pthread_self(), state->name.c_str());
  try {
    state->body();
  } catch (const std::exception& error) {
    state->failure = error.what();
  } catch (...) {
    state->failure = std::string(kUnknownException);
  }
  return nullptr;
}

StackThread::StackThread(std::unique_ptr<State> state) : state_(std::move(state)) {}

StackThread::StackThread(StackThread&& other) noexcept = default;

StackThread::~StackThread() {
  if (state_ && !state_->joined) ::pthread_join(state_->thread, nullptr);
}

base::Result<StackThread> StackThread::start(const std::string& name, std::size_t stack_bytes,
                                             std::function<void()> body) {
  auto state = std::make_unique<State>();
  state->name = name.substr(0, kMaxThreadNameBytes);
  state->body = std::move(body);

  ThreadAttributes attributes;
  if (!attributes.ok()) return base::Err(os_error(ENOMEM));
  if (const int rc = ::pthread_attr_setstacksize(attributes.get(), stack_bytes); rc != 0) {
    return base::Err(os_error(rc));
  }
  if (const int rc = ::pthread_create(&state->thread, attributes.get(), &StackThread::entry, state.get()); rc != 0) {
    return base::Err(os_error(rc));
  }
  return StackThread(std::move(state));
}

base::Result<void> StackThread::join() {
  if (!state_ || state_->joined) throw std::logic_error("StackThread joined twice");
  const int rc = ::pthread_join(state_->thread, nullptr);
  state_->joined = true;
  if (rc != 0) return base::Err(os_error(rc));
  if (state_->failure.has_value()) return base::Err(*state_->failure);
  return base::Ok();
}

}  // namespace voxella::main
