/*
 * Runs the window and restart commands synchronously and answers each with JSON text or an error
 * text. Opening the provider settings is split in two: the command wraps the application's emit in
 * a callable, and the function behind it shows main, focuses it and broadcasts through whatever
 * callable it gets. Each of those steps runs only if the one before succeeded. The voice gate
 * command touches no window and only stores two shared atomics.
 */
#include "app/commands/main_window_commands.h"

#include <fmt/format.h>

#include "app/runtime/loop/runtime_state.h"
#include "app/tray.h"

namespace voxella::app::commands {
namespace {

constexpr std::string_view kMainLabel = "main";
constexpr std::string_view kSwitchToProviderSettings = "switch_to_provider_settings";
constexpr std::string_view kMainNotFound = "主窗口未找到";
constexpr std::string_view kShowFailed = "show main window failed: {}";
constexpr std::string_view kFocusFailed = "set_focus main window failed: {}";
constexpr std::string_view kEmitFailed = "emit switch_to_provider_settings failed: {}";

}  // namespace

Answer restore_main_window_from_main(Call& call) { return null_or_error(restore_main_window(call.app)); }

Answer consume_pending_main_window_action(Call& call) {
  auto taken = app::consume_pending_main_window_action(*call.tray_state, call.services.get());
  // A failed take is an error; an empty slot, tested next, is a normal null answer.
  if (!taken) return std::move(taken).take_error();
  if (!*taken) return std::string(kNullAnswer);
  // The answer is JSON text, so the quotes are added by hand; neither name holds a character that
  // needs escaping.
  return fmt::format("\"{}\"", main_window_action_name(**taken));
}

Answer open_provider_settings_with(framework::App& app, const EmitToAll& emit) {
  auto main_window = app.get_window(kMainLabel);
  if (!main_window) return base::Err(std::string(kMainNotFound));
  if (auto shown = main_window->show(); !shown) return base::Err(fmt::format(fmt::runtime(kShowFailed), shown.error()));
  if (auto focused = main_window->set_focus(); !focused) {
    return base::Err(fmt::format(fmt::runtime(kFocusFailed), focused.error()));
  }
  // Sent last, so the pages are told to switch only once show and focus have both succeeded.
  if (auto sent = emit(kSwitchToProviderSettings, base::json::Value()); !sent) {
    return base::Err(fmt::format(fmt::runtime(kEmitFailed), sent.error()));
  }
  return std::string(kNullAnswer);
}

Answer open_provider_settings(Call& call) {
  return open_provider_settings_with(call.app, [&app = call.app](std::string_view event, base::json::Value payload) {
    return app.emit(event, std::move(payload));
  });
}

Answer restart_app(Call& call) {
  call.app.restart();
  return std::string(kNullAnswer);
}

Answer mark_voice_gate_ready(Call& call) {
  const runtime::VoiceGate gate = runtime::process_voice_gate();
  gate.authed->store(call.flag("authed"), std::memory_order_seq_cst);
  gate.ready->store(true, std::memory_order_seq_cst);
  return std::string(kNullAnswer);
}

}  // namespace voxella::app::commands
