/*
 * Runs one streaming recognition as a coroutine: it connects, waits for the ready event, sends the
 * recording chunk by chunk as Ogg/Opus or raw PCM, then waits for the final text. Chunks read from
 * the preprocessor are also appended to a PCM buffer, so a failed stream can collect the rest of
 * the recording and hand the whole of it to fallback_to_http. Errors with an unrecoverable code
 * and an empty final over a silent recording end the session without that upload. The steps share
 * one stats record, which is reported once just before a result is returned.
 */
#include "core/recognition/asr_orchestrator.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <exception>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/log.h"
#include "base/log_text.h"
#include "base/runtime/clock.h"
#include "base/utf8.h"
#include "core/audio/opus_codec.h"
#include "core/audio/voice_activity.h"

namespace voxella::core {
namespace {

namespace asio = boost::asio;
using Clock = base::Clock;

// These formats go through fmt::runtime, so the compiler does not check them: the number and order
// of the arguments must be kept in step by hand. Error messages and recognised text appear only as
// lengths.
constexpr std::string_view kStartLine = "[asr-stream] 启动流式转录: ws={}, trace_id={}";
constexpr std::string_view kOpusInitFailedLine = "[asr-stream] opus init failed err_class={} -> pcm_streaming";
constexpr std::string_view kCodecLine = "[asr-stream] audio codec={} page_ms={}";
constexpr std::string_view kPreconnectAbortedText = "preconnect task aborted: cancelled={}";
constexpr std::string_view kConnectFailedLine =
    "[asr-stream] connect failed (error_len={}); reconnect once before batch trace={}";
constexpr std::string_view kReconnectOkLine = "[asr-stream] reconnect ok trace={}";
constexpr std::string_view kWsConnectFailedLine = "[asr-stream] WS connect failed: error_len={}, fallback";
constexpr std::string_view kConnectOkLine = "[asr-stream] connect ok wait_ms={} since_preconnect_ms={} trace={}";
constexpr std::string_view kScopedReadyFailedLine =
    "[asr-stream] provider-scoped ready failed; reconnect same provider once trace={}";
constexpr std::string_view kScopedReconnectFailedLine =
    "[asr-stream] provider-scoped ready reconnect failed error_len={}";
constexpr std::string_view kReadyLine = "[asr-stream] ready, request_id={}";
constexpr std::string_view kUnrecoverableText = "[asr-stream] unrecoverable error [{}] message_len={}";
constexpr std::string_view kStartErrorLine = "[asr-stream] start error [{}]: message_len={}, fallback";
constexpr std::string_view kReadyTimeoutLine = "[asr-stream] ready timeout ({}ms), fallback";
constexpr std::string_view kUnexpectedFirstLine = "[asr-stream] unexpected first event: {}, fallback";
constexpr std::string_view kNoEventLabel = "none";
constexpr std::string_view kOpusEncodeFailedLine = "[asr-stream] opus encode failed err_class={}, fallback";
constexpr std::string_view kOpusFinishFailedLine = "[asr-stream] opus finish failed err_class={}, fallback";
constexpr std::string_view kStreamBrokenLine = "[asr-stream] ⚠ 推流断开, 继续累积 fallback buffer";
constexpr std::string_view kFinalReceivedLine =
    "[asr-stream] final received: text_len={}, provider={}, duration={}ms, f2f={}ms";
constexpr std::string_view kEmptyFinalLine = "[asr-stream] final empty text → fallback streaming_empty_text";
constexpr std::string_view kSilentFinalLine =
    "[asr-stream] final empty text + local voice precheck silent → skip batch retry [ERR_ASR_002]";
constexpr std::string_view kSilentFinalText =
    "[asr-stream] silent empty final [ERR_ASR_002] buffer_kb={} skip batch retry";
constexpr std::string_view kUpstreamErrorLine = "[asr-stream] upstream error [{}]: message_len={}, fallback";
constexpr std::string_view kDisconnectedLine = "[asr-stream] disconnected: reason_len={}, fallback";
constexpr std::string_view kFinalTimeoutLine = "[asr-stream] final timeout ({}ms), fallback";
constexpr std::string_view kNoFinalLine = "[asr-stream] 未收到 final, fallback";

constexpr std::string_view kPathStreaming = "streaming";
constexpr std::string_view kOrchestratorPathFailed = "failed";
constexpr std::string_view kNoValue = "none";
constexpr std::size_t kOrchestratorKiB = 1024;

// Compared by exact match. The count must equal the number of codes: a larger one would leave
// empty entries at the end, and an error with an empty code would then match.
constexpr std::array<std::string_view, 7> kUnrecoverableCodes = {
    "ERR_SEC_001", "ERR_ASR_002", "ERR_ASR_005", "ERR_ASR_006", "ERR_ASR_007", "ERR_ASR_010", "ERR_ASR_011",
};

// Whole milliseconds, rounded down (1.9 ms gives 1). A `since` that lies in the future gives 0
// instead of wrapping to a huge unsigned value.
std::uint64_t ms_since(Clock::time_point since) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  return elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
}

std::string as_text(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The stream URL without user information or query, which a base URL may carry.
std::string orchestrator_url_for_log(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url.substr(0, url.find_first_of("?#")));
  const std::size_t host_start = scheme_end + 3;
  // The authority ends at the first slash, question mark or hash; std::min turns "not found" into
  // the end of the URL. An @ further on, in the path, therefore is not taken for the end of the
  // user information.
  const std::size_t authority_end = std::min(url.find_first_of("/?#", host_start), url.size());
  // The last @ within the authority counts, so a password that itself contains an @ is removed
  // whole.
  const std::size_t at = url.substr(0, authority_end).rfind('@');
  std::string out(url.substr(0, host_start));
  const std::size_t from = at != std::string_view::npos && at >= host_start ? at + 1 : host_start;
  const std::string_view rest = url.substr(from);
  out.append(rest.substr(0, rest.find_first_of("?#")));
  return out;
}

// Waited::event holds a value exactly when `end` is Event. Closed means that the receive finished
// without an event and before the limit.
enum class WaitEnd { Event, Closed, TimedOut };
struct Waited {
  WaitEnd end = WaitEnd::Closed;
  std::optional<StreamEvent> event;
};

// The link's next event within `limit` on the project clock. An event that arrives together with
// the limit wins; an abort of the waiting task ends the wait with the abort.
asio::awaitable<Waited> recv_event_within(StreamLink& link, Clock::duration limit) {
  // Shared with the timer's handler, which may run after this frame is gone.
  struct Race {
    explicit Race(const asio::any_io_executor& ex) : timer(ex) {}
    base::Timer timer;
    asio::cancellation_signal stop;
    // Tells a receive stopped by the timer from one stopped by an abort of the waiting task, as
    // both arrive through `stop`.
    bool timed_out = false;
  };
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(executor);
  race->timer.expires_after(limit);
  // The handler owns a share of the race, which keeps it valid after the waiting frame has ended.
  // A cancelled timer reports an error code and does nothing. The flag is set before the emit,
  // because the emit may complete the receive.
  race->timer.async_wait([race](boost::system::error_code ec) {
    if (ec) return;
    race->timed_out = true;
    race->stop.emit(asio::cancellation_type::terminal);
  });
  asio::cancellation_state outer_state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot outer = outer_state.slot();
  // The receive listens to the race's own signal and not to the task's, so an abort of the task
  // has to be forwarded by hand; without this it would not reach the receive.
  if (outer.is_connected()) outer.assign([race](asio::cancellation_type type) { race->stop.emit(type); });
  // as_tuple delivers a failure as a value instead of throwing it, so the clean-up below runs on
  // each outcome and an event can still be weighed against the timeout.
  auto token = asio::bind_cancellation_slot(race->stop.slot(), asio::as_tuple(asio::use_awaitable));
  auto receiving = asio::co_spawn(executor, link.recv_event(), std::move(token));
  auto [failure, event] = co_await std::move(receiving);
  // Takes the forwarding handler off the task's slot, so that a later abort is not sent into a
  // race that is over.
  if (outer.is_connected()) outer.clear();
  race->timer.cancel();
  race->stop.slot().clear();
  // The order of these checks decides ties. An event wins over a limit that expired meanwhile; the
  // timeout comes before the failure, because the failure is then normally just the cancellation
  // the timer caused. What is left, an abort or an error of the receive, is thrown on.
  if (event) co_return Waited{WaitEnd::Event, std::move(event)};
  if (race->timed_out) co_return Waited{WaitEnd::TimedOut, std::nullopt};
  if (failure) std::rethrow_exception(failure);
  co_return Waited{WaitEnd::Closed, std::nullopt};
}

// Good for one run() only: set_up moves the audio and the prepared encoder out of `in_`, and the
// buffer, counters and flags are not reset.
class StreamingSession {
 public:
  StreamingSession(StreamingRecognition in, StreamingSessionSettings settings)
      : in_(std::move(in)), settings_(std::move(settings)) {
    // A missing runtime or connector is a programming error and throws; a missing environment
    // lookup is replaced by the one of the process.
    if (settings_.runtime == nullptr) throw std::logic_error("transcribe_streaming needs a runtime");
    if (!settings_.connector) throw std::logic_error("transcribe_streaming needs a stream connector");
    if (!settings_.env) settings_.env = process_env();
  }

  // No chunk is read until the ready event has come, so the failures in this method leave through
  // collect_and_fall_back, which first reads the recording to its end. A hard error skips this, as
  // its audio is not uploaded again.
  asio::awaitable<base::Result<AsrTranscript>> run() {
    set_up();
    base::Result<std::unique_ptr<StreamLink>> connected = co_await connect();
    if (!connected) {
      record(StreamFallbackReason::ConnectFail);
      base::log_linef(fmt::runtime(kWsConnectFailedLine), connected.error().size());
      co_return co_await collect_and_fall_back();
    }
    link_ = std::move(*connected);
    stats_.ws_connect_ms = ms_since(connect_clock_);
    base::log_linef(fmt::runtime(kConnectOkLine), *stats_.ws_connect_ms, ms_since(start_instant_), in_.trace_id);
    // Zero point of first_partial_ms, first_audio_chunk_ms and final_ms. A reconnect inside
    // wait_for_ready does not move it, so these times include that detour.
    session_clock_ = Clock::now();
    same_provider_retry_ = in_.options.provider_scoped;

    Waited first = co_await wait_for_ready();
    if (first.end == WaitEnd::TimedOut) {
      record(StreamFallbackReason::ReadyTimeout);
      base::log_linef(fmt::runtime(kReadyTimeoutLine), kStreamReadyTimeout.count());
      co_return co_await collect_and_fall_back();
    }
    // The link ended without any event; it shares its reason with a wrong first event and is told
    // apart only by the label in the log line.
    if (first.end == WaitEnd::Closed) {
      record(StreamFallbackReason::ReadyUnexpectedEvent);
      base::log_linef(fmt::runtime(kUnexpectedFirstLine), kNoEventLabel);
      co_return co_await collect_and_fall_back();
    }
    const StreamEvent& event = *first.event;
    if (const auto* ready = std::get_if<StreamReady>(&event)) {
      base::log_linef(fmt::runtime(kReadyLine), ready->request_id);
      // The only place where the flag becomes true; from here on a failed step can only clear it.
      healthy_ = true;
      co_return co_await stream_and_finish();
    }
    if (const auto* error = std::get_if<StreamError>(&event)) {
      // The stats get the normalised code, while the choice between ending and falling back uses
      // the code as it was received.
      stats_.upstream_error_code = normalize_asr_error_code(error->code);
      if (is_unrecoverable_asr_code(error->code))
        co_return end_unrecoverable(StreamFallbackReason::ReadyHardError, *error);
      record(StreamFallbackReason::ReadyError);
      base::log_linef(fmt::runtime(kStartErrorLine), *stats_.upstream_error_code, error->message.size());
      co_return co_await collect_and_fall_back();
    }
    record(StreamFallbackReason::ReadyUnexpectedEvent);
    base::log_linef(fmt::runtime(kUnexpectedFirstLine), stream_event_label(event));
    co_return co_await collect_and_fall_back();
  }

 private:
  void set_up() {
    chunk_ms_ = stream_chunk_ms(in_.options);
    pcm_requested_ = is_pcm_codec_requested(settings_.env(kStreamCodecSwitch));

    // The starting values describe a failed session. They stand unless a final text or the HTTP
    // fallback overwrites them, so an early exit needs to set nothing more.
    stats_.primary_path.clear();
    stats_.fallback_path = kNoValue;
    stats_.final_path = kOrchestratorPathFailed;
    stats_.preprocessor_source_sr = in_.capture_rate;
    stats_.preprocessor_target_sr = kPreprocessorOutputRateHz;

    url_ = stream_ws_url(in_.base_url);
    base::log_linef(fmt::runtime(kStartLine), orchestrator_url_for_log(url_), in_.trace_id);

    // Started before the connection is made, so that audio is being processed while the connection
    // is still pending. It needs chunk_ms_, which is why that is worked out first.
    chunks_.emplace(spawn_audio_preprocessor(*settings_.runtime, std::move(in_.audio), in_.capture_rate,
                                             in_.dropped_frames, in_.metrics, chunk_ms_, settings_.preprocessor));

    // The encoder, page length and Opus flag are taken over together, since the prepared
    // connection belongs with them; the codec switches are not consulted again for the stream. The
    // task itself stays in `in_` for first_connection to wait on.
    if (in_.preconnect) {
      encoder_ = std::move(in_.preconnect->encoder);
      start_instant_ = in_.preconnect->started_at;
      page_ms_ = in_.preconnect->page_ms;
      opus_ = in_.preconnect->opus;
    } else {
      page_ms_ = parse_opus_page_ms(settings_.env(kOpusPageMsSwitch));
      if (!in_.options.pcm_only && !pcm_requested_) {
        auto created = new_opus_stream_encoder(page_ms_);
        if (created) {
          encoder_.emplace(std::move(*created));
        } else {
          // Not fatal: encoder_ stays empty and the session goes on with raw PCM.
          base::log_linef(fmt::runtime(kOpusInitFailedLine), opus_error_class_name(created.error()));
        }
      }
      // Follows the encoder that really exists and not the wish for one, so that after a failed
      // creation the connection is requested without Opus as well.
      opus_ = encoder_.has_value();
      start_instant_ = Clock::now();
    }
    // The presence of the encoder decides what is sent; for PCM the log line shows a page length
    // of 0.
    const StreamCodec codec = encoder_ ? StreamCodec::OggOpus : StreamCodec::PcmS16le;
    stats_.primary_path = stream_codec_mode_label(codec);
    base::log_linef(fmt::runtime(kCodecLine), stream_codec_format_name(codec), encoder_ ? page_ms_ : 0);
    // Starts the connect time after the set-up. With a preconnect, ws_connect_ms therefore covers
    // only the remaining wait, while start_instant_ reaches back to the start of the preconnect.
    connect_clock_ = Clock::now();
  }

  // Copies instead of moving, because a reconnect may ask for the same arguments again and the
  // fallback still needs the hotwords and trace id.
  StreamConnectParams connect_params() const {
    StreamConnectParams params;
    params.url = url_;
    params.trace_id = in_.trace_id;
    params.hotwords = in_.hotwords;
    params.language = in_.options.language;
    params.chunk_ms = chunk_ms_;
    params.purpose = in_.options.purpose;
    params.opus = opus_;
    return params;
  }

  // A fresh connection with the session's arguments.
  asio::awaitable<base::Result<std::unique_ptr<StreamLink>>> connect_again() {
    StreamConnectParams params = connect_params();
    co_return co_await settings_.connector->connect(std::move(params));
  }

  // A prepared connection can fail on three levels: the task was aborted, it ended without an
  // outcome, or its connection attempt returned an error. Each becomes an ordinary error, which
  // lets connect() try once more with a fresh connection.
  asio::awaitable<base::Result<std::unique_ptr<StreamLink>>> first_connection() {
    if (!in_.preconnect) co_return co_await connect_again();
    base::Result<PreconnectOutcome> joined = co_await in_.preconnect->task.wait();
    // Only the cancelled text of the task gives cancelled=true; other task errors give false.
    if (!joined) co_return base::Errf(kPreconnectAbortedText, joined.error() == base::kTaskCancelledText);
    if (!joined->has_value()) co_return base::Errf(kPreconnectAbortedText, false);
    base::Result<StreamClient>& client = **joined;
    if (!client) co_return base::Err(client.error());
    co_return settings_.connector->adopt(std::move(*client));
  }

  // Makes at most two attempts with a pause between them. When both fail, the caller sees the
  // error of the second one; the first shows up only as a length in the log.
  asio::awaitable<base::Result<std::unique_ptr<StreamLink>>> connect() {
    base::Result<std::unique_ptr<StreamLink>> link = co_await first_connection();
    if (link) co_return link;
    base::log_linef(fmt::runtime(kConnectFailedLine), link.error().size(), in_.trace_id);
    co_await base::sleep_for(kStreamReconnectPause);
    link = co_await connect_again();
    if (link) base::log_linef(fmt::runtime(kReconnectOkLine), in_.trace_id);
    co_return link;
  }

  // The first outcome after connecting, after at most one same-provider reconnect.
  asio::awaitable<Waited> wait_for_ready() {
    // Runs at most twice, because same_provider_retry_ is used up before the reconnect. A ready
    // event and a hard error return at once; a timeout, a closed link, a soft error or an
    // unexpected event is retried only in a provider-scoped session. Each pass gets the full ready
    // timeout.
    for (;;) {
      Waited first = co_await recv_event_within(*link_, kStreamReadyTimeout);
      const bool ready = first.event && std::holds_alternative<StreamReady>(*first.event);
      const auto* error = first.event ? std::get_if<StreamError>(&*first.event) : nullptr;
      const bool hard = error != nullptr && is_unrecoverable_asr_code(error->code);
      if (ready || hard || !same_provider_retry_) co_return first;
      same_provider_retry_ = false;
      base::log_linef(fmt::runtime(kScopedReadyFailedLine), in_.trace_id);
      co_await base::sleep_for(kStreamReconnectPause);
      // No audio has been pushed into the encoder at this point, so the new connection can still
      // receive the stream from its beginning.
      base::Result<std::unique_ptr<StreamLink>> again = co_await connect_again();
      if (!again) {
        base::log_linef(fmt::runtime(kScopedReconnectFailedLine), again.error().size());
        // Returns the outcome of the first connection, so that the recorded reason names the
        // original failure and not the failed reconnect.
        co_return first;
      }
      link_ = std::move(*again);  // the first connection is dropped, and cancelled
    }
  }

  // Counts and times each partial, but publishes only a stable one that is not blank. The trimming
  // serves the test alone: the slot receives the text unchanged.
  asio::awaitable<void> handle_partial(const StreamPartial& partial) {
    if (!stats_.first_partial_ms) stats_.first_partial_ms = ms_since(session_clock_);
    ++stats_.partial_count;
    if (partial.stable && !base::utf8::trim(partial.text).empty() && in_.partial_slot) {
      std::string text = partial.text;
      co_await in_.partial_slot->replace(std::move(text));
    }
  }

  // Everything already waiting on the link: partials now, the rest kept in order for later.
  asio::awaitable<void> drain_waiting_events() {
    // Takes only what is already there and never waits for the network, so sending is not held up.
    // An error or final that arrives during sending is acted on later, by wait_for_final.
    for (;;) {
      StreamTake take = link_->try_recv_event();
      if (take.status != StreamTakeStatus::Event) co_return;
      if (const auto* partial = std::get_if<StreamPartial>(&*take.event)) {
        co_await handle_partial(*partial);
      } else {
        deferred_.push_back(std::move(*take.event));
      }
    }
  }

  // One binary frame; named arguments only (g++ 12 may destroy a temporary inside a co_await
  // expression twice).
  asio::awaitable<base::Result<void>> send_frame(std::span<const std::uint8_t> bytes) {
    std::string frame = as_text(bytes);
    co_return co_await link_->send_audio_chunk(std::move(frame));
  }

  // An empty chunk becomes "no last audio" instead of an empty frame.
  asio::awaitable<base::Result<void>> send_finish(std::span<const std::uint8_t> last_chunk) {
    std::optional<std::string> last;
    if (!last_chunk.empty()) last = as_text(last_chunk);
    co_return co_await link_->send_finish(std::move(last));
  }

  // One non-last chunk to the stream; the failure text when it did not go.
  asio::awaitable<base::Result<void>> send_chunk(const std::vector<std::uint8_t>& pcm) {
    // Without an encoder the PCM goes out as it is. With one, a chunk may yield no bytes yet,
    // which counts as success.
    if (!encoder_) co_return co_await send_frame(pcm);
    auto pages = push_opus_pcm(*encoder_, pcm);
    if (!pages) {
      base::log_linef(fmt::runtime(kOpusEncodeFailedLine), opus_error_class_name(pages.error()));
      co_return base::Err(pages.error());
    }
    if (pages->empty()) co_return base::Ok();  // the encoder holds back until a page is whole
    co_return co_await send_frame(*pages);
  }

  // The last chunk and the finish message; clears `healthy_` when any step fails.
  asio::awaitable<void> send_last(const std::vector<std::uint8_t>& pcm) {
    // For PCM the last chunk travels inside the finish message. For Opus its completed pages go
    // out as a frame of their own, and the finish message carries what the encoder still held
    // back.
    if (!encoder_) {
      base::Result<void> sent = co_await send_finish(pcm);
      if (!sent) healthy_ = false;
      co_return;
    }
    if (!pcm.empty()) {
      auto pages = push_opus_pcm(*encoder_, pcm);
      if (!pages) {
        base::log_linef(fmt::runtime(kOpusEncodeFailedLine), opus_error_class_name(pages.error()));
        healthy_ = false;
        co_return;
      }
      if (!pages->empty()) {
        base::Result<void> sent = co_await send_frame(*pages);
        if (!sent) {
          healthy_ = false;
          co_return;
        }
      }
    }
    // Must follow the last push, as it closes the Ogg/Opus stream. An empty tail is fine, because
    // send_finish then sends no last audio.
    auto tail = finish_opus_stream(*encoder_);
    if (!tail) {
      base::log_linef(fmt::runtime(kOpusFinishFailedLine), opus_error_class_name(tail.error()));
      healthy_ = false;
      co_return;
    }
    base::Result<void> sent = co_await send_finish(*tail);
    if (!sent) healthy_ = false;
  }

  // Appends the rest of the recording to the fallback buffer.
  asio::awaitable<void> collect_rest() {
    // Stops at the chunk marked last or when the channel ends, whichever comes first. Callers get
    // here only while the last chunk has not been read.
    for (;;) {
      std::optional<PcmChunk> chunk = co_await chunks_->recv();
      if (!chunk) co_return;
      buffer_.insert(buffer_.end(), chunk->pcm.begin(), chunk->pcm.end());
      if (chunk->last) co_return;
    }
  }

  asio::awaitable<base::Result<AsrTranscript>> stream_and_finish() {
    for (;;) {
      std::optional<PcmChunk> chunk = co_await chunks_->recv();
      if (!chunk) break;  // the recording ended without its last chunk: no finish
      // Done before each chunk, so that partials reach the slot while the user is still speaking
      // and not only after the finish.
      co_await drain_waiting_events();
      // Appended before the send: if that fails, this chunk is already in the buffer and
      // collect_rest adds only those after it. Sending first and then appending would risk a gap
      // or a duplicate.
      buffer_.insert(buffer_.end(), chunk->pcm.begin(), chunk->pcm.end());
      if (chunk->last) {
        co_await send_last(chunk->pcm);
        break;
      }
      // Reached only by chunks that are not the last, so a recording that consists of a single
      // last chunk sets neither this time nor the metric.
      if (!stats_.first_audio_chunk_ms) {
        stats_.first_audio_chunk_ms = ms_since(session_clock_);
        if (in_.metrics) in_.metrics->set_stage_once(in_.metrics->capture_to_ws_send_ms, Clock::now());
      }
      ++stats_.chunk_count;
      // Nominal length and not a measured one: 12 chunks of 100 ms give 1200 ms, and the last
      // chunk is not counted.
      stats_.total_audio_ms = stats_.chunk_count * chunk_ms_;
      base::Result<void> sent = co_await send_chunk(chunk->pcm);
      if (!sent) {
        base::log_line(kStreamBrokenLine);
        healthy_ = false;
        // The recording may still be running; the fallback needs it whole, so the rest is read
        // before the upload.
        co_await collect_rest();
        break;
      }
    }
    // Also reached after a failure in send_last. The last chunk is already in the buffer then, so
    // nothing more has to be collected.
    if (!healthy_) {
      record(StreamFallbackReason::SendFail);
      co_return co_await fall_back();
    }
    co_return co_await wait_for_final();
  }

  asio::awaitable<base::Result<AsrTranscript>> wait_for_final() {
    // One fixed end for the whole wait. Each event restarts the per-event timeout, so without this
    // cap a steady flow of partials could keep the session open indefinitely.
    const Clock::time_point cap = Clock::now() + kStreamFinalWaitCap;
    for (;;) {
      std::optional<StreamEvent> next;
      // Events put aside during sending are older than anything still on the link and are handled
      // first, in order of arrival.
      if (!deferred_.empty()) {
        next = std::move(deferred_.front());
        deferred_.pop_front();
      } else {
        const Clock::duration left = cap - Clock::now();
        // The shorter limit applies. Supposing a cap of 20 s and an event timeout of 8 s: after 15
        // s of partials 5 s are left, so the wait is limited to 5 s and a timeout is logged with
        // the cap, not with the 8 s.
        const bool capped = left < kStreamFinalEventTimeout;
        // Preset to a timeout, so that a used-up cap ends the wait without another receive.
        Waited waited{WaitEnd::TimedOut, std::nullopt};
        if (left > Clock::duration::zero()) {
          const Clock::duration limit = capped ? left : Clock::duration(kStreamFinalEventTimeout);
          waited = co_await recv_event_within(*link_, limit);
        }
        if (waited.end == WaitEnd::TimedOut) {
          record(StreamFallbackReason::FinalTimeout);
          const auto limit = capped ? kStreamFinalWaitCap : kStreamFinalEventTimeout;
          base::log_linef(fmt::runtime(kFinalTimeoutLine), limit.count());
          co_return co_await fall_back();
        }
        if (waited.end == WaitEnd::Closed) {
          record(StreamFallbackReason::NoFinal);
          base::log_line(kNoFinalLine);
          co_return co_await fall_back();
        }
        next = std::move(waited.event);
      }
      // A repeated ready event carries nothing needed here and is skipped.
      if (std::holds_alternative<StreamReady>(*next)) continue;
      if (const auto* partial = std::get_if<StreamPartial>(&*next)) {
        co_await handle_partial(*partial);
        continue;
      }
      if (auto* final_event = std::get_if<StreamFinal>(&*next)) co_return co_await on_final(*final_event);
      if (const auto* error = std::get_if<StreamError>(&*next)) {
        stats_.upstream_error_code = normalize_asr_error_code(error->code);
        if (is_unrecoverable_asr_code(error->code))
          co_return end_unrecoverable(StreamFallbackReason::FinalHardError, *error);
        record(StreamFallbackReason::FinalError);
        base::log_linef(fmt::runtime(kUpstreamErrorLine), *stats_.upstream_error_code, error->message.size());
        co_return co_await fall_back();
      }
      // std::get throws for any other alternative, so a new kind of event needs its own branch
      // above this line.
      const auto& disconnected = std::get<StreamDisconnected>(*next);
      record(StreamFallbackReason::Disconnected);
      base::log_linef(fmt::runtime(kDisconnectedLine), disconnected.reason.size());
      co_return co_await fall_back();
    }
  }

  asio::awaitable<base::Result<AsrTranscript>> on_final(StreamFinal& final_event) {
    stats_.final_ms = ms_since(session_clock_);
    stats_.final_text_len = base::utf8::count_scalars(final_event.text);
    base::log_linef(fmt::runtime(kFinalReceivedLine), stats_.final_text_len, base::log_safe(final_event.provider),
                    final_event.duration_ms.value_or(0), final_event.finish_to_final_ms.value_or(0));
    // Blank text counts as empty, but a text that passes is returned untrimmed.
    if (!base::utf8::trim(final_event.text).empty()) {
      stats_.final_path = kPathStreaming;
      report();
      // Filled by position, so the order must match the fields of AsrTranscript. The moves come
      // after the log line and the stats have used the event.
      co_return AsrTranscript{std::move(final_event.text), std::move(final_event.provider), final_event.duration_ms,
                              final_event.finish_to_final_ms, std::move(final_event.x_tt_logid)};
    }
    // Separates a missed text from real silence. With voice in the buffer the recording is worth a
    // second recognition by HTTP; without it the session ends with an error, sparing an upload.
    if (has_voice_activity(buffer_, kStreamSampleRateHz)) {
      record(StreamFallbackReason::StreamingEmptyText);
      base::log_line(kEmptyFinalLine);
      co_return co_await fall_back();
    }
    record(StreamFallbackReason::StreamingEmptyTextSilent);
    stats_.final_path = kOrchestratorPathFailed;
    base::log_line(kSilentFinalLine);
    report();
    // The size is in whole KiB, rounded down: 2560 bytes are shown as 2.
    co_return base::Errf(kSilentFinalText, buffer_.size() / kOrchestratorKiB);
  }

  // Ends the session without an upload. The code stands in square brackets, the same form as in
  // the fallback's failure line; callers store the normalised code in the stats beforehand.
  base::Result<AsrTranscript> end_unrecoverable(StreamFallbackReason reason, const StreamError& error) {
    record(reason);
    stats_.final_path = kOrchestratorPathFailed;
    report();
    return base::Errf(kUnrecoverableText, error.code, error.message.size());
  }

  // For failures before streaming began, when the buffer is still empty. Later failures call
  // fall_back directly, because the recording has been read by then.
  asio::awaitable<base::Result<AsrTranscript>> collect_and_fall_back() {
    co_await collect_rest();
    co_return co_await fall_back();
  }

  asio::awaitable<base::Result<AsrTranscript>> fall_back() {
    // The buffer and the stats are lent for the duration of the call and are members, so they
    // outlive it. Only the environment switch for PCM turns Opus off for the upload;
    // options.pcm_only affects the stream alone.
    base::Result<AsrTranscript> result =
        co_await fallback_to_http(buffer_, in_.base_url, in_.trace_id, in_.hotwords, in_.options.language, stats_,
                                  in_.options.provider_scoped, pcm_requested_, settings_.http);
    // Must come after the fallback, which writes its paths and code into the same stats.
    report();
    co_return result;
  }

  // A later reason replaces an earlier one, whereas fallback_to_batch is only ever set here and
  // not cleared.
  void record(StreamFallbackReason reason) {
    stats_.fallback_reason = std::string(stream_fallback_reason_label(reason));
    if (stream_fallback_reason_uses_http(reason)) stats_.fallback_to_batch = true;
  }

  void report() {
    report_stream_stats(stats_, in_.dropped_frames, in_.trace_id, in_.metrics, in_.capture_rate, settings_.write_trace);
  }

  StreamingRecognition in_;
  StreamingSessionSettings settings_;
  std::uint64_t chunk_ms_ = kStreamChunkMs;
  bool pcm_requested_ = false;
  std::string url_;
  // Empty until set_up has started the preprocessor; reading from it earlier would be invalid.
  std::optional<base::Receiver<PcmChunk>> chunks_;
  // Empty means that the stream carries raw PCM; the send methods branch on this and not on opus_,
  // which only goes into the connection request.
  std::optional<OpusStreamEncoder> encoder_;
  std::uint64_t page_ms_ = 0;
  bool opus_ = false;
  // Every PCM byte of the recording, in order; handed to the fallback as it stands.
  std::vector<std::uint8_t> buffer_;
  bool healthy_ = false;
  // The one reconnect a provider-scoped session may spend while waiting for ready.
  bool same_provider_retry_ = false;
  // Events other than partials that arrived during sending, oldest first.
  std::deque<StreamEvent> deferred_;
  Clock::time_point session_clock_{};
  Clock::time_point connect_clock_{};
  Clock::time_point start_instant_{};
  StreamStats stats_;
  // Declared last, so it goes first: the connection is cancelled before the rest is torn down.
  std::unique_ptr<StreamLink> link_;
};

}  // namespace

// Replaces the whole text and appends nothing; the lock keeps a concurrent read from seeing a
// half-written string.
asio::awaitable<void> StablePartialSlot::replace(std::string text) {
  base::AsyncMutex::Guard guard = co_await mutex_.lock();
  text_ = std::move(text);
}

// Returns a copy made under the lock and leaves the text in the slot, so it can be read
// repeatedly.
asio::awaitable<std::optional<std::string>> StablePartialSlot::read() {
  base::AsyncMutex::Guard guard = co_await mutex_.lock();
  co_return text_;
}

// Case-sensitive and without trimming; a code with extra blanks counts as recoverable.
bool is_unrecoverable_asr_code(std::string_view code) {
  return std::find(kUnrecoverableCodes.begin(), kUnrecoverableCodes.end(), code) != kUnrecoverableCodes.end();
}

std::string_view stream_fallback_reason_label(StreamFallbackReason reason) {
  // There is no default branch, so compilers that check enum switches can warn about a new reason
  // without a label. The return after it covers values outside the enum.
  switch (reason) {
    case StreamFallbackReason::ConnectFail:
      return "connect_fail";
    case StreamFallbackReason::ReadyTimeout:
      return "ready_timeout";
    case StreamFallbackReason::ReadyError:
      return "ready_error";
    case StreamFallbackReason::ReadyHardError:
      return "ready_hard_error";
    case StreamFallbackReason::ReadyUnexpectedEvent:
      return "ready_unexpected_event";
    case StreamFallbackReason::SendFail:
      return "send_fail";
    case StreamFallbackReason::FinalTimeout:
      return "final_timeout";
    case StreamFallbackReason::NoFinal:
      return "no_final";
    case StreamFallbackReason::FinalError:
      return "final_error";
    case StreamFallbackReason::FinalHardError:
      return "final_hard_error";
    case StreamFallbackReason::Disconnected:
      return "disconnected";
    case StreamFallbackReason::StreamingEmptyText:
      return "streaming_empty_text";
    case StreamFallbackReason::StreamingEmptyTextSilent:
      return "streaming_empty_text_silent";
  }
  return "unknown";
}

bool stream_fallback_reason_uses_http(StreamFallbackReason reason) {
  // Lists the exceptions, so a newly added reason counts as using HTTP unless it is named here.
  return reason != StreamFallbackReason::ReadyHardError && reason != StreamFallbackReason::FinalHardError &&
         reason != StreamFallbackReason::StreamingEmptyTextSilent;
}

asio::awaitable<base::Result<AsrTranscript>> transcribe_streaming(StreamingRecognition recognition,
                                                                  StreamingSessionSettings settings) {
  // The session lives in this coroutine's frame and so outlasts each wait inside run(). Because it
  // is built here, the constructor's exceptions surface when the caller awaits the result and not
  // at the call itself.
  StreamingSession session(std::move(recognition), std::move(settings));
  co_return co_await session.run();
}

}  // namespace voxella::core
