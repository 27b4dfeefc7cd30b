/*
 * Takes a dictionary change from input to index: JSON is read into an entry input, validation
 * turns that into a normalised copy, storage writes the row, and a reload builds a new index and
 * swaps it in. Edits, deletions and learned corrections all end in the same reload, which starts
 * only after the write has returned successfully. Validation comes before storage, so refused
 * input neither writes nor reloads. The write itself happens outside the reload lock; each reload
 * reads the stored rows afresh, so it also picks up writes made by overlapping operations.
 */
#include "core/refine/user_dictionary_service.h"

#include <algorithm>
#include <array>
#include <utility>

#include "adapters/storage/user_dictionary_forms.h"
#include "base/ascii.h"
#include "base/json/reader.h"
#include "base/utf8.h"

namespace voxella::core {
namespace {

namespace json = base::json;
using storage::UserDictionaryEntry;
using storage::UserDictionaryEntryInput;
using storage::UserDictionaryInputField;

constexpr std::string_view kInputRecordName = "UserDictionaryEntryInput";
// Names the field both in the reader's missing-field fault and in the validation messages.
constexpr std::string_view kTermKey = "term";

constexpr std::string_view kNotUserDefined = "user dictionary entries must keep is_user_defined=true";
constexpr std::string_view kMustNotBeEmpty = "{} must not be empty";
constexpr std::string_view kAtMostChars = "{} must be at most {} characters";
constexpr std::string_view kAtMostItems = "{} must contain at most {} items";
constexpr std::string_view kItemAtMostChars = "{} item must be at most {} characters";
// Filled with the list's name, then the offending item in its trimmed, lower-cased form.
constexpr std::string_view kInvalidValue = "invalid {} value: {}";
constexpr std::string_view kValueAtMostChars = "value must be at most {} characters";
constexpr std::string_view kPriorityRange = "priority must be between 0 and 100";
constexpr std::string_view kIdMustBePositive = "id must be positive";
constexpr std::string_view kTermLengthInvalid = "term length invalid";
constexpr std::string_view kAliasLengthInvalid = "alias length invalid";
constexpr std::string_view kLockFailed = "dictionary service lock failed: {}";

constexpr std::size_t kMaxTypeChars = 64;
constexpr std::size_t kMaxLanguageChars = 64;
constexpr std::size_t kMaxNotesChars = 1000;
constexpr std::size_t kMaxAliases = 32;
constexpr std::size_t kMaxAliasChars = 128;
// This and the scope limit equal the number of allowed names below; a name added there needs its
// limit raised too, or a list of all names would be refused.
constexpr std::size_t kMaxLayers = 3;
constexpr std::size_t kMaxScopes = 4;
constexpr std::size_t kMaxLayerOrScopeChars = 64;
constexpr std::string_view kDefaultType = "general";

// Spelled in lower case because items are lower-cased before they are looked up here. An entry
// that names no layer gets all three, in this order.
constexpr std::array<std::string_view, 3> kLayers = {"asr_hotword", "normalize", "protect"};
// The first name is the default scope, so the order matters.
constexpr std::array<std::string_view, 4> kScopes = {"general", "code", "customer_service", "creative"};

// The object form only; each field's value is read by the codec of its member.
struct EntryInputCodec {
  using value_type = UserDictionaryEntryInput;

  bool read(json::Reader& r, UserDictionaryEntryInput& out) const {
    // An array or a scalar is refused as a type fault that names the record, before the object is
    // entered.
    if (r.peek() != '{') return r.invalid_type(fmt::format("struct {}", kInputRecordName));
    if (!r.enter()) return false;
    // One bit per known field, set when its key is met; it serves both the duplicate check and the
    // final check for the term.
    std::uint32_t seen = 0;
    bool first = true;
    std::string_view key;
    for (;;) {
      const auto step = r.next_key(first, key);
      if (step == json::Reader::Step::Fault) return false;
      if (step == json::Reader::Step::End) break;
      const UserDictionaryInputField field = storage::visit_user_dictionary_entry_input_field(key);
      // Unknown keys are skipped before the duplicate check, so they may repeat without a fault.
      if (field == UserDictionaryInputField::Ignore) {
        if (!r.expect_colon() || !r.skip_value()) return false;
        continue;
      }
      // The enumerator's value is the shift, so every known field must have a distinct value below
      // 32.
      const std::uint32_t bit = std::uint32_t{1} << static_cast<unsigned>(field);
      // The fault comes before the second value is read: {"term":"a","term":"b"} stops at the
      // second key.
      if ((seen & bit) != 0) return r.fail(fmt::format("duplicate field `{}`", key));
      seen |= bit;
      if (!r.expect_colon() || !read_field(field, r, out)) return false;
    }
    // Only the term is required. Any other absent field leaves its member of `out` as the caller
    // passed it in.
    if ((seen & (std::uint32_t{1} << static_cast<unsigned>(UserDictionaryInputField::Term))) == 0) {
      return r.fail_at_next(fmt::format("missing field `{}`", kTermKey));
    }
    r.leave();
    return true;
  }

 private:
  // Each codec decides whether null is accepted: the optional ones take it as no value, while the
  // plain text, list and flag codecs do not.
  static bool read_field(UserDictionaryInputField field, json::Reader& r, UserDictionaryEntryInput& out) {
    static constexpr json::StringCodec kText{};
    static constexpr json::ListCodec<json::StringCodec> kTexts{};
    static constexpr json::OptionalCodec<json::StringCodec> kOptionalText{};
    // Reads into eight bits, so 101 to 255 passes here and is refused only by validation.
    static constexpr json::OptionalCodec<json::IntegerCodec<std::uint8_t>> kOptionalPriority{};
    static constexpr json::BoolCodec kFlag{};
    static constexpr json::OptionalCodec<json::BoolCodec> kOptionalFlag{};
    switch (field) {
      case UserDictionaryInputField::Term: return kText.read(r, out.term);
      case UserDictionaryInputField::Aliases: return kTexts.read(r, out.aliases);
      case UserDictionaryInputField::EntryType: return kOptionalText.read(r, out.type);
      case UserDictionaryInputField::Layer: return kTexts.read(r, out.layer);
      case UserDictionaryInputField::Scope: return kTexts.read(r, out.scope);
      case UserDictionaryInputField::Priority: return kOptionalPriority.read(r, out.priority);
      case UserDictionaryInputField::Language: return kOptionalText.read(r, out.language);
      case UserDictionaryInputField::CaseSensitive: return kFlag.read(r, out.case_sensitive);
      case UserDictionaryInputField::StyleOnly: return kFlag.read(r, out.style_only);
      case UserDictionaryInputField::Notes: return kOptionalText.read(r, out.notes);
      // Null counts as true, but an explicit false is kept so that validation can refuse it with
      // its own message.
      case UserDictionaryInputField::IsUserDefined: {
        std::optional<bool> given;
        if (!kOptionalFlag.read(r, given)) return false;
        out.is_user_defined = given.value_or(true);
        return true;
      }
      case UserDictionaryInputField::Ignore: return r.skip_value();
    }
    return false;
  }
};

// The stored entries plus the built-in ones as the index takes them; a storage error as is.
base::Result<std::vector<DictEntry>> reload_entries(UserDictionaryService& service) {
  // Called with the reload lock held, so the rows read here belong to the index that is swapped in
  // next.
  auto rows = storage::query_user_dictionary_rows(*service.storage);
  if (!rows) return base::Err(rows.error());
  // A copy, because the built-in entries are needed again by every later reload.
  std::vector<DictEntry> entries = service.builtin_entries;
  entries.reserve(entries.size() + rows->size());
  for (const UserDictionaryEntry& row : *rows) {
    // A disabled entry stays in storage and is merely left out of the index.
    if (row.enabled) entries.push_back(to_dict_entry(row));
  }
  return entries;
}

// The write is an argument and has therefore finished before this body runs. A failed write is
// returned untouched with no reload; a failed reload replaces the written value with its own
// error.
template <class T>
base::Result<T> reloaded(UserDictionaryService& service, base::Result<T> written) {
  if (!written) return written;
  if (auto reload = reload_dictionary_service(service); !reload) return base::Err(reload.error());
  return written;
}

using RowDelete = base::Result<bool> (*)(storage::DatabaseManager&, std::int64_t);

// A deletion rebuilds the index only when a row went.
base::Result<bool> deleted_and_reloaded(UserDictionaryService& service, std::int64_t id, RowDelete remove) {
  // Checked before storage is touched, as in the update and enable operations.
  if (id < 1) return base::Err(std::string(kIdMustBePositive));
  auto deleted = remove(*service.storage, id);
  // Passes on either a storage error or a plain false for a row that was not there; in both cases
  // the index already matches storage.
  if (!deleted || !*deleted) return deleted;
  return reloaded(service, std::move(deleted));
}

LearnOutcome failed(std::string message) {
  return LearnOutcome{LearnOutcome::Kind::Failed, std::nullopt, std::move(message)};
}

}  // namespace

base::Result<UserDictionaryEntryInput> deserialize_user_dictionary_entry_input(std::string_view text) {
  static constexpr EntryInputCodec kCodec{};
  return json::read_with(text, kCodec);
}

// Each item is trimmed, measured, lower-cased, checked against `allowed` and then compared with
// those kept. For example " API ", "" and "api" give the single item "api".
base::Result<std::vector<std::string>> normalize_entry_list(std::string_view name,
                                                            const std::vector<std::string>& items,
                                                            std::size_t max_items, std::size_t max_item_chars,
                                                            std::span<const std::string_view> allowed) {
  // Counts the list as received: one layer name plus three blanks makes four items and is refused
  // at a limit of three, though only one would remain.
  if (items.size() > max_items) return base::Errf(kAtMostItems, name, max_items);
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const std::string& item : items) {
    const std::string_view trimmed = base::utf8::trim(item);
    if (trimmed.empty()) continue;
    // Counts scalar values, not bytes: 128 Chinese characters of three bytes each still fit a
    // limit of 128.
    if (base::utf8::count_scalars(trimmed) > max_item_chars) return base::Errf(kItemAtMostChars, name, max_item_chars);
    // Only ASCII letters change, so items that differ in the case of other letters, such as "É"
    // and "é", stay separate.
    std::string lowered = base::ascii_lower(trimmed);
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), lowered) == allowed.end()) {
      return base::Errf(kInvalidValue, name, lowered);
    }
    // A linear search that keeps the first occurrence; the lists in this file hold at most 32
    // items.
    if (std::find(out.begin(), out.end(), lowered) != out.end()) continue;
    out.push_back(std::move(lowered));
  }
  return out;
}

// A successful result may still hold no text, so callers test the result for an error first and
// the optional inside it second.
base::Result<std::optional<std::string>> normalize_optional_text(const std::optional<std::string>& text,
                                                                 std::size_t max_chars) {
  if (!text) return std::optional<std::string>{};
  const std::string_view trimmed = base::utf8::trim(*text);
  if (trimmed.empty()) return std::optional<std::string>{};
  // The message carries no field name, so type, language and notes share one wording and differ
  // only in the limit shown.
  if (base::utf8::count_scalars(trimmed) > max_chars) return base::Errf(kValueAtMostChars, max_chars);
  return std::optional<std::string>(std::string(trimmed));
}

// Builds a separate output and leaves the input alone. The order of the checks decides which
// message is given when several fields are bad, so moving a block changes what the user sees.
base::Result<UserDictionaryEntryInput> validate_user_dictionary_entry_input(const UserDictionaryEntryInput& input) {
  if (!input.is_user_defined) return base::Err(std::string(kNotUserDefined));
  UserDictionaryEntryInput out;
  const std::string_view term = base::utf8::trim(input.term);
  if (term.empty()) return base::Errf(kMustNotBeEmpty, kTermKey);
  if (base::utf8::count_scalars(term) > kMaxEntryTermChars) return base::Errf(kAtMostChars, kTermKey, kMaxEntryTermChars);
  out.term = std::string(term);

  auto type = normalize_optional_text(input.type, kMaxTypeChars);
  if (!type) return base::Err(type.error());
  // An absent or blank type both arrive here as none and become "general".
  out.type = type->value_or(std::string(kDefaultType));

  auto aliases = normalize_entry_list("aliases", input.aliases, kMaxAliases, kMaxAliasChars);
  if (!aliases) return base::Err(aliases.error());
  out.aliases = std::move(*aliases);
  auto layer = normalize_entry_list("layer", input.layer, kMaxLayers, kMaxLayerOrScopeChars, kLayers);
  if (!layer) return base::Err(layer.error());
  out.layer = std::move(*layer);
  auto scope = normalize_entry_list("scope", input.scope, kMaxScopes, kMaxLayerOrScopeChars, kScopes);
  if (!scope) return base::Err(scope.error());
  out.scope = std::move(*scope);

  auto notes = normalize_optional_text(input.notes, kMaxNotesChars);
  if (!notes) return base::Err(notes.error());
  out.notes = std::move(*notes);
  auto language = normalize_optional_text(input.language, kMaxLanguageChars);
  if (!language) return base::Err(language.error());
  out.language = std::move(*language);

  // An absent priority becomes 80, and 150, which the reader lets through, is refused here. Being
  // unsigned, it needs no lower check.
  const std::uint8_t priority = input.priority.value_or(kDefaultEntryPriority);
  if (priority > kMaxEntryPriority) return base::Err(std::string(kPriorityRange));
  out.priority = priority;

  // Runs after normalisation, so a list that held only blanks gets the defaults just as an absent
  // one does.
  if (out.layer.empty()) out.layer.assign(kLayers.begin(), kLayers.end());
  if (out.scope.empty()) out.scope.emplace_back(kScopes.front());
  out.case_sensitive = input.case_sensitive;
  out.style_only = input.style_only;
  out.is_user_defined = true;
  return out;
}

DictEntry to_dict_entry(const UserDictionaryEntry& entry) {
  // Initialised by position: the order here must follow the order of DictEntry's members.
  DictEntry out{entry.term, entry.aliases, entry.type, entry.layer, entry.scope, entry.priority};
  // The marker is not among the layers validation accepts, so it is added here; the search keeps
  // it from appearing twice when a row already has it.
  if (std::find(out.layer.begin(), out.layer.end(), kUserDictLayer) == out.layer.end()) {
    out.layer.emplace_back(kUserDictLayer);
  }
  return out;
}

base::Result<void> reload_dictionary_service(UserDictionaryService& service) {
  // Taken before the dictionary's lock and held to the end. The mutex is not recursive, so a
  // caller that already holds it must not call this.
  const std::lock_guard serial(service.reload_lock);
  auto entries = reload_entries(service);
  if (!entries) return base::Err(entries.error());
  // A poisoned lock changes nothing, so there is no index to build (nor its statistics line).
  if (service.dictionary.is_poisoned()) return base::Errf(kLockFailed, base::kPoisonedLockText);
  // The slow step, done while only the reload lock is held.
  DictionaryService built = build_dictionary_service(std::move(*entries));
  auto guard = service.dictionary.write();
  // Needed despite the earlier check, since the lock may have been poisoned while the index was
  // being built.
  if (!guard) return base::Errf(kLockFailed, guard.error());
  // Swapped, so the old index is freed after the lock is released, not while readers wait.
  std::swap(**guard, built);
  return base::Ok();
}

base::Result<UserDictionaryEntry> add_user_entry_and_reload(UserDictionaryService& service,
                                                            const UserDictionaryEntryInput& input) {
  auto normalized = validate_user_dictionary_entry_input(input);
  if (!normalized) return base::Err(normalized.error());
  return reloaded(service, storage::insert_user_dictionary_row(*service.storage, *normalized));
}

base::Result<UserDictionaryEntry> update_user_entry_and_reload(UserDictionaryService& service, std::int64_t id,
                                                               const UserDictionaryEntryInput& input) {
  // A bad id is reported ahead of any fault in the input.
  if (id < 1) return base::Err(std::string(kIdMustBePositive));
  auto normalized = validate_user_dictionary_entry_input(input);
  if (!normalized) return base::Err(normalized.error());
  return reloaded(service, storage::update_user_dictionary_row(*service.storage, id, *normalized));
}

base::Result<bool> delete_user_entry_and_reload(UserDictionaryService& service, std::int64_t id) {
  return deleted_and_reloaded(service, id, &storage::delete_user_dictionary_row);
}

base::Result<bool> delete_auto_entry_and_reload(UserDictionaryService& service, std::int64_t id) {
  // Shares every step with the user deletion; the storage function alone decides which rows may
  // go.
  return deleted_and_reloaded(service, id, &storage::delete_auto_dictionary_row);
}

base::Result<UserDictionaryEntry> set_user_entry_enabled_and_reload(UserDictionaryService& service, std::int64_t id,
                                                                    bool enabled) {
  if (id < 1) return base::Err(std::string(kIdMustBePositive));
  // The reload is what takes a disabled entry out of the index or brings an enabled one back.
  return reloaded(service, storage::set_user_dictionary_row_enabled(*service.storage, id, enabled));
}

// Tries three steps in order: append the alias to a learned entry, stop if the term is already
// stored, insert a new learned entry. Only the first and last change storage, so only they reload.
LearnOutcome record_learned_correction(UserDictionaryService& service, std::string_view term_text,
                                       std::string_view alias_text) {
  const std::string_view term = base::utf8::trim(term_text);
  const std::string_view alias = base::utf8::trim(alias_text);
  if (term.empty() || base::utf8::count_scalars(term) > kMaxEntryTermChars) {
    return failed(std::string(kTermLengthInvalid));
  }
  // An empty alias is allowed and means only the term is to be learned.
  if (!alias.empty() && base::utf8::count_scalars(alias) > kMaxAliasChars) {
    return failed(std::string(kAliasLengthInvalid));
  }
  // The comparison is exact, so the alias "api" for the term "API" counts as different and can be
  // learned.
  if (!alias.empty() && alias != term) {
    auto appended = storage::learn_auto_dictionary_alias(*service.storage, term, alias);
    if (!appended) return failed(appended.error());
    // An empty optional means no alias was appended, which is not an error; the term may still be
    // new or already stored.
    if (*appended) {
      if (auto reload = reload_dictionary_service(service); !reload) return failed(reload.error());
      return LearnOutcome{LearnOutcome::Kind::AliasAppended, std::move(**appended), {}};
    }
  }
  // Has to come after the alias step: checked first, it would end the call for a term that has a
  // learned entry, and the alias would never be added.
  auto exists = storage::user_term_exists(*service.storage, term);
  if (!exists) return failed(exists.error());
  if (*exists) return LearnOutcome{LearnOutcome::Kind::AlreadyExists, std::nullopt, {}};
  // The alias may be empty or equal to the term here and is handed to storage as it is.
  auto inserted = storage::insert_auto_dictionary_row(*service.storage, term, alias);
  if (!inserted) return failed(inserted.error());
  // If this fails, the outcome is Failed and carries no entry, although the new row remains
  // stored.
  if (auto reload = reload_dictionary_service(service); !reload) return failed(reload.error());
  return LearnOutcome{LearnOutcome::Kind::Inserted, std::move(*inserted), {}};
}

base::TaskHandle<LearnOutcome> save_learned_term_blocking(base::Runtime& runtime,
                                                          std::shared_ptr<UserDictionaryService> service,
                                                          std::string term, std::string alias) {
  // The captured pointer keeps the service alive until the job ends, but the service holds its
  // dictionary by reference, so the dictionary must outlive the job on its own.
  return runtime.spawn_blocking([service = std::move(service), term = std::move(term), alias = std::move(alias)] {
    return record_learned_correction(*service, term, alias);
  });
}

}  // namespace voxella::core
