// The backend tests run again in a child process whose whole stdout and stderr are kept: no
// token value that those tests hand to the code may appear anywhere in it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/backend/backend_fixtures.h"

extern char** environ;

namespace voxella::core {
namespace {

constexpr const char* kChildMarker = "VOXELLA_TOKEN_LEAK_CHILD=1";
constexpr const char* kBackendSuites =
    "--gtest_filter=BackendAccess*:ProxyUserToken*:ProxyAuth*:HttpClient*:ConfigClient*:RolloutConfig*";

TEST(BackendSecrets, SuiteOutputCarriesNoTokenValue) {
  if (std::getenv("VOXELLA_TOKEN_LEAK_CHILD") != nullptr) GTEST_SKIP() << "already the child run";
  const std::filesystem::path output =
      std::filesystem::temp_directory_path() / ("voxella-token-leak-" + std::to_string(::getpid()) + ".log");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  std::string marker = kChildMarker;
  env.push_back(marker.data());
  env.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filter = kBackendSuites;
  std::vector<char*> argv = {program.data(), filter.data(), nullptr};

  pid_t child = 0;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  std::ifstream in(output);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(output);
  const std::string log = text.str();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
  EXPECT_NE(log.find("[  PASSED  ]"), std::string::npos) << log;
  // The failure names where the value is, never the value itself.
  if (const auto leaked = testing::token_in(log)) ADD_FAILURE() << "a token value appears at offset " << log.find(*leaked);
}

}  // namespace
}  // namespace voxella::core
