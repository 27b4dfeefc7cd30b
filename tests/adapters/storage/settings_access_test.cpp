#include "adapters/storage/settings_access.h"

#include <gtest/gtest.h>

#include "storage_fixtures.h"

namespace voxella::storage {
namespace VOXELLA_FILE_LOCAL {

using testing::exec;
using testing::query_int;
using testing::query_text;
using testing::TempFolder;

class SettingsAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::start(temp_.path());
    ASSERT_TRUE(db_);
  }
  std::optional<std::string> stored(std::string_view key) {
    auto value = get_setting(*db_, key);
    EXPECT_TRUE(value.ok()) << value.error();
    return value.ok() ? *value : std::nullopt;
  }

  TempFolder temp_;
  SharedDatabase db_;
};

TEST_F(SettingsAccess, MissingNullAndBlobValuesReadAsAbsent) {
  exec(*db_, "INSERT INTO settings (key, value_json) VALUES ('null', NULL), ('blob', x'6f6e'), ('text', 'on')");
  EXPECT_EQ(stored("no-such-key"), std::nullopt);
  EXPECT_EQ(stored("null"), std::nullopt);
  EXPECT_EQ(stored("blob"), std::nullopt);
  EXPECT_EQ(stored("text"), "on");
}

TEST_F(SettingsAccess, SetInsertsThenReplacesAndStampsUpdatedAt) {
  ASSERT_TRUE(set_setting(*db_, "theme", "light").ok());
  exec(*db_, "UPDATE settings SET updated_at = '2000-01-01 00:00:00'");
  ASSERT_TRUE(set_setting(*db_, "theme", "dark").ok());
  EXPECT_EQ(stored("theme"), "dark");
  EXPECT_EQ(query_int(*db_, "SELECT count(*) FROM settings"), 1);
  EXPECT_EQ(query_int(*db_, "SELECT updated_at > '2000-01-01 00:00:00' FROM settings"), 1);
  // Texts are stored byte for byte, quotes and all: values are bound, never spliced into SQL.
  const std::string tricky = R"([{"key":"it's"},"'); DROP TABLE settings; --"])";
  ASSERT_TRUE(set_setting(*db_, "bindings'--", tricky).ok());
  EXPECT_EQ(stored("bindings'--"), tricky);
  EXPECT_EQ(stored("theme"), "dark");
}

TEST_F(SettingsAccess, SetManyStoresAllInOrderOrNone) {
  const std::vector<SettingPair> pairs = {{"a", "1"}, {"b", "2"}, {"a", "3"}};
  ASSERT_TRUE(set_settings(*db_, pairs).ok());
  EXPECT_EQ(stored("a"), "3");  // later pairs win: list order
  EXPECT_EQ(stored("b"), "2");
  ASSERT_TRUE(set_settings(*db_, std::vector<SettingPair>{}).ok());

  exec(*db_, "CREATE TRIGGER refuse_bad BEFORE INSERT ON settings WHEN NEW.key = 'bad'"
             " BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  const std::vector<SettingPair> with_bad = {{"a", "changed"}, {"c", "new"}, {"bad", "x"}, {"d", "never"}};
  auto stored_many = set_settings(*db_, with_bad);
  ASSERT_FALSE(stored_many.ok());
  EXPECT_EQ(stored_many.error(), "settings 原子 upsert 失败: refused by test");
  EXPECT_EQ(stored("a"), "3");
  EXPECT_EQ(stored("c"), std::nullopt);
  EXPECT_EQ(stored("d"), std::nullopt);
  // The connection is usable and outside any transaction afterwards.
  auto conn = db_->lock();
  ASSERT_TRUE(conn.ok());
  EXPECT_FALSE((*conn)->in_transaction());
}

TEST_F(SettingsAccess, SingleSetFailureIsReported) {
  exec(*db_, "CREATE TRIGGER refuse_all BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'read-only'); END");
  auto set = set_setting(*db_, "theme", "dark");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), "settings upsert 失败: read-only");
}

// A read that fails must not look like "no value": the preferences load would then write its
// defaults over what the user stored.
TEST_F(SettingsAccess, QueryFailuresAreErrorsNotAbsentValues) {
  exec(*db_, "DROP TABLE settings");
  auto unprepared = get_setting(*db_, "theme");
  ASSERT_FALSE(unprepared.ok());
  EXPECT_EQ(unprepared.error(), "settings 查询准备失败: no such table: settings");

  // A view whose value fails while the row is computed: the statement prepares, the step fails.
  exec(*db_, "CREATE VIEW settings AS SELECT 'theme' AS key, json_extract('{broken', '$') AS value_json");
  auto failed = get_setting(*db_, "theme");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "settings 查询失败: malformed JSON");
}

}  // namespace
}  // namespace voxella::storage
