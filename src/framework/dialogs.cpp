/*
 * Answers file dialogs from a queue instead of showing any. Both kinds of call fill a DialogShown
 * and go through answer, which records it and takes the oldest scripted answer. One mutex guards
 * the queue and the record, so scripts and dialogs may come from different threads.
 */
#include "framework/dialogs.h"

#include "base/log.h"

namespace voxella::framework {
namespace {

constexpr std::string_view kNoAnswerLine = "[dialog] {} dialog closed without a choice";

}  // namespace

DialogAnswer Dialogs::save_file(std::string proposed_name) {
  DialogShown shown;
  shown.save = true;
  shown.proposed_name = std::move(proposed_name);
  return answer(std::move(shown));
}

DialogAnswer Dialogs::pick_files(bool multiple, std::vector<DialogFilter> filters) {
  DialogShown shown;
  shown.multiple = multiple;
  shown.filters = std::move(filters);
  return answer(std::move(shown));
}

void Dialogs::script(DialogAnswer answer) {
  std::lock_guard lock(mutex_);
  scripted_.push_back(std::move(answer));
}

std::vector<DialogShown> Dialogs::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

DialogAnswer Dialogs::answer(DialogShown shown) {
  // Read before the move below, which hands shown over to the record.
  const bool save = shown.save;
  std::unique_lock lock(mutex_);
  shown_.push_back(std::move(shown));
  if (scripted_.empty()) {
    // The log line needs no shared state, so it is written without holding the mutex.
    lock.unlock();
    base::log_linef(kNoAnswerLine, save ? "save" : "open");
    return DialogAnswer::cancel();
  }
  DialogAnswer next = std::move(scripted_.front());
  scripted_.pop_front();
  return next;
}

}  // namespace voxella::framework
