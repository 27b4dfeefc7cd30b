#pragma once
// Every OS port on Win32 in one object, handed out as the program's OsPorts. Apart from the tray
// port's UI thread (started on first use) the ports hold no per-instance state that outlives a
// call, so one set serves the whole process.

#include "platform/os/os_ports.h"
#include "platform/win32/win32_audio_sessions.h"
#include "platform/win32/win32_clipboard.h"
#include "platform/win32/win32_com.h"
#include "platform/win32/win32_credentials.h"
#include "platform/win32/win32_hotkeys.h"
#include "platform/win32/win32_input.h"
#include "platform/win32/win32_known_folders.h"
#include "platform/win32/win32_processes.h"
#include "platform/win32/win32_registry.h"
#include "platform/win32/win32_shell.h"
#include "platform/win32/win32_tray.h"
#include "platform/win32/win32_uia.h"
#include "platform/win32/win32_window_chrome.h"
#include "platform/win32/win32_windows.h"

namespace voxella::platform::win32 {

class Win32Ports {
 public:
  Win32Ports() = default;
  // The OsPorts refer into this object.
  Win32Ports(const Win32Ports&) = delete;
  Win32Ports& operator=(const Win32Ports&) = delete;

  os::WindowChromePort& chrome() { return chrome_; }
  os::TrayPort& tray() { return tray_; }
  os::OsPorts ports() {
    return os::OsPorts{input_,       windows_,     clipboard_, com_,           uia_, audio_sessions_,
                       credentials_, registry_,    known_folders_, processes_, hotkeys_, shell_};
  }

 private:
  Win32Input input_;
  Win32Windows windows_;
  Win32Clipboard clipboard_;
  Win32Com com_;
  Win32Uia uia_;
  Win32AudioSessions audio_sessions_;
  Win32Credentials credentials_;
  Win32Registry registry_;
  Win32KnownFolders known_folders_;
  Win32Processes processes_;
  Win32Hotkeys hotkeys_;
  Win32Shell shell_;
  Win32WindowChrome chrome_;
  Win32Tray tray_;
};

}  // namespace voxella::platform::win32
