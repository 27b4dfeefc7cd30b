/*
 * Declares the commands the pages can call and finds a row by name. Each row is assembled at
 * compile time from a name, a form and its inputs, with optional steps for the admitted windows,
 * the failure text, the answer kind and the body. Static assertions then reject empty or repeated
 * names, bodies that do not fit their form and restricted rows without a refusal. A second
 * compile-time table groups row numbers by name length, so find_command compares a name with only
 * the few rows of equal length. Nothing here changes at run time.
 */
#include "app/commands/command_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "app/commands/clipboard_commands.h"
#include "app/commands/command_call.h"
#include "app/commands/artifact_commands.h"
#include "app/commands/context_file_commands.h"
#include "app/commands/credential_commands.h"
#include "app/commands/dictionary_commands.h"
#include "app/commands/handoff_commands.h"
#include "app/commands/help_me_do_commands.h"
#include "app/commands/history_commands.h"
#include "app/commands/main_window_commands.h"
#include "app/commands/microphone_commands.h"
#include "app/commands/platform_commands.h"
#include "app/commands/preference_commands.h"
#include "app/commands/recent_result_commands.h"
#include "app/commands/shortcut_commands.h"
#include "app/commands/tray_popup_commands.h"
#include "app/commands/wechat_auth_commands.h"
#include "base/json/reader.h"
#include "core/refine/user_dictionary_service.h"

namespace voxella::app::commands {
namespace {

namespace json = base::json;
using enum ArgType;
using enum Injected;

// Answered by the dispatcher, with the command's name filled in, when a row has no body for its
// form.
constexpr std::string_view kNotBuiltText = "command {} is not built yet";

// Windows.
constexpr std::string_view kMain = "main";
// These labels go into a row's allowed list, which the dispatcher checks against the label of the
// calling window. They have to equal the labels the windows are created with, or the row refuses
// its own page.
constexpr std::string_view kTrayPopup = "tray-popup";
constexpr std::string_view kResultCard = "result-card";
constexpr std::string_view kAgentCard = "agent-card";

// Refusals.
constexpr std::string_view kRefuseGenericPreference = "generic preference updates are restricted to main";
// A refusal reaches the page word for word as the error of the rejected call, so rewording one
// changes what the page receives.
constexpr std::string_view kRefusePreferenceControl = "preference control is restricted to main and tray-popup";
constexpr std::string_view kRefuseTrayPopup = "command is restricted to the tray popup";
constexpr std::string_view kRefuseRestoreMain = "restore main window command is restricted to main";
constexpr std::string_view kRefuseConsumeAction = "pending main-window actions can only be consumed by main";
constexpr std::string_view kRefuseReplaceSelection = "replace_selection must come from result-card webview";
constexpr std::string_view kRefuseDismiss = "dismiss_pending_insert must come from result-card webview";
constexpr std::string_view kRefuseCardReady = "result-card ready must come from result-card webview";
constexpr std::string_view kRefuseCardClosed = "result-card closed notice must come from result-card webview";
constexpr std::string_view kRefuseNotAllowed = "not allowed";

// Join-failure families.
constexpr std::string_view kJoinSpawnBlockingZh = "spawn_blocking 失败: {}";
// join_failure_text fills these patterns at run time with a single argument, the failure's
// description. The compiler does not check them: a second {} would build, and then throw inside
// fmt when a job fails.
constexpr std::string_view kJoinSpawnBlockingEn = "spawn_blocking failed: {}";
constexpr std::string_view kJoinPickFiles = "pick_files join failed: {}";
constexpr std::string_view kJoinReadContextFiles = "read_context_files join failed: {}";
constexpr std::string_view kJoinReadClipboard = "read_clipboard_text join failed: {}";
constexpr std::string_view kJoinWriteClipboard = "write_clipboard_text join failed: {}";
constexpr std::string_view kJoinCopyText = "执行失败: {}";
constexpr std::string_view kJoinSpawn = "spawn: {}";
constexpr std::string_view kJoinQuery = "查询任务失败: {}";
constexpr std::string_view kJoinDelete = "删除任务失败: {}";
constexpr std::string_view kJoinClearAll = "清空任务失败: {}";
constexpr std::string_view kJoinClearText = "清理任务失败: {}";
// The artifact save answers its own codes; its row keeps the code of a failed save.
constexpr std::string_view kJoinSaveArtifact = "save_failed";

// The dictionary page's entry, read strictly so a key given twice is refused.
base::Result<void> check_dictionary_entry(std::string_view text) {
  // The parsed entry is used only for its verdict. The Call keeps the checked text, so the command
  // body receives text and not the entry read here.
  auto read = core::deserialize_user_dictionary_entry_input(text);
  if (!read) return std::move(read).take_error();
  return base::Ok();
}

// The three commands that answer a constant: no inputs, any window, no effect.
Answer answer_false(Call&) { return std::string("false"); }
// An answer is JSON text, which is why the number is returned as a string; the dispatcher parses
// it before it resolves the call.
Answer answer_zero(Call&) { return std::string("0"); }

// A row under construction; each step returns the changed copy.
struct Row {
  CommandRow row;
  constexpr Row(std::string_view name, Form form, std::initializer_list<Param> params = {}) {
    row.name = name;
    row.form = form;
    // Inputs keep the order they are written in, and the position doubles as the index into
    // Call::values: for get_history_text, "id" is 0, the services input is 1 and param_count ends
    // at 2. Injected inputs take up a position too. The table is constexpr, so writing past the
    // end of the array fails to compile.
    for (const Param& p : params) row.params[row.param_count++] = p;
  }
  // The last argument is the refusal text, not a window. Since labels and refusals share one type,
  // only(kAgentCard, kMain) would compile and admit the agent card alone, with "main" as its
  // refusal, and the assertions below would accept it.
  constexpr Row only(std::string_view a, std::string_view refusal) const {
    Row r = *this;
    r.row.allowed[0] = a;
    r.row.allowed_count = 1;
    r.row.refusal = refusal;
    return r;
  }
  // Builds on the one-window form, then adds the second label and raises the count to 2. For a
  // third window, a further overload would have to set both the next slot and the count.
  constexpr Row only(std::string_view a, std::string_view b, std::string_view refusal) const {
    Row r = only(a, refusal);
    r.row.allowed[1] = b;
    r.row.allowed_count = 2;
    return r;
  }
  // This matters for rows whose body goes through run_job. Without it, a job that throws or cannot
  // be joined answers with the bare failure description.
  constexpr Row join(std::string_view text) const {
    Row r = *this;
    r.row.join_failure = text;
    return r;
  }
  // In the dispatcher only Restart changes the handling: a successful call is abandoned without an
  // answer. The other kinds do not make it check the JSON a body returns, so the body has to match
  // the kind stated here.
  constexpr Row answers(AnswerKind kind) const {
    Row r = *this;
    r.row.answer = kind;
    return r;
  }
  // The overload is chosen by the function's signature, not by the row's form. A function
  // returning Answer lands in sync_body and one returning an awaitable lands in async_body;
  // rows_consistent catches a pairing that does not fit the form.
  constexpr Row body(SyncBody f) const {
    Row r = *this;
    r.row.sync_body = f;
    return r;
  }
  // The dispatcher awaits this body inside a task that owns the Call, so the body may hold its
  // Call reference across suspensions.
  constexpr Row body(AsyncBody f) const {
    Row r = *this;
    r.row.async_body = f;
    return r;
  }
  // Implicit on purpose: it lets a chain of steps stand directly as an element of the CommandRow
  // array, with the builder gone from the finished table.
  constexpr operator CommandRow() const { return row; }  // NOLINT(google-explicit-constructor)
};

constexpr auto I = Form::Inline;
constexpr auto S = Form::Sync;
constexpr auto A = Form::Async;
// Listing this input makes decoding fail when the calling webview is not the window's own. It
// stores nothing and does not limit which windows may call; that is the job of only().
constexpr Param W = input(Window);
// Sets call.services. A body that reads the services needs this in its row, or it dereferences a
// null pointer.
constexpr Param SV = input(Services);
// Documents that the body uses the app; decoding does nothing for it, because call.app is set when
// the Call is built.
constexpr Param APP = input(App);
// Sets call.tray_state, which stays null in rows that do not list this input.
constexpr Param ST = input(State);
// Sets call.approved, which the two context-file rows rely on.
constexpr Param AP = input(Approved);
// For bodies that only need to know which window called. The label is already in the Call, and the
// webview check that the Window input brings is not made.
constexpr Param CW = input(CallingWindow);

using AK = AnswerKind;

// Bodies fetch arguments by the keys written here, so renaming a key in a row alone makes the
// accessor throw std::logic_error. Input order decides which error a page sees first:
// prepare_agent_insert reports a missing "taskId" before it checks the webview, while
// agent_card_followup_capture checks the webview first. Adding a row means raising kCommandCount
// as well: too many rows do not compile, and too few leave an unnamed row that names_unique
// rejects.
constexpr std::array<CommandRow, kCommandCount> kTable{{
    // Constant answers.
    Row("is_dev_mode", S).answers(AK::Bool).body(&answer_false),
    Row("is_login_item_launch", S).answers(AK::Bool).body(&answer_false),
    Row("get_macos_fn_observation_count", S).answers(AK::UInt).body(&answer_zero),
    // Runtime hand-off.
    Row("resume_insert", A, {SV}).body(&resume_insert),
    Row("replace_selection", A, {arg("taskId", String), W, SV})
        .only(kResultCard, kRefuseReplaceSelection)
        .body(&replace_selection),
    Row("dismiss_pending_insert", A, {W, SV}).only(kResultCard, kRefuseDismiss).body(&dismiss_pending_insert),
    Row("notify_result_card_ready", A, {W, SV}).only(kResultCard, kRefuseCardReady).body(&notify_result_card_ready),
    Row("notify_result_card_closed", A, {W, SV})
        .only(kResultCard, kRefuseCardClosed)
        .body(&notify_result_card_closed),
    Row("prepare_agent_insert", A, {arg("taskId", String), arg("text", String), W, SV})
        .only(kAgentCard, kMain, kRefuseNotAllowed)
        .body(&prepare_agent_insert),
    Row("agent_card_followup_capture", A,
        {W, SV, arg("start", Bool), optional_arg("cancel", Bool), arg("intent", String)})
        .only(kAgentCard, kMain, kRefuseNotAllowed)
        .body(&agent_card_followup_capture),
    // HelpMeDo tasks.
    Row("get_help_me_do_agent_input", S, {arg("taskId", String), W, SV})
        .only(kAgentCard, kMain, kRefuseNotAllowed)
        .answers(AK::Record)
        .body(&get_help_me_do_agent_input),
    Row("report_help_me_do_agent_result", S,
        {arg("taskId", String), arg("status", String), optional_arg("text", String), optional_arg("errorCode", String),
         optional_arg("errorMessageSafe", String), optional_arg("durationMs", U64), optional_arg("provider", String),
         optional_arg("model", String), W, SV})
        .only(kAgentCard, kMain, kRefuseNotAllowed)
        .answers(AK::Record)
        .body(&report_help_me_do_agent_result),
    Row("list_help_me_do_tasks", S, {SV}).answers(AK::Record).body(&list_help_me_do_tasks),
    Row("cancel_help_me_do_task", S, {arg("taskId", String), SV}).answers(AK::Record).body(&cancel_help_me_do_task),
    Row("mark_help_me_do_task_read", S, {arg("taskId", String), SV}).body(&mark_help_me_do_task_read),
    Row("clear_help_me_do_task", S, {arg("taskId", String), SV}).answers(AK::Bool).body(&clear_help_me_do_task),
    Row("clear_completed_help_me_do_tasks", S, {SV}).answers(AK::UInt).body(&clear_completed_help_me_do_tasks),
    Row("get_help_me_do_retry_info", S, {arg("taskId", String), SV})
        .answers(AK::Record)
        .body(&get_help_me_do_retry_info),
    // Preferences.
    Row("get_preferences", I, {SV}).answers(AK::Record).body(&get_preferences),
    Row("update_preference", A, {arg("key", String), arg("value", String), W, SV})
        .only(kMain, kRefuseGenericPreference)
        .join(kJoinSpawnBlockingZh)
        .body(&update_preference),
    Row("set_microphone_device", A, {optional_arg("deviceId", String), W, SV})
        .only(kMain, kTrayPopup, kRefusePreferenceControl)
        .join(kJoinSpawn)
        .body(&set_microphone_device),
    Row("set_translation_preferences", A, {arg("source", String), arg("destination", String), W, SV})
        .only(kMain, kTrayPopup, kRefusePreferenceControl)
        .join(kJoinSpawnBlockingZh)
        .answers(AK::Record)
        .body(&set_translation_preferences),
    Row("switch_windows_keyboard_scheme", A, {arg("scheme", String), W, SV})
        .only(kMain, kTrayPopup, kRefusePreferenceControl)
        .join(kJoinSpawnBlockingZh)
        .answers(AK::Record)
        .body(&switch_windows_keyboard_scheme),
    // History, traces and status.
    Row("get_recent_history", A, {arg("limit", U32), SV}).join(kJoinQuery).answers(AK::List).body(&get_recent_history),
    Row("get_history_text", A, {arg("id", I64), SV}).join(kJoinQuery).answers(AK::Record).body(&get_history_text),
    Row("delete_history_record", A, {arg("id", I64), SV}).join(kJoinDelete).body(&delete_history_record),
    Row("delete_all_history_records", A, {SV})
        .join(kJoinClearAll)
        .answers(AK::UInt)
        .body(&delete_all_history_records),
    Row("clear_history_text", A, {SV}).join(kJoinClearText).answers(AK::UInt).body(&clear_history_text),
    Row("get_debug_traces", A, {arg("limit", U32), SV}).join(kJoinQuery).answers(AK::List).body(&get_debug_traces),
    Row("get_app_status", A, {SV}).answers(AK::Record).body(&get_app_status),
    // Recent results.
    Row("list_recent_text_results", S, {SV}).answers(AK::List).body(&list_recent_text_results),
    Row("get_recent_text_result", S, {arg("resultId", String), SV})
        .answers(AK::Record)
        .body(&get_recent_text_result),
    Row("delete_recent_text_result", S, {arg("resultId", String), SV})
        .answers(AK::Bool)
        .body(&delete_recent_text_result),
    Row("clear_recent_text_results", S, {SV}).answers(AK::UInt).body(&clear_recent_text_results),
    // User dictionary.
    Row("list_user_dictionary_entries", A, {SV})
        .join(kJoinSpawnBlockingEn)
        .answers(AK::List)
        .body(&list_user_dictionary_entries),
    Row("add_user_dictionary_entry", A, {record_arg("input", &check_dictionary_entry), SV})
        .join(kJoinSpawnBlockingEn)
        .answers(AK::Record)
        .body(&add_user_dictionary_entry),
    Row("update_user_dictionary_entry", A, {arg("id", I64), record_arg("input", &check_dictionary_entry), SV})
        .join(kJoinSpawnBlockingEn)
        .answers(AK::Record)
        .body(&update_user_dictionary_entry),
    Row("delete_user_dictionary_entry", A, {arg("id", I64), SV})
        .join(kJoinSpawnBlockingEn)
        .answers(AK::Bool)
        .body(&delete_user_dictionary_entry),
    Row("set_user_dictionary_entry_enabled", A, {arg("id", I64), arg("enabled", Bool), SV})
        .join(kJoinSpawnBlockingEn)
        .answers(AK::Record)
        .body(&set_user_dictionary_entry_enabled),
    Row("undo_auto_dict_entry", A, {arg("id", I64), SV})
        .join(kJoinSpawnBlockingEn)
        .answers(AK::Bool)
        .body(&undo_auto_dict_entry),
    // Shortcuts.
    Row("commit_hotkey_main", A, {arg("shortcut", String), SV})
        .join(kJoinSpawnBlockingZh)
        .answers(AK::String)
        .body(&commit_hotkey_main),
    Row("commit_hotkey_binding", A, {arg("role", String), arg("shortcut", String), SV})
        .join(kJoinSpawnBlockingZh)
        .answers(AK::String)
        .body(&commit_hotkey_binding),
    Row("suspend_hotkeys", A, {SV}).body(&suspend_hotkeys),
    Row("resume_hotkeys", A, {SV}).body(&resume_hotkeys),
    // Microphone.
    Row("list_audio_input_devices", A, {SV}).join(kJoinSpawnBlockingZh).answers(AK::List).body(&list_audio_input_devices),
    Row("get_audio_device_info", A, {SV}).join(kJoinSpawnBlockingZh).answers(AK::Record).body(&get_audio_device_info),
    Row("start_microphone_level_probe", A, {optional_arg("deviceId", String), APP, SV, CW})
        .answers(AK::UInt)
        .body(&start_microphone_level_probe),
    Row("stop_microphone_level_probe", A, {SV}).body(&stop_microphone_level_probe),
    Row("open_sound_settings", I, {SV}).body(&open_sound_settings),
    // Credentials and sign-in values. Only the main window's sign-in client handles secrets; the
    // agent card reads the two tokens it sends and the base URL.
    Row("store_credential", A, {arg("key", String), arg("secret", String), W, SV})
        .only(kMain, kRefuseNotAllowed)
        .join(kJoinSpawnBlockingZh)
        .body(&store_credential),
    Row("has_credential", A, {arg("key", String), W, SV})
        .only(kMain, kRefuseNotAllowed)
        .join(kJoinSpawnBlockingZh)
        .answers(AK::Bool)
        .body(&has_credential),
    Row("delete_credential", A, {arg("key", String), W, SV})
        .only(kMain, kRefuseNotAllowed)
        .join(kJoinSpawnBlockingZh)
        .body(&delete_credential),
    Row("get_auth_value", A, {arg("region", String), arg("name", String), W, SV})
        .only(kMain, kRefuseNotAllowed)
        .join(kJoinSpawnBlockingZh)
        .answers(AK::OptionalString)
        .body(&get_auth_value),
    Row("has_auth_value", A, {arg("region", String), arg("name", String), W, SV})
        .only(kMain, kRefuseNotAllowed)
        .join(kJoinSpawnBlockingZh)
        .answers(AK::Bool)
        .body(&has_auth_value),
    Row("store_auth_value", A, {arg("region", String), arg("name", String), arg("value", String), W, SV})
        .only(kMain, kRefuseNotAllowed)
        .join(kJoinSpawnBlockingZh)
        .body(&store_auth_value),
    Row("remove_auth_value", A, {arg("region", String), arg("name", String), W, SV})
        .only(kMain, kRefuseNotAllowed)
        .join(kJoinSpawnBlockingZh)
        .body(&remove_auth_value),
    // The user token opens the voice gate, so only main sets it.
    Row("set_proxy_user_token", S, {optional_arg("token", String), W})
        .only(kMain, kRefuseNotAllowed)
        .body(&set_proxy_user_token),
    Row("get_proxy_user_token", S, {W})
        .only(kMain, kAgentCard, kRefuseNotAllowed)
        .answers(AK::OptionalString)
        .body(&get_proxy_user_token),
    Row("get_agent_proxy_token", S, {W})
        .only(kAgentCard, kRefuseNotAllowed)
        .answers(AK::OptionalString)
        .body(&get_agent_proxy_token),
    Row("get_agent_proxy_base_url", S, {W})
        .only(kAgentCard, kMain, kRefuseNotAllowed)
        .answers(AK::String)
        .body(&get_agent_proxy_base_url),
    // Agent artifacts.
    Row("save_agent_artifact", A,
        {arg("artifactId", String), arg("suggestedFilename", String), arg("renderPdf", Bool),
         arg("afterSave", String), W, APP})
        .only(kAgentCard, kMain, kRefuseNotAllowed)
        .join(kJoinSaveArtifact)
        .answers(AK::Record)
        .body(&save_agent_artifact),
    Row("open_agent_artifact", S, {arg("artifactId", String), W, APP})
        .only(kAgentCard, kMain, kRefuseNotAllowed)
        .answers(AK::Record)
        .body(&open_agent_artifact),
    Row("reveal_agent_artifact", S, {arg("artifactId", String), W, APP})
        .only(kAgentCard, kMain, kRefuseNotAllowed)
        .answers(AK::Record)
        .body(&reveal_agent_artifact),
    // Context files.
    Row("pick_files", A, {APP, AP}).join(kJoinPickFiles).answers(AK::List).body(&pick_files),
    Row("read_context_files", A, {arg("paths", StringList), AP})
        .join(kJoinReadContextFiles)
        .answers(AK::List)
        .body(&read_context_files),
    // Clipboard and autostart.
    // Only the main window reads the clipboard: a card could otherwise read a password just copied.
    Row("read_clipboard_text", A, {W, SV})
        .only(kMain, kRefuseNotAllowed)
        .join(kJoinReadClipboard)
        .answers(AK::OptionalString)
        .body(&read_clipboard_text),
    Row("write_clipboard_text", A, {arg("text", String), SV}).join(kJoinWriteClipboard).body(&write_clipboard_text),
    Row("copy_text_to_clipboard", A, {arg("text", String), SV}).join(kJoinCopyText).body(&copy_text_to_clipboard),
    Row("get_autostart_enabled", A, {SV}).join(kJoinSpawnBlockingZh).answers(AK::Bool).body(&get_autostart_enabled),
    Row("set_autostart_enabled", A, {arg("enabled", Bool), SV})
        .join(kJoinSpawnBlockingZh)
        .body(&set_autostart_enabled),
    // Windows and the tray popup.
    Row("tray_popup_ready", S, {W, APP, ST}).only(kTrayPopup, kRefuseTrayPopup).body(&tray_popup_ready),
    Row("tray_popup_show_ready", S, {W, APP, ST, arg("requestId", U64)})
        .only(kTrayPopup, kRefuseTrayPopup)
        .body(&tray_popup_show_ready),
    Row("hide_tray_popup", S, {W, APP}).only(kTrayPopup, kRefuseTrayPopup).body(&hide_tray_popup),
    Row("tray_popup_open_main", S, {W, APP}).only(kTrayPopup, kRefuseTrayPopup).body(&tray_popup_open_main),
    // The action is read by the enum's own codec, so any other value is an argument error.
    Row("tray_popup_request_main_action", S, {W, APP, record_arg("action", &check_main_window_action)})
        .only(kTrayPopup, kRefuseTrayPopup)
        .body(&tray_popup_request_main_action),
    Row("tray_popup_quit", S, {W, APP}).only(kTrayPopup, kRefuseTrayPopup).body(&tray_popup_quit),
    Row("restore_main_window_from_main", I, {W, APP})
        .only(kMain, kRefuseRestoreMain)
        .body(&restore_main_window_from_main),
    Row("consume_pending_main_window_action", I, {W, ST, SV})
        .only(kMain, kRefuseConsumeAction)
        .answers(AK::OptionalString)
        .body(&consume_pending_main_window_action),
    Row("open_provider_settings", S, {APP}).body(&open_provider_settings),
    Row("restart_app", S, {APP}).answers(AK::Restart).body(&restart_app),
    // The gate decides whether recordings need a signed-in user, so only main's sign-in client sets it.
    Row("mark_voice_gate_ready", S, {arg("authed", Bool), W}).only(kMain, kRefuseNotAllowed).body(&mark_voice_gate_ready),
    // WeChat sign-in window.
    Row("open_wechat_auth_window", A,
        {APP, arg("url", String), arg("x", F64), arg("y", F64), arg("width", F64), arg("height", F64)})
        .answers(AK::Bool)
        .body(&open_wechat_auth_window),
    Row("position_wechat_auth_window", A, {APP, arg("x", F64), arg("y", F64), arg("width", F64), arg("height", F64)})
        .answers(AK::Bool)
        .body(&position_wechat_auth_window),
    Row("close_wechat_auth_window", S, {APP}).body(&close_wechat_auth_window),
    // Platform permissions and card activation.
    Row("check_macos_permissions", A).answers(AK::Record).body(&check_macos_permissions),
    Row("request_macos_permission", A, {APP, arg("kind", String), arg("openPane", Bool)})
        .answers(AK::Bool)
        .body(&request_macos_permission),
    Row("activate_self_for_card", A).answers(AK::Bool).body(&activate_self_for_card),
    Row("yield_activation_after_card_hide", A, {CW}).body(&yield_activation_after_card_hide),
    Row("get_floating_work_area", A, {CW, SV}).answers(AK::Record).body(&get_floating_work_area),
}};

// Duplicates must be refused at build time because find_command returns the first match; a second
// row of the same name would never be reached.
constexpr bool names_unique() {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    // An empty name is what a slot holds when kCommandCount is larger than the number of rows
    // written above.
    if (kTable[i].name.empty()) return false;
    // Starting after i compares each pair once and keeps a row from being compared with itself.
    for (std::size_t j = i + 1; j < kTable.size(); ++j) {
      if (kTable[i].name == kTable[j].name) return false;
    }
  }
  return true;
}
static_assert(names_unique(), "every command row needs its own, non-empty name");

// Each row's body matches its form, and each restricted row has its refusal.
constexpr bool rows_consistent() {
  for (const auto& row : kTable) {
    // Only a body of the wrong kind is refused. A row with no body at all passes, and calling it
    // answers the not-built text.
    if (row.form == Form::Async && row.sync_body) return false;
    if (row.form != Form::Async && row.async_body) return false;
    // Without a refusal text, a window that is turned away would get an empty error message.
    if (row.restricted() && row.refusal.empty()) return false;
  }
  return true;
}
static_assert(rows_consistent(), "a body must fit its row's form and a restricted row needs a refusal");

// Routing: rows grouped by name length, then a byte comparison within the group.
constexpr std::size_t kMaxNameLength = 40;

// Exists for the assertion below, which ties the table to the fixed size of the length index.
constexpr std::size_t longest_name() {
  std::size_t n = 0;
  for (const auto& row : kTable) n = std::max(n, row.name.size());
  return n;
}
// The comparison is strict because build_length_index groups lengths 0 to 39 and find_command
// turns away 40 and above. A name of exactly 40 bytes would sit in no group; raise kMaxNameLength
// before adding one.
static_assert(longest_name() < kMaxNameLength);

// For this table, pick_files is the only name of 10 bytes, and none is shorter, so start[10] is 0
// and start[11] is 1. The names of 11 bytes, is_dev_mode and restart_app, take order[1] and
// order[2], and start[12] is 3. A length without names has equal start values and thus an empty
// range.
struct LengthIndex {
  // Holds positions in kTable, not the rows themselves, so the table can stay sorted by subject.
  // One byte is enough while the table has at most 255 rows.
  std::array<std::uint8_t, kCommandCount> order{};
  std::array<std::uint8_t, kMaxNameLength + 1> start{};  // rows of length n: order[start[n] .. start[n+1])
};

// Goes over the whole table once per length, which costs nothing at run time since the result is a
// constant. Rows of equal length keep their table order.
constexpr LengthIndex build_length_index() {
  LengthIndex index;
  std::size_t next = 0;
  for (std::size_t len = 0; len < kMaxNameLength; ++len) {
    // Recorded before the rows of this length are added, so it equals the number of rows with
    // shorter names.
    index.start[len] = static_cast<std::uint8_t>(next);
    for (std::size_t i = 0; i < kTable.size(); ++i) {
      if (kTable[i].name.size() == len) index.order[next++] = static_cast<std::uint8_t>(i);
    }
  }
  // Closes the last group: a lookup for length 39 reads start[40] as its end.
  index.start[kMaxNameLength] = static_cast<std::uint8_t>(next);
  return index;
}

constexpr LengthIndex kLengthIndex = build_length_index();
// Proves that each row was placed in a group. It also guards the one-byte entries: with 256 rows
// the final start would wrap to 0 and the build would stop here.
static_assert(kLengthIndex.start[kMaxNameLength] == kCommandCount);

}  // namespace

// The span refers to a constant with static storage, so it and the row pointers from find_command
// stay valid for the whole run. That is why a Call can hold its row by reference, even in a
// spawned task.
std::span<const CommandRow> command_table() { return kTable; }

const CommandRow* find_command(std::string_view name) noexcept {
  const std::size_t len = name.size();
  // Both bounds protect the code below: length 0 would read name[-1], and length 40 would read
  // start[41], one past the last entry. Names come from the page, so either length can occur.
  if (len == 0 || len >= kMaxNameLength) return nullptr;
  // Names of one length mostly differ in their last bytes: test the last byte before the rest.
  const char last = name[len - 1];
  // For "restart_app" the length is 11 and the range is 1 to 2. The first candidate, is_dev_mode,
  // ends in "e" and is dropped after one byte; the second ends in "p", and its first 10 bytes are
  // then compared.
  for (std::size_t k = kLengthIndex.start[len]; k < kLengthIndex.start[len + 1]; ++k) {
    const CommandRow& row = kTable[kLengthIndex.order[k]];
    // Both names are exactly len bytes long, because the group holds no other length. So memcmp
    // stays within both, and a shared prefix cannot pass for a match.
    if (row.name[len - 1] == last && std::memcmp(row.name.data(), name.data(), len - 1) == 0) return &row;
  }
  // Null makes invoke_handler return false, which leaves the name to the framework.
  return nullptr;
}

// The dispatcher uses this for synchronous and asynchronous rows, so both report a missing body in
// the same words.
std::string not_built_text(std::string_view name) { return fmt::format(kNotBuiltText, name); }

}  // namespace voxella::app::commands
