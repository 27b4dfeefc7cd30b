#pragma once
// The commands of the microphone level probe: start answers the new probe's id at once (the
// probe opens its device on its own thread and reports through its events), stop answers null.
// The probe belongs to the window that started it: it ends when that window hides or its page
// disconnects (a reload, a crash), so no page leaves the microphone open behind it.

#include "app/commands/command_call.h"

namespace voxella::app::commands {

boost::asio::awaitable<Answer> start_microphone_level_probe(Call& call);
boost::asio::awaitable<Answer> stop_microphone_level_probe(Call& call);

// The input devices, the default first, and the default device's information; blocking jobs.
boost::asio::awaitable<Answer> list_audio_input_devices(Call& call);
boost::asio::awaitable<Answer> get_audio_device_info(Call& call);
// Opens the system's sound settings.
Answer open_sound_settings(Call& call);

// Stops the running probe when the page that went away started it (any page of a hidden window);
// one line.
void stop_probe_of_page(AppServices& services, const std::string& label, framework::PageAway why,
                        framework::PageId page);
// Registers the above with the application for every window.
void stop_probes_with_their_pages(framework::App& app, std::shared_ptr<AppServices> services);

}  // namespace voxella::app::commands
