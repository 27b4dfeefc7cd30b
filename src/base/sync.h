#pragma once
// Locks that own their data and remember a failure inside them. A guard destroyed while an
// exception unwinds marks the lock poisoned: the data may be half-updated, so later users get an
// error instead of silently reading it.

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace voxella::base {

// The text of a poisoned lock, as callers embed it ("database lock failed: {}").
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), unwinding_(other.unwinding_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > unwinding_) owner_->poisoned_.store(true);
    }
    T& operator*() { return owner_->data_; }
    T* operator->() { return &owner_->data_; }

   private:
    friend class Mutex;
    explicit Guard(Mutex& owner) : owner_(&owner), lock_(owner.mutex_), unwinding_(std::uncaught_exceptions()) {}
    Guard(Mutex& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), unwinding_(std::uncaught_exceptions()) {}
    Mutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
  };

  Mutex() = default;
  explicit Mutex(T value) : data_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Locks, or fails with kPoisonedLockText when an earlier holder failed inside.
  Result<Guard> lock() {
    Guard g(*this);
    if (poisoned_.load()) return Err(std::string(kPoisonedLockText));
    return Result<Guard>(std::move(g));
  }
  // Locks even when poisoned (recovery paths that reset the data).
  Guard lock_ignoring_poison() { return Guard(*this); }
  // Locks only when nobody holds the lock, poisoned or not (check is_poisoned()); never waits.
  std::optional<Guard> try_lock_ignoring_poison() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return std::optional<Guard>(Guard(*this, std::move(lock)));
  }
  bool is_poisoned() const { return poisoned_.load(); }
  void clear_poison() { poisoned_.store(false); }

 private:
  std::mutex mutex_;
  T data_{};
  std::atomic<bool> poisoned_{false};
};

template <class T>
class RwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&&) noexcept = default;
    const T& operator*() const { return *data_; }
    const T* operator->() const { return data_; }

   private:
    friend class RwLock;
    explicit ReadGuard(RwLock& owner) : data_(&owner.data_), lock_(owner.mutex_) {}
    const T* data_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), unwinding_(other.unwinding_) {}
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (owner_ && std::uncaught_exceptions() > unwinding_) owner_->poisoned_.store(true);
    }
    T& operator*() { return owner_->data_; }
    T* operator->() { return &owner_->data_; }

   private:
    friend class RwLock;
    explicit WriteGuard(RwLock& owner)
        : owner_(&owner), lock_(owner.mutex_), unwinding_(std::uncaught_exceptions()) {}
    RwLock* owner_;
    std::unique_lock<std::shared_mutex> lock_;
    int unwinding_;
  };

  RwLock() = default;
  explicit RwLock(T value) : data_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  Result<ReadGuard> read() {
    ReadGuard g(*this);
    if (poisoned_.load()) return Err(std::string(kPoisonedLockText));
    return Result<ReadGuard>(std::move(g));
  }
  Result<WriteGuard> write() {
    WriteGuard g(*this);
    if (poisoned_.load()) return Err(std::string(kPoisonedLockText));
    return Result<WriteGuard>(std::move(g));
  }
  ReadGuard read_ignoring_poison() { return ReadGuard(*this); }
  WriteGuard write_ignoring_poison() { return WriteGuard(*this); }
  bool is_poisoned() const { return poisoned_.load(); }
  void clear_poison() { poisoned_.store(false); }

 private:
  std::shared_mutex mutex_;
  T data_{};
  std::atomic<bool> poisoned_{false};
};

}  // namespace voxella::base
