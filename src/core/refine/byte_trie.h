#pragma once
// A read-only trie over byte strings for finding, at one position of a text, every key that
// starts there: the dictionary's aliases are looked up in time that grows with the text and the
// keys found, not with the number of keys. Built once from the whole key list; never changed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voxella::core {

// Indices of `keys` in byte order (std::string_view's), equal keys in any order.
std::vector<std::uint32_t> sorted_order(const std::vector<std::string_view>& keys);

// Keys by a hash, for turning absent ones away before a search: two bits of one 64-bit word per
// key, so a probe reads one word and lets about 1.5% of absent keys through at 16 bits per key
// (one bit per key in the same space lets 6% through).
class HashFilter {
 public:
  HashFilter() = default;
  explicit HashFilter(std::size_t keys) {
    std::size_t words = 8;
    while (64 * words < kBitsPerKey * keys) words *= 2;
    words_.assign(words, 0);
  }

  void add(std::uint64_t hash) {
    const std::uint64_t h = spread(hash);
    words_[word(h)] |= mask(h);
  }
  // False only when no key added had this hash. Only for a sized filter (not empty()).
  bool may_contain(std::uint64_t hash) const {
    const std::uint64_t h = spread(hash);
    const std::uint64_t m = mask(h);
    return (words_[word(h)] & m) == m;
  }
  bool empty() const { return words_.empty(); }

 private:
  static constexpr std::size_t kBitsPerKey = 16;
  static std::uint64_t spread(std::uint64_t hash) { return hash * 0xC2B2AE3D27D4EB4FULL; }
  std::size_t word(std::uint64_t h) const { return static_cast<std::size_t>(h >> 20) & (words_.size() - 1); }
  static std::uint64_t mask(std::uint64_t h) {
    return (std::uint64_t{1} << (h >> 58)) | (std::uint64_t{1} << ((h >> 52) & 63U));
  }

  std::vector<std::uint64_t> words_;
};

class ByteTrie {
 public:
  // A key and the id reported when it is found; several keys may be equal. The bytes need to
  // live only while the trie is built: it keeps its own copy of their labels.
  struct Key {
    std::string_view bytes;
    std::uint32_t id = 0;
  };

  ByteTrie() = default;
  // Sorts the keys once; the rest is a single pass over them. Empty keys are never found.
  explicit ByteTrie(const std::vector<Key>& keys);

  // Calls found(id) for every key that is a prefix of text.substr(pos), shortest first.
  template <class Found>
  void keys_at(std::string_view text, std::size_t pos, Found&& found) const {
    if (pos >= text.size() || !may_start(text, pos)) return;
    std::uint32_t node = root_[static_cast<unsigned char>(text[pos])];
    while (node != kNone) {
      for (std::uint32_t i = out_begin_[node]; i < out_begin_[node + 1]; ++i) found(ids_[i]);
      if (++pos == text.size()) return;
      node = child(node, static_cast<unsigned char>(text[pos]));
    }
  }

  std::size_t node_count() const { return out_begin_.empty() ? 0 : out_begin_.size() - 1; }

 private:
  static constexpr std::uint32_t kNone = 0;  // node 0 is the root, never anyone's child

  std::uint32_t child(std::uint32_t node, unsigned char label) const;

  // Whether some key may start at pos, from the key's first two bytes (keys of two or three
  // bytes) or a hash of its first four (four or five) or six (six or more; two Chinese
  // characters): a walk of the trie, whose nodes grow with the keys and leave the cache, is
  // skipped at most positions of a text.
  bool may_start(std::string_view text, std::size_t pos) const {
    if (one_byte_keys_) return true;
    const std::size_t left = text.size() - pos;
    if (left < 2) return false;
    const std::size_t pair = (static_cast<std::size_t>(static_cast<unsigned char>(text[pos])) << 8) |
                             static_cast<unsigned char>(text[pos + 1]);
    if ((pair_bits_[pair / 64] >> (pair % 64)) & 1U) return true;
    if (left < 4 || prefixes_.empty()) return false;
    if (prefixes_.may_contain(prefix_hash(text.substr(pos, 4)))) return true;
    return left >= 6 && prefixes_.may_contain(prefix_hash(text.substr(pos, 6)));
  }
  static std::uint64_t prefix_hash(std::string_view prefix);

  std::array<std::uint32_t, 256> root_{};  // the root's children, by byte
  // Children of node n: labels_/children_ [edge_begin_[n], edge_begin_[n + 1]), by label.
  std::vector<std::uint32_t> edge_begin_;
  std::vector<unsigned char> labels_;
  std::vector<std::uint32_t> children_;
  // Ids of the keys ending at node n: ids_ [out_begin_[n], out_begin_[n + 1]).
  std::vector<std::uint32_t> out_begin_;
  std::vector<std::uint32_t> ids_;
  bool one_byte_keys_ = false;
  std::vector<std::uint64_t> pair_bits_ = std::vector<std::uint64_t>(65536 / 64, 0);  // keys of 2–3 bytes
  HashFilter prefixes_;  // keys of 4 bytes or more, by a hash of the first 4 or 6
};

}  // namespace voxella::core
