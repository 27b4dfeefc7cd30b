/*
 * Each command copies what it needs out of the call into a job and hands it to run_job, which runs
 * it on the blocking pool while the coroutine waits. The operations come from the injected
 * services and are tested before use, since an empty std::function would throw when called.
 * Successes return JSON text and failures return plain error text.
 */
#include "app/commands/clipboard_commands.h"

#include "base/json/writer.h"

namespace voxella::app::commands {
namespace {

constexpr std::string_view kCopyFailed = "剪贴板写入失败";
constexpr std::string_view kWriteFailed = "clipboard write failed";

boost::asio::awaitable<Answer> write_text(Call& call, std::string_view failed) {
  // The view in `failed` is captured uncopied, so callers must pass text with static storage, as
  // both do here.
  auto job = [write = call.services->set_clipboard_text, text = call.text("text"), failed]() -> Answer {
    if (!write || !write(text)) return base::Err(std::string(failed));
    return std::string(kNullAnswer);
  };
  co_return co_await run_job(call, std::move(job));
}

}  // namespace

boost::asio::awaitable<Answer> copy_text_to_clipboard(Call& call) { co_return co_await write_text(call, kCopyFailed); }

boost::asio::awaitable<Answer> write_clipboard_text(Call& call) { co_return co_await write_text(call, kWriteFailed); }

boost::asio::awaitable<Answer> read_clipboard_text(Call& call) {
  auto job = [read = call.services->get_clipboard_text]() -> Answer {
    // A missing reader and a reader that yields nothing both answer null, not an error.
    std::optional<std::string> text = read ? read() : std::nullopt;
    if (!text) return std::string(kNullAnswer);
    std::string out;
    // The answer must be JSON, so the text is written as a quoted, escaped string.
    base::json::write_string(out, *text);
    return out;
  };
  co_return co_await run_job(call, std::move(job));
}

boost::asio::awaitable<Answer> get_autostart_enabled(Call& call) {
  auto job = [enabled = call.services->autostart.enabled]() -> Answer { return json_bool(enabled && enabled()); };
  co_return co_await run_job(call, std::move(job));
}

boost::asio::awaitable<Answer> set_autostart_enabled(Call& call) {
  const bool on = call.flag("enabled");
  auto job = [ops = call.services->autostart, on]() -> Answer {
    const auto& change = on ? ops.enable : ops.disable;
    if (!change) return base::Err(std::string("autostart is not available"));
    if (auto done = change(); !done) return std::move(done).take_error();
    return std::string(kNullAnswer);
  };
  co_return co_await run_job(call, std::move(job));
}

}  // namespace voxella::app::commands
