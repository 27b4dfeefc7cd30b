#pragma once
// ResultCenter: the most recent text results the user was shown instead of (or besides) an
// insertion, so the main window can list them and open one again. In memory only, at most 20
// records behind one mutex, shared by the runtime (which adds) and the command layer (which lists,
// reads, deletes and clears). Every access holds the mutex for its whole duration and takes no
// other lock meanwhile; a mutex left poisoned by an earlier failure is a fatal internal error.
//
// While it holds 20 records or fewer the list stays in insertion order; readers that need an order
// sort by created_at themselves, and records with the same created_at keep their relative order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"

#include "model/task_records.h"

namespace voxella::app::runtime {

inline constexpr std::size_t kRecentResultLimit = 20;
inline constexpr std::size_t kResultTitleChars = 24;
inline constexpr std::size_t kResultPreviewChars = 120;
inline constexpr std::size_t kSummaryPreviewChars = 200;
inline constexpr std::string_view kRecentResultIdPrefix = "hmd-result-";
inline constexpr std::string_view kSummaryTitle = "结果已生成";

// The records and their JSON forms are the shared model's.
using model::RecentTextResult;
using model::RecentTextResultSummary;

RecentTextResultSummary to_recent_text_result_summary(const RecentTextResult& r);

class ResultCenter {
 public:
  // Stores a new result and returns it, or nothing (list unchanged) when the trimmed text is empty.
  // Past 20 entries the list is sorted newest first and the oldest entries are dropped.
  std::optional<RecentTextResult> add_recent_result(std::optional<std::string> task_id, std::string trace_id,
                                                    std::string instruction, std::string text,
                                                    std::optional<std::string> provider,
                                                    std::optional<std::string> source_label);
  // A copy of every record, newest first (stable).
  std::vector<RecentTextResult> list_newest_first();
  std::optional<RecentTextResult> find(std::string_view result_id);
  // Removes every record with that id; returns how many.
  std::size_t remove(std::string_view result_id);
  // Removes all records; returns how many there were.
  std::size_t clear();
  // The records in stored order.
  std::vector<RecentTextResult> entries();

 private:
  base::Mutex<std::vector<RecentTextResult>>::Guard lock();
  base::Mutex<std::vector<RecentTextResult>> list_;
};

}  // namespace voxella::app::runtime
