/*
 * Turns finished texts into trimmed, titled records and keeps the recent ones for listing and
 * lookup. A new record is built before the mutex is taken, then appended and the surplus evicted
 * under it. Readers get copies, so no reference into the vector outlives the guard.
 */
#include "app/runtime/delivery/result_center.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "base/ids.h"
#include "base/time.h"
#include "base/utf8.h"

namespace voxella::app::runtime {
namespace {

constexpr std::string_view kPoisoned = "ResultCenter mutex poisoned";

// Whitespace alone becomes none; any other value is returned as it came, with its outer spaces.
std::optional<std::string> unless_blank(std::optional<std::string> value) {
  if (!value || base::utf8::trim(*value).empty()) return std::nullopt;
  return value;
}

void sort_newest_first(std::vector<RecentTextResult>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const RecentTextResult& a, const RecentTextResult& b) { return a.created_at > b.created_at; });
}

}  // namespace

// The title is the fixed kSummaryTitle, not the record's own, and the preview is cut afresh from
// the full text at 200 characters instead of reusing the stored 120. An empty text leaves
// text_preview unset.
RecentTextResultSummary to_recent_text_result_summary(const RecentTextResult& r) {
  RecentTextResultSummary s;
  s.result_id = r.result_id;
  s.task_id = r.task_id;
  s.trace_id = r.trace_id;
  s.title = std::string(kSummaryTitle);
  s.has_text = !r.text.empty();
  s.text_chars = base::utf8::count_scalars(r.text);
  if (!r.text.empty()) s.text_preview = base::utf8::truncate_with_ellipsis(r.text, kSummaryPreviewChars);
  s.provider = r.provider;
  s.source_label = r.source_label;
  s.created_at = r.created_at;
  return s;
}

// The returned guard owns the mutex, so callers must keep it in a local for as long as they touch
// the list. A poisoned mutex throws std::logic_error.
base::Mutex<std::vector<RecentTextResult>>::Guard ResultCenter::lock() {
  auto guard = list_.lock();
  if (!guard) throw std::logic_error(std::string(kPoisoned));
  return std::move(*guard);
}

std::optional<RecentTextResult> ResultCenter::add_recent_result(std::optional<std::string> task_id,
                                                                std::string trace_id, std::string instruction,
                                                                std::string text, std::optional<std::string> provider,
                                                                std::optional<std::string> source_label) {
  const std::string trimmed_text(base::utf8::trim(text));
  if (trimmed_text.empty()) return std::nullopt;
  const std::string trimmed_instruction(base::utf8::trim(instruction));

  RecentTextResult r;
  r.result_id = base::new_prefixed_id(kRecentResultIdPrefix);
  r.task_id = std::move(task_id);
  r.trace_id = std::move(trace_id);
  // The instruction names the result; a blank one gives way to the start of the text, cut to 24
  // characters in both cases.
  r.title = base::utf8::truncate_with_ellipsis(trimmed_instruction.empty() ? trimmed_text : trimmed_instruction,
                                               kResultTitleChars);
  r.instruction = trimmed_instruction;
  r.text_preview = base::utf8::truncate_with_ellipsis(trimmed_text, kResultPreviewChars);
  r.text = trimmed_text;
  r.provider = unless_blank(std::move(provider));
  r.source_label = unless_blank(std::move(source_label));
  // Stamped before the lock, so two concurrent adds may be stored in the opposite order to their
  // times.
  r.created_at = base::unix_millis(base::wall_now());

  auto list = lock();
  list->push_back(r);
  if (list->size() > kRecentResultLimit) {
    sort_newest_first(*list);
    // Drop the oldest: the earliest stored of the lowest created_at. Cutting the tail alone would
    // drop the new record when several share one millisecond (ties keep insertion order).
    while (list->size() > kRecentResultLimit) {
      // Example: 21 records of one millisecond keep their order in the sort, min_element returns
      // the first of the equals, and index 0 goes while the new record at index 20 stays.
      auto oldest = std::min_element(list->begin(), list->end(),
                                     [](const auto& a, const auto& b) { return a.created_at < b.created_at; });
      list->erase(oldest);
    }
  }
  return r;
}

std::vector<RecentTextResult> ResultCenter::list_newest_first() {
  auto list = lock();
  std::vector<RecentTextResult> copy = *list;
  // Only the copy is sorted, so listing does not change the stored order that entries() returns.
  sort_newest_first(copy);
  return copy;
}

std::optional<RecentTextResult> ResultCenter::find(std::string_view result_id) {
  auto list = lock();
  auto it = std::find_if(list->begin(), list->end(), [&](const auto& r) { return r.result_id == result_id; });
  if (it == list->end()) return std::nullopt;
  return *it;
}

std::size_t ResultCenter::remove(std::string_view result_id) {
  auto list = lock();
  // An unknown id removes nothing and gives 0.
  return std::erase_if(*list, [&](const auto& r) { return r.result_id == result_id; });
}

std::size_t ResultCenter::clear() {
  auto list = lock();
  const std::size_t n = list->size();
  list->clear();
  return n;
}

std::vector<RecentTextResult> ResultCenter::entries() {
  auto list = lock();
  return *list;
}

}  // namespace voxella::app::runtime
