#pragma once
// The managed states besides AppServices that commands take as injected inputs. The window
// commands and the context-file commands fill in their fields; until the shell registers one, a
// command that declares it is answered with the framework's state text.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace voxella::app::commands {

// The tray popup's handshake state, injected as `state`.
struct TrayPopupState {
  std::mutex mutex;
};

// The files the user picked or dropped, the only ones the context-file commands read; injected as
// `approved`. Canonical paths, compared component by component with case significant; the oldest
// approval goes when a 257th comes. Nothing else ever removes one.
struct ApprovedAttachments {
  static constexpr std::size_t kCapacity = 256;
  std::mutex mutex;
  std::set<std::filesystem::path> paths;  // under `mutex`
  std::deque<std::filesystem::path> order;  // the same paths, oldest first
};

}  // namespace voxella::app::commands
