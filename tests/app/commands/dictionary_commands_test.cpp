/*
 * Sends JSON arguments through the fixture's outcome() and compares the answer text, which is
 * "ok:" plus JSON on success and the bare error text on failure. SetUp must first place a service
 * over a new database in services_, where the commands look for it. From then on a change can be
 * seen from two sides: the list command shows the stored rows, and is_hotword shows the index in
 * shared_. Learned entries and SQL bypass the commands and go straight to service_, since the
 * tests need states that an add call does not produce.
 */
#include "app/commands/dictionary_commands.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/commands/command_fixture.h"
#include "base/json/value.h"
#include "base/log.h"
#include "support/app_db_fixture.h"
#include "support/temp_folder.h"

namespace voxella::app::commands {
namespace VOXELLA_FILE_LOCAL {

namespace json = base::json;
using Strings = std::vector<std::string>;

// A member of an entry; a missing one fails the test and reads as null.
const json::Value& at(const json::Value& object, std::string_view key) {
  // Static because the function returns a reference: a local null value would be gone by the time
  // the caller read it.
  static const json::Value kMissing;
  const json::Value* found = object.find(key);
  // EXPECT rather than ASSERT, since a fatal assertion returns without a value and so compiles
  // only in functions returning void. The test is marked failed and carries on with the null.
  EXPECT_NE(found, nullptr) << key;
  return found ? *found : kMissing;
}

// The dictionary commands as the page calls them, over a real app.db and an index of their own.
class DictionaryCommandsTest : public testing::CommandFixture {
 protected:
  DictionaryCommandsTest() : folder_("voxella-dictionary-commands-") {}

  // Opening the database can fail, and GoogleTest allows fatal assertions here but not in a
  // constructor.
  void SetUp() override {
    auto db = test_support::start_app_db(folder_.path() / "data");
    ASSERT_TRUE(db.ok()) << db.error();
    // Starts with no entries, so the list and the index hold only what a test puts there. The
    // service is given shared_, and is_hotword later reads shared_ to see what the service did to
    // the index.
    service_ = std::make_shared<core::UserDictionaryService>(std::vector<core::DictEntry>{}, *db, shared_);
    services_->user_dictionary = service_;
  }

  // The answer of a call that must succeed, parsed.
  json::Value ok(std::string_view command, std::string_view args) {
    // Arguments are raw JSON text. A failure is reported here with the command and its arguments,
    // and the caller then gets a null value, so it need not check the outcome itself.
    const std::string got = outcome(command, args);
    EXPECT_TRUE(got.starts_with("ok:")) << command << " " << args << " -> " << got;
    if (!got.starts_with("ok:")) return json::Value();
    // Skips the three characters of "ok:" so that only the JSON reaches the parser: "ok:[]" is
    // parsed as "[]".
    auto value = json::parse(std::string_view(got).substr(3));
    EXPECT_TRUE(value.ok()) << got;
    return value.ok() ? *value : json::Value();
  }

  // The input is pasted in as JSON, so it has to be a complete object. Returns the new entry's id,
  // or 0 after a failure; 0 cannot be mistaken for a stored entry because the commands demand a
  // positive id.
  std::int64_t add(std::string_view input) {
    const json::Value entry = ok("add_user_dictionary_entry", R"({"input":)" + std::string(input) + "}");
    return entry.is_object() ? at(entry, "id").as_int() : 0;
  }

  // A learned entry as automatic learning stores it, index rebuilt.
  std::int64_t learn(std::string_view term, std::string_view alias) {
    // Captures what is logged during learning, for this call only; the capture ends when the
    // function returns.
    base::CapturedLines quiet;
    // Calls the core function directly on the same service the commands use, so the entry shows up
    // in their answers. The outcome must be Inserted: a pair that led to anything else would not
    // give the test the new row it counts on.
    auto learned = core::record_learned_correction(*service_, term, alias);
    EXPECT_EQ(learned.kind, core::LearnOutcome::Kind::Inserted) << learned.message;
    return learned.entry ? learned.entry->id : 0;
  }

  // Runs SQL on the service's own storage, below the commands. A failed ASSERT leaves only this
  // helper, not the test that called it, although the test is still marked failed.
  void exec(const std::string& sql) {
    auto conn = service_->storage->lock();
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)->exec(sql).ok()) << sql;
  }

  // Keeps the order of the answer, so one comparison checks both the content and the sorting.
  Strings listed_terms() {
    Strings terms;
    const json::Value list = ok("list_user_dictionary_entries", "{}");
    for (const auto& entry : list.as_array()) terms.push_back(at(entry, "term").as_string());
    return terms;
  }

  // Looks up the exact spelling among the hotwords of the General domain. Entries added without a
  // scope get "general", which is why the tests can find them here.
  bool is_hotword(const std::string& term) {
    const Strings words = core::shared_scope_hotwords(shared_, model::Domain::General);
    return std::find(words.begin(), words.end(), term) != words.end();
  }

  test_support::TempFolder folder_;
  core::SharedDictionary shared_;
  // The same object that services_ holds. Keeping a second pointer lets learn and exec reach it
  // without going through a command.
  std::shared_ptr<core::UserDictionaryService> service_;
};

// Five rows cover the three sort keys in turn: priorities 90 and 85 put Zebra and Cherry first,
// the three rows at 80 go by term, and the two apples go by id. Case does not count in the term
// order, since plain byte order would put "Banana" before "apple".
TEST_F(DictionaryCommandsTest, TheListHoldsEveryStoredEntryByPriorityThenTermThenId) {
  EXPECT_EQ(outcome("list_user_dictionary_entries", "{}"), "ok:[]");
  // Banana is added first but must be listed last, so a list in insertion order would fail.
  const auto banana = add(R"({"term":"Banana","priority":80})");
  add(R"({"term":"apple","priority":80})");
  add(R"({"term":"Zebra","priority":90})");
  // The same term may be stored twice; the second add makes a new row instead of changing the
  // first.
  const auto second_apple = add(R"({"term":"apple","priority":80,"notes":"second"})");
  const auto learned = learn("Cherry", "cheri");
  ok("set_user_dictionary_entry_enabled", R"({"id":)" + std::to_string(banana) + R"(,"enabled":false})");

  const json::Value list = ok("list_user_dictionary_entries", "{}");
  // Fatal, because the checks below compare rows and would only add noise if the count were wrong.
  ASSERT_EQ(list.as_array().size(), 5u);
  // Learned entries take priority 85.
  EXPECT_EQ(listed_terms(), (Strings{"Zebra", "Cherry", "apple", "apple", "Banana"}));
  for (const auto& entry : list.as_array()) {
    // Banana is the one row switched off and Cherry the one learned, so comparing ids gives the
    // expected flag and source of all five rows.
    const auto id = at(entry, "id").as_int();
    EXPECT_EQ(at(entry, "enabled").as_bool(), id != banana) << id;
    EXPECT_EQ(at(entry, "source").as_string(), id == learned ? "auto" : "manual") << id;
  }
  // Equal priority and term: the older id first.
  std::vector<std::int64_t> apple_ids;
  for (const auto& entry : list.as_array()) {
    if (at(entry, "term").as_string() == "apple") apple_ids.push_back(at(entry, "id").as_int());
  }
  // Must be fatal: the next lines index both elements.
  ASSERT_EQ(apple_ids.size(), 2u);
  EXPECT_LT(apple_ids[0], apple_ids[1]);
  EXPECT_EQ(apple_ids[1], second_apple);

  // The disabled entry left the index but is still listed; the others are in it.
  EXPECT_FALSE(is_hotword("Banana"));
  // Zebra and Cherry show that switching one entry off does not empty the index, and that manual
  // and learned entries both reach it.
  EXPECT_TRUE(is_hotword("Zebra"));
  EXPECT_TRUE(is_hotword("Cherry"));
}

// Compares text rather than parsed values, which also fixes the order of the members and the
// defaults of an entry given only a term. The creation time varies from run to run, so the prefix
// stops just before its value and the suffix picks up at the source; what lies between is not
// compared.
TEST_F(DictionaryCommandsTest, TheListIsOneObjectPerRowInTheEntryForm) {
  const auto id = add(R"({"term":"VOXELLA"})");
  const std::string got = outcome("list_user_dictionary_entries", "{}");
  const std::string prefix = R"(ok:[{"id":)" + std::to_string(id) +
                             R"(,"term":"VOXELLA","aliases":[],"type":"general","layer":["asr_hotword","normalize",)"
                             R"("protect"],"scope":["general"],"priority":80,"language":null,"case_sensitive":false,)"
                             R"("style_only":false,"notes":null,"is_user_defined":true,"enabled":true,"created_at":)";
  EXPECT_TRUE(got.starts_with(prefix)) << got;
  EXPECT_TRUE(got.ends_with(R"(,"source":"manual"}])")) << got;
}

TEST_F(DictionaryCommandsTest, UndoDeletesOnlyLearnedEntriesAndLogsItsOutcome) {
  const auto manual = add(R"({"term":"Manual"})");
  const auto learned = learn("Learned", "lerned");
  // Without this check the later EXPECT_FALSE would also pass if the term had never reached the
  // index.
  ASSERT_TRUE(is_hotword("Learned"));
  // Opened after learning, so the lines checked below come from the undo calls.
  base::CapturedLines lines;

  // The id exists but belongs to a manual entry. That is a normal answer of false, not an error,
  // and it is logged as a finished undo with deleted=false.
  EXPECT_EQ(outcome("undo_auto_dict_entry", R"({"id":)" + std::to_string(manual) + "}"), "ok:false");
  EXPECT_TRUE(lines.contains("[auto_dict] undo: id=" + std::to_string(manual) + ", deleted=false"));
  EXPECT_EQ(listed_terms(), (Strings{"Learned", "Manual"}));  // learned entries take priority 85

  EXPECT_EQ(outcome("undo_auto_dict_entry", R"({"id":)" + std::to_string(learned) + "}"), "ok:true");
  EXPECT_TRUE(lines.contains("[auto_dict] undo: id=" + std::to_string(learned) + ", deleted=true"));
  EXPECT_EQ(listed_terms(), (Strings{"Manual"}));
  EXPECT_FALSE(is_hotword("Learned"));  // the index was rebuilt

  // Gone already: false again.
  EXPECT_EQ(outcome("undo_auto_dict_entry", R"({"id":)" + std::to_string(learned) + "}"), "ok:false");

  // An id of 0 is an error instead of false, and it is logged as undo_failed, not as an undo with
  // deleted=false.
  EXPECT_EQ(outcome("undo_auto_dict_entry", R"({"id":0})"), "id must be positive");
  EXPECT_TRUE(lines.contains("[auto_dict] undo_failed: id=0, err_class=delete_auto_entry"));
}

// The term is planted in the database's own error message, so the test can tell where that message
// ends up: the caller receives it, while the log gets only the id and the error class.
TEST_F(DictionaryCommandsTest, AFailedUndoLogsItsClassButNeverTheErrorText) {
  const auto learned = learn("Secret", "secrit");
  // SQLite runs the trigger before a row is deleted, and RAISE(ABORT) makes the statement fail
  // with the given text. The row has to be learned beforehand, as undo must find something to
  // delete for the trigger to fire.
  exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON dictionary_entries "
       "BEGIN SELECT RAISE(ABORT, 'refused Secret'); END");
  base::CapturedLines lines;
  const std::string got = outcome("undo_auto_dict_entry", R"({"id":)" + std::to_string(learned) + "}");
  EXPECT_TRUE(got.starts_with("delete auto dictionary entry failed: ")) << got;
  // Proves that the message really contained the term, without which its absence from the log
  // would mean nothing.
  EXPECT_NE(got.find("refused Secret"), std::string::npos) << got;
  EXPECT_TRUE(lines.contains("[auto_dict] undo_failed: id=" + std::to_string(learned) + ", err_class=delete_auto_entry"));
  // Searches for a fragment of a line, so the term is caught wherever it might stand.
  EXPECT_FALSE(lines.contains_fragment("Secret"));
  EXPECT_FALSE(lines.contains_fragment("[auto_dict] undo:"));
}

TEST_F(DictionaryCommandsTest, WithoutTheServiceEveryCommandAnswersUnavailableAndLogsNothing) {
  // Clears only the pointer the commands read. The arguments below are well formed, so the answer
  // can come from nothing but the absent service.
  services_->user_dictionary = nullptr;
  base::CapturedLines lines;
  for (auto [command, args] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"list_user_dictionary_entries", "{}"},
           {"add_user_dictionary_entry", R"({"input":{"term":"a"}})"},
           {"update_user_dictionary_entry", R"({"id":1,"input":{"term":"a"}})"},
           {"delete_user_dictionary_entry", R"({"id":1})"},
           {"set_user_dictionary_entry_enabled", R"({"id":1,"enabled":true})"},
           {"undo_auto_dict_entry", R"({"id":1})"},
       }) {
    EXPECT_EQ(outcome(command, args), "user dictionary service unavailable") << command;
  }
  // Matters for undo above all, which logs a line in its other failures.
  EXPECT_FALSE(lines.contains_fragment("[auto_dict]"));
}

// The checks of an entry as add and update apply them; `field` names the part of the stored entry
// that is compared when the call succeeds.
TEST_F(DictionaryCommandsTest, EntriesAreNormalisedOrRefusedWithTheirTexts) {
  // Gives the update case a real row to rename; its id goes into the arguments because it is known
  // only at run time.
  const auto existing = add(R"({"term":"Existing"})");
  const std::string update_existing = R"({"id":)" + std::to_string(existing) + R"(,"input":)";
  struct Case {
    std::string command;
    std::string args;
    std::string field;     // empty: `expected` is the whole outcome
    std::string expected;  // the field's JSON, or the error text
  };
  // Cases run in order on one database, so added rows pile up, but far fewer than 999, which can
  // therefore serve as an unknown id. Limits are probed one step beyond: 129 characters, 33
  // aliases, 1001 characters of notes. Priority has two barriers: 101 fits a u8 and meets the
  // range check, while 256 and -1 already fail when the arguments are read. Empty lists for layer
  // and scope, and a null is_user_defined, give the defaults.
  const std::vector<Case> cases{
      {"add_user_dictionary_entry", R"({"input":{"term":"  Foo  "}})", "term", R"("Foo")"},
      {"add_user_dictionary_entry", R"({"input":{"term":"   "}})", "", "term must not be empty"},
      {"add_user_dictionary_entry", R"({"input":{"term":")" + std::string(129, 'x') + R"("}})", "",
       "term must be at most 128 characters"},
      {"add_user_dictionary_entry", R"({"input":{"term":"t","aliases":["Foo","foo","","BAR"]}})", "aliases",
       R"(["foo","bar"])"},
      {"add_user_dictionary_entry", R"({"input":{"term":"t","aliases":[)" + [] {
         std::string items;
         // Builds 33 empty strings, with a comma before all but the first. Empty aliases are
         // dropped from a stored entry, so the refusal shows that the limit counts the items as
         // sent, before any are dropped.
         for (int i = 0; i < 33; ++i) items += i ? R"(,"")" : R"("")";
         return items;
       }() + "]}}",
       "", "aliases must contain at most 32 items"},
      {"add_user_dictionary_entry", R"({"input":{"term":"t","layer":["Protect"]}})", "layer", R"(["protect"])"},
      {"add_user_dictionary_entry", R"({"input":{"term":"t","layer":["hotword"]}})", "",
       "invalid layer value: hotword"},
      {"add_user_dictionary_entry", R"({"input":{"term":"t","layer":[],"scope":[]}})", "layer",
       R"(["asr_hotword","normalize","protect"])"},
      {"add_user_dictionary_entry", R"({"input":{"term":"t","scope":[]}})", "scope", R"(["general"])"},
      {"add_user_dictionary_entry", R"({"input":{"term":"t"}})", "priority", "80"},
      {"add_user_dictionary_entry", R"({"input":{"term":"t","priority":100}})", "priority", "100"},
      {"add_user_dictionary_entry", R"({"input":{"term":"t","priority":101}})", "",
       "priority must be between 0 and 100"},
      {"add_user_dictionary_entry", R"({"input":{"term":"t","priority":256}})", "",
       "invalid args `input` for command `add_user_dictionary_entry`: invalid value: integer `256`, expected u8"},
      {"add_user_dictionary_entry", R"({"input":{"term":"t","priority":-1}})", "",
       "invalid args `input` for command `add_user_dictionary_entry`: invalid value: integer `-1`, expected u8"},
      {"add_user_dictionary_entry", R"({"input":{"term":"t","notes":")" + std::string(1001, 'n') + R"("}})", "",
       "value must be at most 1000 characters"},
      {"add_user_dictionary_entry", R"({"input":{"term":"t","type":""}})", "type", R"("general")"},
      {"add_user_dictionary_entry", R"({"input":{"term":"t","is_user_defined":false}})", "",
       "user dictionary entries must keep is_user_defined=true"},
      {"add_user_dictionary_entry", R"({"input":{"term":"t","is_user_defined":null}})", "is_user_defined", "true"},
      {"update_user_dictionary_entry", R"({"id":0,"input":{"term":"t"}})", "", "id must be positive"},
      {"update_user_dictionary_entry", R"({"id":999,"input":{"term":"t"}})", "",
       "user dictionary entry not found: 999"},
      {"update_user_dictionary_entry", update_existing + R"({"term":" Renamed "}})", "term", R"("Renamed")"},
      {"delete_user_dictionary_entry", R"({"id":0})", "", "id must be positive"},
      {"delete_user_dictionary_entry", R"({"id":999})", "", "ok:false"},
      {"set_user_dictionary_entry_enabled", R"({"id":0,"enabled":true})", "", "id must be positive"},
      {"set_user_dictionary_entry_enabled", R"({"id":999,"enabled":true})", "",
       "user dictionary entry not found: 999"},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(c.command, c.args);
    // Error texts and plain answers such as "ok:false" have no entry to look into, so they are
    // compared whole.
    if (c.field.empty()) {
      // Arguments are cut to 80 characters in messages because some cases are over a thousand
      // characters long.
      EXPECT_EQ(got, c.expected) << c.command << " " << c.args.substr(0, 80);
      continue;
    }
    ASSERT_TRUE(got.starts_with("ok:")) << c.args.substr(0, 80) << " -> " << got;
    auto entry = json::parse(std::string_view(got).substr(3));
    ASSERT_TRUE(entry.ok()) << got;
    // Writing the field back as JSON lets one comparison serve strings, numbers, lists and
    // booleans, which is why expected strings in the table carry their quotes.
    EXPECT_EQ(json::write(at((*entry), c.field)), c.expected) << c.args.substr(0, 80);
  }
}

// The update input has no say over the switch or the source here: neither is sent, and both must
// come from the stored row.
TEST_F(DictionaryCommandsTest, AnUpdateKeepsTheEntrysSwitchAndSource) {
  const auto manual = add(R"({"term":"Manual"})");
  const auto learned = learn("Learned", "lerned");
  // Switched off first because new entries are enabled; a row left on could not show whether the
  // update kept the switch or reset it.
  ok("set_user_dictionary_entry_enabled", R"({"id":)" + std::to_string(manual) + R"(,"enabled":false})");

  const json::Value updated =
      ok("update_user_dictionary_entry", R"({"id":)" + std::to_string(manual) + R"(,"input":{"term":"Manual2"}})");
  EXPECT_FALSE(at(updated, "enabled").as_bool());
  EXPECT_EQ(at(updated, "source").as_string(), "manual");
  // The new term must stay out of the index too, since the renamed entry is still off.
  EXPECT_FALSE(is_hotword("Manual2"));

  // Editing a learned entry through the command does not make it manual, while the fields that are
  // sent, case_sensitive and layer, do replace the stored ones.
  const json::Value relearned = ok("update_user_dictionary_entry",
                                   R"({"id":)" + std::to_string(learned) +
                                       R"(,"input":{"term":"Learned","case_sensitive":true,"layer":["protect"]}})");
  EXPECT_TRUE(at(relearned, "enabled").as_bool());
  EXPECT_EQ(at(relearned, "source").as_string(), "auto");
  EXPECT_TRUE(at(relearned, "case_sensitive").as_bool());
  EXPECT_EQ(json::write(at(relearned, "layer")), R"(["protect"])");
}

}  // namespace
}  // namespace voxella::app::commands
