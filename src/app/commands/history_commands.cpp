/*
 * Serves the history list, single texts, deletions, debug traces and the app status as JSON. Store
 * work is bound into a job and awaited through run_job, while the status is copied in place. The
 * preferences are read before the job that depends on them is made, and with text saving off
 * neither a preview nor a text is answered. Listing runs two jobs in a row, a purge and then the
 * read.
 */
#include "app/commands/history_commands.h"

#include <utility>
#include <vector>

#include "adapters/storage/history_jobs.h"
#include "adapters/storage/history_store.h"
#include "base/json/writer.h"
#include "model/history_records.h"

namespace voxella::app::commands {
namespace {

// The placeholder takes the read's own error or kNoStatusRecord; a missing record answers "读取状态失败:
// status record unavailable".
constexpr std::string_view kStatusReadFailed = "读取状态失败: {}";
constexpr std::string_view kNoStatusRecord = "status record unavailable";

using History = std::shared_ptr<storage::HistoryService>;

// Without a store (a programmer's omission) the defaults hold: saving off, so nothing leaks.
model::Preferences preferences_of(const Call& call) {
  return call.services->preferences ? call.services->preferences->preferences_snapshot() : model::Preferences{};
}

// Passes a storage result on as a command's answer: the error as it is, or the value as JSON for a
// type that to_json accepts.
template <class T>
Answer json_answer(base::Result<T> value) {
  if (!value) return base::Err(value.error());
  return base::json::to_json(*value);
}

// Frame steps 2 to 4: the degraded answer, else the job with a handle of its own.
boost::asio::awaitable<Answer> with_history(Call& call, std::function<Answer(const storage::HistoryService&)> job) {
  // The handle is fetched once, so the one tested is the one used. The job owns it as a shared
  // pointer, which keeps the service alive until the job is done with it.
  History history = call.services->history.get();
  if (!history) co_return base::Err(std::string(kHistoryDegradedText));
  std::function<Answer()> bound = [history = std::move(history), job = std::move(job)] { return job(*history); };
  co_return co_await run_job(call, std::move(bound));
}

// List items in the order read; without saving, no preview leaves the store.
std::string history_list_answer(std::vector<model::HistoryRecord> rows, bool saving) {
  std::vector<model::HistoryListItem> items;
  items.reserve(rows.size());
  for (auto& row : rows) {
    model::HistoryListItem item = model::to_history_list_item(std::move(row));
    // Both fields are cleared together, so an item does not claim a text while its preview is
    // gone. The rest of the item stays, and the record is still listed.
    if (!saving) {
      item.has_text = false;
      item.text_preview.reset();
    }
    items.push_back(std::move(item));
  }
  return base::json::to_json(items);
}

model::HistoryTextView not_saved(std::int64_t id) { return {id, model::HistoryTextStatus::NotSaved, std::nullopt}; }

}  // namespace

boost::asio::awaitable<Answer> get_recent_history(Call& call) {
  History history = call.services->history.get();
  if (!history) co_return base::Err(std::string(kHistoryDegradedText));
  // One snapshot serves both jobs: the retention for the purge and the saving flag for the list
  // come from the same moment, even if the user changes a preference in between.
  const model::Preferences prefs = preferences_of(call);

  // Its own job: a failed or unjoinable purge is logged by the job and never stops the list.
  std::function<Answer()> purge = [history, retention = prefs.history_text_retention]() -> Answer {
    storage::clean_history_before_list(*history, retention);
    return std::string(kNullAnswer);
  };
  // The list job is made only after this one has ended, so the rows are read after the purge has
  // had its turn.
  const Answer ignored = co_await run_job(call, std::move(purge));
  (void)ignored;

  const auto limit = static_cast<std::uint32_t>(call.unsigned_number("limit"));
  std::function<Answer()> list = [history, limit, saving = prefs.save_history_text_enabled]() -> Answer {
    auto rows = storage::list_recent_history(history->db(), limit);
    if (!rows) return base::Err(rows.error());
    return history_list_answer(std::move(*rows), saving);
  };
  co_return co_await run_job(call, std::move(list));
}

boost::asio::awaitable<Answer> get_history_text(Call& call) {
  const std::int64_t id = call.signed_number("id");
  // Before the degraded check: with saving off the answer is the same with or without a store.
  if (!preferences_of(call).save_history_text_enabled) co_return model::serialize_history_text_view(not_saved(id));
  std::function<Answer(const storage::HistoryService&)> job = [id](const storage::HistoryService& h) -> Answer {
    auto text = storage::load_history_text(h.db(), id);
    if (!text) return base::Err(text.error());
    // A record without a text is no error: it answers NotSaved, the same as with saving off, so a
    // page cannot tell the two cases apart. Only a failed load answers an error.
    if (!text->final_text) return model::serialize_history_text_view(not_saved(id));
    return model::serialize_history_text_view({id, model::HistoryTextStatus::Available, std::move(text->final_text)});
  };
  co_return co_await with_history(call, std::move(job));
}

boost::asio::awaitable<Answer> delete_history_record(Call& call) {
  std::function<Answer(const storage::HistoryService&)> job =
      [id = call.signed_number("id")](const storage::HistoryService& h) -> Answer {
    // The test is for a storage error; what a successful delete returned is not looked at, so
    // success is plain null.
    if (auto deleted = storage::delete_history_row(h.db(), id); !deleted) return base::Err(deleted.error());
    return std::string(kNullAnswer);
  };
  co_return co_await with_history(call, std::move(job));
}

boost::asio::awaitable<Answer> delete_all_history_records(Call& call) {
  std::function<Answer(const storage::HistoryService&)> job = [](const storage::HistoryService& h) {
    // Unlike the single delete, this answers the value that storage returned, as JSON.
    return json_answer(storage::delete_all_history_rows(h.db()));
  };
  co_return co_await with_history(call, std::move(job));
}

boost::asio::awaitable<Answer> clear_history_text(Call& call) {
  std::function<Answer(const storage::HistoryService&)> job = [](const storage::HistoryService& h) {
    return json_answer(storage::purge_history_text(h.db()));
  };
  co_return co_await with_history(call, std::move(job));
}

boost::asio::awaitable<Answer> get_debug_traces(Call& call) {
  const auto limit = static_cast<std::uint32_t>(call.unsigned_number("limit"));
  // A missing telemetry handle is found inside the job, so that answer passes through run_job too,
  // whereas the history commands answer a missing store before a job is made.
  std::function<Answer()> job = [telemetry = call.services->telemetry, limit]() -> Answer {
    if (!telemetry) return base::Err(std::string(storage::kNoDatabaseText));
    return json_answer(telemetry->list_debug_traces(limit));
  };
  co_return co_await run_job(call, std::move(job));
}

boost::asio::awaitable<Answer> get_app_status(Call& call) {
  const runtime::SharedAppStatus& shared = call.services->app_status;
  if (!shared) co_return base::Errf(kStatusReadFailed, kNoStatusRecord);
  model::AppStatus copy;
  {
    // The inner scope drops the read handle once the value is copied, so the shared record is not
    // held while the copy is turned into JSON.
    auto status = shared->read();
    if (!status) co_return base::Errf(kStatusReadFailed, status.error());
    copy = **status;
  }
  co_return base::json::to_json(copy);
}

}  // namespace voxella::app::commands
