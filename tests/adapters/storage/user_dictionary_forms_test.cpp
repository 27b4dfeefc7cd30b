/*
 * Checks the JSON text written for a dictionary entry and the way input keys are sorted into field
 * tags. Both tests build their values in place, so they need no database or fixture.
 */
#include "adapters/storage/user_dictionary_forms.h"

#include <gtest/gtest.h>

namespace voxella::storage {
namespace VOXELLA_FILE_LOCAL {

// The whole string is compared, so key order, spacing and the form of absent values are all fixed
// here. Keys that the test never sets show the defaults: language and updated_at become null,
// style_only is false, and enabled and is_user_defined are true. The empty scope is written as []
// and not left out.
TEST(UserDictionaryForms, EntryWritesEverySixteenKeysInOrder) {
  UserDictionaryEntry entry;
  entry.id = 3;
  entry.term = "向量库";
  entry.aliases = {"xiang liang ku", "vector db"};
  entry.type = "tech";
  entry.layer = {"asr_hotword", "user_dict"};
  entry.scope = {};
  entry.priority = 255;
  entry.case_sensitive = true;
  entry.notes = "from a meeting";
  entry.created_at = "2026-12-15T10:00:00.000+08:00";
  entry.source = "auto";
  EXPECT_EQ(serialize_user_dictionary_entry(entry),
            R"({"id":3,"term":"向量库","aliases":["xiang liang ku","vector db"],"type":"tech",)"
            R"("layer":["asr_hotword","user_dict"],"scope":[],"priority":255,"language":null,"case_sensitive":true,)"
            R"("style_only":false,"notes":"from a meeting","is_user_defined":true,"enabled":true,)"
            R"("created_at":"2026-12-15T10:00:00.000+08:00","updated_at":null,"source":"auto"})");
  // The variant that can report an error must give the same text as the direct one.
  auto answer = user_dictionary_entry_to_json(entry);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, serialize_user_dictionary_entry(entry));
}

TEST(UserDictionaryForms, InputKeysAreMatchedExactly) {
  using F = UserDictionaryInputField;
  struct Case {
    std::string_view key;
    F field;
  };
  // Both "type" and "entry_type" lead to EntryType. A change of case, a trailing space or an empty
  // key gives Ignore, and so does "enabled", although the output carries that key.
  const Case cases[] = {
      {"term", F::Term},
      {"aliases", F::Aliases},
      {"type", F::EntryType},
      {"entry_type", F::EntryType},
      {"layer", F::Layer},
      {"scope", F::Scope},
      {"priority", F::Priority},
      {"language", F::Language},
      {"case_sensitive", F::CaseSensitive},
      {"style_only", F::StyleOnly},
      {"notes", F::Notes},
      {"is_user_defined", F::IsUserDefined},
      {"colour", F::Ignore},
      {"Term", F::Ignore},
      {"type ", F::Ignore},
      {"enabled", F::Ignore},
      {"", F::Ignore},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(visit_user_dictionary_entry_input_field(c.key), c.field) << "key '" << c.key << "'";
  }
}

}  // namespace
}  // namespace voxella::storage
