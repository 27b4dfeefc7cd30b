#pragma once
// Mono f32 blocks handed from the capture callback to the consumer without allocating on the
// callback thread: every buffer is allocated when the pool is made (when the stream is opened),
// taken by the callback and given back when the consumer drops its block.
//
// Taking and giving back are lock-free (one atomic flag per buffer), so the callback never waits
// for the consumer. An exhausted pool yields an empty block; the caller drops and counts it.

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "base/runtime/recycler.h"

namespace voxella::core {

class MonoBlockPool;

// One buffer of the pool, owned by whoever holds the block; destroying it returns the buffer.
class MonoBlock {
 public:
  MonoBlock() = default;
  ~MonoBlock() { reset(); }
  MonoBlock(MonoBlock&& other) noexcept;
  MonoBlock& operator=(MonoBlock&& other) noexcept;
  MonoBlock(const MonoBlock&) = delete;
  MonoBlock& operator=(const MonoBlock&) = delete;

  explicit operator bool() const { return pool_ != nullptr; }
  std::span<const float> samples() const;
  // The same samples for a consumer that works on them in place (the preprocessor's filter).
  std::span<float> samples();
  std::size_t size() const { return size_; }
  // The whole buffer, for the writer; `set_size` then says how much of it holds samples.
  std::span<float> buffer();
  void set_size(std::size_t size);
  void reset();

 private:
  friend class MonoBlockPool;
  MonoBlock(std::shared_ptr<MonoBlockPool> pool, std::size_t index) : pool_(std::move(pool)), index_(index) {}

  std::shared_ptr<MonoBlockPool> pool_;
  std::size_t index_ = 0;
  std::size_t size_ = 0;
};

class MonoBlockPool : public std::enable_shared_from_this<MonoBlockPool> {
 public:
  // `blocks` buffers of `block_capacity` samples each, all allocated here.
  static std::shared_ptr<MonoBlockPool> create(std::size_t blocks, std::size_t block_capacity);
  // The same, on the buffers of the pool `kept` holds when it has this shape (a pool comes back
  // to it once no stream and no block holds it any more).
  static std::shared_ptr<MonoBlockPool> create(std::size_t blocks, std::size_t block_capacity,
                                               base::Recycler<MonoBlockPool>& kept);

  // A free buffer, or an empty block when every buffer is held. Never allocates.
  MonoBlock acquire() noexcept;
  std::size_t block_capacity() const { return block_capacity_; }
  std::size_t blocks() const { return blocks_; }
  std::size_t free_blocks() const;

 private:
  friend class MonoBlock;
  MonoBlockPool(std::size_t blocks, std::size_t block_capacity);
  void release(std::size_t index) noexcept;
  float* data(std::size_t index) { return storage_.data() + index * block_capacity_; }

  const std::size_t blocks_;
  const std::size_t block_capacity_;
  std::vector<float> storage_;
  std::unique_ptr<std::atomic<bool>[]> in_use_;
  std::atomic<std::size_t> next_{0};  // where the next search starts, so a search is short
};

}  // namespace voxella::core
