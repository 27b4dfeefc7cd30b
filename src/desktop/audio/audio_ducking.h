#pragma once
// Audio ducking: while the user dictates, other applications' audio sessions on the default
// playback device are muted, and afterwards exactly the sessions that were muted are unmuted.
//
// A detached worker thread owns every audio-session object (they live in its single-threaded
// COM apartment): it mutes each active, unmuted session of another process, waits for the
// restore request, unmutes its list in muting order and acknowledges. The handle holds the two
// links to the worker, the one-shot restore signal and the acknowledgement channel; the first
// restore takes both, so a second restore (or the drop after one) does nothing. A restore never
// blocks its caller for more than 500 ms of the project clock.
//
// Because a crash, or a quit that outruns the worker, would leave other programs muted for good,
// the worker keeps the ids of the processes it muted in a small file while they are muted, and
// the next start-up unmutes what that file still names (recover_ducked_audio).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "base/runtime/oneshot.h"
#include "platform/os/audio_session_port.h"
#include "platform/os/com_port.h"
#include "platform/os/process_port.h"

namespace voxella::desktop {

// How long a restore waits for the worker's acknowledgement.
inline constexpr auto kDuckingRestoreWait = std::chrono::milliseconds{500};
// The worker's thread name.
inline constexpr std::string_view kDuckingThreadName = "bellwick-audio-ducking";
// The file of muted process ids, inside the program's data folder.
inline constexpr std::string_view kDuckingLedgerFileName = "audio_ducking_muted.txt";

// Starts `body` on a new detached thread, or gives the system's reason why it could not.
using DuckingThreadSpawner = std::function<base::Result<void>(std::function<void()> body)>;

// What ducking runs on. The ports must outlive every worker started from them.
struct AudioDuckingServices {
  platform::os::ComPort& com;
  platform::os::AudioSessionPort& sessions;
  platform::os::ProcessPort& processes;
  // Where the worker lists the processes it muted while they are muted; empty: nowhere.
  std::filesystem::path ledger;
  // Empty: a detached std::thread named after kDuckingThreadName.
  DuckingThreadSpawner spawn_thread;
};

// Marks the restore request on the one-shot signal.
struct DuckingRestoreRequest {};

namespace detail {
struct DuckingAck;
}

// The link to one running ducking worker. Dropping it restores first.
class AudioDuckingHandle {
 public:
  AudioDuckingHandle(base::OneShotSender<DuckingRestoreRequest> restore_signal,
                     std::shared_ptr<detail::DuckingAck> restore_done);
  ~AudioDuckingHandle();
  AudioDuckingHandle(const AudioDuckingHandle&) = delete;
  AudioDuckingHandle& operator=(const AudioDuckingHandle&) = delete;

 private:
  friend void restore_ducked_audio(AudioDuckingHandle& handle);
  std::optional<base::OneShotSender<DuckingRestoreRequest>> restore_signal_;
  std::shared_ptr<detail::DuckingAck> restore_done_;  // the receiving side; null once taken
};

// Spawns the worker; nothing (after the spawn-failure line) when the thread cannot start.
std::unique_ptr<AudioDuckingHandle> start_audio_ducking(const AudioDuckingServices& services);

// Sends the restore signal if still held, then waits at most kDuckingRestoreWait for the
// acknowledgement and logs the outcome. A second call returns at once without a line.
void restore_ducked_audio(AudioDuckingHandle& handle);

// Start-up, before anything can duck: when a ledger is left over, unmutes (once) the muted
// sessions of the processes it names, logs what it did and removes it. Runs on the calling
// thread, initialising COM there.
void recover_ducked_audio(const AudioDuckingServices& services);

// The ledger's process ids; malformed lines are skipped. Nothing when the file does not exist.
std::optional<std::vector<platform::os::ProcessId>> read_ducking_ledger(const std::filesystem::path& ledger);

}  // namespace voxella::desktop
