#pragma once
// The configs folder shipped beside the program: where it is, whether the required files are
// there, and reading one of its files as text. Nothing here is cached or stops start-up: a
// missing folder or file is reported and the program runs on with empty tables.
//
// Release builds look only beside the executable. Development builds also accept a bundle layout
// (…/Contents/Resources/configs) and a configs folder five levels above the executable's folder,
// so that files outside the install folder (schema SQL run on every start) can never reach a
// shipped program.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace voxella::core {

// The folders the program reads its shipped configuration from.
struct ConfigDirs {
  std::filesystem::path configs;
  std::filesystem::path prompts;    // configs/prompts; carried for its readers, never checked
  std::filesystem::path providers;  // configs/providers; likewise
};

// Which look-ups the locator may use.
enum class ConfigLookup : std::uint8_t {
  BesideExecutable,  // release: only <exe folder>/configs
  Development,       // bundle layout, then five levels up, then beside the executable
};

#if defined(VOXELLA_DEV_CONFIGS)
inline constexpr ConfigLookup kDefaultConfigLookup = ConfigLookup::Development;
#else
inline constexpr ConfigLookup kDefaultConfigLookup = ConfigLookup::BesideExecutable;
#endif

// The files that must be present, in the order they are checked and reported.
inline constexpr std::string_view kRequiredConfigFiles[] = {
    "state_transitions.yaml", "process_map.yaml", "browser_title_rules.yaml", "error_codes.yaml",
    "schema.sql", "schema_v2.sql", "schema_v3.sql", "schema_v4.sql", "schema_v5.sql", "schema_v6.sql",
};

// Finds the configs folder for the running executable's path (nothing when the OS could not
// give it, so the current directory is used). A pure function of the path and the file system.
ConfigDirs locate_config_dirs(const std::optional<std::filesystem::path>& executable,
                              ConfigLookup lookup = kDefaultConfigLookup);

// The running executable's path as the OS reports it, or nothing.
std::optional<std::filesystem::path> current_executable_path();

// One "配置文件缺失: {path}" message per required file that does not exist, in table order;
// empty when all are present.
std::vector<std::string> check_required_config_files(const std::filesystem::path& configs);

// The start-up check: locates the folder, logs it, checks the required files and logs either the
// single confirmation line or one warning per missing file. Returns the located folders.
ConfigDirs run_startup_config_check(const std::optional<std::filesystem::path>& executable,
                                    ConfigLookup lookup = kDefaultConfigLookup);

// True when a metadata query on `path` succeeds (links followed); files and folders alike.
bool path_exists(const std::filesystem::path& path);

// The whole file `name` of `configs` as UTF-8 text, or "读取配置 {path} 失败: {reason}".
base::Result<std::string> read_config_file(const std::filesystem::path& configs, std::string_view name);

// The whole file at `path` as UTF-8 text, or the system's reason (missing, access, a folder,
// not UTF-8) for the caller to wrap in its own message.
base::Result<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace voxella::core
