#pragma once
// The runtime's event vocabulary: names, payload writers and the emit routines. Payload keys are
// written in a fixed order, absent values as null, enums by their snake_case names. Every event is
// broadcast except the three result-card events, which go to the "result-card" window only. An
// emit the framework refuses is logged and ignored: the runtime never retries one and never fails
// a task because of one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/loop/runtime_ports.h"
#include "app/runtime/loop/task_types.h"
#include "core/assistant/help_me_do_task_manager.h"
#include "adapters/storage/history_jobs.h"
#include "core/refine/auto_dict_learning.h"
#include "desktop/audio/capture_level_meter.h"
#include "desktop/audio/mic_probe.h"
#include "desktop/input/hotkey_manager.h"
#include "framework/window.h"

namespace voxella::app::runtime {

inline constexpr std::string_view kTaskStateChangedEvent = "task_state_changed";
inline constexpr std::string_view kWaitingInsertChangedEvent = "waiting_insert_changed";
inline constexpr std::string_view kErrorNoticeEvent = "error_notice";
using core::kHelpMeDoTaskRemovedEvent;
using core::kHelpMeDoTaskUpsertEvent;
inline constexpr std::string_view kPermissionGuidanceEvent = "permission_guidance_requested";
inline constexpr std::string_view kRecentTextResultAddedEvent = "recent_text_result_added";
inline constexpr std::string_view kReplaceSelectionResultEvent = "replace_selection_result";
inline constexpr std::string_view kResultCardInsertFailedEvent = "result_card_insert_failed";
inline constexpr std::string_view kResultCardShowEvent = "result_card_show";
using core::kAutoDictLearnedEvent;
inline constexpr std::string_view kPreferencesChangedEvent = "preferences_changed";
inline constexpr std::string_view kLocaleChangedEvent = "locale_changed";
inline constexpr std::string_view kResultCardWindow = "result-card";

// Every event only the program sends (the runtime's, the audio meters', the shortcuts', the
// storage jobs', the commands', the shell's and the framework's window moves); the page host
// refuses a page's emit of any of them, so a page cannot pass itself off as the program. A test
// holds every emit in src/ to it.
// Not here: the events pages send each other (agent_card_visibility, which the agent card sends
// as well as the shell, auto_dict_undo_done, interaction_sounds_changed).
inline constexpr std::string_view kProgramEvents[] = {
    kTaskStateChangedEvent,           kWaitingInsertChangedEvent,    kErrorNoticeEvent,
    kHelpMeDoTaskUpsertEvent,         kHelpMeDoTaskRemovedEvent,     kPermissionGuidanceEvent,
    kRecentTextResultAddedEvent,      kReplaceSelectionResultEvent,  kResultCardInsertFailedEvent,
    kResultCardShowEvent,             "result_card_hide",            kAutoDictLearnedEvent,
    kPreferencesChangedEvent,         kLocaleChangedEvent,           "switch_to_provider_settings",
    "main_window_action_pending",     "tray_popup_will_show",        "auth-deep-link",
    "background_update_wake",         desktop::kCapsuleAudioLevelEvent, desktop::kMicProbeLevelEvent,
    desktop::kSwitchToTasksTabEvent,  storage::kHistoryRecordAddedEvent, storage::kDebugTraceUpdatedEvent,
    framework::kWindowMovedEvent,
};
// Events the program sends and a page sends too, so they cannot be reserved: the shell's
// agent_card_visibility when it hides the agent card, which the card's page also sends.
inline constexpr std::string_view kAgentCardVisibilityEvent = "agent_card_visibility";
inline constexpr std::string_view kSharedEvents[] = {kAgentCardVisibilityEvent};
inline constexpr std::string_view kMicrophonePermission = "microphone";

// Where a waiting text is shown.
enum class DisplaySurface : std::uint8_t { FeedbackCard, ResultCard };
inline constexpr base::json::Names<DisplaySurface, 2> kDisplaySurfaceNames{{"feedback_card", "result_card"}};
constexpr const auto& json_names(base::json::Tag<DisplaySurface>) { return kDisplaySurfaceNames; }

// {state, trace_id ("" without a task), domain, press_type}
std::string task_state_changed_payload(std::string_view state, std::string_view trace_id, std::optional<Domain> domain,
                                       std::optional<PressType> press_type);
// As above with a press-type label of its own ("pending" while a key may still change it).
std::string task_state_changed_payload(std::string_view state, std::string_view trace_id, std::optional<Domain> domain,
                                       std::string_view press_type_label);
// {has_pending, text_chars, display_surface}
std::string waiting_insert_changed_payload(bool has_pending, std::optional<std::uint64_t> text_chars,
                                           DisplaySurface surface);
// {code, message}
std::string error_notice_payload(std::string_view code, std::string_view message);
// {kind}
std::string permission_guidance_payload(std::string_view kind);
// {text_chars}
std::string result_card_insert_failed_payload(std::uint64_t text_chars);
// {entry_id, wrong_term, correct_term}, written by the learning run that sends it.
using core::auto_dict_learned_payload;
// {keys}
std::string preferences_changed_payload(const std::vector<std::string>& keys);

// Broadcasts; a refusal becomes the line "[runtime] emit event failed: event={}, err={}".
void emit_event(EventEmitter& app, std::string_view event, std::string_view payload_json);
// To the "result-card" window only; a refusal is logged the same way.
void emit_result_card_event(EventEmitter& app, std::string_view event, std::string_view payload_json);

void emit_task_state_changed(EventEmitter& app, std::string_view state, std::string_view trace_id,
                             std::optional<Domain> domain, std::optional<PressType> press_type);
void emit_waiting_insert_changed(EventEmitter& app, bool has_pending, std::optional<std::uint64_t> text_chars,
                                 DisplaySurface surface);
void emit_error_notice(EventEmitter& app, std::string_view code, std::string_view message);
void emit_permission_guidance(EventEmitter& app, std::string_view kind);

}  // namespace voxella::app::runtime
