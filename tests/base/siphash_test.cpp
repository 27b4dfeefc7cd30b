#include "base/siphash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace voxella::base {
namespace VOXELLA_FILE_LOCAL {

TEST(SipHash13, MatchesReferenceVectors) {
  // Values from CPython's own SipHash-1-3 with a zero key (hash(bytes) under PYTHONHASHSEED=0).
  struct Case {
    std::string bytes;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"\xff", 0x30406ea523c53defULL},
      {"abc\xff", 0xef09e0f4895a251dULL},
      {"Notepad\xff", 0x627db8faafa67f87ULL},  // 8 bytes: one full block, empty tail
      {"\xe5\xbe\xae\xe4\xbf\xa1\xff", 0xe65d397d072220c3ULL},
      {"0123456789abcdef", 0x1d42b30f7e060c24ULL},   // two full blocks
      {"0123456789abcdefg", 0x3323a4f8b8d9776bULL},  // two blocks and a one-byte tail
  };
  for (const auto& c : cases) EXPECT_EQ(siphash13(c.bytes), c.hash) << c.bytes;
}

}  // namespace
}  // namespace voxella::base
