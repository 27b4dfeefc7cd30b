#include "app/commands/clipboard_commands.h"

namespace voxella::app::commands {
namespace {

constexpr std::string_view kCopyFailed = "剪贴板写入失败";

}  // namespace

boost::asio::awaitable<Answer> copy_text_to_clipboard(Call& call) {
  auto job = [write = call.services->set_clipboard_text, text = call.text("text")]() -> Answer {
    if (!write || !write(text)) return base::Err(std::string(kCopyFailed));
    return std::string(kNullAnswer);
  };
  co_return co_await run_job(call, std::move(job));
}

}  // namespace voxella::app::commands
