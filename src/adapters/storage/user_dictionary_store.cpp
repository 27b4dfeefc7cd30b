/*
 * Keeps the user's dictionary in the table dictionary_entries: reads, adds, changes, switches and
 * deletes rows, and adds learned aliases to rows whose source is 'auto'. Statements match rows
 * with is_user_defined = 1 and both inserts write that value, so other rows are neither shown nor
 * touched. Lists are stored as JSON text and decoded in read_dictionary_row. execute runs one
 * change under the lock and lets go; functions that answer with an entry then read it afresh
 * through get_user_dictionary_row, so callers see what was stored.
 */
#include "adapters/storage/user_dictionary_store.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/time.h"
#include "base/utf8.h"

namespace voxella::storage {
namespace {

// Both SELECTs paste this text by literal concatenation, so their columns keep one order.
// read_dictionary_row takes them by number, 0 for id up to 15 for source; a column added in the
// middle shifts those after it, and the numbers there must move too.
#define VOXELLA_DICTIONARY_COLUMNS                                                                               \
  "SELECT id, term, aliases_json, type, layer_json, scope_json, priority, language, case_sensitive, style_only," \
  " notes, is_user_defined, enabled, created_at, updated_at, source FROM dictionary_entries"

constexpr std::string_view kDictionaryReadOneSql = VOXELLA_DICTIONARY_COLUMNS " WHERE id = ?1 AND is_user_defined = 1";
// Higher priority comes first. NOCASE folds ASCII letters, so "API" and "api" tie on term and the
// smaller id goes first. A learned entry at 85 stands before a user's entry at the default 80.
constexpr std::string_view kDictionaryListSql =
    VOXELLA_DICTIONARY_COLUMNS " WHERE is_user_defined = 1 ORDER BY priority DESC, term COLLATE NOCASE ASC, id ASC";
#undef VOXELLA_DICTIONARY_COLUMNS
// source and created_at are not named, so the table's own defaults fill them. ?1 to ?10 come from
// user_fields and ?11 is the time.
constexpr std::string_view kInsertUser =
    "INSERT INTO dictionary_entries ( term, aliases_json, type, layer_json, scope_json, priority, language,"
    " case_sensitive, style_only, notes, is_user_defined, enabled, updated_at ) VALUES (?1, ?2, ?3, ?4, ?5, ?6,"
    " ?7, ?8, ?9, ?10, 1, 1, ?11)";
// enabled, source and created_at are not set, so an edited learned entry still counts as 'auto'
// and a disabled one stays disabled. The id is ?11 and the time ?12, which leaves ?1 to ?10 the
// same fields as in kInsertUser.
constexpr std::string_view kUpdateUser =
    "UPDATE dictionary_entries SET term = ?1, aliases_json = ?2, type = ?3, layer_json = ?4, scope_json = ?5,"
    " priority = ?6, language = ?7, case_sensitive = ?8, style_only = ?9, notes = ?10, is_user_defined = 1,"
    " updated_at = ?12 WHERE id = ?11 AND is_user_defined = 1";
constexpr std::string_view kSetEnabled =
    "UPDATE dictionary_entries SET enabled = ?2, updated_at = ?3 WHERE id = ?1 AND is_user_defined = 1";
constexpr std::string_view kDeleteUser = "DELETE FROM dictionary_entries WHERE id = ?1 AND is_user_defined = 1";
constexpr std::string_view kDeleteAuto =
    "DELETE FROM dictionary_entries WHERE id = ?1 AND is_user_defined = 1 AND source = 'auto'";
constexpr std::string_view kTermExists =
    "SELECT EXISTS(SELECT 1 FROM dictionary_entries WHERE term = ?1 AND is_user_defined = 1)";
// Several learned rows may hold one term; the lowest id is taken, so repeated learning gathers the
// aliases in one row.
constexpr std::string_view kOldestLearned =
    "SELECT id, aliases_json FROM dictionary_entries WHERE term = ?1 AND is_user_defined = 1 AND source = 'auto'"
    " ORDER BY id ASC LIMIT 1";
constexpr std::string_view kReplaceAliases =
    "UPDATE dictionary_entries SET aliases_json = ?2, updated_at = ?3 WHERE id = ?1 AND"
    " is_user_defined = 1 AND source = 'auto'";
// A learned entry's type, layers, scopes and priority are fixed, written here as they are stored.
constexpr std::string_view kInsertLearned =
    "INSERT INTO dictionary_entries ( term, aliases_json, type, layer_json, scope_json, priority, case_sensitive,"
    " style_only, is_user_defined, enabled, source, updated_at ) VALUES (?1, ?2, 'general',"
    " '[\"asr_hotword\",\"normalize\",\"protect\"]', '[\"general\",\"code\",\"customer_service\",\"creative\"]',"
    " 85, 0, 0, 1, 1, 'auto', ?3)";

constexpr std::string_view kLockFailed = "database lock failed: {}";

// updated_at in the form created_at's default writes (local time, milliseconds, numeric offset),
// so the two times of one row read alike.
std::string stamp_now() { return base::format_local_millis(base::wall_now()); }
constexpr std::string_view kPrepareOneFailed = "prepare user dictionary query failed: {} ({})";
constexpr std::string_view kQueryOneFailed = "query user dictionary entry failed: {} ({})";
constexpr std::string_view kReadOneFailed = "read user dictionary row failed: {} ({})";
constexpr std::string_view kNotFound = "user dictionary entry not found: {}";
constexpr std::string_view kPrepareListFailed = "prepare user dictionary list failed: {}";
constexpr std::string_view kQueryListFailed = "query user dictionary list failed: {}";
constexpr std::string_view kReadRowFailed = "read user dictionary row failed: {}";
constexpr std::string_view kEncodeFailed = "encode string list failed: {}";
constexpr std::string_view kDecodeFailed = "decode user dictionary {} failed: {}";
constexpr std::string_view kInsertUserFailed = "insert user dictionary entry failed: {}";
constexpr std::string_view kUpdateUserFailed = "update user dictionary entry failed: {}";
constexpr std::string_view kSetEnabledFailed = "set user dictionary enabled failed: {}";
constexpr std::string_view kDeleteUserFailed = "delete user dictionary entry failed: {}";
constexpr std::string_view kDeleteAutoFailed = "delete auto dictionary entry failed: {}";
constexpr std::string_view kTermExistsFailed = "check term exists failed: {}";
constexpr std::string_view kInsertAutoFailed = "insert auto dictionary entry failed: {}";
constexpr std::string_view kPrepareAppendFailed = "prepare auto dictionary alias append failed: {}";
constexpr std::string_view kQueryAppendFailed = "query auto dictionary alias append failed: {}";
constexpr std::string_view kAppendFailed = "append auto dictionary alias failed: {}";

constexpr std::string_view kDefaultType = "general";
constexpr std::uint8_t kDefaultUserPriority = 80;
constexpr std::uint8_t kUnreadPriority = 50;
constexpr std::int64_t kMaxPriority = 255;
constexpr std::string_view kDefaultSource = "manual";

// The lists are the part that can fail: one broken list refuses the whole row, while a scalar
// column without a value falls back to a default or stays absent. The row must come from one of
// the two full SELECTs above, as columns are taken by position.
base::Result<UserDictionaryEntry> read_dictionary_row(const Statement& row) {
  auto aliases = decode_string_list("aliases_json", row.column_text(2));
  if (!aliases) return std::move(aliases).take_error();
  auto layer = decode_string_list("layer_json", row.column_text(4));
  if (!layer) return std::move(layer).take_error();
  auto scope = decode_string_list("scope_json", row.column_text(5));
  if (!scope) return std::move(scope).take_error();

  UserDictionaryEntry entry;
  entry.id = row.column_int64(0).value_or(0);
  entry.term = row.column_text(1).value_or("");
  entry.aliases = std::move(*aliases);
  entry.type = row.column_text(3).value_or(std::string(kDefaultType));
  entry.layer = std::move(*layer);
  entry.scope = std::move(*scope);
  // Clamped before the cast to eight bits: a stored 300 becomes 255 and -5 becomes 0, where the
  // bare cast would wrap them to 44 and 251.
  if (auto priority = row.column_int64(6)) {
    entry.priority = static_cast<std::uint8_t>(std::clamp<std::int64_t>(*priority, 0, kMaxPriority));
  } else {
    entry.priority = kUnreadPriority;
  }
  entry.language = row.column_text(7);
  entry.case_sensitive = row.column_int64(8).value_or(0) != 0;
  entry.style_only = row.column_int64(9).value_or(0) != 0;
  entry.notes = row.column_text(10);
  entry.is_user_defined = row.column_int64(11).value_or(1) != 0;
  entry.enabled = row.column_int64(12).value_or(1) != 0;
  entry.created_at = row.column_text(13);
  entry.updated_at = row.column_text(14);
  entry.source = row.column_text(15).value_or(std::string(kDefaultSource));
  return entry;
}

// The three list columns of an input, encoded in order.
struct EncodedLists {
  std::string aliases, layer, scope;
};

base::Result<EncodedLists> encode_lists(const UserDictionaryEntryInput& input) {
  EncodedLists lists;
  for (auto [source, target] : {std::pair{&input.aliases, &lists.aliases}, std::pair{&input.layer, &lists.layer},
                                std::pair{&input.scope, &lists.scope}}) {
    auto encoded = encode_string_list(*source);
    if (!encoded) return std::move(encoded).take_error();
    *target = std::move(*encoded);
  }
  return lists;
}

// The user insert and update share ?1 to ?10; the views point into `input` and `lists`.
auto user_fields(const UserDictionaryEntryInput& input, const EncodedLists& lists) {
  // An absent type becomes 'general' and an absent priority 80. This holds for updates too:
  // leaving out the priority of an entry stored at 90 sets it to 80 rather than keeping 90. The
  // order must follow ?1 to ?10, since the values are passed on by position.
  return std::tuple(std::string_view(input.term), std::string_view(lists.aliases),
                    input.type ? std::string_view(*input.type) : kDefaultType, std::string_view(lists.layer),
                    std::string_view(lists.scope), std::int64_t{input.priority.value_or(kDefaultUserPriority)},
                    input.language, std::int64_t{input.case_sensitive ? 1 : 0}, std::int64_t{input.style_only ? 1 : 0},
                    input.notes);
}

// Runs one statement under the lock, wrapping any failure in `pattern`; `answer` reads what the
// caller needs from the connection before the lock is let go.
template <class... Values>
base::Result<std::int64_t> execute(DatabaseManager& db, std::string_view sql, std::string_view pattern,
                                   std::int64_t (Connection::*answer)() const, const Values&... values) {
  auto guard = db.lock(kLockFailed);
  if (!guard) return std::move(guard).take_error();
  Connection& conn = **guard;
  if (auto ran = run_statement(conn, sql, values...); !ran) return base::Errf(pattern, ran.error());
  // Read while guard is still held: both answers speak of the latest work on the connection, so
  // another job's statement in between could give its own count or id instead.
  return (conn.*answer)();
}

// A change statement: the number of rows it changed.
template <class... Values>
base::Result<std::int64_t> change(DatabaseManager& db, std::string_view sql, std::string_view pattern,
                                  const Values&... values) {
  return execute(db, sql, pattern, &Connection::changes, values...);
}

// An insert: the new row id.
template <class... Values>
base::Result<std::int64_t> insert(DatabaseManager& db, std::string_view sql, std::string_view pattern,
                                  const Values&... values) {
  return execute(db, sql, pattern, &Connection::last_insert_rowid, values...);
}

// Stored aliases are trimmed for the comparison but alias is not, so the caller passes it trimmed.
// With " k8s " stored, "k8s" counts as held and "K8s" does not.
bool holds_alias(const std::vector<std::string>& aliases, std::string_view alias) {
  return std::any_of(aliases.begin(), aliases.end(),
                     [&](const std::string& stored) { return base::utf8::trim(stored) == alias; });
}

}  // namespace

base::Result<std::string> encode_string_list(const std::vector<std::string>& items) {
  // Texts that are not valid UTF-8 cannot become JSON strings without changing them.
  for (const std::string& item : items) {
    if (!base::utf8::is_valid(item)) return base::Errf(kEncodeFailed, "invalid UTF-8 in list item");
  }
  return base::json::to_json(items);
}

base::Result<std::vector<std::string>> decode_string_list(std::string_view column,
                                                          const std::optional<std::string>& text) {
  // A column without text counts as an empty list, not an error; text that does not parse is
  // refused, with the column's name in the message.
  if (!text) return std::vector<std::string>{};
  auto decoded = base::json::read<std::vector<std::string>>(*text);
  if (!decoded) return base::Errf(kDecodeFailed, column, decoded.error());
  return decoded;
}

// Takes the lock itself, so callers in this file let go of theirs first. A row whose
// is_user_defined is not 1 is reported as not found, the same as a missing id.
base::Result<UserDictionaryEntry> get_user_dictionary_row(DatabaseManager& db, std::int64_t id) {
  auto guard = db.lock(kLockFailed);
  if (!guard) return std::move(guard).take_error();
  auto query = (*guard)->prepare(kDictionaryReadOneSql);
  if (!query) return base::Errf(kPrepareOneFailed, id, query.error());
  if (auto bound = query->bind(1, id); !bound) return base::Errf(kQueryOneFailed, id, bound.error());
  auto stepped = query->step();
  if (!stepped) return base::Errf(kQueryOneFailed, id, stepped.error());
  if (*stepped == StepResult::Done) return base::Errf(kNotFound, id);
  auto entry = read_dictionary_row(*query);
  if (!entry) return base::Errf(kReadOneFailed, id, entry.error());
  return entry;
}

base::Result<std::vector<UserDictionaryEntry>> query_user_dictionary_rows(DatabaseManager& db) {
  auto guard = db.lock(kLockFailed);
  if (!guard) return std::move(guard).take_error();
  auto query = (*guard)->prepare(kDictionaryListSql);
  if (!query) return base::Errf(kPrepareListFailed, query.error());
  std::vector<UserDictionaryEntry> entries;
  // Ends at Done, with an empty vector when nothing matches. A failed step or an unreadable row
  // drops the entries gathered so far and returns the error.
  for (;;) {
    auto stepped = query->step();
    if (!stepped) return base::Errf(kQueryListFailed, stepped.error());
    if (*stepped == StepResult::Done) return entries;
    auto entry = read_dictionary_row(*query);
    if (!entry) return base::Errf(kReadRowFailed, entry.error());
    entries.push_back(std::move(*entry));
  }
}

// Stores the entry and answers with the row as the table holds it, including the id and times that
// the input lacks. The lists are encoded first, so an invalid text fails before the database is
// locked.
base::Result<UserDictionaryEntry> insert_user_dictionary_row(DatabaseManager& db,
                                                             const UserDictionaryEntryInput& input) {
  auto lists = encode_lists(input);
  if (!lists) return std::move(lists).take_error();
  const std::string now = stamp_now();
  auto id =
      std::apply([&](const auto&... fields) { return insert(db, kInsertUser, kInsertUserFailed, fields..., now); },
                 user_fields(input, *lists));
  if (!id) return std::move(id).take_error();
  return get_user_dictionary_row(db, *id);
}

base::Result<UserDictionaryEntry> update_user_dictionary_row(DatabaseManager& db, std::int64_t id,
                                                             const UserDictionaryEntryInput& input) {
  auto lists = encode_lists(input);
  if (!lists) return std::move(lists).take_error();
  const std::string now = stamp_now();
  // id and now follow the ten shared values to land on ?11 and ?12; swapping them would compare
  // the row id with a time.
  auto changed =
      std::apply([&](const auto&... fields) { return change(db, kUpdateUser, kUpdateUserFailed, fields..., id, now); },
                 user_fields(input, *lists));
  if (!changed) return std::move(changed).take_error();
  // SQLite counts the rows matched by the WHERE, even when the new values equal the old, so 0
  // means no user entry has this id.
  if (*changed == 0) return base::Errf(kNotFound, id);
  return get_user_dictionary_row(db, id);
}

// Passing the state the entry already has is no error: the row still counts as changed and gets a
// new updated_at.
base::Result<UserDictionaryEntry> set_user_dictionary_row_enabled(DatabaseManager& db, std::int64_t id, bool enabled) {
  auto changed = change(db, kSetEnabled, kSetEnabledFailed, id, std::int64_t{enabled ? 1 : 0}, stamp_now());
  if (!changed) return std::move(changed).take_error();
  if (*changed == 0) return base::Errf(kNotFound, id);
  return get_user_dictionary_row(db, id);
}

// A missing id gives false rather than an error, so deleting twice answers true and then false.
base::Result<bool> delete_user_dictionary_row(DatabaseManager& db, std::int64_t id) {
  auto changed = change(db, kDeleteUser, kDeleteUserFailed, id);
  if (!changed) return std::move(changed).take_error();
  return *changed > 0;
}

// False covers both a missing id and an entry whose source is not 'auto'; the answer does not tell
// them apart.
base::Result<bool> delete_auto_dictionary_row(DatabaseManager& db, std::int64_t id) {
  auto changed = change(db, kDeleteAuto, kDeleteAutoFailed, id);
  if (!changed) return std::move(changed).take_error();
  return *changed > 0;
}

base::Result<bool> user_term_exists(DatabaseManager& db, std::string_view term) {
  auto guard = db.lock(kLockFailed);
  if (!guard) return std::move(guard).take_error();
  auto query = (*guard)->prepare(kTermExists);
  if (!query) return base::Errf(kTermExistsFailed, query.error());
  if (auto bound = query->bind(1, term); !bound) return base::Errf(kTermExistsFailed, bound.error());
  auto stepped = query->step();
  if (!stepped) return base::Errf(kTermExistsFailed, stepped.error());
  // EXISTS yields one row holding 0 or 1, so the value decides, not the presence of a row.
  return *stepped == StepResult::Row && query->column_int64(0).value_or(0) != 0;
}

// Adds a learned entry without looking for one with the same term; user_term_exists answers that,
// under a lock of its own. Neither text is trimmed here, and an empty alias stores an empty list.
base::Result<UserDictionaryEntry> insert_auto_dictionary_row(DatabaseManager& db, std::string_view term,
                                                             std::string_view alias) {
  std::vector<std::string> aliases;
  if (!alias.empty()) aliases.emplace_back(alias);
  auto aliases_json = encode_string_list(aliases);
  if (!aliases_json) return base::Errf(kInsertAutoFailed, aliases_json.error());
  auto id = insert(db, kInsertLearned, kInsertAutoFailed, term, *aliases_json, stamp_now());
  if (!id) return std::move(id).take_error();
  return get_user_dictionary_row(db, *id);
}

// Adds alias to the oldest learned entry of term and returns that entry. An empty optional is not
// an error: there was nothing to learn or no learned entry to extend, and none is created here.
// For term " Kubernetes " and alias "k8s ", the row "Kubernetes" with ["kube"] ends with
// ["kube","k8s"].
base::Result<std::optional<UserDictionaryEntry>> learn_auto_dictionary_alias(DatabaseManager& db, std::string_view term,
                                                                             std::string_view alias) {
  const std::string_view trimmed_term = base::utf8::trim(term);
  const std::string_view trimmed_alias = base::utf8::trim(alias);
  // Compared after trimming, so "Rust " and "Rust" count as equal and the database is not touched.
  if (trimmed_term.empty() || trimmed_alias.empty() || trimmed_term == trimmed_alias) {
    return std::optional<UserDictionaryEntry>{};
  }

  std::int64_t id = 0;
  std::int64_t changed = 0;
  {
    // Held from reading the alias list to writing it back, so no learner's alias is lost.
    auto guard = db.lock(kLockFailed);
    if (!guard) return std::move(guard).take_error();
    Connection& conn = **guard;
    auto query = conn.prepare(kOldestLearned);
    if (!query) return base::Errf(kPrepareAppendFailed, query.error());
    if (auto bound = query->bind(1, trimmed_term); !bound) return base::Errf(kQueryAppendFailed, bound.error());
    auto stepped = query->step();
    if (!stepped) return base::Errf(kQueryAppendFailed, stepped.error());
    if (*stepped == StepResult::Done) return std::optional<UserDictionaryEntry>{};
    id = query->column_int64(0).value_or(0);
    auto aliases = decode_string_list("aliases_json", query->column_text(1));
    if (!aliases) return std::move(aliases).take_error();

    // A known alias skips the write, so updated_at stays as it was, and the entry is still
    // returned.
    if (!holds_alias(*aliases, trimmed_alias)) {
      aliases->emplace_back(trimmed_alias);
      auto aliases_json = encode_string_list(*aliases);
      if (!aliases_json) return base::Errf(kAppendFailed, aliases_json.error());
      if (auto ran = run_statement(conn, kReplaceAliases, id, *aliases_json, stamp_now()); !ran) {
        return base::Errf(kAppendFailed, ran.error());
      }
      changed = conn.changes();
      // The UPDATE repeats the user and source conditions; when it matches no row, the answer is
      // empty, as if no learned entry had been found.
      if (changed == 0) return std::optional<UserDictionaryEntry>{};
    }
  }
  // The block above has released the lock by now, as this call takes it again; the entry shows the
  // row as it stands at this second read.
  auto entry = get_user_dictionary_row(db, id);
  if (!entry) return std::move(entry).take_error();
  return std::optional<UserDictionaryEntry>(std::move(*entry));
}

}  // namespace voxella::storage
