#pragma once
// The four one-shot timers of a recording and the deferred start of audio ducking.
//
// Each timer is a detached task on the async runtime that owns only its trace id and a copy of
// the runtime sender: it sleeps on the project clock, then sends its command with the waiting
// send (a full channel delays it, in order; a closed one drops it without a line). The loop acts
// on the command only while the trace is still the active task's, so a timer that outlives its
// recording is harmless. The two hold timers and the recording timeout keep their handles in the
// runtime state so they can be aborted; an aborted timer sends nothing. Arming over a kept handle
// lets the old timer go without aborting it; its command is then dropped by the trace check.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "app/runtime/loop/runtime_vocabulary.h"

namespace voxella::app::runtime {

struct RuntimeState;

inline constexpr auto kStartHoldDelay = std::chrono::milliseconds{500};
inline constexpr auto kThirdKeyHoldDelay = std::chrono::milliseconds{500};
inline constexpr auto kRecordingTimeout = std::chrono::seconds{600};
inline constexpr auto kDuckingDelay = std::chrono::milliseconds{220};

// Sleeps `delay` from the call, then sends `command` waiting for room; a closed channel drops it
// silently.
boost::asio::awaitable<void> run_task_timer(std::chrono::nanoseconds delay, RuntimeCommand command,
                                            RuntimeSender sender);

// StartHoldThresholdElapsed after 500 ms; the handle is kept in start_hold_timer.
void arm_start_hold_timer(RuntimeState& state, std::string trace_id);
// ThirdKeyHoldThresholdElapsed after 500 ms; kept in third_key_hold_timer.
void arm_third_key_hold_timer(RuntimeState& state, std::string trace_id);
// RecordingTimeout after 600 s; kept in recording_timeout_timer.
void arm_recording_timeout_timer(RuntimeState& state, std::string trace_id);
// EnableAudioDuckingDeferred after 220 ms; never kept, never aborted.
void arm_ducking_delay_timer(RuntimeState& state, std::string trace_id);

// Mutes other applications' audio for the recording of `trace_id`, once every check still holds:
// that task is active and Recording or Transcribing with a recording, the mute preference is
// still on, and the shared slot is empty. The audio service is started under the slot's lock, so
// a quit racing on another thread sees either the new handle or none.
void start_deferred_audio_ducking(RuntimeState& state, std::string trace_id);

}  // namespace voxella::app::runtime
