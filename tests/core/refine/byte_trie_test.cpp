// The alias trie against a scan of every key: for random keys of one to nine bytes (the lengths
// its start filter treats apart) over a few byte values, and random texts, every key that starts
// at a position is reported there, and no other.
#include "core/refine/byte_trie.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

constexpr char kBytes[] = {'a', 'b', 'c', 'd', 'e', 'f', '\xE4', '\xB8', '\x80', '\x81', '\xE5', '\xBF'};

std::string random_bytes(std::mt19937& rng, std::size_t length) {
  std::string s(length, 'a');
  for (auto& c : s) c = kBytes[std::uniform_int_distribution<std::size_t>(0, std::size(kBytes) - 1)(rng)];
  return s;
}

std::vector<std::uint32_t> found_at(const ByteTrie& trie, const std::string& text, std::size_t pos) {
  std::vector<std::uint32_t> ids;
  trie.keys_at(text, pos, [&](std::uint32_t id) { ids.push_back(id); });
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(ByteTrie, ReportsEveryKeyStartingAtAPositionAndNoOther) {
  std::mt19937 rng(76);
  for (int round = 0; round < 2000; ++round) {
    // Some rounds hold a one-byte key, which turns the start filter off.
    const std::size_t min_length = round % 5 == 0 ? 1 : 2;
    std::vector<std::string> bytes;
    const std::size_t count = 1 + rng() % 20;
    for (std::uint32_t id = 0; id < count; ++id) bytes.push_back(random_bytes(rng, min_length + rng() % (10 - min_length)));
    if (round % 7 == 0) bytes.push_back(bytes.front());  // a key twice
    std::vector<ByteTrie::Key> keys;
    for (std::uint32_t id = 0; id < bytes.size(); ++id) keys.push_back({bytes[id], id});
    const ByteTrie trie(keys);
    // Texts built from the keys' pieces, so that long keys occur.
    std::string text;
    while (text.size() < 40) {
      const std::string& key = bytes[rng() % bytes.size()];
      text += rng() % 3 == 0 ? random_bytes(rng, 1 + rng() % 3) : key.substr(0, 1 + rng() % key.size());
    }
    for (std::size_t pos = 0; pos <= text.size(); ++pos) {
      std::vector<std::uint32_t> expected;
      for (const auto& key : keys) {
        if (text.compare(pos, key.bytes.size(), key.bytes) == 0 && pos + key.bytes.size() <= text.size()) {
          expected.push_back(key.id);
        }
      }
      std::sort(expected.begin(), expected.end());
      ASSERT_EQ(found_at(trie, text, pos), expected) << "round " << round << " position " << pos;
    }
  }
}

TEST(ByteTrie, KeysAreFoundAtTheEndOfTheTextAndEmptyKeysNever) {
  const ByteTrie trie({{"ab", 0}, {"abcd", 1}, {"abcdef", 2}, {"", 3}, {"\xE4\xB8\x80\xE4\xB8\x80", 4}});
  EXPECT_EQ(found_at(trie, "xxabcdef", 2), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(found_at(trie, "xxabcde", 2), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(found_at(trie, "xxab", 2), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(found_at(trie, "\xE4\xB8\x80\xE4\xB8\x80", 0), (std::vector<std::uint32_t>{4}));
  EXPECT_TRUE(found_at(trie, "xxab", 3).empty());
  EXPECT_TRUE(found_at(trie, "", 0).empty());
}

}  // namespace
}  // namespace voxella::core
