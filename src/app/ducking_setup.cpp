/*
 * Adds audio ducking to the runtime's audio services and brings ducked audio back at both ends of
 * a run. with_audio_ducking wraps existing services so that each ducking start yields a handle
 * whose restore or destruction undoes it. At start-up a recovery job runs to its end before the
 * caller goes on; at exit the handle is taken out of the shared slot and dropped.
 */
#include "app/ducking_setup.h"

#include <string_view>
#include <utility>

#include "adapters/storage/storage_name.h"
#include "base/log.h"
#include "base/runtime/clock.h"

namespace voxella::app {
namespace {

constexpr std::string_view kPoisonedLine = "[tray] audio_ducking_handle 锁中毒，仍尝试恢复音频";
constexpr std::string_view kWaitingLine = "[tray] quit 路径：等待 audio ducking 恢复...";
constexpr std::string_view kRestoredLine = "[tray] quit 路径：audio ducking 已恢复";
constexpr std::string_view kSlotTimeoutLine = "[tray] 等待 audio_ducking_handle 超时，继续退出";
constexpr std::string_view kRecoveryFailedLine = "[audio_ducking] 启动恢复未完成: {}";

// The platform worker's handle behind the runtime's interface; dropping it restores as well.
class RuntimeDuckingHandle final : public runtime::AudioDuckingHandle {
 public:
  explicit RuntimeDuckingHandle(std::unique_ptr<desktop::AudioDuckingHandle> handle)
      : handle_(std::move(handle)) {}
  void restore() override { desktop::restore_ducked_audio(*handle_); }

 private:
  std::unique_ptr<desktop::AudioDuckingHandle> handle_;
};

// Microphone calls pass straight to the wrapped services; only ducking is handled here. audio_
// must not be null, which with_audio_ducking sees to.
class DuckingAudio final : public runtime::AudioServices {
 public:
  DuckingAudio(std::shared_ptr<runtime::AudioServices> audio, desktop::AudioDuckingServices ducking)
      : audio_(std::move(audio)), ducking_(std::move(ducking)) {}
  void rearm_mic_prewarm(std::size_t block_capacity, std::optional<std::string> mic_device_id) override {
    audio_->rearm_mic_prewarm(block_capacity, std::move(mic_device_id));
  }
  runtime::CaptureStartReceiver start_audio_capture(std::uint64_t block_capacity,
                                                    std::optional<std::string> mic_device_id) override {
    return audio_->start_audio_capture(block_capacity, std::move(mic_device_id));
  }
  std::unique_ptr<runtime::AudioDuckingHandle> start_audio_ducking() override {
    auto handle = desktop::start_audio_ducking(ducking_);
    // Null is passed on as null: a wrapper around nothing would look like active ducking, and its
    // restore() would dereference the null pointer.
    if (!handle) return nullptr;
    return std::make_unique<RuntimeDuckingHandle>(std::move(handle));
  }

 private:
  std::shared_ptr<runtime::AudioServices> audio_;
  desktop::AudioDuckingServices ducking_;
};

}  // namespace

desktop::AudioDuckingServices ducking_services(platform::os::OsPorts ports,
                                                         const std::optional<std::filesystem::path>& local_app_data) {
  // Stays empty when the data folder is unknown; the ports are handed on all the same.
  std::filesystem::path ledger;
  if (local_app_data)
    ledger = *local_app_data / storage::app_storage_name() / desktop::kDuckingLedgerFileName;
  return {ports.com, ports.audio_sessions, ports.processes, std::move(ledger), {}};
}

std::shared_ptr<runtime::AudioServices> with_audio_ducking(std::shared_ptr<runtime::AudioServices> audio,
                                                           desktop::AudioDuckingServices ducking) {
  if (!audio) audio = runtime::unavailable_audio();
  return std::make_shared<DuckingAudio>(std::move(audio), std::move(ducking));
}

void recover_ducked_audio_at_startup(base::Runtime& async, const desktop::AudioDuckingServices& ducking) {
  // The job works on its own copy of the services. join blocks until it ends, and a job that fails
  // is only logged, so start-up continues.
  auto job = async.spawn_blocking([ducking] { desktop::recover_ducked_audio(ducking); });
  if (auto done = job.join(); !done) base::log_linef(fmt::runtime(kRecoveryFailedLine), done.error());
}

// The deadline limits the wait for the slot, not the restore that follows.
void restore_ducked_audio_at_exit(const runtime::DuckingSlot& slot) {
  const base::Clock::time_point deadline = base::Clock::now() + kExitSlotWait;
  for (;;) {
    // Trying instead of locking keeps a holder that never lets go from blocking the exit for good.
    // The first try comes before any look at the clock, so a free slot is taken even with no time
    // left.
    if (auto guard = slot->try_lock_ignoring_poison()) {
      if (slot->is_poisoned()) base::log_line(kPoisonedLine);
      // Moving the handle out leaves the slot empty, so a later caller finds nothing to restore. A
      // null handle means nothing is ducked, and the function returns without a log line.
      std::unique_ptr<runtime::AudioDuckingHandle> handle = std::move(**guard);
      guard.reset();  // released before the restore, which may wait for the worker
      if (handle) {
        base::log_line(kWaitingLine);
        handle.reset();
        base::log_line(kRestoredLine);
      }
      return;
    }
    if (base::Clock::now() >= deadline) {
      base::log_line(kSlotTimeoutLine);
      return;
    }
    base::block_for(kExitSlotRetry);
  }
}

}  // namespace voxella::app
