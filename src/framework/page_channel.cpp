/*
 * Turns a channel argument of a command into an object that wraps each message in a numbered JSON
 * frame and hands it to a sink, which for a page's call is the request's own to_caller.
 */
#include "framework/page_channel.h"

#include <fmt/format.h>

#include "base/json/writer.h"

namespace voxella::framework {
namespace {

constexpr std::string_view kChannelKey = "__channel";
constexpr std::string_view kBadChannelText = "invalid args `{}` for command `{}`: expected a channel";

}  // namespace

PageChannel::PageChannel(std::uint64_t id, std::function<void(std::string)> sink) : id_(id), sink_(std::move(sink)) {}

base::Result<PageChannel> PageChannel::from_argument(const InvokeRequest& request, std::string_view field,
                                                     std::string_view command) {
  const auto* arg = request.payload.find(field);
  const auto* id = arg && arg->is_object() ? arg->find(kChannelKey) : nullptr;
  // A negative id, or a request with no way back to its caller, gets the same error as a missing
  // argument.
  if (!id || id->kind() != base::json::Value::Kind::UInt || !request.to_caller) {
    return base::Err(fmt::format(fmt::runtime(kBadChannelText), field, command));
  }
  return PageChannel(id->as_uint(), request.to_caller);
}

void PageChannel::send(const base::json::Value& message) const {
  // Copies of a channel share this counter, so numbering runs on across them from 0.
  const std::uint64_t index = next_index_->fetch_add(1);
  std::string frame = fmt::format(R"({{"kind":"channel","id":{},"index":{},"message":)", id_, index);
  base::json::write_to(frame, message);
  frame += '}';
  sink_(std::move(frame));
}

}  // namespace voxella::framework
