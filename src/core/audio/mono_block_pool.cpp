/*
 * Lends out fixed slices of one allocation, with an atomic flag per slice saying whether it is
 * held. `acquire` claims a flag and wraps the index in a `MonoBlock`. The writer fills `buffer()`,
 * calls `set_size` and moves the block on, and `reset` or destruction clears the flag. Each block
 * shares ownership of the pool, so the storage outlives the last block.
 */
#include "core/audio/mono_block_pool.h"

#include <stdexcept>
#include <utility>

namespace voxella::core {

// The source is left without a pool, so its destructor gives nothing back and the buffer is
// released once.
MonoBlock::MonoBlock(MonoBlock&& other) noexcept
    : pool_(std::move(other.pool_)), index_(other.index_), size_(std::exchange(other.size_, 0)) {}

MonoBlock& MonoBlock::operator=(MonoBlock&& other) noexcept {
  if (this != &other) {
    // The buffer held so far must go back before its index is overwritten, or its flag would stay
    // set.
    reset();
    pool_ = std::move(other.pool_);
    index_ = other.index_;
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

std::span<const float> MonoBlock::samples() const {
  if (!pool_) return {};
  return {pool_->data(index_), size_};
}

std::span<float> MonoBlock::samples() {
  if (!pool_) return {};
  return {pool_->data(index_), size_};
}

std::span<float> MonoBlock::buffer() {
  if (!pool_) return {};
  return {pool_->data(index_), pool_->block_capacity()};
}

void MonoBlock::set_size(std::size_t size) {
  // An empty block throws even for size 0.
  if (!pool_ || size > pool_->block_capacity()) throw std::logic_error("MonoBlock::set_size beyond the buffer");
  size_ = size;
}

void MonoBlock::reset() {
  // The flag is cleared while this block still keeps the pool alive. A second `reset` finds no
  // pool and does nothing.
  if (pool_) pool_->release(index_);
  pool_.reset();
  size_ = 0;
}

// `make_unique` value-initialises the flags to false, so every buffer starts free.
MonoBlockPool::MonoBlockPool(std::size_t blocks, std::size_t block_capacity)
    : blocks_(blocks),
      block_capacity_(block_capacity),
      storage_(blocks * block_capacity),
      in_use_(std::make_unique<std::atomic<bool>[]>(blocks)) {}

std::shared_ptr<MonoBlockPool> MonoBlockPool::create(std::size_t blocks, std::size_t block_capacity) {
  if (blocks == 0 || block_capacity == 0) throw std::invalid_argument("a block pool needs blocks and room in them");
  // The constructor is private, so `std::make_shared` cannot call it.
  return std::shared_ptr<MonoBlockPool>(new MonoBlockPool(blocks, block_capacity));
}

std::shared_ptr<MonoBlockPool> MonoBlockPool::create(std::size_t blocks, std::size_t block_capacity,
                                                     base::Recycler<MonoBlockPool>& kept) {
  if (blocks == 0 || block_capacity == 0) throw std::invalid_argument("a block pool needs blocks and room in them");
  return kept.take(
      [&](const MonoBlockPool& pool) { return pool.blocks_ == blocks && pool.block_capacity_ == block_capacity; },
      [&] { return new MonoBlockPool(blocks, block_capacity); });
}

// Tries each buffer at most once, wrapping round: with 4 buffers and a start of 3 it looks at 3,
// 0, 1, 2. `next_` is only a hint, and a stale value costs extra steps, not correctness.
MonoBlock MonoBlockPool::acquire() noexcept {
  const std::size_t start = next_.load(std::memory_order_relaxed);
  for (std::size_t step = 0; step < blocks_; ++step) {
    const std::size_t index = (start + step) % blocks_;
    // The exchange returns the old flag, so only one caller can see false and win the buffer.
    // Acquire pairs with the release store in `release`, so the previous holder's accesses are
    // finished before reuse.
    if (!in_use_[index].exchange(true, std::memory_order_acquire)) {
      next_.store((index + 1) % blocks_, std::memory_order_relaxed);
      return MonoBlock(shared_from_this(), index);
    }
  }
  return {};
}

void MonoBlockPool::release(std::size_t index) noexcept { in_use_[index].store(false, std::memory_order_release); }

// Flags are read one by one, so the count may be out of date while other threads take or return
// blocks.
std::size_t MonoBlockPool::free_blocks() const {
  std::size_t free = 0;
  for (std::size_t i = 0; i < blocks_; ++i) free += in_use_[i].load() ? 0 : 1;
  return free;
}

}  // namespace voxella::core
