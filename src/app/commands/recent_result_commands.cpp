/*
 * Answers the pages' requests to list, read, delete and clear recent text results. Each command
 * fetches the result center or answers with an error, makes a single call on it and turns the
 * outcome into JSON. The setting for saving history text limits reading only: the list loses its
 * text, a single read is refused, and delete and clear work either way.
 */
#include "app/commands/recent_result_commands.h"

#include <vector>

#include "app/runtime/delivery/result_center.h"
#include "base/json/writer.h"

namespace voxella::app::commands {
namespace {

constexpr std::string_view kResultNotFound = "result not found: {}";
constexpr std::string_view kNoResultCenter = "result center unavailable";

base::Result<runtime::ResultCenter*> center_of(const Call& call) {
  if (!call.services->result_center) return base::Err(std::string(kNoResultCenter));
  return call.services->result_center.get();
}

// Without a store (a programmer's omission) saving counts as off, so nothing leaks.
bool saving_enabled(const Call& call) {
  return call.services->preferences && call.services->preferences->preferences_snapshot().save_history_text_enabled;
}

}  // namespace

Answer list_recent_text_results(Call& call) {
  const bool saving = saving_enabled(call);
  auto center = center_of(call);
  if (!center) return std::move(center).take_error();
  const std::vector<runtime::RecentTextResult> entries = (*center)->list_newest_first();
  std::vector<runtime::RecentTextResultSummary> summaries;
  summaries.reserve(entries.size());
  for (const auto& entry : entries) {
    runtime::RecentTextResultSummary summary = runtime::to_recent_text_result_summary(entry);
    // The setting is read once before the loop, so one answer never mixes rows with and without
    // previews. has_text goes too, since get_recent_text_result would refuse the text it promises.
    if (!saving) {
      summary.has_text = false;
      summary.text_preview.reset();
    }
    summaries.push_back(std::move(summary));
  }
  return base::json::to_json(summaries);
}

Answer get_recent_text_result(Call& call) {
  // Tested before the lookup, so the refusal is the same whether or not the id exists.
  if (!saving_enabled(call)) return base::Err(std::string(kResultTextSavingOffText));
  auto center = center_of(call);
  if (!center) return std::move(center).take_error();
  const std::string& id = call.text("resultId");
  auto entry = (*center)->find(id);
  if (!entry) return base::Errf(kResultNotFound, id);
  return base::json::to_json(*entry);
}

Answer delete_recent_text_result(Call& call) {
  auto center = center_of(call);
  if (!center) return std::move(center).take_error();
  // An unknown id gives a count of 0 and so false, not an error as in get_recent_text_result.
  return json_bool((*center)->remove(call.text("resultId")) > 0);
}

Answer clear_recent_text_results(Call& call) {
  auto center = center_of(call);
  if (!center) return std::move(center).take_error();
  return json_unsigned((*center)->clear());
}

}  // namespace voxella::app::commands
