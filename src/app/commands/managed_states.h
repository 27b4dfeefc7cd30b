#pragma once
// The managed states besides AppServices that commands take as injected inputs. The window
// commands and the context-file commands fill in their fields; until the shell registers one, a
// command that declares it is answered with the framework's state text.

#include <mutex>
#include <set>
#include <string>

namespace voxella::app::commands {

// The tray popup's handshake state, injected as `state`.
struct TrayPopupState {
  std::mutex mutex;
};

// The files the user picked or dropped, the only ones the context-file commands read; injected as
// `approved`.
struct ApprovedAttachments {
  std::mutex mutex;
  std::set<std::string> paths;
};

}  // namespace voxella::app::commands
