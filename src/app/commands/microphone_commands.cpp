#include "app/commands/microphone_commands.h"

#include "desktop/audio/mic_probe.h"

namespace voxella::app::commands {
namespace {

constexpr std::string_view kNoMicProbe = "microphone probe unavailable";

}  // namespace

boost::asio::awaitable<Answer> start_microphone_level_probe(Call& call) {
  if (!call.services->mic_probe) co_return base::Err(std::string(kNoMicProbe));
  auto id = desktop::start_mic_probe(*call.services->mic_probe, call.optional_text("deviceId"));
  if (!id) co_return std::move(id).take_error();
  co_return json_unsigned(*id);
}

boost::asio::awaitable<Answer> stop_microphone_level_probe(Call& call) {
  if (call.services->mic_probe) desktop::stop_mic_probe(*call.services->mic_probe);
  co_return std::string(kNullAnswer);
}

}  // namespace voxella::app::commands
