#include "core/refine/byte_trie.h"

#include <algorithm>
#include <string>

namespace voxella::core {

std::vector<std::uint32_t> sorted_order(const std::vector<std::string_view>& keys) {
  // Sorted by the first eight bytes packed into a number (in the order of a byte-wise compare),
  // the whole keys compared only when those tie: the sort runs over one flat array instead of
  // reaching into every key's storage at each comparison.
  struct Ranked {
    std::uint64_t prefix;
    std::uint32_t index;
  };
  std::vector<Ranked> ranked(keys.size());
  for (std::uint32_t i = 0; i < keys.size(); ++i) {
    std::uint64_t prefix = 0;
    const std::string_view k = keys[i];
    for (std::size_t b = 0; b < 8; ++b) {
      prefix = (prefix << 8) | (b < k.size() ? static_cast<unsigned char>(k[b]) : 0U);
    }
    ranked[i] = {prefix, i};
  }
  std::sort(ranked.begin(), ranked.end(), [&](const Ranked& a, const Ranked& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return keys[a.index] < keys[b.index];
  });
  std::vector<std::uint32_t> order(keys.size());
  for (std::size_t i = 0; i < ranked.size(); ++i) order[i] = ranked[i].index;
  return order;
}

ByteTrie::ByteTrie(const std::vector<Key>& keys) {
  // The keys' bytes side by side in one buffer, copied in their given order: the walk below
  // reads them in sorted order, which for a large dictionary's keys, each in its own entry,
  // would otherwise reach all over the heap.
  std::size_t bytes_total = 0;
  for (const Key& key : keys) bytes_total += key.bytes.size();
  std::string packed;
  packed.reserve(bytes_total);
  for (const Key& key : keys) packed += key.bytes;
  std::vector<std::string_view> views;
  views.reserve(keys.size());
  for (std::size_t at = 0; const Key& key : keys) {
    views.emplace_back(packed.data() + at, key.bytes.size());
    at += key.bytes.size();
  }
  const std::vector<std::uint32_t> order = sorted_order(views);
  // Nodes are numbered in the sorted keys' order (a pre-order walk), so the ids of a node's keys,
  // which are adjacent in that order, land contiguously; a node's children appear in label order.
  struct Edge {
    std::uint32_t parent;
    unsigned char label;
    std::uint32_t child;
  };
  // A node per key byte at most: sized once, so a large dictionary's lists are not copied as they grow.
  std::vector<Edge> edges;
  edges.reserve(bytes_total);
  out_begin_.reserve(bytes_total + 2);
  ids_.reserve(keys.size());
  std::vector<std::uint32_t> path{0};
  out_begin_.push_back(0);
  std::string_view previous;
  for (const std::uint32_t index : order) {
    const std::string_view bytes = views[index];
    if (bytes.empty()) continue;
    const std::size_t common =
        static_cast<std::size_t>(std::mismatch(previous.begin(), previous.end(), bytes.begin(), bytes.end()).first -
                                 previous.begin());
    path.resize(common + 1);
    for (std::size_t d = common; d < bytes.size(); ++d) {
      const auto node = static_cast<std::uint32_t>(out_begin_.size());
      edges.push_back({path.back(), static_cast<unsigned char>(bytes[d]), node});
      path.push_back(node);
      out_begin_.push_back(static_cast<std::uint32_t>(ids_.size()));
    }
    ids_.push_back(keys[index].id);
    previous = bytes;
  }
  out_begin_.push_back(static_cast<std::uint32_t>(ids_.size()));

  std::size_t long_keys = 0;
  for (const std::string_view bytes : views) long_keys += bytes.size() >= 4 ? 1 : 0;
  if (long_keys > 0) prefixes_ = HashFilter(long_keys);
  for (const std::string_view bytes : views) {
    if (bytes.size() == 1) one_byte_keys_ = true;
    if (bytes.size() == 2 || bytes.size() == 3) {
      const std::size_t pair =
          (static_cast<std::size_t>(static_cast<unsigned char>(bytes[0])) << 8) | static_cast<unsigned char>(bytes[1]);
      pair_bits_[pair / 64] |= std::uint64_t{1} << (pair % 64);
    } else if (bytes.size() >= 4) {
      prefixes_.add(prefix_hash(bytes.substr(0, bytes.size() >= 6 ? 6 : 4)));
    }
  }

  // Edges grouped by parent (a counting sort keeps each parent's label order).
  const std::size_t nodes = out_begin_.size() - 1;
  edge_begin_.assign(nodes + 1, 0);
  for (const Edge& e : edges) {
    if (e.parent == 0) {
      root_[e.label] = e.child;
    } else {
      ++edge_begin_[e.parent + 1];
    }
  }
  for (std::size_t n = 0; n < nodes; ++n) edge_begin_[n + 1] += edge_begin_[n];
  labels_.resize(edge_begin_[nodes]);
  children_.resize(edge_begin_[nodes]);
  std::vector<std::uint32_t> fill(edge_begin_.begin(), edge_begin_.end() - 1);
  for (const Edge& e : edges) {
    if (e.parent == 0) continue;
    const std::uint32_t at = fill[e.parent]++;
    labels_[at] = e.label;
    children_[at] = e.child;
  }
}

std::uint64_t ByteTrie::prefix_hash(std::string_view prefix) {
  std::uint64_t word = prefix.size();  // four and six bytes hash apart
  for (const char c : prefix) word = (word << 8) | static_cast<unsigned char>(c);
  return word;  // the filter spreads it
}

std::uint32_t ByteTrie::child(std::uint32_t node, unsigned char label) const {
  const auto begin = labels_.begin() + edge_begin_[node];
  const auto end = labels_.begin() + edge_begin_[node + 1];
  const auto it = std::lower_bound(begin, end, label);
  if (it == end || *it != label) return kNone;
  return children_[static_cast<std::size_t>(it - labels_.begin())];
}

}  // namespace voxella::core
