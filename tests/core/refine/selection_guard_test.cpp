#include "core/refine/selection_guard.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

TEST(SelectionGuard, HashesNonceThenTextEachTerminated) {
  // Values from CPython's SipHash-1-3 with a zero key (hash(bytes) under PYTHONHASHSEED=0) over
  // nonce 0xFF text 0xFF.
  struct Case {
    std::string text;
    std::string nonce;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"sel", "n-1", 0xfdda2594db2ef26fULL},
      {"选中的字😀", "3b241101-e2bb-4255-8caf-4136c566a962", 0x99d885f4c00c9bafULL},
      {"", "00000000-0000-4000-8000-000000000000", 0x6b63cc5ee554d929ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(hash_text_pair(c.text, c.nonce), c.hash) << c.text;
  // The terminators keep the split between the parts.
  EXPECT_NE(hash_text_pair("bc", "a"), hash_text_pair("c", "ab"));
}

TEST(SelectionGuard, EachGuardHasItsOwnNonceAndReHashesToItsHash) {
  const std::string text = "选中的字😀";
  const SelectionGuard first = new_selection_guard(text);
  const SelectionGuard second = new_selection_guard(text);
  const std::regex uuid_v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(first.nonce, uuid_v4)) << first.nonce;
  EXPECT_NE(first.nonce, second.nonce);
  EXPECT_NE(first.hash, second.hash);
  EXPECT_EQ(first.char_count, 5U);
  EXPECT_EQ(hash_text_pair(text, first.nonce), first.hash);
  EXPECT_EQ(hash_text_pair(text, second.nonce), second.hash);
  EXPECT_NE(hash_text_pair("选中的字😁", first.nonce), first.hash);  // another text of the same length
}

}  // namespace
}  // namespace voxella::core
