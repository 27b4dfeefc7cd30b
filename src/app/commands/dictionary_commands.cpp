#include "app/commands/dictionary_commands.h"

#include "adapters/storage/user_dictionary_forms.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "core/refine/user_dictionary_service.h"

namespace voxella::app::commands {
namespace {

constexpr std::string_view kServiceUnavailable = "user dictionary service unavailable";
// The undo's outcome lines; a failure names its class only, since a storage error may quote the term.
constexpr std::string_view kUndoLine = "[auto_dict] undo: id={}, deleted={}";
constexpr std::string_view kUndoFailedLine = "[auto_dict] undo_failed: id={}, err_class=delete_auto_entry";

using Service = std::shared_ptr<core::UserDictionaryService>;

Service service_of(const Call& call) { return call.services ? call.services->user_dictionary.get() : nullptr; }

Answer entry_answer(base::Result<storage::UserDictionaryEntry> entry) {
  if (!entry) return base::Err(entry.error());
  return storage::serialize_user_dictionary_entry(*entry);
}

Answer bool_answer(base::Result<bool> value) {
  if (!value) return base::Err(value.error());
  return json_bool(*value);
}

// The input was checked by the row's reader already; it is read again here for its values.
base::Result<storage::UserDictionaryEntryInput> input_of(const Call& call) {
  return core::deserialize_user_dictionary_entry_input(call.text("input"));
}

using Job = std::function<Answer(core::UserDictionaryService&)>;

// Each body names its job before the co_await: g++ 12 destroys temporaries inside a co_await
// expression twice.
// Runs `job` with the service on the blocking pool; no service answers at once.
boost::asio::awaitable<Answer> with_service(Call& call, Job job) {
  Service service = service_of(call);
  if (!service) co_return base::Err(std::string(kServiceUnavailable));
  std::function<Answer()> bound = [service = std::move(service), job = std::move(job)] { return job(*service); };
  co_return co_await run_job(call, std::move(bound));
}

}  // namespace

boost::asio::awaitable<Answer> list_user_dictionary_entries(Call& call) {
  Job job = [](core::UserDictionaryService& s) -> Answer {
    auto rows = storage::query_user_dictionary_rows(*s.storage);
    if (!rows) return base::Err(rows.error());
    return base::json::to_json(*rows);
  };
  co_return co_await with_service(call, std::move(job));
}

boost::asio::awaitable<Answer> add_user_dictionary_entry(Call& call) {
  auto input = input_of(call);
  if (!input) co_return base::Err(input.error());
  Job job = [input = std::move(*input)](core::UserDictionaryService& s) {
    return entry_answer(core::add_user_entry_and_reload(s, input));
  };
  co_return co_await with_service(call, std::move(job));
}

boost::asio::awaitable<Answer> update_user_dictionary_entry(Call& call) {
  auto input = input_of(call);
  if (!input) co_return base::Err(input.error());
  Job job = [id = call.signed_number("id"), input = std::move(*input)](core::UserDictionaryService& s) {
    return entry_answer(core::update_user_entry_and_reload(s, id, input));
  };
  co_return co_await with_service(call, std::move(job));
}

boost::asio::awaitable<Answer> delete_user_dictionary_entry(Call& call) {
  Job job = [id = call.signed_number("id")](core::UserDictionaryService& s) {
    return bool_answer(core::delete_user_entry_and_reload(s, id));
  };
  co_return co_await with_service(call, std::move(job));
}

boost::asio::awaitable<Answer> set_user_dictionary_entry_enabled(Call& call) {
  Job job = [id = call.signed_number("id"), enabled = call.flag("enabled")](core::UserDictionaryService& s) {
    return entry_answer(core::set_user_entry_enabled_and_reload(s, id, enabled));
  };
  co_return co_await with_service(call, std::move(job));
}

boost::asio::awaitable<Answer> undo_auto_dict_entry(Call& call) {
  // The line is written by the job itself: a job that never finished (not joined) writes none.
  Job job = [id = call.signed_number("id")](core::UserDictionaryService& s) -> Answer {
    auto deleted = core::delete_auto_entry_and_reload(s, id);
    if (!deleted) {
      base::log_linef(kUndoFailedLine, id);
      return base::Err(deleted.error());
    }
    base::log_linef(kUndoLine, id, *deleted);
    return json_bool(*deleted);
  };
  co_return co_await with_service(call, std::move(job));
}

}  // namespace voxella::app::commands
