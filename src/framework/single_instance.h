#pragma once
// The single-instance plugin: the first process of a logon takes the guard; a later one hands its
// command line to it and ends. The guard is taken before anything else of the program exists, so
// the calls that arrive before the application runs are kept and delivered, in order, on its main
// thread once it is attached.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/app.h"
#include "platform/os/instance_port.h"

namespace voxella::framework {

// How long a later instance waits for the first one's acknowledgement.
inline constexpr std::chrono::milliseconds kHandOverTimeout{5000};

// What a later launch hands over: its arguments (the program path first) and working folder.
struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
  friend bool operator==(const SecondLaunch&, const SecondLaunch&) = default;
};

// The message: {"args":[...],"cwd":"..."}.
std::string encode_second_launch(const SecondLaunch& launch);
// Exactly an object with a string array "args" and a string "cwd"; anything else is an error.
base::Result<SecondLaunch> decode_second_launch(std::string_view message);

// The single-instance callback, run on the main thread.
using SecondLaunchCallback = std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;

// Launches received by the first instance; any thread pushes, the attached app's main thread runs.
class SecondLaunchQueue {
 public:
  void push(SecondLaunch launch);
  // Delivers what waits and everything after it through `app`'s main thread.
  void attach(App& app, SecondLaunchCallback callback);
  // From here on launches are dropped; before the application goes.
  void detach();

 private:
  void post_locked(SecondLaunch launch);

  std::mutex mutex_;
  App* app_ = nullptr;
  std::shared_ptr<SecondLaunchCallback> callback_;
  std::deque<SecondLaunch> waiting_;
  bool closed_ = false;
};

// The first instance's side: the guard and the queue its channel fills.
struct InstanceGuard {
  std::unique_ptr<platform::os::InstanceHold> hold;
  std::shared_ptr<SecondLaunchQueue> queue;
};

// What taking the guard came to.
struct InstanceStart {
  enum class Role {
    First,       // this process holds the guard
    HandedOver,  // another process holds it and acknowledged this launch
    Unguarded,   // the guard could not be made; the program runs without it
  };
  Role role = Role::Unguarded;
  InstanceGuard guard;  // First only
  std::string reason;   // Unguarded: why
};

// Takes the guard `name`, or hands `self` to its holder and waits up to `timeout`; the error is
// why the holder did not acknowledge. A holder that ends meanwhile leaves the guard to be taken.
base::Result<InstanceStart> take_single_instance(platform::os::InstancePort& port, std::string_view name,
                                                 const SecondLaunch& self,
                                                 std::chrono::milliseconds timeout = kHandOverTimeout);

}  // namespace voxella::framework
