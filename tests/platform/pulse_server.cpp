/*
 * Runs a private PulseAudio server for the audio suites, with a null sink, a sine source and a
 * silent source, and points PULSE_SERVER at it. The constructor starts the server and waits until
 * it answers; on failure it stores a reason in unavailable_ and leaves the environment as it was.
 * The destructor restores the variable and then stops and reaps the process.
 */
#include "platform/pulse_server.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace voxella::platform::testing {
namespace {

// 100 polls of 50 ms give the server about 5 s to answer, plus the time the pactl calls take.
// Stopping allows 100 * 20 ms = 2 s.
constexpr int kStartPolls = 100;
constexpr auto kStartPoll = std::chrono::milliseconds{50};
constexpr int kStopPolls = 100;
constexpr auto kStopPoll = std::chrono::milliseconds{20};

// execve doesn't search PATH, and a search allocates memory, which isn't allowed between fork and
// exec. The path is therefore resolved before forking.
std::optional<std::string> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string folder(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // An empty PATH element means the current folder: "/usr/bin::/bin" tries "./name" second.
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Starts `program` so that the kernel ends it when this process ends, however it ends: a suite
// a sanitizer aborts (which runs no destructor and no exit handler) or one killed outright must
// not leave its server running. Only async-signal-safe calls run between fork and exec.
pid_t spawn_tied_to_this_process(const std::string& program, char* const* argv, char* const* envp) {
  // Read before the fork so that the child can tell whether its parent ended before prctl took
  // effect; no signal would come for a death that had already happened. Linux ties the signal to
  // the forking thread, so that thread must live as long as the server is needed.
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child != 0) return child;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  ::execve(program.c_str(), argv, envp);
  ::_exit(127);
}

}  // namespace

PulseServer::PulseServer() {
  // Saved before any early return, because the destructor restores or unsets the variable even
  // when no server was started.
  if (const char* server = std::getenv("PULSE_SERVER")) previous_server_ = server;
  const std::string missing = core::testing::missing_tool({"pulseaudio", "pactl"});
  if (!missing.empty()) {
    unavailable_ = missing + " is not installed (scripts/install_deps.sh installs pulseaudio and pulseaudio-utils)";
    return;
  }
  if (!start()) return;
  ::setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
}

bool PulseServer::start() {
  const std::string home = scratch_.file("home");
  const std::string runtime = scratch_.file("run");
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  socket_ = runtime + "/native";
  const std::string log = scratch_.file("pulseaudio.log");

  // With -n only the modules named here are loaded, not the default script. Staying in the
  // foreground makes the forked pid the server's own, which the destructor's kill and waitpid rely
  // on.
  std::vector<std::string> args = {
      "pulseaudio",
      "-n",
      "--daemonize=no",
      "--exit-idle-time=-1",
      "--use-pid-file=no",
      "--log-target=file:" + log,
      "-L",
      "module-native-protocol-unix auth-anonymous=1 socket=" + socket_,
      "-L",
      "module-null-sink sink_name=voxella_sink",
      "-L",
      std::string("module-sine-source source_name=") + kPulseSineName + " rate=" + std::to_string(kPulseRateHz),
      "-L",
      std::string("module-null-source source_name=") + kPulseSilenceName + " rate=" + std::to_string(kPulseRateHz)};
  std::vector<std::string> env = {"HOME=" + home, "XDG_RUNTIME_DIR=" + runtime,
                                  std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin")};
  std::vector<char*> argv;
  // These pointers lead into the strings of `args` and `env`, so neither vector may change before
  // the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::optional<std::string> program = find_on_path("pulseaudio");
  if (!program) {
    unavailable_ = "pulseaudio could not be started";
    return false;
  }
  pid_ = spawn_tied_to_this_process(*program, argv.data(), envp.data());
  if (pid_ <= 0) {
    pid_ = -1;
    unavailable_ = "pulseaudio could not be started";
    return false;
  }
  for (int i = 0; i < kStartPolls; ++i) {
    if (pactl("info")) {
      // Once the server has answered, a refused default source isn't retried. pid_ stays set on
      // this path, so the destructor still stops the server.
      if (pactl(std::string("set-default-source ") + kPulseSineName)) return true;
      break;
    }
    std::this_thread::sleep_for(kStartPoll);
  }
  unavailable_ = "the private pulseaudio server did not answer (see " + log + ")";
  return false;
}

PulseServer::~PulseServer() {
  if (previous_server_) {
    ::setenv("PULSE_SERVER", previous_server_->c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < kStopPolls; ++i) {
    // waitpid gives 0 while the server is still running. When the polls run out it is killed, and
    // a blocking wait then reaps it.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(kStopPoll);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// Success is the exit status and not the output: a command that prints nothing gives an empty
// string, which still counts as true in start(). The server is named for this one command, so it
// works before PULSE_SERVER is set.
std::optional<std::string> PulseServer::pactl(const std::string& arguments) const {
  const auto out = core::testing::run_command("PULSE_SERVER='unix:" + socket_ + "' pactl " + arguments);
  if (out.status != 0) return std::nullopt;
  return out.text;
}

}  // namespace voxella::platform::testing
