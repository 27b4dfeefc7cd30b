/*
 * Turns decoded argument values into typed reads for the command bodies and turns their results
 * into answers. A body asks by JSON key, the row maps the key to an index, and that index selects
 * the slot the dispatcher filled. Blocking work goes through run_job, which separates a job's own
 * failure from a failure to run it.
 */
#include "app/commands/command_call.h"

#include <fmt/format.h>

#include <stdexcept>

#include "base/json/value.h"
#include "base/log.h"

namespace voxella::app::commands {
namespace {

constexpr std::string_view kLogTag = "[commands]";

// A monostate value throws here too, so a body must read an optional argument through the optional
// accessors.
template <class T>
const T& as(const ArgValue& v, std::string_view key) {
  if (const T* p = std::get_if<T>(&v)) return *p;
  throw std::logic_error(fmt::format("command argument {} is not set or not of that type", key));
}

// Only an unset value becomes nullopt; a value of another type still throws through as().
template <class T>
std::optional<T> optional_as(const ArgValue& v, std::string_view key) {
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return as<T>(v, key);
}

}  // namespace

const ArgValue& Call::value(std::string_view key) const {
  const int index = row.param_index(key);
  if (index < 0) throw std::logic_error(fmt::format("command {} declares no argument {}", row.name, key));
  return values[static_cast<std::size_t>(index)];
}

const std::string& Call::text(std::string_view key) const { return as<std::string>(value(key), key); }
std::optional<std::string> Call::optional_text(std::string_view key) const {
  return optional_as<std::string>(value(key), key);
}
bool Call::flag(std::string_view key) const { return as<bool>(value(key), key); }
std::optional<bool> Call::optional_flag(std::string_view key) const { return optional_as<bool>(value(key), key); }
std::uint64_t Call::unsigned_number(std::string_view key) const { return as<std::uint64_t>(value(key), key); }
std::optional<std::uint64_t> Call::optional_unsigned(std::string_view key) const {
  return optional_as<std::uint64_t>(value(key), key);
}
std::int64_t Call::signed_number(std::string_view key) const { return as<std::int64_t>(value(key), key); }
double Call::real(std::string_view key) const { return as<double>(value(key), key); }
const std::vector<std::string>& Call::texts(std::string_view key) const {
  return as<std::vector<std::string>>(value(key), key);
}

// The pattern comes from the row at run time, hence fmt::runtime: "spawn: {}" with failure "x"
// gives "spawn: x". A pattern without a placeholder, such as "save_failed", comes out unchanged,
// and a row without a pattern gives the bare failure.
std::string join_failure_text(const CommandRow& row, std::string_view failure) {
  if (row.join_failure.empty()) return std::string(failure);
  return fmt::format(fmt::runtime(row.join_failure), failure);
}

boost::asio::awaitable<Answer> run_job(Call& call, std::function<Answer()> job) {
  auto handle = call.runtime.spawn_blocking(std::move(job));
  // Two results are nested here: the outer one says whether the job ran to its end, the inner one
  // is the job's own Answer and passes through unchanged.
  auto joined = co_await handle.wait();
  if (!joined) co_return base::Err(join_failure_text(call.row, joined.error()));
  co_return std::move(*joined);
}

void emit_to_all(framework::App& app, std::string_view event, std::string_view payload_json) {
  auto payload = base::json::parse(payload_json);
  // An unparsable payload is logged and dropped before the app sees the event.
  if (!payload) return base::log_linef("{} emit {} failed: {}", kLogTag, event, payload.error());
  if (auto sent = app.emit(event, std::move(*payload)); !sent) {
    base::log_linef("{} emit {} failed: {}", kLogTag, event, sent.error());
  }
}

Answer json_bool(bool value) { return std::string(value ? "true" : "false"); }
Answer json_unsigned(std::uint64_t value) { return fmt::format("{}", value); }

Answer null_or_error(base::Result<void> done) {
  if (!done) return std::move(done).take_error();
  return std::string(kNullAnswer);
}

}  // namespace voxella::app::commands
