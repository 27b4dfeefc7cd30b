/*
 * Starts and stops the microphone level probe for a page, and answers the audio device queries.
 * Starting records the owning window and page, stopping clears that record, and the page-away
 * handler compares it with the page that left before it ends the probe. All three work under the
 * owner's mutex, so the probe and its recorded owner change together. The device queries stay
 * outside this and run as blocking jobs.
 */
#include "app/commands/microphone_commands.h"

#include <fmt/format.h>

#include <mutex>

#include "base/log.h"
#include "desktop/audio/input_device_listing.h"
#include "desktop/audio/mic_probe.h"
#include "model/audio_input_device.h"

namespace voxella::app::commands {
namespace {

constexpr std::string_view kNoMicProbe = "microphone probe unavailable";
constexpr std::string_view kNoAudioHost = "audio host unavailable";
constexpr std::string_view kSoundSettingsFailed = "无法打开声音设置: {}";
constexpr std::u16string_view kExplorer = u"explorer.exe";
constexpr std::u16string_view kSoundSettingsUri = u"ms-settings:sound";
constexpr std::string_view kProbeEndedWithPageLine = "[microphone] probe of {} stopped: {}";
constexpr std::string_view kWindowHidden = "its window hid";
constexpr std::string_view kPageDisconnected = "its page disconnected";

}  // namespace

boost::asio::awaitable<Answer> start_microphone_level_probe(Call& call) {
  AppServices& services = *call.services;
  if (!services.mic_probe) co_return base::Err(std::string(kNoMicProbe));
  // Held from the probe's start until its owner is recorded; a page-away handler running in
  // between would compare against the previous owner and leave the new probe running.
  std::lock_guard lock(services.mic_probe_owner->mutex);
  auto id = desktop::start_mic_probe(*services.mic_probe, call.optional_text("deviceId"));
  if (!id) co_return std::move(id).take_error();
  services.mic_probe_owner->window = framework::PageRef{call.window_label, call.page};
  co_return json_unsigned(*id);
}

boost::asio::awaitable<Answer> stop_microphone_level_probe(Call& call) {
  AppServices& services = *call.services;
  if (services.mic_probe) {
    std::lock_guard lock(services.mic_probe_owner->mutex);
    // The caller is not compared with the owner: a stop from any window ends the probe.
    desktop::stop_mic_probe(*services.mic_probe);
    services.mic_probe_owner->window.reset();
  }
  co_return std::string(kNullAnswer);
}

void stop_probe_of_page(AppServices& services, const std::string& label, framework::PageAway why,
                        framework::PageId page) {
  if (!services.mic_probe) return;
  std::lock_guard lock(services.mic_probe_owner->mutex);
  const auto& owner = services.mic_probe_owner->window;
  // Decided under the lock, so an old page's late disconnect notice does not end a probe that a
  // newer page has just started.
  if (!owner || !framework::ends_with(*owner, label, why, page)) return;
  desktop::stop_mic_probe(*services.mic_probe);
  // `owner` refers to this same optional and must not be read after the reset; the log line uses
  // `label`.
  services.mic_probe_owner->window.reset();
  base::log_linef(fmt::runtime(kProbeEndedWithPageLine), label,
                  why == framework::PageAway::WindowHidden ? kWindowHidden : kPageDisconnected);
}

void stop_probes_with_their_pages(framework::App& app, std::shared_ptr<AppServices> services) {
  // The handler holds the services weakly, so registering it does not prolong their life; once
  // they are gone it does nothing.
  app.on_page_away([weak = std::weak_ptr<AppServices>(services)](const std::string& label, framework::PageAway why,
                                                                 framework::PageId page) {
    if (auto s = weak.lock()) stop_probe_of_page(*s, label, why, page);
  });
}

boost::asio::awaitable<Answer> list_audio_input_devices(Call& call) {
  // The host is copied into the job, which then needs neither the call nor the services while it
  // runs.
  auto job = [host = call.services->audio_host]() -> Answer {
    if (!host) return base::Err(std::string(kNoAudioHost));
    auto devices = desktop::enumerate_audio_input_devices(*host);
    if (!devices) return std::move(devices).take_error();
    return model::audio_devices_to_json(*devices);
  };
  co_return co_await run_job(call, std::move(job));
}

boost::asio::awaitable<Answer> get_audio_device_info(Call& call) {
  auto job = [host = call.services->audio_host]() -> Answer {
    if (!host) return base::Err(std::string(kNoAudioHost));
    return desktop::read_audio_device_info(*host);
  };
  co_return co_await run_job(call, std::move(job));
}

// Started and let go: the settings program's handles are closed at once, nothing waits for it.
Answer open_sound_settings(Call& call) {
  platform::os::ProcessPort* processes = call.services->processes;
  // A missing port and a failed spawn share one text and differ only in its tail, here "no process
  // port".
  if (!processes) return base::Err(fmt::format(fmt::runtime(kSoundSettingsFailed), "no process port"));
  auto child = processes->spawn(std::u16string(kExplorer), {std::u16string(kSoundSettingsUri)});
  if (!child) {
    return base::Err(fmt::format(fmt::runtime(kSoundSettingsFailed), platform::os::system_error_text(child.error())));
  }
  return std::string(kNullAnswer);
}

}  // namespace voxella::app::commands
