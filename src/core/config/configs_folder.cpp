/*
 * Finds the configs folder from the executable's path, reports required files that are absent, and
 * reads files as checked UTF-8 text. The start-up check chains the locating and checking steps and
 * returns the folders even when files are missing, so a reader must handle its own errors.
 */
#include "core/config/configs_folder.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "base/c_file.h"
#include "base/executable_path.h"
#include "base/log.h"
#include "base/utf8.h"

namespace voxella::core {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kConfigsName = "configs";
constexpr std::string_view kPromptsName = "prompts";
constexpr std::string_view kProvidersName = "providers";
constexpr std::string_view kBundleContents = "Contents";
constexpr std::string_view kBundleResources = "Resources";
constexpr int kLevelsUp = 5;

constexpr std::string_view kRootLine = "[config] 配置根目录: {}";
constexpr std::string_view kAllPresentLine = "[config] 所有必须配置文件校验通过";
constexpr std::string_view kMissingLine = "[config] ⚠ {}";
constexpr std::string_view kMissingMessage = "配置文件缺失: {}";
constexpr std::string_view kReadFailed = "读取配置 {} 失败: {}";
constexpr std::string_view kNotUtf8 = "content is not valid UTF-8";

// A path's parent by components: a root or an empty path has none, "name" has "".
std::optional<fs::path> parent_of(const fs::path& p) {
  if (!p.has_relative_path()) return std::nullopt;
  return p.parent_path();
}

// Takes the first development candidate that exists. The folder beside the executable is the last
// resort and is returned unchecked, so the result may not exist.
fs::path locate_configs(const std::optional<fs::path>& executable, ConfigLookup lookup) {
  fs::path exe_dir = ".";
  if (executable) {
    if (auto parent = parent_of(*executable)) exe_dir = *parent;
  }
  if (lookup == ConfigLookup::Development) {
    // For X.app/Contents/MacOS/app the executable's folder is MacOS and its parent is Contents,
    // which leads to X.app/Contents/Resources/configs.
    if (auto contents = parent_of(exe_dir); contents && contents->filename() == kBundleContents) {
      fs::path candidate = *contents / kBundleResources / kConfigsName;
      if (path_exists(candidate)) return candidate;
    }
    std::optional<fs::path> ancestor = exe_dir;
    // Counts from the executable's folder: /w/a/b/c/d/e/app starts at /w/a/b/c/d/e and arrives at
    // /w. A shorter path runs out of parents, and the candidate is skipped.
    for (int i = 0; i < kLevelsUp && ancestor; ++i) ancestor = parent_of(*ancestor);
    if (ancestor) {
      fs::path candidate = *ancestor / kConfigsName;
      if (path_exists(candidate)) return candidate;
    }
  }
  return exe_dir / kConfigsName;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

// The error code is the whole test, so a path that may not be queried counts as absent, as does a
// link whose target is gone.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  [[maybe_unused]] const auto status = fs::status(path, ec);
  return !ec;
}

ConfigDirs locate_config_dirs(const std::optional<fs::path>& executable, ConfigLookup lookup) {
  fs::path configs = locate_configs(executable, lookup);
  return ConfigDirs{configs, configs / kPromptsName, configs / kProvidersName};
}

std::optional<fs::path> current_executable_path() { return base::current_executable_path(); }

std::vector<std::string> check_required_config_files(const fs::path& configs) {
  std::vector<std::string> missing;
  for (std::string_view name : kRequiredConfigFiles) {
    const fs::path file = configs / name;
    if (!path_exists(file)) missing.push_back(fmt::format(fmt::runtime(kMissingMessage), file.string()));
  }
  return missing;
}

ConfigDirs run_startup_config_check(const std::optional<fs::path>& executable, ConfigLookup lookup) {
  ConfigDirs dirs = locate_config_dirs(executable, lookup);
  base::log_linef(fmt::runtime(kRootLine), dirs.configs.string());
  const auto missing = check_required_config_files(dirs.configs);
  if (missing.empty()) {
    base::log_line(kAllPresentLine);
  } else {
    for (const auto& message : missing) base::log_linef(fmt::runtime(kMissingLine), message);
  }
  return dirs;
}

base::Result<std::string> read_utf8_file(const fs::path& path) {
  // Cleared so that an error left by an earlier call is not reported as the reason here.
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(base::open_c_file(path, "rb"));
  if (!file) return base::Err(errno_text(errno));
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, n);
    // A short read is the end or an error; ferror below tells which. EIO stands in when the failed
    // read left no errno.
    if (n < sizeof buffer) break;
  }
  // A folder opens on POSIX systems; its first read is what fails.
  if (std::ferror(file.get())) return base::Err(errno_text(errno != 0 ? errno : EIO));
  // Checked on the whole text because a multi-byte character may straddle two 64 KiB reads.
  if (!base::utf8::is_valid(text)) return base::Err(std::string(kNotUtf8));
  return text;
}

// `name` should be relative, since joining an absolute path would replace the configs folder.
base::Result<std::string> read_config_file(const fs::path& configs, std::string_view name) {
  const fs::path file = configs / name;
  auto text = read_utf8_file(file);
  if (!text) return base::Errf(kReadFailed, file.string(), text.error());
  return text;
}

}  // namespace voxella::core
