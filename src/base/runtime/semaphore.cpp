/*
 * Hands out permits through a locked count and a queue of one-shot senders. acquire_within takes
 * from the count, or queues a sender and waits on its receiver. give_back passes a returned permit
 * straight to the oldest waiter and raises the count only when nobody waits, so a free permit and
 * a queued waiter never exist together.
 */
#include "base/runtime/semaphore.h"

namespace voxella::base {

void Semaphore::Permit::release() {
  if (auto state = std::exchange(state_, nullptr)) state->give_back();
}

void Semaphore::State::give_back() {
  // Filled under the lock but sent after it: a refused permit's destructor calls give_back again,
  // which would deadlock on a held mutex.
  std::optional<OneShotSender<Permit>> next;
  {
    std::lock_guard lock(mutex);
    if (closed || waiters.empty()) {
      ++available;
      return;
    }
    next.emplace(std::move(waiters.front().second));
    waiters.pop_front();
  }
  // A waiter that gave up hands the permit back as it drops it, which serves the next one.
  (void)std::move(*next).send(Permit(shared_from_this()));
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) { state_->available = permits; }

boost::asio::awaitable<Semaphore::Acquisition> Semaphore::acquire_within(Clock::duration limit) {
  std::optional<OneShotReceiver<Permit>> receiver;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) co_return Acquisition{Outcome::Closed, std::nullopt};
    if (state_->available > 0) {
      --state_->available;
      co_return Acquisition{Outcome::Acquired, Permit(state_)};
    }
    auto [sender, rx] = make_oneshot<Permit>();
    id = ++state_->next_waiter;
    state_->waiters.emplace_back(id, std::move(sender));
    receiver.emplace(std::move(rx));
  }
  auto got = co_await receiver->recv_within(limit);
  if (!got) {
    std::lock_guard lock(state_->mutex);
    // give_back may already have popped this entry, in which case nothing is removed.
    state_->waiters.remove_if([id](const auto& waiter) { return waiter.first == id; });
    co_return Acquisition{Outcome::TimedOut, std::nullopt};
  }
  if (!got->ok()) co_return Acquisition{Outcome::Closed, std::nullopt};  // close() dropped the sender
  co_return Acquisition{Outcome::Acquired, std::move(*got).value()};
}

void Semaphore::close() {
  // Declared outside the lock scope, so the senders are destroyed with the mutex free.
  std::list<std::pair<std::uint64_t, OneShotSender<Permit>>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->waiters);
  }
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

}  // namespace voxella::base
