/*
 * Checks how attached files reach the page: files the user dropped or picked can be read back as
 * names with base64 contents, within limits on count and size. The tests make real files in a
 * folder of their own, put some into the approved set the commands share, then run the commands
 * through the dispatcher as the agent card window. The last test also drives the file opener and
 * reader directly, because there a file must change between measuring and reading.
 */
#include "app/commands/context_file_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "app/commands/command_fixture.h"
#include "base/base64.h"
#include "base/json/value.h"
#include "base/log.h"
#include "base/regular_file.h"

namespace voxella::app::commands {
namespace VOXELLA_FILE_LOCAL {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = base::json;

constexpr std::uint64_t kMiB = 1 << 20;
const std::string kNotApproved = "read_context_files: an attached file was not approved by the user";
const std::string kNotAvailable = "read_context_files: an attached file is not available";

class ContextFilesTest : public testing::CommandFixture {
 protected:
  ContextFilesTest()
      : dir_(fs::temp_directory_path() /
             ("voxella-context-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {
    fs::create_directories(dir_);
    // A path that runs through a folder link is refused on opening, so the folder goes by its real
    // name in case the temporary directory is itself reached through one.
    dir_ = fs::canonical(dir_);
    services_->dialogs = std::make_shared<framework::Dialogs>();
    // The commands get the same set the test holds, so a test can approve files without a dialog
    // and inspect the set afterwards.
    app_.manage(approved_);
  }
  ~ContextFilesTest() override {
    // Stops the jobs before their folder goes; the base destructor then calls shutdown a second
    // time.
    runtime_.shutdown();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The stream is a temporary, closed at the end of its statement, so the bytes are in the file
  // when the path is returned.
  fs::path file(const std::string& name, std::uint64_t size = 3, char fill = 'x') {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
    return path;
  }
  std::string call(std::string_view command, const json::Value& args) {
    std::string answer = outcome_json(command, args, "agent-card");
    return answer.starts_with("ok:") ? answer.substr(3) : answer;
  }
  std::string read(const std::vector<fs::path>& paths) {
    json::Array list;
    for (const auto& p : paths) list.push_back(json::Value(p.string()));
    return call("read_context_files", json::Value(json::Object{{"paths", json::Value(std::move(list))}}));
  }
  std::string pick() { return call("pick_files", json::Value(json::Object{})); }
  void approve(const std::vector<fs::path>& paths) { approve_dropped_files(*approved_, paths); }
  // Puts the name in unescaped, so it suits only names without quotes or backslashes.
  static std::string item(const std::string& name, const std::string& bytes) {
    return R"({"filename":")" + name + R"(","content_base64":")" + base::base64_encode(bytes) + R"("})";
  }

  // Counts up across the tests of one process, while the process id in the folder name keeps
  // parallel processes apart.
  static inline int counter_ = 0;
  fs::path dir_;
  std::shared_ptr<ApprovedAttachments> approved_ = std::make_shared<ApprovedAttachments>();
};

TEST_F(ContextFilesTest, OnlyApprovedFilesAreReadInTheirOrder) {
  const fs::path a = file("a.md", 3, 'a');
  const fs::path b = file("b.txt", 0);
  EXPECT_EQ(read({}), "[]");
  EXPECT_EQ(read({a}), kNotApproved);  // nothing approved yet
  // A missing file is reported as such before approval is considered, and approving its path below
  // changes nothing.
  EXPECT_EQ(read({dir_ / "missing.md"}), kNotAvailable);
  approve({a, b, dir_ / "missing.md"});
  EXPECT_EQ(read({dir_ / "missing.md"}), kNotAvailable);
  // The answer follows the order of the request, b before a, though a was approved first; an empty
  // file gives empty content.
  EXPECT_EQ(read({b, a}), "[" + item("b.txt", "") + "," + item("a.md", "aaa") + "]");
  const fs::path c = file("c.md");
  EXPECT_EQ(read({a, c}), kNotApproved);  // the first error ends the call, no partial answer
}

TEST_F(ContextFilesTest, TheCapsCountBytesPerFileAndInTotal) {
  const fs::path exact = file("exact.bin", 10 * kMiB);
  const fs::path over = file("over.bin", 10 * kMiB + 1);
  // Each is under the 10 MiB file cap, but together they make 27 MiB, so only the total can refuse
  // them.
  const fs::path n1 = file("n1.bin", 9 * kMiB), n2 = file("n2.bin", 9 * kMiB), n3 = file("n3.bin", 9 * kMiB);
  approve({exact, over, n1, n2, n3});
  const std::string answer = read({exact});
  EXPECT_EQ(answer.size(), item("exact.bin", std::string(10 * kMiB, 'x')).size() + 2);
  EXPECT_EQ(read({over}), "read_context_files: an attached file exceeds the per-file size cap");
  EXPECT_EQ(read({n1, n2, n3}), "read_context_files: attached files exceed the total size cap");
}

TEST_F(ContextFilesTest, FivePathsAtMostAndLaterOnesAreNeverLookedAt) {
  std::vector<fs::path> paths;
  for (int i = 0; i < 5; ++i) paths.push_back(file("f" + std::to_string(i) + ".md", 1));
  approve(paths);
  // Either of these two would fail the call if it were examined, so an array of five shows that
  // neither was.
  paths.push_back(dir_ / "missing.md");
  paths.push_back(file("unapproved.md"));
  const json::Value answer = *json::parse(read(paths));
  ASSERT_TRUE(answer.is_array());
  EXPECT_EQ(answer.as_array().size(), 5u);
}

TEST_F(ContextFilesTest, ARelativePathOrALinkIsApprovedAsTheFileItReaches) {
  const fs::path real = file("real.md", 4, 'r');
  fs::create_symlink(real, dir_ / "link.md");
  const fs::path old = fs::current_path();
  // The working directory belongs to the whole process, so it is put back before the reads below.
  fs::current_path(dir_);
  approve({"link.md"});
  fs::current_path(old);
  EXPECT_EQ(read({real}), "[" + item("real.md", "rrrr") + "]");
  // Replaced by a link to a file nobody approved, it is refused.
  const fs::path secret = file("secret.md");
  fs::remove(real);
  fs::create_symlink(secret, real);
  EXPECT_EQ(read({real}), kNotApproved);
}

TEST_F(ContextFilesTest, TheApprovedSetKeepsTheNewest256InApprovalOrder) {
  const fs::path first = file("first.md");
  const fs::path second = file("second.md");
  approve({first, second});
  approve({first});  // again: one entry, and its age is not renewed
  EXPECT_EQ(approved_->order.size(), 2u);
  std::vector<fs::path> more;
  // 2 + 254 = 256 fills the set exactly, so the next new file is the first to push one out.
  for (int i = 0; i < 254; ++i) more.push_back(file("m" + std::to_string(i) + ".md", 1));
  approve(more);
  EXPECT_NE(read({first}), kNotApproved);  // 256 approved, still in
  approve({file("last.md", 1)});
  EXPECT_EQ(read({first}), kNotApproved);  // the oldest went, though approved again later
  EXPECT_NE(read({second}), kNotApproved);
  approve({file("after.md", 1)});
  EXPECT_EQ(read({second}), kNotApproved);
  EXPECT_EQ(approved_->paths.size(), 256u);
  EXPECT_EQ(approved_->order.size(), 256u);
}

TEST_F(ContextFilesTest, PicksAreCappedAtFiveApprovedAndAnsweredAsTheDialogGaveThem) {
  std::vector<framework::DialogEntry> entries;
  std::vector<fs::path> files;
  for (int i = 0; i < 7; ++i) {
    files.push_back(file("p" + std::to_string(i) + ".md", 1));
    entries.push_back({files.back().string(), true});
  }
  // The dialog's list becomes p0, the content address, p1, the bad name, then p2 to p6. The two
  // unusable entries are skipped before counting, so the log says 7 and the cap leaves p0 to p4.
  entries.insert(entries.begin() + 1, framework::DialogEntry{"content://provider/doc", false});
  entries.insert(entries.begin() + 3, framework::DialogEntry{(dir_ / "bad-\xff.md").string(), true});  // not UTF-8
  services_->dialogs->script(framework::DialogAnswer::chose(entries));
  base::CapturedLines lines;
  json::Array expected;
  for (int i = 0; i < 5; ++i) expected.push_back(json::Value(files[i].string()));
  EXPECT_EQ(pick(), json::write(json::Value(std::move(expected))));
  EXPECT_TRUE(lines.contains("pick_files: user selected 7 files; truncating to cap 5 (GOALS §8 Q4-1)"));
  EXPECT_NE(read({files[4]}), kNotApproved);
  EXPECT_EQ(read({files[5]}), kNotApproved);
  const auto shown = services_->dialogs->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].multiple);
  EXPECT_EQ(
      shown[0].filters,
      (std::vector<framework::DialogFilter>{{"VOXELLA 支持的文件", {"md", "txt", "pdf", "xlsx", "pptx", "docx"}}}));

  services_->dialogs->script(framework::DialogAnswer::cancel());
  EXPECT_EQ(pick(), "[]");
  EXPECT_EQ(approved_->paths.size(), 5u);
}

// Made safe: what is read is the approved plain file, and no more than the cap.
TEST_F(ContextFilesTest, AFifoIsRefusedAtOnceAndAFileThatGrowsPastTheCapToo) {
  // Opening a pipe for reading normally waits for a writer; an error here instead of "no answer"
  // shows that the command does not hang.
  const fs::path fifo = dir_ / "pipe.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  approve({fifo});
  EXPECT_EQ(read({fifo}), "read_context_files: failed to read an attached file");

  const fs::path growing = file("grow.bin", 10);
  auto opened = base::RegularFile::open(growing);
  ASSERT_TRUE(std::holds_alternative<base::RegularFile>(opened));
  auto& handle = std::get<base::RegularFile>(opened);
  EXPECT_EQ(handle.size(), 10u);
  std::ofstream(growing, std::ios::binary | std::ios::app) << std::string(100, 'y');
  // The file now holds 110 bytes, but reading stops one past the limit: 21 bytes are enough to
  // tell that 20 was exceeded.
  EXPECT_EQ(handle.read_at_most(20)->size(), 21u);  // past the cap: the caller refuses it

  // Grown past the cap after it was measured and opened: what was read is refused.
  const fs::path exact = file("exact.bin", 10 * kMiB);
  const std::set<fs::path> approved{exact};
  const auto grow = [](const fs::path& path) { std::ofstream(path, std::ios::binary | std::ios::app) << "more"; };
  const auto grown = read_approved_files({exact.string()}, approved, grow);
  ASSERT_FALSE(grown.ok());
  EXPECT_EQ(grown.error(), "read_context_files: an attached file exceeds the per-file size cap");
  // Cuts off the four added bytes; exactly at the cap, and with no hook to grow it, the same file
  // reads.
  fs::resize_file(exact, 10 * kMiB);
  EXPECT_TRUE(read_approved_files({exact.string()}, approved).ok());

  // A path through a folder link leads elsewhere than it names.
  fs::create_directory_symlink(dir_, dir_ / "via");
  // A link among the folders and a link as the last part give different failures: Elsewhere here,
  // Open below.
  EXPECT_EQ(std::get<base::RegularFile::Failure>(base::RegularFile::open(dir_ / "via" / "grow.bin")),
            base::RegularFile::Failure::Elsewhere);
  fs::create_symlink(growing, dir_ / "last-link.bin");
  EXPECT_EQ(std::get<base::RegularFile::Failure>(base::RegularFile::open(dir_ / "last-link.bin")),
            base::RegularFile::Failure::Open);
}

}  // namespace
}  // namespace voxella::app::commands
