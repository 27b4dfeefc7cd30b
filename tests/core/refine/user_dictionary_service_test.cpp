/*
 * Checks the path of a user dictionary entry from JSON through validation into the database and on
 * into the shared in-memory index. The first tests call the reader, the validation and the
 * conversion to an index entry on their own. The fixture tests then run the service operations
 * against a real database and look at both ends: the stored rows and the hotwords the index hands
 * out. An operation writes first and rebuilds the index second, so the two can differ when the
 * rebuild fails, and threads that add at once must still end with an index holding all their
 * entries.
 */
#include "core/refine/user_dictionary_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "support/app_db_fixture.h"
#include "support/audio_test_fixtures.h"
#include "support/start_gate.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

using model::Domain;
using storage::UserDictionaryEntryInput;
using Kind = LearnOutcome::Kind;
using Strings = std::vector<std::string>;

// A real app.db in a temp folder, set up as start-up does, and a dictionary index of its own.
class UserDictionary : public ::testing::Test {
 protected:
  // The one built-in entry carries the asr_hotword layer, so after a rebuild hotwords() returns
  // "Builtin" beside the user's own terms. It is not a database row, so deleting rows does not
  // remove it.
  void SetUp() override {
    auto db = test_support::start_app_db(temp_.file("data"));
    ASSERT_TRUE(db.ok()) << db.error();
    DictEntry builtin;
    builtin.term = "Builtin";
    builtin.layer = {"asr_hotword"};
    service_ = std::make_shared<UserDictionaryService>(std::vector<DictEntry>{builtin}, *db, shared_);
  }

  // Goes through the service's own storage, so a test reads and alters the same database the
  // service writes to.
  storage::DatabaseManager& db() { return *service_->storage; }

  // The distinct hotwords of the domain general, sorted.
  Strings hotwords() {
    // std::unique drops only neighbouring duplicates, so the sort has to come first. The sorted
    // result also lets the concurrency test use binary_search.
    Strings words = shared_scope_hotwords(shared_, Domain::General);
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    return words;
  }

  // Takes the full route of reader, validation, write and rebuild. Since the function returns a
  // value it cannot use ASSERT, so on failure it records the error and returns a default entry
  // instead of dereferencing a failed result.
  storage::UserDictionaryEntry add(const std::string& json) {
    base::CapturedLines quiet;
    auto input = deserialize_user_dictionary_entry_input(json);
    EXPECT_TRUE(input.ok()) << input.error();
    if (!input) return {};
    auto added = add_user_entry_and_reload(*service_, *input);
    EXPECT_TRUE(added.ok()) << added.error();
    return added.ok() ? *added : storage::UserDictionaryEntry{};
  }

  // Runs SQL behind the service's back: the table changes but the index is not rebuilt. The
  // connection lock is released on return, so a service call may follow. A failing ASSERT here
  // leaves only this helper, not the calling test.
  void exec(const std::string& sql) {
    auto conn = db().lock();
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)->exec(sql).ok()) << sql;
  }

  void poison_dictionary() {
    try {
      // The guard has to live inside the try block: the exception unwinds it while the write lock
      // is held, and that is what marks the lock as poisoned. Nothing in the index is altered on
      // the way.
      auto guard = shared_.write();
      throw std::runtime_error("failed while rebuilding");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(shared_.is_poisoned());
  }

  // Members are destroyed in reverse order, so service_ goes before the dictionary it was given
  // and before the folder that holds its database file. Keep temp_ first.
  testing::TempDir temp_;
  SharedDictionary shared_;
  std::shared_ptr<UserDictionaryService> service_;
};

// Sets the term alone and leaves the other fields at their defaults, which validation then fills
// in.
UserDictionaryEntryInput input_with(std::string term) {
  UserDictionaryEntryInput in;
  in.term = std::move(term);
  return in;
}

TEST(UserDictionaryValidation, NormalisesOrRefusesWithTheFirstFailingCheck) {
  struct Case {
    const char* name;
    UserDictionaryEntryInput input;
    std::string error;  // empty: accepted
  };
  // Starts from an input that is valid as it stands, so only the field changed by the callback can
  // cause the refusal.
  auto with = [](auto change) {
    UserDictionaryEntryInput in = input_with("Term");
    change(in);
    return in;
  };
  const std::string notes_1001(1001, 'n');
  // Limits apply to the raw lists: the 33 aliases are thirty copies of "a" plus three empty
  // strings, and the four layers are all equal, yet both are refused before blanks or duplicates
  // are dropped. Length rows sit one past the limit, such as 129 for 128.
  const std::vector<Case> cases = {
      {"blank term", input_with("   "), "term must not be empty"},
      {"term of 129", input_with(std::string(129, 'x')), "term must be at most 128 characters"},
      {"33 aliases with blanks", with([](auto& in) { in.aliases = Strings(30, "a"), in.aliases.resize(33); }),
       "aliases must contain at most 32 items"},
      {"alias of 129", with([](auto& in) { in.aliases = {std::string(129, 'a')}; }),
       "aliases item must be at most 128 characters"},
      {"user_dict layer", with([](auto& in) { in.layer = {"user_dict"}; }), "invalid layer value: user_dict"},
      {"unknown scope lower-cased", with([](auto& in) { in.scope = {"Office"}; }), "invalid scope value: office"},
      {"four layers", with([](auto& in) { in.layer = {"normalize", "normalize", "normalize", "normalize"}; }),
       "layer must contain at most 3 items"},
      {"priority 101", with([](auto& in) { in.priority = 101; }), "priority must be between 0 and 100"},
      {"notes of 1001", with([&](auto& in) { in.notes = notes_1001; }), "value must be at most 1000 characters"},
      {"type of 65", with([](auto& in) { in.type = std::string(65, 't'); }), "value must be at most 64 characters"},
      {"language of 65", with([](auto& in) { in.language = std::string(65, 'l'); }),
       "value must be at most 64 characters"},
      {"is_user_defined false before a blank term",
       [] {
         // Both the blank term and the flag are wrong here, so the message shows that the flag is
         // checked before the term.
         UserDictionaryEntryInput in = input_with(" ");
         in.is_user_defined = false;
         return in;
       }(),
       "user dictionary entries must keep is_user_defined=true"},
      {"aliases checked before layer",
       with([](auto& in) {
         in.aliases = {std::string(129, 'a')};
         in.layer = {"bad"};
       }),
       "aliases item must be at most 128 characters"},
      {"priority 100", with([](auto& in) { in.priority = 100; }), ""},
      {"128 Chinese characters", input_with([] {
         // Each of these characters takes three bytes in UTF-8, 384 in total, so acceptance shows
         // that the limit of 128 counts characters and not bytes.
         std::string s;
         for (int i = 0; i < 128; ++i) s += "词";
         return s;
       }()),
       ""},
  };
  for (const Case& c : cases) {
    auto out = validate_user_dictionary_entry_input(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(out.ok()) << c.name << ": " << out.error();
    } else {
      // ASSERT ends the test here, so error() is not asked of an accepted input.
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_EQ(out.error(), c.error) << c.name;
    }
  }
}

TEST(UserDictionaryValidation, FillsTheDefaultsAndNormalisesTheLists) {
  UserDictionaryEntryInput in = input_with(" term ");
  // "Foo" and "foo" merge into one "foo" in first place even though case_sensitive is set, blank
  // items vanish, and "Ünï" keeps its capital. The two layer spellings likewise become one after
  // trimming and lower-casing.
  in.aliases = {"Foo", "foo", "", "  ", "bar", "Ünï"};
  in.layer = {"ASR_HOTWORD", " asr_hotword "};
  in.type = "   ";
  in.notes = "  ";
  in.language = " zh ";
  in.case_sensitive = true;
  auto out = validate_user_dictionary_entry_input(in);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->term, "term");
  EXPECT_EQ(out->aliases, (Strings{"foo", "bar", "Ünï"}));
  EXPECT_EQ(out->layer, (Strings{"asr_hotword"}));
  // Scope and priority were not set, so they come out as general and 80. A blank type falls back
  // to general too, whereas blank notes become no value at all rather than an empty string.
  EXPECT_EQ(out->scope, (Strings{"general"}));
  EXPECT_EQ(out->type, "general");
  EXPECT_EQ(out->priority, 80);
  EXPECT_EQ(out->notes, std::nullopt);
  EXPECT_EQ(out->language, "zh");
  EXPECT_TRUE(out->case_sensitive);
  EXPECT_TRUE(out->is_user_defined);

  auto bare = validate_user_dictionary_entry_input(input_with("x"));
  ASSERT_TRUE(bare.ok());
  // With no layer given the entry gets all three, while the input above kept just the one it
  // named.
  EXPECT_EQ(bare->layer, (Strings{"asr_hotword", "normalize", "protect"}));
}

TEST(UserDictionaryReader, ReadsTheTableAndRefusesWhatItDoesNotAllow) {
  struct Case {
    const char* json;
    std::string error;  // empty: accepted
  };
  // Columns count from 1 and point at the last character read: in the first row the key
  // "entry_type" closes at column 35, and 2.5 ends at 26. That key is a second name for type,
  // hence the duplicate. Null is accepted for type, priority, notes and is_user_defined, but not
  // for aliases or case_sensitive. Unknown keys are skipped, and "Term" is one of them because
  // names are case-sensitive.
  const std::vector<Case> cases = {
      {R"({"term":"t","type":"a","entry_type":"b"})", "duplicate field `entry_type` at line 1 column 35"},
      {R"({"term":"t","priority":2.5})", "invalid type: floating point `2.5`, expected u8 at line 1 column 26"},
      {R"({"term":"t","priority":256})", "invalid value: integer `256`, expected u8 at line 1 column 26"},
      {R"({"aliases":[]})", "missing field `term` at line 1 column 14"},
      {R"({"term":"t","aliases":["a",null]})", "invalid type: null, expected a string at line 1 column 31"},
      {R"({"term":"t","aliases":null})", "invalid type: null, expected a sequence at line 1 column 26"},
      {R"({"term":"t","case_sensitive":null})", "invalid type: null, expected a boolean at line 1 column 33"},
      {R"({"term":"t","Term":5,"extra":{"x":[1]},"type":null,"priority":null,"is_user_defined":null})", ""},
      {R"({"term":"t","entry_type":"brand","priority":0,"notes":null})", ""},
  };
  for (const Case& c : cases) {
    auto read = deserialize_user_dictionary_entry_input(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(read.ok()) << c.json << ": " << read.error();
    } else {
      ASSERT_FALSE(read.ok()) << c.json;
      EXPECT_EQ(read.error(), c.error) << c.json;
    }
  }
  // The reader lets is_user_defined=false through; refusing it is left to
  // validate_user_dictionary_entry_input.
  auto read = deserialize_user_dictionary_entry_input(R"({"term":" x ","entry_type":"brand","is_user_defined":false})");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->type, "brand");
  EXPECT_FALSE(read->is_user_defined);
}

TEST(ToDictEntry, CopiesTheIndexFieldsAndMarksTheEntryOnce) {
  storage::UserDictionaryEntry stored;
  stored.term = "T";
  stored.aliases = {"a"};
  stored.type = "brand";
  stored.layer = {"normalize"};
  stored.scope = {"code"};
  stored.priority = 7;
  // The user_dict mark is added at the end of the layers here. Validation refuses it as an input
  // value, so a user cannot supply it.
  EXPECT_EQ(to_dict_entry(stored), (DictEntry{"T", {"a"}, "brand", {"normalize", "user_dict"}, {"code"}, 7}));
  // A mark that is already present is not added again, and the order of the layers stays as
  // stored.
  stored.layer = {"user_dict", "protect"};
  EXPECT_EQ(to_dict_entry(stored).layer, (Strings{"user_dict", "protect"}));
}

TEST_F(UserDictionary, OperationsStoreThenRebuildTheIndex) {
  const auto added = add(R"({"term":" Kubectl ","aliases":["Kube CTL"],"layer":["asr_hotword"]})");
  EXPECT_EQ(added.term, "Kubectl");
  EXPECT_EQ(hotwords(), (Strings{"Builtin", "Kubectl"}));

  base::CapturedLines lines;
  auto disabled = set_user_entry_enabled_and_reload(*service_, added.id, false);
  ASSERT_TRUE(disabled.ok()) << disabled.error();
  EXPECT_FALSE(disabled->enabled);
  // Disabling takes the entry out of the index only; the row stays in the table, as the query
  // below confirms, so it can be enabled again.
  EXPECT_EQ(hotwords(), (Strings{"Builtin"}));
  auto listed = storage::query_user_dictionary_rows(db());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ(listed->front().term, "Kubectl");

  auto enabled = set_user_entry_enabled_and_reload(*service_, added.id, true);
  ASSERT_TRUE(enabled.ok());
  // "Helm" is sent without layers, so it receives all three, asr_hotword among them, and replaces
  // "Kubectl" in the hotword list.
  auto updated = update_user_entry_and_reload(*service_, added.id, input_with("Helm"));
  ASSERT_TRUE(updated.ok()) << updated.error();
  EXPECT_EQ(hotwords(), (Strings{"Builtin", "Helm"}));
  // The rebuild logs how many entries it indexed: 2 is the built-in one plus the single enabled
  // user entry.
  EXPECT_TRUE(lines.contains_fragment("[dictionary] 初始化: 2 条词条"));

  // The id and the term are both invalid, and the id is the one reported.
  auto bad_id = update_user_entry_and_reload(*service_, 0, input_with("  "));
  ASSERT_FALSE(bad_id.ok());
  EXPECT_EQ(bad_id.error(), "id must be positive");
  EXPECT_EQ(delete_user_entry_and_reload(*service_, -1).error(), "id must be positive");
  EXPECT_EQ(set_user_entry_enabled_and_reload(*service_, 0, true).error(), "id must be positive");
  EXPECT_EQ(update_user_entry_and_reload(*service_, 999, input_with("x")).error(),
            "user dictionary entry not found: 999");
  EXPECT_EQ(add_user_entry_and_reload(*service_, input_with(" ")).error(), "term must not be empty");

  // A second capture, so that the rebuild lines logged above do not count in the check for silence
  // below.
  base::CapturedLines after;
  // Deleting an unknown id succeeds with false, unlike an update of an unknown id, which is an
  // error.
  auto missing = delete_user_entry_and_reload(*service_, 999);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
  EXPECT_TRUE(after.lines().empty()) << "no rebuild for a delete that removed nothing";
  auto removed = delete_user_entry_and_reload(*service_, added.id);
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  EXPECT_EQ(hotwords(), (Strings{"Builtin"}));
}

TEST_F(UserDictionary, LearnedCorrectionsAppendSkipOrInsert) {
  base::CapturedLines quiet;
  // Alias equal to the term, for a new term: a new learned entry holding it.
  LearnOutcome fresh = record_learned_correction(*service_, " Kafka ", "Kafka");
  // entry is dereferenced below, so the test must stop here if nothing was inserted.
  ASSERT_EQ(fresh.kind, Kind::Inserted) << fresh.message;
  EXPECT_EQ(fresh.entry->term, "Kafka");
  EXPECT_EQ(fresh.entry->source, "auto");
  EXPECT_EQ(fresh.entry->aliases, (Strings{"Kafka"}));
  EXPECT_EQ(hotwords(), (Strings{"Builtin", "Kafka"}));

  // A learned entry gets the alias, also when it already holds it.
  LearnOutcome appended = record_learned_correction(*service_, "Kafka", " cafka ");
  ASSERT_EQ(appended.kind, Kind::AliasAppended) << appended.message;
  EXPECT_EQ(appended.entry->id, fresh.entry->id);
  EXPECT_EQ(appended.entry->aliases, (Strings{"Kafka", "cafka"}));
  // A repeated correction still reports AliasAppended, but the alias list does not grow.
  LearnOutcome again = record_learned_correction(*service_, "Kafka", "cafka");
  ASSERT_EQ(again.kind, Kind::AliasAppended);
  EXPECT_EQ(again.entry->aliases, (Strings{"Kafka", "cafka"}));
  // Candidates are pairs of the alias found in the text and the term it stands for. Finding
  // "cafka" proves that the append rebuilt the index as well as the row.
  auto candidates = shared_alias_prompt_candidates(shared_, Domain::General, "use cafka here");
  EXPECT_EQ(candidates.candidates, (std::vector<model::DictionaryAliasCandidate>{{"cafka", "Kafka"}}))
      << "the appended alias is in the rebuilt index";

  // A term only the user's own entry has: nothing written, the entry untouched.
  const auto own = add(R"({"term":"Redis","aliases":["reddis"]})");
  LearnOutcome skipped = record_learned_correction(*service_, "Redis", "radish");
  EXPECT_EQ(skipped.kind, Kind::AlreadyExists);
  auto stored = storage::get_user_dictionary_row(db(), own.id);
  ASSERT_TRUE(stored.ok());
  // Compares the whole row, so a change to any compared field of the user's entry would show, not
  // just a new alias.
  EXPECT_EQ(*stored, own);
  auto rows = storage::query_user_dictionary_rows(db());
  ASSERT_TRUE(rows.ok());
  // The two rows are the learned "Kafka" and the user's "Redis"; the skipped correction added no
  // third.
  EXPECT_EQ(rows->size(), 2U);

  const std::string long_text(129, 'z');
  EXPECT_EQ(record_learned_correction(*service_, long_text, "a").message, "term length invalid");
  // Blanks are trimmed before the length is checked, so this term counts as empty and fails with
  // the same message as one that is too long.
  EXPECT_EQ(record_learned_correction(*service_, "  ", "a").message, "term length invalid");
  EXPECT_EQ(record_learned_correction(*service_, "Kafka", long_text).message, "alias length invalid");
  EXPECT_EQ(record_learned_correction(*service_, "Kafka", long_text).kind, Kind::Failed);
}

TEST_F(UserDictionary, FailedReloadKeepsTheWriteAndTheOldIndex) {
  add(R"({"term":"Before"})");
  ASSERT_EQ(hotwords(), (Strings{"Before", "Builtin"}));

  // From here until clear_poison() a write to the database still succeeds, but the rebuild that
  // follows cannot take the dictionary lock.
  poison_dictionary();
  {
    base::CapturedLines lines;
    auto added = add_user_entry_and_reload(*service_, input_with("After"));
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error(), "dictionary service lock failed: poisoned lock: another task failed inside");
    EXPECT_TRUE(lines.lines().empty()) << "no index is built behind a poisoned lock";
    // An empty alias passes the length check, so the call gets as far as the rebuild and fails
    // with the same lock message as the add above.
    LearnOutcome learned = record_learned_correction(*service_, "Learned", "");
    EXPECT_EQ(learned.kind, Kind::Failed);
    EXPECT_EQ(learned.message, added.error());
  }
  EXPECT_TRUE(*storage::user_term_exists(db(), "After")) << "the write stays stored";
  EXPECT_TRUE(*storage::user_term_exists(db(), "Learned"));
  shared_.clear_poison();
  EXPECT_EQ(hotwords(), (Strings{"Before", "Builtin"})) << "nothing changed behind the poisoned lock";

  // An undecodable row fails the read: storage's message, the old index in place.
  exec("UPDATE dictionary_entries SET aliases_json = 'not json' WHERE term = 'Before'");
  // The broken row makes the read fail before the index is replaced, so a failed reload leaves the
  // earlier entries usable.
  auto reload = reload_dictionary_service(*service_);
  ASSERT_FALSE(reload.ok());
  EXPECT_NE(reload.error().find("aliases"), std::string::npos) << reload.error();
  EXPECT_EQ(hotwords(), (Strings{"Before", "Builtin"}));
}

// Overlapping reloads: whichever finishes last must hold both writes.
TEST_F(UserDictionary, ConcurrentAddsEndWithEveryEntryInTheIndex) {
  base::CapturedLines quiet;
  for (int round = 0; round < 3; ++round) {
    // This empties the table but not the index, which keeps the last round's terms until the first
    // add rebuilds it. The count below therefore also shows that a rebuild replaces the old
    // entries instead of adding to them.
    exec("DELETE FROM dictionary_entries");
    auto adder = [this, round](int thread) {
      for (int i = 0; i < 50; ++i) {
        auto added = add_user_entry_and_reload(*service_, input_with(fmt::format("r{}t{}e{}", round, thread, i)));
        // Inside the lambda a failing ASSERT returns from the lambda only, which ends this
        // thread's loop; the test itself goes on to the joins.
        ASSERT_TRUE(added.ok()) << added.error();
      }
    };
    std::thread a(adder, 0);
    std::thread b(adder, 1);
    a.join();
    b.join();
    // Two threads with 50 terms each plus "Builtin" make 101. The names differ by thread and
    // number, so no two adds collide.
    EXPECT_EQ(hotwords().size(), 101U) << "round " << round;
  }
  // Two adds released together, many times: the last swap never holds the older snapshot.
  int lost = 0;
  // Stops at the first round that loses a term. Rows are not cleared between rounds, so the
  // rebuilds work on a growing table.
  for (int round = 0; round < 200 && lost == 0; ++round) {
    test_support::StartGate go(2);
    // Captures go by reference, which holds because both threads are joined before the gate leaves
    // scope at the end of the round.
    auto adder = [&](std::string term) {
      go.arrive_and_wait();
      ASSERT_TRUE(add_user_entry_and_reload(*service_, input_with(std::move(term))).ok());
    };
    std::thread a(adder, fmt::format("pa{}", round));
    std::thread b(adder, fmt::format("pb{}", round));
    a.join();
    b.join();
    const Strings words = hotwords();
    for (const auto& term : {fmt::format("pa{}", round), fmt::format("pb{}", round)}) {
      // The terms are looked up by name because the list also holds those of earlier rounds.
      if (!std::binary_search(words.begin(), words.end(), term)) ++lost;
    }
  }
  EXPECT_EQ(lost, 0);
}

TEST_F(UserDictionary, SaveLearnedTermRunsOnTheBlockingPool) {
  base::CapturedLines quiet;
  base::Runtime runtime(1, 1);
  // join() waits for the pooled task. Its result has two levels: ok() tells whether the task
  // itself came through, and the LearnOutcome inside tells what happened to the term.
  auto outcome = save_learned_term_blocking(runtime, service_, "Kafka", "cafka").join();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->kind, Kind::Inserted);
  EXPECT_EQ(outcome->entry->aliases, (Strings{"cafka"}));
}

}  // namespace
}  // namespace voxella::core
