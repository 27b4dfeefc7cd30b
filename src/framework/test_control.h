#pragma once
// The test-only control endpoint and test commands. Compiled only into builds made with the
// VOXELLA_WITH_TEST_CONTROL option (the test and bench presets, never the release one), and even
// there installed only when the program starts with the test switch set. Every control request
// must carry the run's random secret, which the program keeps in a file only its user can read.
//
// Operations (POST /__control/<op> with a JSON body): create_window, show_window, hide_window,
// close_window, window (its place and size, page, owner and chrome), move_window {label, x, y}
// (physical pixels, as a user's drag: the Moved event follows), navigate_window {label, url}
// (the window's page goes elsewhere by itself, as a link or redirect would), launch_url, emit, tray, tray_click, menu_pick, focus_elsewhere, drop_files,
// calls, key (a tap), key_down and key_up {vk} (a held key, as the hooks see it), chord {keys,
// hold_ms} (pressed in order, held, released in reverse; answers once released), type_text; on
// the simulated desktop open_app, close_app, field_text, submissions,
// clipboard, set_clipboard, install_program {path, exit_code?} (a program started at that path
// exits at once with the code); load_wav (the next recording plays the file once, then silence);
// stub_command {command, answer | error, delay_ms?} (the command is answered with `answer`, or
// rejected with the text `error`, after `delay_ms`, in place of any handler, until
// unstub_command {command}; stubbed calls are still recorded) and
// read {name} (one of the program's named state views, see TestControlState::readers),
// events (every event emitted since start or since the last clear_events, in order; a long run
// clears them so the recorder does not grow with it) and commands (every command a page invoked
// since start, in order, with its arguments and its window). Commands: "__test_echo" answers its arguments, "__test_large" answers a
// text of `bytes` bytes, "__test_count" counts its calls (read back with the calls operation).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/page_host.h"

namespace voxella::platform::sim {
class SimDesktop;
}

namespace voxella::framework {

// Loads the WAV file at the path the next recording plays; set by start-up once the audio host
// exists, empty before.
using WavLoader = std::function<base::Result<void>(const std::string& path)>;

#if VOXELLA_WITH_TEST_CONTROL

// The environment switch that turns the endpoint on; exactly "1".
inline constexpr std::string_view kTestControlSwitch = "VOXELLA_TEST_CONTROL";

// Every event the program emits, in order, with its payload; installed only under the test
// switch, so a normal run keeps nothing.
class EventRecorder final : public EventSink {
 public:
  void deliver(const EventMessage& event) override;
  // The events delivered so far, oldest first.
  std::vector<EventMessage> events() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<EventMessage> events_;
};

// One page call as the program received it.
struct InvokedCommand {
  std::string command;
  base::json::Value args;
  std::string window;
};

// The text kept in place of a secret argument in the recorder.
inline constexpr std::string_view kRedactedArgument = "[redacted]";

// Every command the pages invoke, in the order the program decides them, refused ones included;
// installed only under the test switch. The secret members (`token`, `secret`, `value`,
// `password`) of the credential, sign-in value and token commands are kept only as kRedactedArgument.
class CommandRecorder {
 public:
  void record(const InvokeRequest& request);
  // The calls recorded so far, oldest first.
  std::vector<InvokedCommand> commands() const;

 private:
  // The arguments are kept as their text and read when asked for: a page's large arguments
  // object costs one copy of its text on the main thread, not a copy of its tree.
  struct Kept {
    std::string command;
    std::string args_text;
    std::string window;
  };
  mutable std::mutex mutex_;
  std::vector<Kept> commands_;
};

// A page command's stand-in answer while it is stubbed.
struct CommandStub {
  std::optional<base::json::Value> answer;  // none: rejected with `error`
  std::string error;
  std::uint64_t delay_ms = 0;
};

struct TestControlState {
  // What every control request carries in kControlSecretHeader; new for each run.
  const std::string secret = random_token();
  std::atomic<std::uint64_t> counted_calls{0};
  std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
  std::shared_ptr<CommandRecorder> commands = std::make_shared<CommandRecorder>();
  std::mutex mutex;
  WavLoader load_wav;  // under `mutex`
  // Named views of the program's own state that the `read` operation answers, set by start-up
  // (for example "triggers"); under `mutex`.
  std::map<std::string, std::function<base::json::Value()>, std::less<>> readers;
  std::map<std::string, CommandStub, std::less<>> stubs;  // under `mutex`
};

// True when the test switch is set.
bool test_control_requested();
// True for the one value that sets it: exactly "1".
bool test_control_value_on(std::optional<std::string_view> value);

// Installs the test commands on `app` and the control endpoint on `host`. `desktop` may be null;
// the input operations then fail.
std::shared_ptr<TestControlState> install_test_control(App& app, PageHost& host, platform::sim::SimDesktop* desktop);

#else

// This build has no test control: the switch is never read and nothing is installed.
struct TestControlState;
inline bool test_control_requested() { return false; }

#endif

}  // namespace voxella::framework
