#pragma once
// The set of OS ports one running program uses; every platform component takes the ports it
// needs from here, so the simulated desktop and the Win32 implementation are interchangeable.

#include "platform/os/audio_session_port.h"
#include "platform/os/clipboard_port.h"
#include "platform/os/com_port.h"
#include "platform/os/credential_port.h"
#include "platform/os/hotkey_port.h"
#include "platform/os/input_port.h"
#include "platform/os/known_folder_port.h"
#include "platform/os/process_port.h"
#include "platform/os/registry_port.h"
#include "platform/os/shell_port.h"
#include "platform/os/uia_port.h"
#include "platform/os/window_port.h"

namespace voxella::platform::os {

struct OsPorts {
  InputPort& input;
  WindowPort& windows;
  ClipboardPort& clipboard;
  ComPort& com;
  UiaPort& uia;
  AudioSessionPort& audio_sessions;
  CredentialPort& credentials;
  RegistryPort& registry;
  KnownFolderPort& known_folders;
  ProcessPort& processes;
  HotkeyPort& hotkeys;
  ShellPort& shell;
};

}  // namespace voxella::platform::os
