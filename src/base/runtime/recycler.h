#pragma once
// Keeps the last large object its owners let go of, for the next user that needs one alike: a
// producer that makes the same buffers again and again (a capture per recording) makes them once
// instead of leaving the allocator a fresh few megabytes each time.
//
// Promises:
// - An object handed out by take() comes back only when its last shared_ptr is gone, so nobody
//   can still touch it when it is reused; the give-back and the next take meet under a mutex.
// - One object is kept; a later one that comes back replaces it (the older is deleted).
// - The recycler may go before the objects it handed out: they are then simply deleted.

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace voxella::base {

template <class T>
class Recycler {
 public:
  Recycler() : state_(std::make_shared<State>()) {}

  // The kept object when `fits(kept)`, else one from `make()` (a T* the recycler then owns).
  // `reset(T&)` runs when an object comes back, before it is kept.
  template <class Fits, class Make, class Reset>
  std::shared_ptr<T> take(Fits&& fits, Make&& make, Reset reset) {
    std::unique_ptr<T> object;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->kept && fits(static_cast<const T&>(*state_->kept))) object = std::move(state_->kept);
    }
    if (!object) {
      object.reset(make());
      std::lock_guard lock(state_->mutex);
      ++state_->made;
    }
    return std::shared_ptr<T>(object.release(), GiveBack<Reset>{state_, std::move(reset)});
  }

  template <class Fits, class Make>
  std::shared_ptr<T> take(Fits&& fits, Make&& make) {
    return take(std::forward<Fits>(fits), std::forward<Make>(make), [](T&) {});
  }

  // How many objects take() had to make.
  std::size_t made() const {
    std::lock_guard lock(state_->mutex);
    return state_->made;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::unique_ptr<T> kept;
    std::size_t made = 0;
  };

  template <class Reset>
  struct GiveBack {
    std::weak_ptr<State> state;
    Reset reset;
    void operator()(T* raw) {
      std::unique_ptr<T> object(raw);
      auto alive = state.lock();
      if (!alive) return;
      reset(*object);
      std::lock_guard lock(alive->mutex);
      std::swap(alive->kept, object);  // the older one, if any, is deleted after the lock
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace voxella::base
