/*
 * Checks the cache that keeps recent window text under a program name and a window title. The
 * tests store text with remember_inject_context and read it back with lookup_inject_context, which
 * yields an empty optional when no fresh entry matches. They pin down the limits: 200 scalars per
 * text, 300 whole seconds of freshness and 20 windows. Where age matters, a FrozenClock declared
 * before the cache is advanced by exact steps, so no test has to wait.
 */
#include "core/assistant/inject_context_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/runtime/clock.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

using std::chrono::milliseconds;

// Appends one unit per turn, so n counts units, not bytes: the three-byte UTF-8 "字" with n = 199
// gives 597 bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(InjectContextCache, KeepsTheLast200ScalarsOfTheUntrimmedText) {
  base::FrozenClock clock;
  InjectContextCache cache;
  const std::string text = "头" + repeat("字", 199) + " ";  // 201 scalars, the last one a space
  remember_inject_context(cache, "Notes.exe", "Draft", text);
  const auto tail = lookup_inject_context(cache, "Notes.exe", "Draft");
  ASSERT_TRUE(tail.has_value());
  // The cut is made from the front and by scalar: 201 minus 200 drops just the leading "头". The
  // trailing space survives because the text is not trimmed.
  EXPECT_EQ(*tail, repeat("字", 199) + " ");

  remember_inject_context(cache, "Notes.exe", "Short", "  hi ");
  EXPECT_EQ(lookup_inject_context(cache, "Notes.exe", "Short"), "  hi ");
}

TEST(InjectContextCache, KeyIsLowerCasedTrimmedNameAndTrimmedTitle) {
  base::FrozenClock clock;
  InjectContextCache cache;
  remember_inject_context(cache, "  Notes.EXE ", " Draft ", "hello");
  EXPECT_EQ(lookup_inject_context(cache, "notes.exe", "Draft"), "hello");
  EXPECT_EQ(lookup_inject_context(cache, "NOTES.exe", "  Draft\t"), "hello");
  EXPECT_FALSE(lookup_inject_context(cache, "notes.exe", "draft"));  // the title keeps its case
  remember_inject_context(cache, "notes.exe", "Draft", "again");     // same key: replaced
  EXPECT_EQ(lookup_inject_context(cache, "Notes.exe", "Draft"), "again");
  EXPECT_EQ(cache.size(), 1U);
}

TEST(InjectContextCache, StoresNothingForEmptyKeysBlankTextsOrSensitiveWindows) {
  base::FrozenClock clock;
  InjectContextCache cache;
  struct Case {
    std::string name;
    std::string title;
    std::string text;
  };
  const Case cases[] = {
      {"  ", "Draft", "text"},
      {"notes.exe", " \t", "text"},
      {"notes.exe", "Draft", " \n "},
      {"KeePass.exe", "Vault", "text"},  // lower-cased before the filter
      {"browser.exe", "Sign in - Browser", "text"},
  };
  for (const auto& c : cases) {
    remember_inject_context(cache, c.name, c.title, c.text);
    EXPECT_FALSE(lookup_inject_context(cache, c.name, c.title)) << c.name << " / " << c.title;
  }
  // The size check proves more than the failed lookups do, since a lookup could also miss an entry
  // that had been stored.
  EXPECT_EQ(cache.size(), 0U);
}

TEST(InjectContextCache, FreshFor300WholeSeconds) {
  base::FrozenClock clock;
  InjectContextCache cache;
  remember_inject_context(cache, "notes.exe", "Draft", "hello");
  // 300,900 ms still counts as 300 whole seconds, so the entry is readable; the next 100 ms reach
  // 301 and make it stale.
  clock.advance(milliseconds{300'900});
  EXPECT_EQ(lookup_inject_context(cache, "notes.exe", "Draft"), "hello");
  clock.advance(milliseconds{100});  // 301 s
  EXPECT_FALSE(lookup_inject_context(cache, "notes.exe", "Draft"));
  EXPECT_EQ(cache.size(), 1U);  // a lookup does not remove stale entries
}

TEST(InjectContextCache, TheTwentyFirstWindowEvictsTheEarliestStoredEvenIfReadLast) {
  base::FrozenClock clock;  // every entry has the same stored_at: the store order decides
  InjectContextCache cache;
  for (int i = 0; i < 20; ++i) remember_inject_context(cache, "notes.exe", "Doc " + std::to_string(i), "text");
  EXPECT_TRUE(lookup_inject_context(cache, "notes.exe", "Doc 0"));  // read last, stored first
  remember_inject_context(cache, "notes.exe", "Doc 20", "text");
  EXPECT_EQ(cache.size(), 20U);
  EXPECT_FALSE(lookup_inject_context(cache, "notes.exe", "Doc 0"));
  EXPECT_TRUE(lookup_inject_context(cache, "notes.exe", "Doc 1"));
  EXPECT_TRUE(lookup_inject_context(cache, "notes.exe", "Doc 20"));

  // Re-storing a window makes it the newest: the next eviction takes the next oldest.
  clock.advance(milliseconds{10});
  // Doc 0 is already gone, so Doc 1 is the oldest here. Storing it again moves it behind Doc 20,
  // and Doc 21 then pushes out Doc 2.
  remember_inject_context(cache, "notes.exe", "Doc 1", "again");
  remember_inject_context(cache, "notes.exe", "Doc 21", "text");
  EXPECT_TRUE(lookup_inject_context(cache, "notes.exe", "Doc 1"));
  EXPECT_FALSE(lookup_inject_context(cache, "notes.exe", "Doc 2"));
}

}  // namespace
}  // namespace voxella::core
