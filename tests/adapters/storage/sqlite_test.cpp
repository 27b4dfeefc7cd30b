/*
 * Runs the SQLite wrapper against a real database file and checks what its callers rely on:
 * refused statements, typed column reads, and transactions that undo themselves. The fixture gives
 * each wrapper test its own folder, an open connection and an empty table `t`; the tests then work
 * through prepare, bind, step and run. The last test needs no database: it feeds error texts to
 * the three functions that sort storage failures by how the text ends.
 */
#include "adapters/storage/sqlite.h"

#include <gtest/gtest.h>

#include <functional>

#include "storage_fixtures.h"

namespace voxella::storage {
namespace VOXELLA_FILE_LOCAL {

class SqliteWrapper : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open(temp_.path() / "t.db", std::chrono::milliseconds{0});
    ASSERT_TRUE(opened.ok()) << opened.error();
    conn_ = std::move(*opened);
    // Column `v` has no declared type, so SQLite applies no affinity and keeps a value in the
    // storage class it was bound with. The column type checks depend on that.
    ASSERT_TRUE(conn_.exec("CREATE TABLE t (k TEXT PRIMARY KEY, v)").ok());
  }
  // The EXPECT also does the work: its `step()` moves the statement onto the single result row
  // before the column is read. A failure gives -1, which no expected row count equals.
  std::int64_t rows() {
    auto count = conn_.prepare("SELECT count(*) FROM t");
    EXPECT_TRUE(count.ok() && count->step().ok());
    return count.ok() ? count->column_int64(0).value_or(-1) : -1;
  }

  // Declared before `conn_` so that it is destroyed after it: the connection goes first, then the
  // folder that holds t.db.
  testing::TempFolder temp_;
  Connection conn_;
};

TEST_F(SqliteWrapper, PrepareRefusesASecondStatementInsteadOfDroppingIt) {
  auto two = conn_.prepare("INSERT INTO t VALUES ('a', 1); DELETE FROM t");
  ASSERT_FALSE(two.ok());
  // Only whitespace follows the semicolon, so this still counts as one statement.
  EXPECT_TRUE(conn_.prepare("SELECT 1;\n  ").ok());
  auto broken = conn_.prepare("SELEC 1");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "near \"SELEC\": syntax error");
}

TEST_F(SqliteWrapper, BindsAndReadsEachStorageClass) {
  auto insert = conn_.prepare("INSERT INTO t VALUES (?1, ?2)");
  ASSERT_TRUE(insert.ok());
  const std::string key = "text";
  struct Case {
    std::function<base::Result<void>(Statement&)> bind;
    ColumnType type;
  };
  // The explicit length 3 keeps the zero byte inside the text; without it the view would end at
  // `a`. An empty optional binds as NULL, a filled one as the value it holds.
  const Case cases[] = {
      {[&](Statement& s) { return s.bind(2, std::string_view("a\0b", 3)); }, ColumnType::Text},
      {[&](Statement& s) { return s.bind(2, std::int64_t{-7}); }, ColumnType::Integer},
      {[&](Statement& s) { return s.bind(2, std::optional<std::string>{}); }, ColumnType::Null},
      {[&](Statement& s) { return s.bind(2, std::optional<std::int64_t>{42}); }, ColumnType::Integer},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // comes before both binds.
    insert->reset();
    ASSERT_TRUE(insert->bind(1, key + std::to_string(i)).ok());
    ASSERT_TRUE(cases[i].bind(*insert).ok());
    ASSERT_TRUE(insert->run().ok()) << conn_.last_error();
    auto select = conn_.prepare("SELECT v FROM t WHERE k = ?1");
    ASSERT_TRUE(select.ok());
    ASSERT_TRUE(select->bind(1, key + std::to_string(i)).ok());
    ASSERT_EQ(select->step().value_or(StepResult::Done), StepResult::Row);
    EXPECT_EQ(select->column_type(0), cases[i].type) << i;
    // Typed reads never convert: a number is no text and a text no number.
    EXPECT_EQ(select->column_text(0).has_value(), cases[i].type == ColumnType::Text) << i;
    EXPECT_EQ(select->column_int64(0).has_value(), cases[i].type == ColumnType::Integer) << i;
  }
  auto text = conn_.prepare("SELECT v FROM t WHERE k = 'text0'");
  ASSERT_TRUE(text.ok() && text->step().ok());
  EXPECT_EQ(text->column_text(0), std::string("a\0b", 3));
}

TEST_F(SqliteWrapper, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = Transaction::begin(conn_);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(conn_.exec("INSERT INTO t VALUES ('dropped', 1)").ok());
    EXPECT_TRUE(conn_.in_transaction());
  }
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_EQ(rows(), 0);
  {
    auto tx = Transaction::begin(conn_);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(conn_.exec("INSERT INTO t VALUES ('kept', 1)").ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  EXPECT_EQ(rows(), 1);
  // A transaction the SQL itself already ended leaves nothing for the guard to undo.
  {
    auto tx = Transaction::begin(conn_);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(conn_.exec("INSERT INTO t VALUES ('also kept', 1); COMMIT;").ok());
  }
  EXPECT_EQ(rows(), 2);
  auto nested = Transaction::begin(conn_);
  ASSERT_TRUE(nested.ok());
  auto inner = Transaction::begin(conn_);
  ASSERT_FALSE(inner.ok());
  EXPECT_EQ(inner.error(), "cannot start a transaction within a transaction");
}

// Which failures of opening app.db are worth trying again, and which say the file is no database.
TEST(StorageFailures, OpenFailuresAreToldApartByTheirEnding) {
  struct Case {
    std::string_view error;
    bool passing_open;
    bool not_a_database;
    bool passing_save;
  };
  // Only the ending decides, so a prefix is allowed but text after the phrase is not: "database is
  // locked, said someone" matches nothing. Read-only and unable-to-open errors are worth another
  // try for a save but not for an open.
  const Case cases[] = {
      {"设置 WAL 模式失败: database is locked", true, false, true},
      {"schema 初始化失败: database table is locked", true, false, true},
      {"database or disk is full", true, false, true},
      {"打开数据库失败 /x/app.db: disk I/O error", true, false, true},
      {"设置 WAL 模式失败: file is not a database", false, true, false},
      {"schema 初始化失败: database disk image is malformed", false, true, false},
      {"attempt to write a readonly database", false, false, true},
      {"unable to open database file", false, false, true},
      {"数据库文件只读，无法写入: /x/app.db", false, false, false},
      {"database is locked, said someone", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_passing_open_failure(c.error), c.passing_open) << c.error;
    EXPECT_EQ(is_not_a_database_failure(c.error), c.not_a_database) << c.error;
    EXPECT_EQ(is_passing_storage_failure(c.error), c.passing_save) << c.error;
  }
}

}  // namespace
}  // namespace voxella::storage
