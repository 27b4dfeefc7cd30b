#pragma once
// The page forms of the user's dictionary entries: the JSON object each dictionary command
// answers with, and the key matching of the entry that add and update receive, where "type" and
// "entry_type" name one field so an input giving both is refused as a field given twice.

#include <string>
#include <string_view>

#include "adapters/storage/user_dictionary_store.h"
#include "base/result.h"

namespace voxella::storage {

// The fields of an entry input a key can name.
enum class UserDictionaryInputField {
  Term,
  Aliases,
  EntryType,
  Layer,
  Scope,
  Priority,
  Language,
  CaseSensitive,
  StyleOnly,
  Notes,
  IsUserDefined,
  Ignore,  // any other key: skipped by the reader
};

// The field `key` names, matched exactly (byte for byte, case-sensitive).
UserDictionaryInputField visit_user_dictionary_entry_input_field(std::string_view key);

// The sixteen keys of an entry, every one written.
void write_json(std::string& out, const UserDictionaryEntry& entry);
std::string serialize_user_dictionary_entry(const UserDictionaryEntry& entry);
// The entry as a whole answer body.
base::Result<std::string> user_dictionary_entry_to_json(const UserDictionaryEntry& entry);

}  // namespace voxella::storage
