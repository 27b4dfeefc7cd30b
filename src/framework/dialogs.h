#pragma once
// The desktop framework's file dialogs: a save dialog with a proposed name and a multi-select
// open dialog with named filters. Each call blocks its thread until the user closes the dialog,
// so callers run it on the blocking pool. This desktop has no one to answer: the answers are
// scripted (the test switch does it), and a dialog without one is cancelled.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace voxella::framework {

// One chosen entry: a local file path, or a location that is no local file (a document
// provider's address), which callers refuse.
struct DialogEntry {
  std::string text;
  bool local_path = true;
  friend bool operator==(const DialogEntry&, const DialogEntry&) = default;
};

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
  friend bool operator==(const DialogFilter&, const DialogFilter&) = default;
};

// What a dialog was opened with, as recorded.
struct DialogShown {
  bool save = false;
  std::string proposed_name;  // save
  bool multiple = false;      // open
  std::vector<DialogFilter> filters;
  friend bool operator==(const DialogShown&, const DialogShown&) = default;
};

// The entries chosen, or a cancel.
struct DialogAnswer {
  bool cancelled = true;
  std::vector<DialogEntry> entries;
  static DialogAnswer cancel() { return {}; }
  static DialogAnswer chose(std::vector<DialogEntry> entries) { return {false, std::move(entries)}; }
  friend bool operator==(const DialogAnswer&, const DialogAnswer&) = default;
};

class Dialogs {
 public:
  DialogAnswer save_file(std::string proposed_name);
  DialogAnswer pick_files(bool multiple, std::vector<DialogFilter> filters);

  // The answer of the next dialog, in order.
  void script(DialogAnswer answer);
  std::vector<DialogShown> shown() const;

 private:
  DialogAnswer answer(DialogShown shown);

  mutable std::mutex mutex_;
  std::deque<DialogAnswer> scripted_;
  std::vector<DialogShown> shown_;
};

}  // namespace voxella::framework
