#pragma once
// The result card's runtime side: a text that was not pasted becomes the pending insert and is
// shown in the hidden "result-card" window, whose Insert button can still deliver it. The last
// payload shown is kept, so a card page that reports ready late (it loads after start-up, or was
// reloaded) gets it again while its text is still pending; closing the card abandons the text it
// showed. Also the history row of such a result, the card's "insert failed" notice and the busy
// hint of a trigger pressed while a task runs. Every operation runs on the command loop.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/runtime/delivery/waiting_insert.h"
#include "app/runtime/loop/runtime_vocabulary.h"
#include "app/runtime/loop/task_types.h"
#include "model/task_records.h"

namespace voxella::app::runtime {

struct RuntimeState;

using model::ResultCardLayout;

inline constexpr std::string_view kResultCardKindText = "text";
inline constexpr std::string_view kResultCardKindLongOrganize = "long_organize";
// The one provider whose card is the small bubble: the target lost the focus.
inline constexpr std::string_view kInjectFallbackProvider = "inject_fallback";
inline constexpr std::string_view kBusyNoticeCode = "ERR_BUSY_001";
inline constexpr std::string_view kBusyNoticeMessage = "上一条还在处理";
inline constexpr auto kBusyHintInterval = std::chrono::milliseconds{2000};

// The payload of "result_card_show".
struct ResultCardPayload {
  std::optional<std::string> kind;
  std::string trace_id;
  std::string text;
  std::optional<std::string> provider;  // null only for a long-organize answer that named none
  PressType press_type = PressType::Short;
  std::optional<std::string> task_id;
  std::optional<std::string> context_source;
  bool can_replace_selection = false;
  std::optional<ResultCardLongOrganize> result_card;
  ResultCardLayout layout = ResultCardLayout::Full;

  friend bool operator==(const ResultCardPayload&, const ResultCardPayload&) = default;
};

// Keys in field order: kind only when present, provider, task_id and context_source as null when absent,
// result_card only when present, layout only when compact.
void write_json(std::string& out, const ResultCardPayload& payload);
std::string result_card_payload_json(const ResultCardPayload& payload);

struct TextResultCard {
  std::string text;
  std::string provider;
  std::string trace_id;
  FocusSnapshot target;
  std::optional<std::string> task_id;
  std::optional<std::string> context_source;
  std::optional<ReplaceGuard> guard;
  bool keep_raw = false;
  PressType press_type = PressType::Short;
};

// Makes the text the pending insert (with the task's or the caller's replace guard), keeps a copy
// of its payload for a late ready, shows it and announces the pending text. A blank text is
// skipped with its line and changes nothing.
void show_text_result_card(RuntimeState& state, TextResultCard card);

// Sends the payload to the "result-card" window; without that window only a line says so and the
// text stays pending.
void show_result_card(RuntimeState& state, const ResultCardPayload& payload);

// The card page is listening: it gets the kept payload again while that payload's text is the
// live pending insert; otherwise the payload (and its task's guard) is dropped.
void handle_result_card_ready(RuntimeState& state);

// The card closed: its text, when it is still the live pending insert, is abandoned.
void handle_result_card_closed(RuntimeState& state);

struct ResultHistory {
  std::optional<std::string> result_id;
  std::string trace_id;
  PressType press_type = PressType::Short;
  FocusSnapshot target;
  std::optional<std::string> raw_text;
  std::string text;
  std::optional<std::string> provider;
  std::string result_label;
};

// The history row of a result shown instead of inserted, written by a detached job: with its text
// when history texts are kept, else with its character count only. Nothing for a blank text or
// without a history service.
void record_result_history(RuntimeState& state, ResultHistory entry);

// Tells the card the insertion failed (its text was copied instead).
void emit_result_card_insert_failed(RuntimeState& state, std::uint64_t text_chars);

// The "still busy" notice, at most once per 2000 ms of the project clock.
void show_busy_hint(RuntimeState& state);

}  // namespace voxella::app::runtime
