/*
 * Wraps SQLite's C handles in owning objects and turns its result codes into results that carry
 * SQLite's message. A Connection opens the file and prepares Statements, which are bound, stepped
 * and read column by column; a Transaction sends its BEGIN through the connection and rolls back
 * on destruction unless it was committed. Error text and codes live in the connection handle and
 * later calls replace them, so they must be read right after the failure. The closing functions
 * classify a failure from its message text alone, for callers that no longer have the handle.
 */
#include "adapters/storage/sqlite.h"

#include <sqlite3.h>

#include <initializer_list>
#include <limits>
#include <utility>

namespace voxella::storage {
namespace {

constexpr std::string_view kBeginDeferred = "BEGIN DEFERRED";
constexpr std::string_view kBeginImmediate = "BEGIN IMMEDIATE";
constexpr int kBusyRetryPauseMs = 5;
// For example, SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, which is SQLITE_BUSY.
constexpr int kPrimaryResultMask = 0xff;  // extended result codes carry the primary code in the low byte
constexpr std::string_view kCommit = "COMMIT";
constexpr std::string_view kRollback = "ROLLBACK";
constexpr std::string_view kTrailingStatementText = "SQL 文本含有多条语句";
constexpr std::string_view kSqliteTooLongText = "SQL 文本过长";

// SQLite leaves the handle null when it cannot allocate one, so there is nothing to ask for a
// message.
std::string message_of(sqlite3* db) {
  if (db == nullptr) return "out of memory";
  return sqlite3_errmsg(db);
}

// Decides whether the text after the first statement is harmless: "; \n" passes, while a second
// statement or even a trailing SQL comment does not.
bool only_separators(const char* begin, const char* end) {
  for (const char* p = begin; p < end; ++p) {
    if (*p != ';' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
  }
  return true;
}

}  // namespace

// ---- Statement ----

Statement::~Statement() { sqlite3_finalize(stmt_); }

// Emptying the source leaves its destructor a null pointer, which sqlite3_finalize ignores, so the
// statement is finalized once.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

base::Result<void> Statement::check_bind(int code) {
  if (code == SQLITE_OK) return base::Ok();
  return base::Err(message_of(db_));
}

base::Result<void> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

base::Result<void> Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may die before the
  // statement is stepped. The length is passed because a view need not be terminated.
  return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

base::Result<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

base::Result<void> Statement::bind(int index, const std::optional<std::string>& value) {
  if (!value) return bind_null(index);
  return bind(index, std::string_view(*value));
}

base::Result<void> Statement::bind(int index, const std::optional<std::int64_t>& value) {
  if (!value) return bind_null(index);
  return bind(index, *value);
}

base::Result<StepResult> Statement::step() {
  int code = sqlite3_step(stmt_);
  if (code == SQLITE_ROW) return StepResult::Row;
  if (code == SQLITE_DONE) return StepResult::Done;
  return base::Err(message_of(db_));
}

// Steps to completion and discards rows on the way, so a statement that returns rows still takes
// full effect.
base::Result<void> Statement::run() {
  for (;;) {
    auto stepped = step();
    if (!stepped) return std::move(stepped).take_error();
    if (*stepped == StepResult::Done) return base::Ok();
  }
}

// The result code is dropped because it only repeats the failure of the last step. Bound values
// survive a reset.
void Statement::reset() { sqlite3_reset(stmt_); }

ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Real;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

std::optional<std::int64_t> Statement::column_int64(int index) const {
  // The type is checked first because SQLite would convert silently: the text "12" would read as
  // 12 and "abc" as 0.
  if (column_type(index) != ColumnType::Integer) return std::nullopt;
  return sqlite3_column_int64(stmt_, index);
}

std::optional<std::string> Statement::column_text(int index) const {
  if (column_type(index) != ColumnType::Text) return std::nullopt;
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  if (text == nullptr) return std::nullopt;  // out of memory while converting
  // The byte count is asked for after the text, since fetching the text may convert the value and
  // change its size. Using it keeps embedded zero bytes.
  auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
  return std::string(reinterpret_cast<const char*>(text), size);
}

// ---- Connection ----

Connection::~Connection() { sqlite3_close_v2(db_); }

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

base::Result<Connection> Connection::open(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout) {
  // NOMUTEX turns off SQLite's own locking of the connection, so callers must keep two threads
  // from using it at once.
  constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  sqlite3* db = nullptr;
  int code = sqlite3_open_v2(path.string().c_str(), &db, kFlags, nullptr);
  // Even a failed open hands back a handle carrying the message; it must still be closed.
  Connection conn(db);
  if (code != SQLITE_OK) return base::Err(message_of(db));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
  return conn;
}

base::Result<void> Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string.
  std::string text(sql);
  char* message = nullptr;
  // SQLite allocates the message, so it is copied and then released with sqlite3_free, which
  // accepts null. Statements that ran before the failing one keep their effect unless a
  // surrounding transaction is rolled back.
  int code = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (code == SQLITE_OK) return base::Ok();
  std::string error = message != nullptr ? std::string(message) : message_of(db_);
  sqlite3_free(message);
  return base::Err(std::move(error));
}

base::Result<void> Connection::exec_retrying_busy(std::string_view sql, std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    auto ran = exec(sql);
    // The deadline is tested after the attempt, so a zero budget still gets one try. Failures
    // other than busy or locked return at once. The total wait can exceed the budget, because an
    // attempt may itself wait for the busy timeout.
    if (ran || !last_failure_busy() || std::chrono::steady_clock::now() >= deadline) return ran;
    sqlite3_sleep(kBusyRetryPauseMs);  // the same wait SQLite's own busy handler makes
  }
}

base::Result<Statement> Connection::prepare(std::string_view sql) {
  // sqlite3_prepare_v2 takes the length as an int; a larger size would not survive the cast below.
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return base::Err(std::string(kSqliteTooLongText));
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int code = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  // The handle is owned before the checks, so the early returns below finalize it.
  Statement statement(db_, stmt);
  if (code != SQLITE_OK) return base::Err(message_of(db_));
  // SQLite compiles just the first statement and points tail at the rest. Refusing leftovers keeps
  // "DELETE ...; INSERT ..." from silently running only its first half.
  if (tail != nullptr && !only_separators(tail, sql.data() + sql.size())) {
    return base::Err(std::string(kTrailingStatementText));
  }
  return statement;
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// SQLite switches autocommit off while a transaction is open, so 0 means one is in progress.
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

std::string Connection::last_error() const { return message_of(db_); }

// Valid only directly after the failing call, before another call on this connection replaces the
// code.
bool Connection::last_failure_busy() const {
  if (db_ == nullptr) return false;
  const int primary = sqlite3_extended_errcode(db_) & kPrimaryResultMask;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool Connection::last_failure_unique() const {
  if (db_ == nullptr) return false;
  const int code = sqlite3_extended_errcode(db_);
  // SQLite reports a duplicate primary key under its own code, separate from other unique
  // constraints, so both are tested. The migrations rely on this to accept a version row that
  // already exists.
  return code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY;
}

bool Connection::read_only() const { return db_ != nullptr && sqlite3_db_readonly(db_, "main") == 1; }

// ---- Transaction ----

base::Result<Transaction> Transaction::begin(Connection& conn) {
  // DEFERRED takes no lock until the first statement needs one, so contention surfaces later than
  // with begin_immediate, which claims the write lock here.
  if (auto begun = conn.exec(kBeginDeferred); !begun) return std::move(begun).take_error();
  return Transaction(conn);
}

base::Result<Transaction> Transaction::begin_immediate(Connection& conn) {
  if (auto begun = conn.exec(kBeginImmediate); !begun) return std::move(begun).take_error();
  return Transaction(conn);
}

// The moved-from guard is marked done, so only the new one can roll back.
Transaction::Transaction(Transaction&& other) noexcept : conn_(other.conn_), done_(std::exchange(other.done_, true)) {}

Transaction::~Transaction() {
  // Some failures, such as a full disk, can make SQLite roll back by itself; a ROLLBACK would then
  // fail for lack of a transaction.
  if (done_ || !conn_->in_transaction()) return;
  (void)conn_->exec(kRollback);  // the failure that brought us here is the one worth reporting
}

base::Result<void> Transaction::commit() {
  auto committed = conn_->exec(kCommit);
  // A failed commit leaves done_ false. A busy COMMIT keeps the transaction open, and the
  // destructor then rolls it back.
  if (committed) done_ = true;
  return committed;
}

namespace {

// SQLite's messages are fixed English texts, one per primary result code, whatever the extended
// code; callers pass them on at the end of their own step's text.
bool ends_with_message_of(std::string_view error, std::initializer_list<int> codes) {
  for (int code : codes) {
    // Only the ending is compared, so "settings 查询失败: database is locked" matches SQLITE_BUSY. A
    // caller that appends text after the message breaks the match.
    if (error.ends_with(sqlite3_errstr(code))) return true;
  }
  return false;
}

}  // namespace

bool is_passing_storage_failure(std::string_view error) {
  return ends_with_message_of(
      error, {SQLITE_FULL, SQLITE_IOERR, SQLITE_READONLY, SQLITE_CANTOPEN, SQLITE_BUSY, SQLITE_LOCKED});
}

// Narrower than the check above: a read-only file or one that cannot be opened does not count as
// passing here.
bool is_passing_open_failure(std::string_view error) {
  return ends_with_message_of(error, {SQLITE_BUSY, SQLITE_LOCKED, SQLITE_FULL, SQLITE_IOERR});
}

bool is_not_a_database_failure(std::string_view error) {
  return ends_with_message_of(error, {SQLITE_NOTADB, SQLITE_CORRUPT});
}

}  // namespace voxella::storage
