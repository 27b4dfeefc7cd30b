/*
 * Turns a dictionary entry into its JSON object and maps the key of an input field to an enum
 * value. Output runs from user_dictionary_entry_to_json through serialize_user_dictionary_entry to
 * base::json::to_json, while write_json lays out the fields. No state is kept between calls.
 */
#include "adapters/storage/user_dictionary_forms.h"

#include <array>
#include <utility>

#include "base/json/writer.h"

namespace voxella::storage {
namespace {

using Field = UserDictionaryInputField;

// Twelve keys name eleven fields. The stated size must match the rows: a larger one would leave a
// pair with an empty name, and an empty key would then match Field::Term.
constexpr std::array<std::pair<std::string_view, Field>, 12> kInputKeys = {{
    {"term", Field::Term},
    {"aliases", Field::Aliases},
    {"type", Field::EntryType},
    {"entry_type", Field::EntryType},
    {"layer", Field::Layer},
    {"scope", Field::Scope},
    {"priority", Field::Priority},
    {"language", Field::Language},
    {"case_sensitive", Field::CaseSensitive},
    {"style_only", Field::StyleOnly},
    {"notes", Field::Notes},
    {"is_user_defined", Field::IsUserDefined},
}};

}  // namespace

UserDictionaryInputField visit_user_dictionary_entry_input_field(std::string_view key) {
  for (const auto& [name, field] : kInputKeys) {
    if (name == key) return field;
  }
  return Field::Ignore;
}

void write_json(std::string& out, const UserDictionaryEntry& entry) {
  // id, enabled, created_at, updated_at and source are written here but have no row in kInputKeys,
  // so an entry sent back maps them to Ignore.
  base::json::ObjectWriter(out)
      .field("id", entry.id)
      .field("term", entry.term)
      .field("aliases", entry.aliases)
      .field("type", entry.type)
      .field("layer", entry.layer)
      .field("scope", entry.scope)
      .field("priority", entry.priority)
      .field("language", entry.language)
      .field("case_sensitive", entry.case_sensitive)
      .field("style_only", entry.style_only)
      .field("notes", entry.notes)
      .field("is_user_defined", entry.is_user_defined)
      .field("enabled", entry.enabled)
      .field("created_at", entry.created_at)
      .field("updated_at", entry.updated_at)
      .field("source", entry.source)
      .end();
}

std::string serialize_user_dictionary_entry(const UserDictionaryEntry& entry) { return base::json::to_json(entry); }

base::Result<std::string> user_dictionary_entry_to_json(const UserDictionaryEntry& entry) {
  return serialize_user_dictionary_entry(entry);
}

}  // namespace voxella::storage
