#pragma once
// A page callback passed as a command argument: the page writes {"__channel": id} in its
// arguments, and the command sends messages back to it, in order, as
// {"kind": "channel", "id": id, "index": n, "message": ...} frames on the caller's connection.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "base/result.h"
#include "framework/invoke.h"

namespace voxella::framework {

class PageChannel {
 public:
  // The channel named by the argument `field` of `request`, or the argument error.
  static base::Result<PageChannel> from_argument(const InvokeRequest& request, std::string_view field,
                                                 std::string_view command);
  // A channel over any sink (tests, and calls that come from no page).
  PageChannel(std::uint64_t id, std::function<void(std::string)> sink);

  // Any thread; messages arrive in the order of their send calls.
  void send(const base::json::Value& message) const;
  std::uint64_t id() const { return id_; }

 private:
  std::uint64_t id_ = 0;
  std::function<void(std::string)> sink_;
  std::shared_ptr<std::atomic<std::uint64_t>> next_index_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace voxella::framework
