#pragma once
// The write side of the dictionary: reads and validates the entries the user edits, stores them,
// keeps the corrections automatic learning asks for, and after every successful change rebuilds
// the shared dictionary index from the built-in entries and the enabled stored ones.
//
// Every operation is synchronous and meant for the blocking pool (start-up runs the first reload
// itself). Errors are plain message texts; storage's own texts pass through unchanged. A write
// that succeeded stays stored even when the reload after it fails; the operation then answers
// the reload's message.
//
// Reloads are serialised: one lock covers the read of the stored entries, the build and the
// swap, so two overlapping reloads can never put the older snapshot in place last. The new index
// is built outside the dictionary's write lock, which is held only for the swap, so readers of
// hotwords and alias candidates never wait for a build.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/storage/database_manager.h"
#include "adapters/storage/user_dictionary_store.h"
#include "base/result.h"
#include "base/runtime/runtime.h"
#include "core/config/dictionary_files.h"
#include "core/refine/dictionary_service.h"

namespace voxella::core {

// The marker layer every converted user entry carries.
inline constexpr std::string_view kUserDictLayer = "user_dict";

inline constexpr std::size_t kMaxEntryTermChars = 128;
inline constexpr std::uint8_t kDefaultEntryPriority = 80;
inline constexpr std::uint8_t kMaxEntryPriority = 100;

// The JSON object of an entry input: keys matched exactly, unknown keys skipped, "type" and
// "entry_type" one field (giving both is a field given twice), null only where the field is
// optional, priority an integer 0..255, term required. Faults are the strict reader's texts.
base::Result<storage::UserDictionaryEntryInput> deserialize_user_dictionary_entry_input(std::string_view json);

// The checks in order, the first failure's message out; otherwise the normalised input: term
// trimmed, lists trimmed, ASCII-lower-cased, free of blanks and repeats, layer and scope never
// empty, type and priority always present, is_user_defined true.
base::Result<storage::UserDictionaryEntryInput> validate_user_dictionary_entry_input(
    const storage::UserDictionaryEntryInput& input);

// One list by its limits: too many items as received (blanks count), an item too long, or an
// item outside `allowed` (when not empty) is refused; the rest in first-seen order, each once.
base::Result<std::vector<std::string>> normalize_entry_list(std::string_view name,
                                                            const std::vector<std::string>& items,
                                                            std::size_t max_items, std::size_t max_item_chars,
                                                            std::span<const std::string_view> allowed = {});

// Absent or blank gives none; a trimmed text over `max_chars` is refused.
base::Result<std::optional<std::string>> normalize_optional_text(const std::optional<std::string>& text,
                                                                 std::size_t max_chars);

// A stored entry as the index uses it: term, aliases, type, layer (with "user_dict" once), scope
// and priority.
DictEntry to_dict_entry(const storage::UserDictionaryEntry& entry);

struct UserDictionaryService {
  UserDictionaryService(std::vector<DictEntry> builtin, storage::SharedDatabase db, SharedDictionary& shared)
      : builtin_entries(std::move(builtin)), storage(std::move(db)), dictionary(shared) {}
  UserDictionaryService(const UserDictionaryService&) = delete;
  UserDictionaryService& operator=(const UserDictionaryService&) = delete;

  const std::vector<DictEntry> builtin_entries;  // the dictionary files' entries, copied at start-up
  const storage::SharedDatabase storage;
  SharedDictionary& dictionary;  // the index the runtime reads
  std::mutex reload_lock;        // one reload at a time, from storage read to swap
};

// Rebuilds the index from the built-in entries, then the enabled stored entries in storage order.
// A storage error or a poisoned dictionary lock leaves the index as it was.
base::Result<void> reload_dictionary_service(UserDictionaryService& service);

base::Result<storage::UserDictionaryEntry> add_user_entry_and_reload(UserDictionaryService& service,
                                                                     const storage::UserDictionaryEntryInput& input);
base::Result<storage::UserDictionaryEntry> update_user_entry_and_reload(
    UserDictionaryService& service, std::int64_t id, const storage::UserDictionaryEntryInput& input);
// Whether a row was deleted; the index is rebuilt only then.
base::Result<bool> delete_user_entry_and_reload(UserDictionaryService& service, std::int64_t id);
// The same for a learned entry only: an entry the user made is never deleted here.
base::Result<bool> delete_auto_entry_and_reload(UserDictionaryService& service, std::int64_t id);
base::Result<storage::UserDictionaryEntry> set_user_entry_enabled_and_reload(UserDictionaryService& service,
                                                                             std::int64_t id, bool enabled);

struct LearnOutcome {
  enum class Kind { Inserted, AliasAppended, AlreadyExists, Failed };
  Kind kind = Kind::Failed;
  std::optional<storage::UserDictionaryEntry> entry;  // Inserted and AliasAppended
  std::string message;                                // Failed
};

// Keeps a correction learned from the user: the alias goes onto the term's learned entry when
// there is one; a term any stored entry already has is left alone; otherwise a learned entry is
// inserted.
LearnOutcome record_learned_correction(UserDictionaryService& service, std::string_view term,
                                       std::string_view alias);

// record_learned_correction as a blocking-pool job that owns its texts and a handle to the service.
base::TaskHandle<LearnOutcome> save_learned_term_blocking(base::Runtime& runtime,
                                                          std::shared_ptr<UserDictionaryService> service,
                                                          std::string term, std::string alias);

}  // namespace voxella::core
