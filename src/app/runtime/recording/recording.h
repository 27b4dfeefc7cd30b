#pragma once
// Recording start and stop: the voice gate, the microphone opened before the task exists, the
// stream preconnect, the wait for the capture's start result, the post-roll, and the hand-off of
// the audio to streaming or batch recognition. All of it runs on the command loop's task with
// exclusive use of the runtime state; what it spawns reports back only through the channel.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string_view>
#include <vector>

#include "app/runtime/loop/runtime_state.h"
#include "app/runtime/loop/task_types.h"

namespace voxella::app::runtime {

inline constexpr std::string_view kLoginRequiredCode = "ERR_LOGIN_001";
inline constexpr std::string_view kLoginRequiredMessage = "未登录";
inline constexpr std::string_view kCaptureFailedCode = "ERR_AUD_001";
inline constexpr std::string_view kCaptureChannelCode = "ERR_AUD_002";
inline constexpr std::string_view kCaptureChannelMessage = "音频线程通信失败";
inline constexpr std::string_view kStreamingPanicCode = "ERR_ASR_009";
inline constexpr std::string_view kStablePartialMessage =
    "multilingual ASR interrupted; stable partial kept for manual handling";
inline constexpr std::string_view kMockAsrVar = "MOCK_ASR";
inline constexpr std::string_view kDevProviderVar = "ASR_DEV_PROVIDER";
inline constexpr std::string_view kOwnKeyProvider = "deepgram_byok";
// A hung device open must not hold the command loop: the start result is awaited this long.
inline constexpr auto kCaptureStartWait = std::chrono::seconds{5};

// Starts a recording for `press_type`, started by `trigger`.
boost::asio::awaitable<void> start_recording(RuntimeState& state, PressType press_type, RecordingTrigger trigger);
// Throws the active recording away without a result: timers and caret read stopped, the capture
// stopped, ducked audio restored, the task dropped without a record, idle.
void reset_to_idle(RuntimeState& state);
// Stops a capture started for a task the coordinator refused, once its start result comes.
boost::asio::awaitable<void> release_refused_capture(desktop::CaptureStartReceiver start_result);
// The streaming recognition of one recording; leaves its outcome in `output`.
boost::asio::awaitable<void> run_streaming_session(std::shared_ptr<RecognitionServices> recognition,
                                                   core::StreamingRecognition inputs,
                                                   std::shared_ptr<StreamingSessionOutput> output);
// The capture's pooled blocks as the sample vectors recognition reads, copied by a task of the
// runtime; it ends when the capture closes its channel or the reader goes. `capacity`: how many
// blocks may wait for the reader (0: the streaming session's room).
base::Receiver<std::vector<float>> relay_capture_blocks(RuntimeState& state, desktop::BlockReceiver blocks,
                                                        std::size_t capacity = 0);

// Ends the active recording and hands its audio to recognition.
boost::asio::awaitable<void> stop_recording(RuntimeState& state);
// Waits for a streaming session's end and sends its one AsrFinal, Failed or TranslationFailed.
boost::asio::awaitable<void> await_streaming_transcript(std::optional<std::string> translation_source_language,
                                                        std::optional<std::string> translation_target_language,
                                                        base::TaskHandle<void> streaming_task,
                                                        std::shared_ptr<StreamingSessionOutput> output,
                                                        RuntimeSender sender);
// The hotwords of the domain's scope and of scope "all"; none when the dictionary lock is poisoned.
std::vector<std::string> hotwords_for_domain(RuntimeState& state, Domain domain);

// MOCK_ASR counts only when it is exactly "1".
bool mock_asr_enabled(const EnvLookup& env);
// ASR_DEV_PROVIDER asks for the own key: exactly the 13 bytes "deepgram_byok" in any ASCII case.
bool own_key_requested(const EnvLookup& env);

}  // namespace voxella::app::runtime
