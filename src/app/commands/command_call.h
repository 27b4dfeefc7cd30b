#pragma once
// One command call after its inputs were decoded: what a body reads. Argument accessors take the
// row's JSON key; asking for a key the row does not declare, or for the wrong type, is a
// programmer error and throws std::logic_error.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/commands/app_services.h"
#include "app/commands/command_table.h"
#include "app/commands/managed_states.h"
#include "base/runtime/runtime.h"
#include "framework/app.h"

namespace voxella::app::commands {

// A decoded JSON argument; monostate is "not set". Record arguments keep their checked JSON text.
using ArgValue =
    std::variant<std::monostate, std::string, bool, std::uint64_t, std::int64_t, double, std::vector<std::string>>;

struct Call {
  const CommandRow& row;
  framework::App& app;
  base::Runtime& runtime;
  std::string window_label;
  // The calling page's connection; what a page holds in the program ends with that page.
  framework::PageId page = 0;
  std::array<ArgValue, kMaxParams> values{};
  std::shared_ptr<AppServices> services = nullptr;
  std::shared_ptr<TrayPopupState> tray_state = nullptr;
  std::shared_ptr<ApprovedAttachments> approved = nullptr;

  const std::string& text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::optional<bool> optional_flag(std::string_view key) const;
  std::uint64_t unsigned_number(std::string_view key) const;  // u32 and u64 arguments
  std::optional<std::uint64_t> optional_unsigned(std::string_view key) const;
  std::int64_t signed_number(std::string_view key) const;
  double real(std::string_view key) const;
  const std::vector<std::string>& texts(std::string_view key) const;

 private:
  const ArgValue& value(std::string_view key) const;
};

// Runs `job` on the blocking pool and answers its result; a job that throws or cannot be joined
// answers the row's join-failure text filled with the failure's description.
boost::asio::awaitable<Answer> run_job(Call& call, std::function<Answer()> job);

// The failure text of a job that could not be joined, by the row's family.
std::string join_failure_text(const CommandRow& row, std::string_view failure);

// Emits to every window; a refused emit is logged and never fails the command.
void emit_to_all(framework::App& app, std::string_view event, std::string_view payload_json);

// JSON answers.
inline constexpr std::string_view kNullAnswer = "null";
Answer json_bool(bool value);
Answer json_unsigned(std::uint64_t value);
// The null answer of a command that returns nothing, or its failure.
Answer null_or_error(base::Result<void> done);

}  // namespace voxella::app::commands
