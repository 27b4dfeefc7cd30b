/*
 * Delivers one answer per call through a sink that is emptied on first use; an empty sink_ marks a
 * responder as answered, abandoned or moved from.
 */
#include "framework/invoke.h"

#include <fmt/format.h>

#include <stdexcept>

namespace voxella::framework {

Responder::Responder(Sink sink) : sink_(std::move(sink)) {}

Responder::~Responder() {
  if (sink_) answer(InvokeAnswer{false, {}, std::string(kNoAnswerText)});
}

// A moved-from std::function has an unspecified state, so it is cleared; otherwise the source's
// destructor could answer too.
Responder::Responder(Responder&& other) noexcept : sink_(std::move(other.sink_)) { other.sink_ = nullptr; }

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (sink_) answer(InvokeAnswer{false, {}, std::string(kNoAnswerText)});
    sink_ = std::move(other.sink_);
    other.sink_ = nullptr;
  }
  return *this;
}

void Responder::answer(InvokeAnswer a) {
  if (!sink_) throw std::logic_error("Responder answered twice");
  // Emptied before the sink runs, so answered() is already true inside it.
  auto sink = std::move(sink_);
  sink_ = nullptr;
  sink(std::move(a));
}

void Responder::resolve(base::json::Value value) { answer(InvokeAnswer{true, std::move(value), {}}); }

void Responder::reject(std::string error) { answer(InvokeAnswer{false, {}, std::move(error)}); }

std::string state_not_managed(std::string_view field, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", field,
      command);
}

std::string command_not_found(std::string_view command) { return fmt::format("command {} not found", command); }

}  // namespace voxella::framework
