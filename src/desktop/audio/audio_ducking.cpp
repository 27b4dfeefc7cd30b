/*
 * Mutes the active audio sessions of other processes on the default render endpoint and unmutes
 * them later. start_audio_ducking gives the work to one worker thread, which mutes, notes the
 * process ids in a ledger file and sleeps until the handle signals or its sender is dropped.
 * restore_ducked_audio sends that signal and waits a bounded time on the shared DuckingAck. The
 * worker deletes the ledger after restoring, so one left on disk means a run ended in between;
 * recover_ducked_audio then unmutes by process id and must run before a new ducking starts, or it
 * would undo that one.
 */
#include "desktop/audio/audio_ducking.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/c_file.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/thread_name.h"
#include "platform/os/os_result.h"

namespace voxella::desktop {
namespace {

// Names ending in Text are returned as errors and end up inside kEnableFailedLine or
// kRecoverFailedLine; names ending in Line go straight to the log. They are formatted through
// fmt::runtime, so a placeholder that does not match its arguments is not caught at compile time.
constexpr std::string_view kSpawnFailedLine = "[audio_ducking] spawn 线程失败: {} — 已降级跳过";
constexpr std::string_view kCoInitializeLine = "[audio_ducking] CoInitializeEx 返回 ({})，复用既有 COM 状态";
constexpr std::string_view kCreateEnumeratorText = "CoCreateInstance(MMDeviceEnumerator) 失败: {}";
constexpr std::string_view kDefaultEndpointText = "GetDefaultAudioEndpoint 失败: {}";
constexpr std::string_view kActivateText = "Activate(IAudioSessionManager2) 失败: {}";
constexpr std::string_view kSessionEnumeratorText = "GetSessionEnumerator 失败: {}";
constexpr std::string_view kGetCountText = "Session GetCount 失败: {}";
constexpr std::string_view kGetSessionLine = "[audio_ducking] GetSession({}) 失败: {}";
constexpr std::string_view kCastControl2Line = "[audio_ducking] cast IAudioSessionControl2 失败: {}";
constexpr std::string_view kGetStateLine = "[audio_ducking] GetState 失败: {}";
constexpr std::string_view kCastVolumeLine = "[audio_ducking] cast ISimpleAudioVolume 失败: {}";
constexpr std::string_view kGetMuteLine = "[audio_ducking] GetMute(pid={}) 失败: {}";
constexpr std::string_view kSetMuteLine = "[audio_ducking] SetMute(true) pid={} 失败: {}";
constexpr std::string_view kEnableFailedLine = "[audio_ducking] enable 失败: {} — 已降级跳过";
constexpr std::string_view kEnableDoneLine = "[audio_ducking] enable 完成：静音了 {} 个外部 session";
constexpr std::string_view kRestoreSessionLine = "[audio_ducking] 恢复 pid={} mute={} 失败: {}";
constexpr std::string_view kRestoreDoneLine = "[audio_ducking] restore 完成：恢复了 {} 个 session";
constexpr std::string_view kSyncRestoredLine = "[audio_ducking] 同步恢复完成";
constexpr std::string_view kSyncTimeoutLine = "[audio_ducking] 同步恢复超时（{}ms） — COM 线程未及时返回 ack";
constexpr std::string_view kSyncClosedLine = "[audio_ducking] restore_done channel 已断开（COM 线程退出）";
constexpr std::string_view kLedgerWriteLine = "[audio_ducking] 静音记录写入失败: {}: {}";
constexpr std::string_view kRecoveredLine =
    "[audio_ducking] 启动恢复：上次遗留的静音记录（pid {}），恢复了 {} 个 session";
constexpr std::string_view kRecoverFailedLine = "[audio_ducking] 启动恢复失败: {} — 静音记录已删除";
constexpr std::string_view kRecoverSessionLine = "[audio_ducking] 启动恢复 pid={} 失败: {}";

// The top bit of an HRESULT marks failure. S_FALSE (0x00000001), which CoInitializeEx returns when
// COM is already up on the thread, therefore counts as success and still gets its CoUninitialize.
bool hresult_succeeded(std::uint32_t hr) { return (hr & 0x80000000u) == 0; }

std::string error_text(std::uint32_t code) { return platform::os::system_error_text(code); }

// std::thread reports a failed creation by throwing; the catch turns that into an error result, so
// start_audio_ducking handles it like a custom spawner's failure.
base::Result<void> spawn_detached_thread(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] {
      base::name_current_thread(kDuckingThreadName);
      body();
    }).detach();
  } catch (const std::system_error& error) {
    return base::Err(error.what());
  }
  return base::Ok();
}

// CoInitializeEx for one scope: CoUninitialize only after a successful initialisation.
class ComScope {
 public:
  explicit ComScope(platform::os::ComPort& com)
      : com_(com), result_(com.co_initialize_ex(platform::os::kCoinitApartmentThreaded)) {
    // A failed initialisation is logged but does not stop the work: the calls that follow run on
    // whatever COM state the thread already has.
    if (!hresult_succeeded(result_)) base::log_linef(fmt::runtime(kCoInitializeLine), fmt::format("0x{:08X}", result_));
  }
  ~ComScope() {
    if (hresult_succeeded(result_)) com_.co_uninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  platform::os::ComPort& com_;
  std::uint32_t result_;
};

// The default render endpoint's session enumerator, or the failed step's text.
base::Result<std::unique_ptr<platform::os::AudioSessionEnumerator>> open_sessions(
    platform::os::AudioSessionPort& port) {
  // Each step needs the object from the one before. Those objects are locals and are released on
  // return; only the enumerator goes to the caller.
  auto devices = port.create_device_enumerator();
  if (!devices) return base::Errf(kCreateEnumeratorText, error_text(devices.error()));
  auto endpoint = (*devices)->get_default_audio_endpoint(platform::os::kERender, platform::os::kEMultimedia);
  if (!endpoint) return base::Errf(kDefaultEndpointText, error_text(endpoint.error()));
  auto manager = (*endpoint)->activate_session_manager();
  if (!manager) return base::Errf(kActivateText, error_text(manager.error()));
  auto sessions = (*manager)->get_session_enumerator();
  if (!sessions) return base::Errf(kSessionEnumeratorText, error_text(sessions.error()));
  return std::move(*sessions);
}

struct MutedSession {
  // Kept so that the restore reaches exactly this session without enumerating again. It is a COM
  // interface, so it must be released before the worker's ComScope ends.
  std::unique_ptr<platform::os::SimpleAudioVolume> volume;
  platform::os::ProcessId process = 0;
  // The mute state to put back. mute_session skips sessions that are already muted, so it is false
  // for each session it returns.
  bool restore_mute = false;
};

// One session of the pass: muted and returned, or nothing (skipped, its failure logged).
std::optional<MutedSession> mute_session(platform::os::AudioSessionEnumerator& sessions, int index,
                                         platform::os::ProcessId own) {
  auto control = sessions.get_session(index);
  if (!control) {
    base::log_linef(fmt::runtime(kGetSessionLine), index, error_text(control.error()));
    return std::nullopt;
  }
  auto control2 = (*control)->query_control2();
  if (!control2) {
    base::log_linef(fmt::runtime(kCastControl2Line), error_text(control2.error()));
    return std::nullopt;
  }
  auto process_id = (*control2)->get_process_id();
  // A failed id query becomes 0 and is skipped like a real 0. This also keeps 0 out of the ledger,
  // where the reader would reject it.
  const platform::os::ProcessId process = process_id ? *process_id : 0;
  if (process == 0 || process == own) return std::nullopt;
  auto state = (*control2)->get_state();
  if (!state) {
    base::log_linef(fmt::runtime(kGetStateLine), error_text(state.error()));
    return std::nullopt;
  }
  // The pass runs once, so a session that is idle now and starts playing later stays audible.
  if (*state != platform::os::AudioSessionState::Active) return std::nullopt;
  auto volume = (*control)->query_simple_audio_volume();
  if (!volume) {
    base::log_linef(fmt::runtime(kCastVolumeLine), error_text(volume.error()));
    return std::nullopt;
  }
  auto muted = (*volume)->get_mute();
  if (!muted) {
    base::log_linef(fmt::runtime(kGetMuteLine), process, error_text(muted.error()));
    return std::nullopt;
  }
  if (*muted) return std::nullopt;  // the user's own mute stays the user's
  if (auto set = (*volume)->set_mute(true); !set) {
    base::log_linef(fmt::runtime(kSetMuteLine), process, error_text(set.error()));
    return std::nullopt;
  }
  return MutedSession{std::move(*volume), process, false};
}

// The mute pass; every interface but the kept volumes is released on return.
base::Result<void> mute_other_sessions(platform::os::AudioSessionPort& port, platform::os::ProcessId own,
                                       std::vector<MutedSession>& muted) {
  // Both early returns come before the loop, so an error from here means that nothing was muted.
  // Inside the loop a failing session is passed over and the others are still tried.
  auto sessions = open_sessions(port);
  if (!sessions) return std::move(sessions).take_error();
  auto count = (*sessions)->get_count();
  if (!count) return base::Errf(kGetCountText, error_text(count.error()));
  for (int i = 0; i < *count; ++i) {
    if (auto session = mute_session(**sessions, i, own)) muted.push_back(std::move(*session));
  }
  return base::Ok();
}

// One decimal process id per line: sessions of 1200 and 3400 give "1200\n3400\n". A process with
// two muted sessions appears twice, and the reader folds the repeats. With nothing muted no file
// is touched.
void write_ledger(const std::filesystem::path& ledger, const std::vector<MutedSession>& muted) {
  if (ledger.empty() || muted.empty()) return;
  // A directory that could not be created shows up as the failed open below, which is logged.
  std::error_code ignored;
  std::filesystem::create_directories(ledger.parent_path(), ignored);
  std::string text;
  for (const auto& session : muted) text += fmt::format("{}\n", session.process);
  std::FILE* file = base::open_c_file(ledger, "wb");
  if (!file) {
    base::log_linef(fmt::runtime(kLedgerWriteLine), ledger.string(), std::strerror(errno));
    return;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // fclose stands first so that it runs even after a short write. It also flushes the buffer, so a
  // full disk may only show up here.
  if (std::fclose(file) != 0 || !written) base::log_linef(fmt::runtime(kLedgerWriteLine), ledger.string(), "write");
}

void remove_ledger(const std::filesystem::path& ledger) {
  if (ledger.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(ledger, ignored);
}

// The still-muted sessions of `listed` processes, unmuted; the number unmuted, or the setup's text.
base::Result<std::size_t> unmute_listed(platform::os::AudioSessionPort& port,
                                        const std::vector<platform::os::ProcessId>& listed) {
  // The volume interfaces of the earlier run are gone, so sessions are found again by process id.
  // Only a setup failure is returned as an error; a failing session is skipped. The session state
  // is not checked, because a session muted while active may be idle by now.
  auto sessions = open_sessions(port);
  if (!sessions) return std::move(sessions).take_error();
  auto count = (*sessions)->get_count();
  if (!count) return base::Errf(kGetCountText, error_text(count.error()));
  std::size_t restored = 0;
  for (int i = 0; i < *count; ++i) {
    auto control = (*sessions)->get_session(i);
    if (!control) continue;
    auto control2 = (*control)->query_control2();
    if (!control2) continue;
    auto process = (*control2)->get_process_id();
    if (!process || std::find(listed.begin(), listed.end(), *process) == listed.end()) continue;
    auto volume = (*control)->query_simple_audio_volume();
    if (!volume) continue;
    auto muted = (*volume)->get_mute();
    // Sessions that are already audible are left alone and not counted. One process may own
    // several muted sessions, so the count can exceed the number of listed ids.
    if (!muted || !*muted) continue;
    if (auto set = (*volume)->set_mute(false); !set) {
      base::log_linef(fmt::runtime(kRecoverSessionLine), *process, error_text(set.error()));
      continue;
    }
    ++restored;
  }
  return restored;
}

}  // namespace

namespace detail {

// The acknowledgement channel of capacity 1: the worker's one send, the handle's bounded wait.
struct DuckingAck {
  // Guards the three flags below. Each flag only goes from false to true, so a waiter that reads
  // them late loses nothing.
  std::mutex mutex;
  std::condition_variable changed;
  bool acked = false;
  bool sender_gone = false;
  bool receiver_gone = false;
};

}  // namespace detail

namespace {

// The worker's end of the acknowledgement channel; going away closes it.
class AckSender {
 public:
  explicit AckSender(std::shared_ptr<detail::DuckingAck> ack) : ack_(std::move(ack)) {}
  // Leaves the source's pointer null, so the destructor of a moved-from sender does not close the
  // channel.
  AckSender(AckSender&& other) noexcept : ack_(std::move(other.ack_)) {}
  AckSender(const AckSender&) = delete;
  ~AckSender() {
    if (!ack_) return;
    // The guard ends with the destructor body, before the ack_ member is dropped, so the mutex
    // outlives its lock even when this sender is the last owner.
    std::lock_guard lock(ack_->mutex);
    ack_->sender_gone = true;
    ack_->changed.notify_all();
  }
  // False when the receiver is gone (the restore stopped waiting).
  bool send() {
    // Sets a flag and never waits for the receiver, so a caller that gave up cannot hold the
    // worker back.
    std::lock_guard lock(ack_->mutex);
    if (ack_->receiver_gone) return false;
    ack_->acked = true;
    ack_->changed.notify_all();
    return true;
  }

 private:
  std::shared_ptr<detail::DuckingAck> ack_;
};

enum class AckOutcome { Acknowledged, TimedOut, Closed };

// The order of the checks matters. The worker's sender is destroyed right after its send, so acked
// and sender_gone are often both true, and acked must win. Both are read before the deadline, so
// an acknowledgement already there counts even when the time is up. The loop absorbs spurious
// wake-ups.
AckOutcome wait_for_ack(detail::DuckingAck& ack, base::Clock::time_point deadline) {
  std::unique_lock lock(ack.mutex);
  for (;;) {
    if (ack.acked) return AckOutcome::Acknowledged;
    if (ack.sender_gone) return AckOutcome::Closed;
    const auto now = base::Clock::now();
    if (now >= deadline) return AckOutcome::TimedOut;
    // A clock moved by hand (tests) is re-read every millisecond; nobody signals its advance.
    ack.changed.wait_for(lock, base::ClockWaitTraits::to_wait_duration(deadline - now));
  }
}

// Taken under the same mutex as send, so a late acknowledgement either lands before this or is
// refused.
void close_receiver(detail::DuckingAck& ack) {
  std::lock_guard lock(ack.mutex);
  ack.receiver_gone = true;
}

// Runs the whole life of one ducking. The acknowledgement sender is a parameter, so it outlives
// the inner block and closes the channel on any way out.
void run_worker(AudioDuckingServices services, base::OneShotReceiver<DuckingRestoreRequest> restore_signal,
                AckSender restore_done) {
  {
    // Declared before `muted` on purpose: locals die in reverse order, so any volume interface
    // still held is released before CoUninitialize.
    ComScope com(services.com);
    const platform::os::ProcessId own = services.processes.get_current_process_id();
    std::vector<MutedSession> muted;
    // A failed pass does not end the worker. It carries on with an empty list and still waits for
    // the signal, so the handle gets its acknowledgement as usual.
    if (auto pass = mute_other_sessions(services.sessions, own, muted); !pass) {
      base::log_linef(fmt::runtime(kEnableFailedLine), pass.error());
    }
    write_ledger(services.ledger, muted);  // before the line, so whoever sees it finds the ledger
    base::log_linef(fmt::runtime(kEnableDoneLine), muted.size());

    // A sent request and a dropped sender both mean restore.
    (void)restore_signal.recv_blocking();

    for (auto& session : muted) {
      if (auto set = session.volume->set_mute(session.restore_mute); !set) {
        base::log_linef(fmt::runtime(kRestoreSessionLine), session.process, session.restore_mute,
                        error_text(set.error()));
      }
      // Releases the interface here, on the thread that obtained it and while COM is still
      // initialised.
      session.volume.reset();
    }
    base::log_linef(fmt::runtime(kRestoreDoneLine), muted.size());
    // Removed only after each session was tried; if the process dies earlier, the ledger remains
    // for recover_ducked_audio.
    remove_ledger(services.ledger);
  }  // CoUninitialize before the acknowledgement
  (void)restore_done.send();
}

}  // namespace

AudioDuckingHandle::AudioDuckingHandle(base::OneShotSender<DuckingRestoreRequest> restore_signal,
                                       std::shared_ptr<detail::DuckingAck> restore_done)
    : restore_signal_(std::move(restore_signal)), restore_done_(std::move(restore_done)) {}

// Restores when the owner did not do so. This can block for up to about kDuckingRestoreWait; after
// an explicit restore both ends are empty and it returns at once.
AudioDuckingHandle::~AudioDuckingHandle() { restore_ducked_audio(*this); }

// Returns null when no thread could be started. std::function needs a copyable callable and
// AckSender cannot be copied, so the worker's ends travel in shared pointers. The body moves them
// out, so a spawner must run it at most once.
std::unique_ptr<AudioDuckingHandle> start_audio_ducking(const AudioDuckingServices& services) {
  auto [signal_tx, signal_rx] = base::make_oneshot<DuckingRestoreRequest>();
  auto ack = std::make_shared<detail::DuckingAck>();
  // The body owns the worker's ends; if the spawn fails it is destroyed unstarted, closing both.
  std::function<void()> body =
      [services, rx = std::make_shared<base::OneShotReceiver<DuckingRestoreRequest>>(std::move(signal_rx)),
       tx = std::make_shared<AckSender>(ack)] { run_worker(services, std::move(*rx), std::move(*tx)); };
  const DuckingThreadSpawner spawn = services.spawn_thread ? services.spawn_thread : spawn_detached_thread;
  if (auto spawned = spawn(std::move(body)); !spawned) {
    base::log_linef(fmt::runtime(kSpawnFailedLine), spawned.error());
    return nullptr;
  }
  return std::make_unique<AudioDuckingHandle>(std::move(signal_tx), std::move(ack));
}

// Signals, then waits for the acknowledgement, and clears each end as it is used, which makes a
// second call a no-op. The handle's members are not locked, so calls on one handle must not
// overlap.
void restore_ducked_audio(AudioDuckingHandle& handle) {
  // Counted from the call, before the worker is woken: a clock read after the signal could land
  // after the worker has already begun, and the caller would wait longer than the bound.
  const base::Clock::time_point deadline = base::Clock::now() + kDuckingRestoreWait;
  if (handle.restore_signal_) {
    (void)std::move(*handle.restore_signal_).send(DuckingRestoreRequest{});
    // Moving the sender out leaves the optional engaged; the reset is what marks the signal as
    // spent.
    handle.restore_signal_.reset();
  }
  if (!handle.restore_done_) return;
  std::shared_ptr<detail::DuckingAck> ack = std::move(handle.restore_done_);
  handle.restore_done_.reset();
  switch (wait_for_ack(*ack, deadline)) {
    case AckOutcome::Acknowledged:
      base::log_line(kSyncRestoredLine);
      break;
    // Only the waiting ends here. The worker has its signal and goes on restoring by itself.
    case AckOutcome::TimedOut:
      base::log_linef(fmt::runtime(kSyncTimeoutLine), kDuckingRestoreWait.count());
      break;
    case AckOutcome::Closed:
      base::log_line(kSyncClosedLine);
      break;
  }
  close_receiver(*ack);
}

// No value means there is no ledger to read; an empty list means the file exists but holds no
// usable id. recover_ducked_audio relies on the difference to delete a useless file.
std::optional<std::vector<platform::os::ProcessId>> read_ducking_ledger(const std::filesystem::path& ledger) {
  if (ledger.empty()) return std::nullopt;
  std::FILE* file = base::open_c_file(ledger, "rb");
  if (!file) return std::nullopt;
  std::string text;
  char buffer[512];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
  std::fclose(file);
  std::vector<platform::os::ProcessId> processes;
  std::string_view rest = text;
  while (!rest.empty()) {
    // Without a final newline find gives npos, which min cuts to the rest's length. For "12\n34"
    // the first round takes "12" and removes 3 characters; the second takes "34" and removes
    // min(3, 2) = 2, which ends the loop.
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    platform::os::ProcessId process = 0;
    const auto [next, error] = std::from_chars(line.data(), line.data() + line.size(), process);
    // The whole line must be one number in range. "12x" parses as 12 but stops at the x, so it is
    // dropped, and a damaged line does not cost the others.
    if (error != std::errc{} || next != line.data() + line.size() || process == 0) continue;
    if (std::find(processes.begin(), processes.end(), process) == processes.end()) processes.push_back(process);
  }
  return processes;
}

void recover_ducked_audio(const AudioDuckingServices& services) {
  auto listed = read_ducking_ledger(services.ledger);
  if (!listed) return;
  if (!listed->empty()) {
    // The lambda bounds the COM scope: every interface is released and COM closed before the
    // outcome is logged, and only a count or an error text leaves it.
    base::Result<std::size_t> restored = [&] {
      ComScope com(services.com);
      return unmute_listed(services.sessions, *listed);
    }();
    if (restored) {
      base::log_linef(fmt::runtime(kRecoveredLine), fmt::join(*listed, ","), *restored);
    } else {
      base::log_linef(fmt::runtime(kRecoverFailedLine), restored.error());
    }
  }
  remove_ledger(services.ledger);  // once: a session that would not unmute is not retried
}

}  // namespace voxella::desktop
