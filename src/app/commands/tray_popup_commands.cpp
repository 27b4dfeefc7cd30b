/*
 * Carries the tray popup's requests to the shell operations. All but tray_popup_ready go through
 * with_window, which looks up the calling window, runs the operation on it and turns the result
 * into null or an error. The main-window action arrives as JSON text, is read into the model's
 * enum and is then mapped to the shell's own.
 */
#include "app/commands/tray_popup_commands.h"

#include "app/tray_popup.h"
#include "base/json/reader.h"
#include "model/command_answers.h"

namespace voxella::app::commands {
namespace {

constexpr std::string_view kRequestId = "requestId";
constexpr std::string_view kAction = "action";

// The row's window check passed, so the caller is the popup; it can still have gone meanwhile.
base::Result<std::shared_ptr<framework::Window>> calling_window(const Call& call) {
  auto window = call.app.get_window(call.window_label);
  if (!window || window->is_destroyed()) return base::Err(std::string(framework::kWindowDestroyedText));
  return window;
}

// The shared pointer is held until body returns, so the window object outlives the operation. Body
// runs before this function returns, which is why the callers' lambdas may capture by reference.
template <class Body>
Answer with_window(Call& call, Body body) {
  auto window = calling_window(call);
  if (!window) return std::move(window).take_error();
  return null_or_error(body(**window));
}

MainWindowAction from_model(model::MainWindowAction action) {
  // Anything other than OpenSettings becomes CheckUpdate, so a new model value needs its own
  // branch here.
  return action == model::MainWindowAction::OpenSettings ? MainWindowAction::OpenSettings
                                                         : MainWindowAction::CheckUpdate;
}

}  // namespace

base::Result<void> check_main_window_action(std::string_view json) {
  auto read = base::json::read<model::MainWindowAction>(json);
  if (!read) return std::move(read).take_error();
  return base::Ok();
}

// Works from the app and the tray state alone, so the destroyed-window check does not apply.
Answer tray_popup_ready(Call& call) { return null_or_error(app::tray_popup_ready_inner(call.app, *call.tray_state)); }

Answer tray_popup_show_ready(Call& call) {
  const std::uint64_t id = call.unsigned_number(kRequestId);
  return with_window(
      call, [&](framework::Window& w) { return app::tray_popup_show_ready_inner(call.app, w, *call.tray_state, id); });
}

Answer hide_tray_popup(Call& call) {
  return with_window(call, [&](framework::Window& w) { return app::hide_tray_popup_inner(call.app, w); });
}

Answer tray_popup_open_main(Call& call) {
  return with_window(call, [&](framework::Window& w) { return app::tray_popup_open_main_inner(call.app, w); });
}

Answer tray_popup_request_main_action(Call& call) {
  // The row checked the text with the same codec.
  auto action = base::json::read<model::MainWindowAction>(call.text(kAction));
  // The action is read before the window lookup, so a bad value is reported even if the popup is
  // gone.
  if (!action) return std::move(action).take_error();
  return with_window(call, [&](framework::Window& w) {
    return app::tray_popup_request_main_action_inner(call.app, w, from_model(*action));
  });
}

Answer tray_popup_quit(Call& call) {
  return with_window(call, [&](framework::Window& w) { return app::tray_popup_quit_inner(call.app, w); });
}

}  // namespace voxella::app::commands
