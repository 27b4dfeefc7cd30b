/*
 * Runs the dictionary row functions against a database in a temporary folder and checks both the
 * returned entries and the stored rows. Rows are prepared through those functions, or by raw SQL
 * where a test needs column values of its own choosing. User entries go through insert, update,
 * switching and delete, while learned entries grow by having aliases appended to an existing row.
 * Later tests cover a poisoned lock and several threads learning at once, and the last one checks
 * the list encoding without a database.
 */
#include "adapters/storage/user_dictionary_store.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/time.h"
#include "storage_fixtures.h"
#include "support/scoped_tz.h"

namespace voxella::storage {
namespace VOXELLA_FILE_LOCAL {

using test_support::ScopedTz;
using testing::exec;
using testing::poison;
using testing::query_int;
using testing::query_text;
using testing::TempFolder;
using Texts = std::vector<std::string>;

// Each test gets a new fixture object and so its own folder and table, which is why tests may
// count on ids starting at 1.
class UserDictionaryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::start(temp_.path());
    // A fatal failure here keeps the test body from running, so the tests can dereference db_
    // without checking it.
    ASSERT_TRUE(db_);
  }

  // The text is pasted into the statement as it is, so callers must quote their own string
  // literals. The id returned is the highest in the table, which is the new row's id only while
  // ids keep growing and nothing else inserts in between.
  std::int64_t raw_insert(const std::string& columns, const std::string& values) {
    exec(*db_, "INSERT INTO dictionary_entries (" + columns + ") VALUES (" + values + ")");
    return *query_int(*db_, "SELECT max(id) FROM dictionary_entries");
  }

  // An ASSERT macro can't be used in a function that returns a value, so a failure is recorded
  // with EXPECT and a default entry is handed back.
  UserDictionaryEntry learned(const std::string& term, const std::string& alias) {
    auto entry = insert_auto_dictionary_row(*db_, term, alias);
    EXPECT_TRUE(entry.ok()) << entry.error();
    return entry.ok() ? *entry : UserDictionaryEntry{};
  }

  // Members are destroyed in reverse order, so the fixture gives up its database handle before the
  // folder object goes away. Keep db_ below temp_.
  TempFolder temp_;
  SharedDatabase db_;
};

// Out-of-range priorities are clamped to what a byte can hold, so 300 reads as 255 and -5 as 0,
// while NULL reads as 50. Any reading of case_sensitive other than false is expected for the
// stored value 2.
TEST_F(UserDictionaryStore, ColumnsThatCannotBeReadTakeTheirFallbacks) {
  struct Case {
    std::string name, columns, values;
    std::uint8_t priority;
    bool enabled, case_sensitive;
    std::string type, source;
  };
  const Case cases[] = {
      {"priority above range", "term, priority, is_user_defined", "'a', 300, 1", 255, true, false, "general", "manual"},
      {"priority below range", "term, priority, is_user_defined", "'a', -5, 1", 0, true, false, "general", "manual"},
      {"priority NULL", "term, priority, is_user_defined", "'a', NULL, 1", 50, true, false, "general", "manual"},
      {"enabled and case NULL", "term, enabled, case_sensitive, is_user_defined", "'a', NULL, NULL, 1", 50, true,
       false, "general", "manual"},
      {"enabled 0, case 2", "term, enabled, case_sensitive, is_user_defined", "'a', 0, 2, 1", 50, false, true,
       "general", "manual"},
      {"source and type NULL", "term, source, type, is_user_defined", "'a', NULL, NULL, 1", 50, true, false,
       "general", "manual"},
      {"learned", "term, source, type, is_user_defined", "'a', 'auto', 'brand', 1", 50, true, false, "brand", "auto"},
  };
  // The rows pile up in one table under the same term, but each is read back by its own id, so the
  // cases don't disturb each other.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = get_user_dictionary_row(*db_, raw_insert(c.columns, c.values));
    ASSERT_TRUE(entry.ok()) << entry.error();
    EXPECT_EQ(entry->priority, c.priority);
    EXPECT_EQ(entry->enabled, c.enabled);
    EXPECT_EQ(entry->case_sensitive, c.case_sensitive);
    EXPECT_EQ(entry->type, c.type);
    EXPECT_EQ(entry->source, c.source);
    EXPECT_TRUE(entry->aliases.empty());
    EXPECT_TRUE(entry->created_at.has_value());
  }
  // This row exists, yet a row with is_user_defined 0 must be reported just like an unknown id.
  const std::int64_t hidden = raw_insert("term, is_user_defined", "'built-in', 0");
  auto missing = get_user_dictionary_row(*db_, hidden);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "user dictionary entry not found: " + std::to_string(hidden));
}

// Ids follow insertion, so the rows are Banana 1, apple 2, zeta 3, apple 4 and hidden 5. Priority
// 90 comes before 80, apple comes before Banana although a byte comparison would put the capital
// first, and the two apples fall back to id order. The disabled apple is still listed, but the row
// that isn't user defined is absent despite its priority of 99.
TEST_F(UserDictionaryStore, ListOrdersByPriorityThenTermIgnoringCaseThenId) {
  raw_insert("term, priority, is_user_defined", "'Banana', 80, 1");
  raw_insert("term, priority, is_user_defined", "'apple', 80, 1");
  raw_insert("term, priority, is_user_defined", "'zeta', 90, 1");
  raw_insert("term, priority, is_user_defined, enabled", "'apple', 80, 1, 0");
  raw_insert("term, priority, is_user_defined", "'hidden', 99, 0");
  auto entries = query_user_dictionary_rows(*db_);
  ASSERT_TRUE(entries.ok()) << entries.error();
  Texts order;
  for (const auto& e : *entries) order.push_back(e.term + "#" + std::to_string(e.id));
  EXPECT_EQ(order, (Texts{"zeta#3", "apple#2", "apple#4", "Banana#1"}));
}

// The list [1, 2] is valid JSON but holds no strings. One such row makes the whole listing fail
// instead of being skipped, so deleting must work on a row that can't be read, or the user could
// never get the list back.
TEST_F(UserDictionaryStore, UndecodableListFailsTheWholeListButNotTheDelete) {
  raw_insert("term, layer_json, is_user_defined", "'ok', '[\"asr_hotword\"]', 1");
  const std::int64_t bad = raw_insert("term, layer_json, is_user_defined", "'bad', '[1, 2]', 1");
  auto entries = query_user_dictionary_rows(*db_);
  ASSERT_FALSE(entries.ok());
  // Searching backwards from position 0 can only match at the start, so this is a prefix check
  // that leaves the decoder's own detail text open.
  EXPECT_EQ(entries.error().rfind("read user dictionary row failed: decode user dictionary layer_json failed: ", 0),
            0u)
      << entries.error();
  // Reading a single row names its id in the message, which the listing error above does not.
  auto one = get_user_dictionary_row(*db_, bad);
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().rfind("read user dictionary row failed: " + std::to_string(bad) +
                                  " (decode user dictionary layer_json failed: ",
                              0),
            0u)
      << one.error();
  EXPECT_EQ(delete_user_dictionary_row(*db_, bad).value_or(false), true);
  auto after = query_user_dictionary_rows(*db_);
  ASSERT_TRUE(after.ok()) << after.error();
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ(after->front().layer, Texts{"asr_hotword"});
}

// The term holds quotes and SQL text and must come back unchanged. Type and priority are not set
// on the input, so the first insert also shows its defaults, general and 80.
TEST_F(UserDictionaryStore, UserEntriesRoundTripAndKeepEnabledAndSourceOnUpdate) {
  UserDictionaryEntryInput input;
  input.term = "O'Brien\"; DROP TABLE dictionary_entries; --";
  input.aliases = {"欧布莱恩", " spaced "};
  input.layer = {"asr_hotword"};
  input.scope = {"general", "code"};
  input.language = "en";
  input.case_sensitive = true;
  auto stored = insert_user_dictionary_row(*db_, input);
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(stored->term, input.term);
  EXPECT_EQ(stored->aliases, input.aliases);
  EXPECT_EQ(stored->type, "general");
  EXPECT_EQ(stored->priority, 80);
  EXPECT_EQ(stored->language, "en");
  EXPECT_TRUE(stored->case_sensitive);
  EXPECT_FALSE(stored->style_only);
  EXPECT_EQ(stored->notes, std::nullopt);
  EXPECT_TRUE(stored->enabled);
  EXPECT_EQ(stored->source, "manual");
  // Aliases entered by the user keep their outer spaces, unlike learned ones, and Chinese text is
  // stored directly instead of as escapes.
  EXPECT_EQ(query_text(*db_, "SELECT aliases_json FROM dictionary_entries"), "[\"欧布莱恩\",\" spaced \"]");

  // The entry is switched off before the update so that the later check can tell a kept flag from
  // one reset to true.
  auto off = set_user_dictionary_row_enabled(*db_, stored->id, false);
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_FALSE(off->enabled);

  input.type = "";
  input.priority = 95;
  input.notes = "edited";
  auto updated = update_user_dictionary_row(*db_, stored->id, input);
  ASSERT_TRUE(updated.ok()) << updated.error();
  EXPECT_EQ(updated->type, "");  // an empty type stays empty
  EXPECT_EQ(updated->priority, 95);
  EXPECT_EQ(updated->notes, "edited");
  EXPECT_FALSE(updated->enabled);
  EXPECT_EQ(updated->created_at, stored->created_at);

  // A learned entry edited by the user stays learned.
  const UserDictionaryEntry auto_entry = learned("kubectl", "cube control");
  auto edited = update_user_dictionary_row(*db_, auto_entry.id, input);
  ASSERT_TRUE(edited.ok()) << edited.error();
  EXPECT_EQ(edited->source, "auto");
}

// Updating or switching an unknown id is an error, but deleting one succeeds with false. The
// fallback given to value_or is always the opposite of the expected answer, so an error can't pass
// as a match.
TEST_F(UserDictionaryStore, UnknownIdsAndUserEntriesAreLeftAlone) {
  const std::int64_t user = raw_insert("term, is_user_defined", "'mine', 1");
  const std::int64_t unknown = 999;
  const std::string not_found = "user dictionary entry not found: 999";
  UserDictionaryEntryInput input;
  input.term = "x";
  auto updated = update_user_dictionary_row(*db_, unknown, input);
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(updated.error(), not_found);
  auto switched = set_user_dictionary_row_enabled(*db_, unknown, true);
  ASSERT_FALSE(switched.ok());
  EXPECT_EQ(switched.error(), not_found);
  EXPECT_EQ(delete_user_dictionary_row(*db_, unknown).value_or(true), false);
  // The row exists but was not learned, so this delete must refuse it; the read that follows
  // confirms it is still there.
  EXPECT_EQ(delete_auto_dictionary_row(*db_, user).value_or(true), false);
  EXPECT_TRUE(get_user_dictionary_row(*db_, user).ok());

  const UserDictionaryEntry auto_entry = learned("kubectl", "");
  EXPECT_EQ(delete_auto_dictionary_row(*db_, auto_entry.id).value_or(false), true);
  EXPECT_FALSE(get_user_dictionary_row(*db_, auto_entry.id).ok());
}

// An empty alias gives an empty list, not a list holding one empty string. Learned entries get
// priority 85, above the 80 a user entry gets by default.
TEST_F(UserDictionaryStore, LearnedEntryHasTheFixedSettings) {
  const UserDictionaryEntry empty_alias = learned("kubectl", "");
  EXPECT_TRUE(empty_alias.aliases.empty());
  EXPECT_EQ(empty_alias.type, "general");
  EXPECT_EQ(empty_alias.priority, 85);
  EXPECT_EQ(empty_alias.layer, (Texts{"asr_hotword", "normalize", "protect"}));
  EXPECT_EQ(empty_alias.scope, (Texts{"general", "code", "customer_service", "creative"}));
  EXPECT_TRUE(empty_alias.enabled);
  EXPECT_FALSE(empty_alias.case_sensitive);
  EXPECT_EQ(empty_alias.language, std::nullopt);
  EXPECT_EQ(empty_alias.source, "auto");
  // Joining the three columns checks the stored text in one query. It runs while the table has a
  // single row, before the second entry is learned.
  EXPECT_EQ(query_text(*db_, "SELECT aliases_json || layer_json || scope_json FROM dictionary_entries"),
            "[][\"asr_hotword\",\"normalize\",\"protect\"][\"general\",\"code\",\"customer_service\",\"creative\"]");
  EXPECT_EQ(learned("kubectl", "cube control").aliases, Texts{"cube control"});
}

// Two learned rows share the term, and the alias goes to the one with the lower id. The spaces and
// the tab around both arguments are trimmed first, so the padded term still matches.
TEST_F(UserDictionaryStore, LearningAppendsToTheOldestLearnedEntryOnly) {
  const UserDictionaryEntry first = learned("Kubernetes", "k8s");
  const UserDictionaryEntry second = learned("Kubernetes", "kube");
  auto appended = learn_auto_dictionary_alias(*db_, "  Kubernetes ", " 酷伯内提斯\t");
  ASSERT_TRUE(appended.ok()) << appended.error();
  ASSERT_TRUE(appended->has_value());
  EXPECT_EQ((*appended)->id, first.id);
  EXPECT_EQ((*appended)->aliases, (Texts{"k8s", "酷伯内提斯"}));
  auto untouched = get_user_dictionary_row(*db_, second.id);
  ASSERT_TRUE(untouched.ok());
  EXPECT_EQ(untouched->aliases, Texts{"kube"});

  // NULL aliases become a one-element list.
  exec(*db_, "UPDATE dictionary_entries SET aliases_json = NULL WHERE id = " + std::to_string(first.id));
  auto from_null = learn_auto_dictionary_alias(*db_, "Kubernetes", "k8s");
  ASSERT_TRUE(from_null.ok() && from_null->has_value());
  EXPECT_EQ((*from_null)->aliases, Texts{"k8s"});
}

TEST_F(UserDictionaryStore, EveryWriteStampsUpdatedAtInTheFormOfCreatedAt) {
  ScopedTz zone("Asia/Shanghai");
  // The instant is 02:00:00.345 UTC, which in Shanghai, eight hours ahead, is 10:00:00.345. The
  // zone must be set before any stamp is formatted, and the clock stays frozen until the test
  // ends.
  const base::WallTime now{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours{2} +
                           std::chrono::milliseconds{345}};
  base::FrozenWallClock clock(now);
  const std::string stamp = "2026-12-15T10:00:00.345+08:00";
  ASSERT_EQ(base::format_local_millis(now), stamp);

  UserDictionaryEntryInput input;
  input.term = "Kubernetes";
  auto stored = insert_user_dictionary_row(*db_, input);
  ASSERT_TRUE(stored.ok()) << stored.error();
  // Each change below must write its own stamp, not keep the previous one.
  auto clear_stamps = [&] { exec(*db_, "UPDATE dictionary_entries SET updated_at = NULL"); };
  EXPECT_EQ(stored->updated_at, stamp) << "insert";
  // created_at comes from the table's default, in the same local form with its offset.
  ASSERT_TRUE(stored->created_at);
  // Only the length and the offset are compared here, not the time itself.
  EXPECT_EQ(stored->created_at->size(), stamp.size()) << *stored->created_at;
  EXPECT_EQ(stored->created_at->substr(stored->created_at->size() - 6), "+08:00");

  clear_stamps();
  input.notes = "container orchestration";
  auto updated = update_user_dictionary_row(*db_, stored->id, input);
  ASSERT_TRUE(updated.ok()) << updated.error();
  EXPECT_EQ(updated->updated_at, stamp) << "update";

  clear_stamps();
  auto off = set_user_dictionary_row_enabled(*db_, stored->id, false);
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_EQ(off->updated_at, stamp) << "enable";

  const UserDictionaryEntry learned_entry = learned("VOXELLA", "vox");
  EXPECT_EQ(learned_entry.updated_at, stamp) << "learned";
  clear_stamps();
  // The alias differs from "vox", so this is a real append; an alias already held would write no
  // stamp.
  auto appended = learn_auto_dictionary_alias(*db_, "VOXELLA", "voxela");
  ASSERT_TRUE(appended.ok() && appended->has_value());
  EXPECT_EQ((*appended)->updated_at, stamp) << "alias";
}

// The stored alias has outer spaces and counts as equal to "foo" once trimmed. The entry is still
// returned, with the alias left as stored, and the old updated_at proves that no write took place.
TEST_F(UserDictionaryStore, AliasAlreadyHeldAfterTrimmingChangesNothing) {
  const std::int64_t id = raw_insert("term, aliases_json, source, is_user_defined, updated_at",
                                     "'foo bar', '[\" foo \"]', 'auto', 1, '2000-01-01 00:00:00'");
  auto held = learn_auto_dictionary_alias(*db_, "foo bar", "foo");
  ASSERT_TRUE(held.ok()) << held.error();
  ASSERT_TRUE(held->has_value());
  EXPECT_EQ((*held)->id, id);
  EXPECT_EQ((*held)->aliases, Texts{" foo "});
  EXPECT_EQ((*held)->updated_at, "2000-01-01 00:00:00");
}

// With only a user's own row for the term, learning succeeds but returns no entry, so callers must
// tell that apart from an error.
TEST_F(UserDictionaryStore, LearningWithoutALearnedEntryOrWithABadListWritesNothing) {
  raw_insert("term, aliases_json, is_user_defined", "'mine', '[]', 1");
  auto only_user = learn_auto_dictionary_alias(*db_, "mine", "my");
  ASSERT_TRUE(only_user.ok()) << only_user.error();
  EXPECT_FALSE(only_user->has_value());
  EXPECT_EQ(user_term_exists(*db_, "mine").value_or(false), true);
  // This lookup does not trim, so a leading space is enough to miss the term.
  EXPECT_EQ(user_term_exists(*db_, " mine").value_or(true), false);

  raw_insert("term, aliases_json, source, is_user_defined", "'broken', '{not json', 'auto', 1");
  auto bad = learn_auto_dictionary_alias(*db_, "broken", "x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("decode user dictionary aliases_json failed: ", 0), 0u) << bad.error();
  // The unreadable list must survive as it was, not be replaced by a new list holding only "x".
  EXPECT_EQ(query_text(*db_, "SELECT aliases_json FROM dictionary_entries WHERE term = 'broken'"), "{not json");
}

TEST_F(UserDictionaryStore, NothingToLearnTouchesNoDatabase) {
  poison(*db_);  // any statement would now fail: these must return before taking the lock
  // The first term is blank, the second alias is only an ideographic space, which trimming also
  // removes, and the third alias equals its term once trimmed.
  for (auto [term, alias] : {std::pair{"  ", "x"}, std::pair{"x", "\u3000"}, std::pair{" same ", "same"}}) {
    auto learned = learn_auto_dictionary_alias(*db_, term, alias);
    ASSERT_TRUE(learned.ok()) << term << "/" << alias << ": " << learned.error();
    EXPECT_FALSE(learned->has_value());
  }
  // A pair worth learning does reach the lock and fails, which shows that the poison works and
  // that the successes above never got that far.
  auto locked = learn_auto_dictionary_alias(*db_, "term", "alias");
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error(), "database lock failed: poisoned lock: another task failed inside");
  auto listed = query_user_dictionary_rows(*db_);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), "database lock failed: poisoned lock: another task failed inside");
}

// Four threads add ten different aliases each to an entry that starts with none, so 40 must
// remain. Reading the list, appending and writing it back has to be one step under the lock: if
// two threads read the same list, the later write would drop the other's alias.
TEST_F(UserDictionaryStore, ConcurrentLearnersKeepEveryAlias) {
  const UserDictionaryEntry entry = learned("Kubernetes", "");
  constexpr int kThreads = 4;
  constexpr int kAliasesEach = 10;
  std::vector<std::thread> learners;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run.
    learners.emplace_back([this, t] {
      for (int i = 0; i < kAliasesEach; ++i) {
        auto learned = learn_auto_dictionary_alias(*db_, "Kubernetes", "alias-" + std::to_string(t) + "-" + std::to_string(i));
        EXPECT_TRUE(learned.ok() && learned->has_value());
      }
    });
  }
  // All threads must be joined before the count is read, and destroying a thread that is still
  // joinable would end the program.
  for (auto& learner : learners) learner.join();
  auto stored = get_user_dictionary_row(*db_, entry.id);
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(stored->aliases.size(), static_cast<std::size_t>(kThreads * kAliasesEach));
}

TEST(StringLists, EncodeAndDecode) {
  EXPECT_EQ(encode_string_list({}).value_or("?"), "[]");
  EXPECT_EQ(encode_string_list({"a\"b", "中"}).value_or("?"), "[\"a\\\"b\",\"中\"]");
  // A lone 0xff byte is not valid UTF-8, so encoding reports an error instead of storing broken
  // text.
  EXPECT_FALSE(encode_string_list({std::string("\xff")}).ok());
  // A NULL column means an empty list, whereas an empty string, the first case in the loop below,
  // is an error.
  EXPECT_EQ(decode_string_list("aliases_json", std::nullopt).value_or(Texts{"?"}), Texts{});
  EXPECT_EQ(decode_string_list("aliases_json", std::string(" [ \"a\" ] ")).value_or(Texts{}), Texts{"a"});
  // These cover text that is no JSON, JSON that is not an array, and arrays with an element that
  // is not a string. The column name passed in must appear in the message.
  for (const char* bad : {"", "{}", "[1]", "[\"a\",null]", "\"a\""}) {
    auto decoded = decode_string_list("scope_json", std::string(bad));
    ASSERT_FALSE(decoded.ok()) << bad;
    EXPECT_EQ(decoded.error().rfind("decode user dictionary scope_json failed: ", 0), 0u) << decoded.error();
  }
}

}  // namespace
}  // namespace voxella::storage
