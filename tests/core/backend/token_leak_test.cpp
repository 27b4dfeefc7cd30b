// The backend tests run again in a child process whose whole stdout and stderr are kept: no
// token value that those tests hand to the code may appear anywhere in it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include "base/executable_path.h"
#include "core/backend/backend_fixtures.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

constexpr const char* kChildVariable = "VOXELLA_TOKEN_LEAK_CHILD";
constexpr const char* kBackendSuites =
    "--gtest_filter=BackendAccess*:ProxyUserToken*:ProxyAuth*:HttpClient*:ConfigClient*:RolloutConfig*";

struct ChildRun {
  bool exited_cleanly = false;  // ran to its end with exit code 0
  std::string error;            // why it could not be started
};

#ifdef _WIN32
// The suite program again, its stdout and stderr both into `output`, the marker in its environment.
ChildRun run_backend_suites(const std::filesystem::path& output) {
  const auto program = base::current_executable_path();
  if (!program) return {false, "no path of the running program"};
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE file = CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {false, "output file not created: " + std::to_string(GetLastError())};
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = file;
  startup.hStdError = file;
  std::wstring command = L"\"" + program->wstring() + L"\" ";
  for (const char* c = kBackendSuites; *c != '\0'; ++c) command.push_back(static_cast<wchar_t>(*c));
  // The child takes this process's environment, with the marker set for it alone.
  SetEnvironmentVariableA(kChildVariable, "1");
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(program->c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &process);
  const DWORD start_error = GetLastError();
  SetEnvironmentVariableA(kChildVariable, nullptr);
  CloseHandle(file);
  if (!started) return {false, "CreateProcess failed: " + std::to_string(start_error)};
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {code == 0, ""};
}

std::string run_id() { return std::to_string(GetCurrentProcessId()); }
#else
ChildRun run_backend_suites(const std::filesystem::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  std::string marker = std::string(kChildVariable) + "=1";
  env.push_back(marker.data());
  env.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filter = kBackendSuites;
  std::vector<char*> argv = {program.data(), filter.data(), nullptr};

  pid_t child = 0;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {false, "posix_spawn failed: " + std::to_string(spawned)};
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return {false, "waitpid failed"};
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, ""};
}

std::string run_id() { return std::to_string(::getpid()); }
#endif

TEST(BackendSecrets, SuiteOutputCarriesNoTokenValue) {
  if (std::getenv(kChildVariable) != nullptr) GTEST_SKIP() << "already the child run";
  const std::filesystem::path output = std::filesystem::temp_directory_path() / ("voxella-token-leak-" + run_id() + ".log");

  const ChildRun run = run_backend_suites(output);
  ASSERT_TRUE(run.error.empty()) << run.error;

  std::string log;
  {
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    log = text.str();
  }
  std::filesystem::remove(output);
  EXPECT_TRUE(run.exited_cleanly) << log;
  EXPECT_NE(log.find("[  PASSED  ]"), std::string::npos) << log;
  // The failure names where the value is, never the value itself.
  if (const auto leaked = testing::token_in(log)) ADD_FAILURE() << "a token value appears at offset " << log.find(*leaked);
}

}  // namespace
}  // namespace voxella::core
