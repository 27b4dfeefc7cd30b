#pragma once
// One running instance per logon: a named guard (CreateMutexW of "Local\<name>", where
// ERROR_ALREADY_EXISTS means another process holds it) and, held by the first instance, a
// hand-over channel on which a later instance sends one message of at most 64 KiB and waits for
// one acknowledgement. Only processes of the same user may reach the channel.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/os/os_result.h"

namespace voxella::platform::os {

// The largest message the channel carries.
inline constexpr std::size_t kMaxHandOverBytes = 64 * 1024;

// What the first instance decides about one message; only an accepted one is acknowledged.
enum class HandOverVerdict { Accept, Refuse };

// Called on the port's own thread with each message, so the holder answers even while its main
// thread is busy; it must return quickly.
using HandOverReceiver = std::function<HandOverVerdict(std::string message)>;
// Called on the port's own thread with why a connection or a message was dropped.
using HandOverRefusal = std::function<void(std::string reason)>;

// The first instance's guard and listening channel; both are released when it is destroyed.
class InstanceHold {
 public:
  virtual ~InstanceHold() = default;
};

class InstancePort {
 public:
  virtual ~InstancePort() = default;
  // Takes the guard `name` and opens its channel. ERROR_ALREADY_EXISTS when another process holds
  // the guard; any other error when neither can be made.
  virtual OsResult<std::unique_ptr<InstanceHold>> create_instance_guard(std::string_view name,
                                                                        HandOverReceiver receiver,
                                                                        HandOverRefusal refused) = 0;
  // As a later instance: sends `message` to the guard's holder and waits up to `timeout` for the
  // acknowledgement. ERROR_FILE_NOT_FOUND when no process holds the guard any more (it may be
  // taken now), WAIT_TIMEOUT without an acknowledgement in time, ERROR_ACCESS_DENIED when the
  // holder refused the message or runs as another user.
  virtual OsStatus hand_over(std::string_view name, std::string_view message, std::chrono::milliseconds timeout) = 0;
};

}  // namespace voxella::platform::os
