#pragma once
// A counting semaphore for tasks, with a bounded wait on the project clock and a close for
// shutdown. A permit is a move-only value: it can travel into a blocking job and is given back
// when it is released or destroyed, wherever that happens. Waiters are served oldest first.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/runtime/clock.h"
#include "base/runtime/oneshot.h"

namespace voxella::base {

class Semaphore {
  struct State;

 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::exchange(other.state_, nullptr);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    // Gives the permit back now (idempotent).
    void release();

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  enum class Outcome : std::uint8_t { Acquired, TimedOut, Closed };
  struct Acquisition {
    Outcome outcome = Outcome::TimedOut;
    std::optional<Permit> permit;  // set when acquired
  };

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes a permit, waiting at most `limit` of the project clock for one. Aborting the waiting
  // task ends the wait (it throws as every aborted wait does).
  boost::asio::awaitable<Acquisition> acquire_within(Clock::duration limit);
  // Ends every wait with Closed; later acquisitions are Closed at once. Permits still out may
  // be given back.
  void close();
  std::size_t available() const;

 private:
  struct State : std::enable_shared_from_this<State> {
    mutable std::mutex mutex;
    std::size_t available = 0;
    bool closed = false;
    std::uint64_t next_waiter = 0;
    std::list<std::pair<std::uint64_t, OneShotSender<Permit>>> waiters;
    // Hands one permit to the oldest waiter, or back to the count.
    void give_back();
  };
  std::shared_ptr<State> state_;
};

}  // namespace voxella::base
