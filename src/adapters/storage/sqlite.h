#pragma once
// A thin RAII layer over the SQLite C API: one owned connection, one owned statement, typed bind
// and column helpers and a transaction guard. Every failure comes back as the connection's own
// error message so callers can wrap it in their step's text; nothing here throws or logs.
//
// A Connection is not thread-safe (it is opened without SQLite's own mutex); its owner
// serialises all use, the way DatabaseManager does behind its lock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace voxella::storage {

// What one step of a statement produced.
enum class StepResult : std::uint8_t { Row, Done };

// The storage class of a column value in the current row.
enum class ColumnType : std::uint8_t { Integer, Real, Text, Blob, Null };

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are 1-based, as in the SQL text (?1, ?2, ...). Texts are copied by SQLite.
  base::Result<void> bind(int index, std::int64_t value);
  base::Result<void> bind(int index, std::string_view value);
  // Spelled out so texts never have to choose between the view and the optional overloads.
  base::Result<void> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  base::Result<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  base::Result<void> bind_null(int index);
  // Binds the value, or NULL when absent.
  base::Result<void> bind(int index, const std::optional<std::string>& value);
  base::Result<void> bind(int index, const std::optional<std::int64_t>& value);

  // Runs until the next row or the end; an error leaves the statement to be reset or dropped.
  base::Result<StepResult> step();
  // Steps until the end, for statements whose rows do not matter.
  base::Result<void> run();
  // Rewinds for another run with the same bindings.
  void reset();

  // Column access on the current row; indexes are 0-based.
  ColumnType column_type(int index) const;
  // The value as an integer, only when it is stored as one.
  std::optional<std::int64_t> column_int64(int index) const;
  // The value as text, only when it is stored as text.
  std::optional<std::string> column_text(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  base::Result<void> check_bind(int code);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Every row of a listing, read with `read`, until the end or a failing step. A failed step cannot
// be resumed (stepping again would only repeat the failure), so the rows read so far are kept and
// the error goes to `on_failure`: a listing shows what it could read.
template <class Read, class OnFailure>
std::vector<std::invoke_result_t<Read, const Statement&>> read_rows(Statement& statement, Read read,
                                                                    OnFailure on_failure) {
  std::vector<std::invoke_result_t<Read, const Statement&>> rows;
  while (true) {
    auto stepped = statement.step();
    if (!stepped) {
      on_failure(stepped.error());
      break;
    }
    if (*stepped == StepResult::Done) break;
    rows.push_back(read(std::as_const(statement)));
  }
  return rows;
}

// Binds each value in order from ?1; the first failure is SQLite's message and the remaining
// values are left unbound.
template <class... Values>
base::Result<void> bind_all(Statement& statement, const Values&... values) {
  int index = 0;
  base::Result<void> outcome;
  [[maybe_unused]] auto bind_one = [&](const auto& value) {  // unused for a statement without parameters
    ++index;
    if (outcome) outcome = statement.bind(index, value);
  };
  (bind_one(values), ...);
  return outcome;
}

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens read-write (creating the file when missing) with URI names, extended result codes and
  // the busy timeout, without SQLite's per-connection mutex. The error is SQLite's message.
  static base::Result<Connection> open(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout);

  bool is_open() const { return db_ != nullptr; }

  // Runs a batch of statements separated by semicolons.
  base::Result<void> exec(std::string_view sql);
  // The same, run again while it fails only because another connection holds the database,
  // until `budget` has passed. For statements SQLite's busy handler does not wait for, such as
  // switching the journal mode while another process opens the same file.
  base::Result<void> exec_retrying_busy(std::string_view sql, std::chrono::milliseconds budget);
  // Compiles one statement; text after the first statement is refused, so a batch is never
  // silently cut short.
  base::Result<Statement> prepare(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // True while an explicit transaction is open.
  bool in_transaction() const;
  // The connection's message for its most recent failure.
  std::string last_error() const;
  // Whether the most recent failure was another connection holding the database (busy or
  // locked), the kind of failure that goes away when retried.
  bool last_failure_busy() const;
  // Whether the most recent failure was a UNIQUE or PRIMARY KEY constraint.
  bool last_failure_unique() const;
  // True when the main database could only be opened for reading (file mode, read-only mount).
  bool read_only() const;

  // The raw handle, for callers (benchmarks) that compare against the C API directly.
  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// Whether an error text ends in SQLite's message for a failure of the storage rather than of
// the statement: a full disk, an I/O error, a read-only file, a file that cannot be opened, or
// another connection holding the database. Such failures pass, so the same write may succeed
// later; any other failure would repeat.
bool is_passing_storage_failure(std::string_view error);

// Whether opening app.db failed for a cause that can pass by itself: another process holding the
// database past the busy timeout, a full disk or an I/O error. A start that failed so tries again.
bool is_passing_open_failure(std::string_view error);

// Whether the error says the file is not a database or its image is damaged: trying again would
// fail the same way, and the file is left as it is.
bool is_not_a_database_failure(std::string_view error);

// The error of a one-row read that found none.
inline constexpr std::string_view kNoRowsText = "Query returned no rows";

// Prepares one statement, binds `values` from ?1 and runs it to the end; the error is SQLite's
// message. The caller reads changes() or last_insert_rowid() afterwards.
template <class... Values>
base::Result<void> run_statement(Connection& conn, std::string_view sql, const Values&... values) {
  auto statement = conn.prepare(sql);
  if (!statement) return std::move(statement).take_error();
  if (auto bound = bind_all(*statement, values...); !bound) return bound;
  return statement->run();
}

// Prepares a SELECT, binds `values` from ?1 and reads its first row with `read`; kNoRowsText
// when there is none, else SQLite's message.
template <class Read, class... Values>
base::Result<std::invoke_result_t<Read, const Statement&>> select_one(Connection& conn, std::string_view sql, Read read,
                                                                      const Values&... values) {
  auto statement = conn.prepare(sql);
  if (!statement) return std::move(statement).take_error();
  if (auto bound = bind_all(*statement, values...); !bound) return std::move(bound).take_error();
  auto stepped = statement->step();
  if (!stepped) return std::move(stepped).take_error();
  if (*stepped == StepResult::Done) return base::Err(std::string(kNoRowsText));
  return read(std::as_const(*statement));
}

// An open transaction. Dropped without a successful commit while the connection is still inside
// it, it rolls back and ignores the rollback's own failure.
class Transaction {
 public:
  // "BEGIN DEFERRED"; the error is SQLite's message.
  static base::Result<Transaction> begin(Connection& conn);
  // "BEGIN IMMEDIATE": takes the write lock at once (waiting up to the busy timeout), so what is
  // read inside cannot be changed by another connection before the commit.
  static base::Result<Transaction> begin_immediate(Connection& conn);

  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Commits; on failure the guard still rolls back when it is dropped.
  base::Result<void> commit();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
  bool done_ = false;
};

}  // namespace voxella::storage
