#pragma once
// The dictionary_entries table: the user's own entries and the entries learned from the user's
// corrections (source 'auto'). Only rows with is_user_defined = 1 are visible here. Every
// operation takes the database lock for its statements, binds every value as a parameter,
// prints nothing and returns each problem as an error text. Callers validate lengths, list
// sizes, layer and scope names and ranges before storing; texts are stored as given.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/storage/database_manager.h"
#include "base/result.h"

namespace voxella::storage {

// One stored entry as the rest of the system uses it.
struct UserDictionaryEntry {
  std::int64_t id = 0;
  std::string term;
  std::vector<std::string> aliases;
  std::string type = "general";
  std::vector<std::string> layer;
  std::vector<std::string> scope;
  std::uint8_t priority = 50;
  std::optional<std::string> language;
  bool case_sensitive = false;
  bool style_only = false;
  std::optional<std::string> notes;
  bool is_user_defined = true;
  bool enabled = true;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::string source = "manual";

  bool operator==(const UserDictionaryEntry&) const = default;
};

// The editable part of an entry, as the dictionary page sends it.
struct UserDictionaryEntryInput {
  std::string term;
  std::vector<std::string> aliases;
  std::vector<std::string> layer;
  std::vector<std::string> scope;
  std::optional<std::string> type;       // "general" when absent
  std::optional<std::uint8_t> priority;  // 80 when absent
  std::optional<std::string> language;
  bool case_sensitive = false;
  bool style_only = false;
  std::optional<std::string> notes;
  bool is_user_defined = true;  // read from the page but not used: every stored entry is user-defined
};

// The compact JSON array of the texts ("[]" for none).
base::Result<std::string> encode_string_list(const std::vector<std::string>& items);
// A stored list column: NULL is the empty list; anything but a JSON array of strings is an error
// naming the column.
base::Result<std::vector<std::string>> decode_string_list(std::string_view column,
                                                          const std::optional<std::string>& text);

// One user-defined entry by id; "user dictionary entry not found: {id}" when there is none.
base::Result<UserDictionaryEntry> get_user_dictionary_row(DatabaseManager& db, std::int64_t id);
// Every user-defined entry, enabled or not: priority descending, then term (NOCASE), then id.
// One undecodable row fails the whole list; no partial list is returned.
base::Result<std::vector<UserDictionaryEntry>> query_user_dictionary_rows(DatabaseManager& db);

// Stores a new user entry and returns it as read back.
base::Result<UserDictionaryEntry> insert_user_dictionary_row(DatabaseManager& db,
                                                             const UserDictionaryEntryInput& input);
// Replaces the editable part of an entry (enabled, source and created_at stay) and returns it.
base::Result<UserDictionaryEntry> update_user_dictionary_row(DatabaseManager& db, std::int64_t id,
                                                             const UserDictionaryEntryInput& input);
// Switches an entry on or off and returns it.
base::Result<UserDictionaryEntry> set_user_dictionary_row_enabled(DatabaseManager& db, std::int64_t id,
                                                                  bool enabled);
// Whether a row was deleted; an unknown id is no error.
base::Result<bool> delete_user_dictionary_row(DatabaseManager& db, std::int64_t id);
// Deletes only a learned entry, never one the user made.
base::Result<bool> delete_auto_dictionary_row(DatabaseManager& db, std::int64_t id);
// Whether a user-defined row has exactly this term (not trimmed).
base::Result<bool> user_term_exists(DatabaseManager& db, std::string_view term);

// Stores a new learned entry with the fixed learned settings and returns it.
base::Result<UserDictionaryEntry> insert_auto_dictionary_row(DatabaseManager& db, std::string_view term,
                                                             std::string_view alias);
// Adds the trimmed alias to the oldest learned entry of the trimmed term, under one lock from the
// read of the alias list to its write, so concurrent learners never lose each other's alias.
// Nothing when either text is empty, both are equal, the term has no learned entry or no row
// changed; the entry unchanged when it already holds the alias.
base::Result<std::optional<UserDictionaryEntry>> learn_auto_dictionary_alias(DatabaseManager& db,
                                                                             std::string_view term,
                                                                             std::string_view alias);

}  // namespace voxella::storage
