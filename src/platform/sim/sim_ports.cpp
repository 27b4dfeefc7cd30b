/*
 * Puts the window, clipboard, COM, UI Automation and audio session interfaces on top of the
 * simulated world. Most objects hold only a reference to the world and a window handle or session
 * id, and look the state up on each call, so they show changes made after they were handed out;
 * the world must outlive them. UI Automation calls pass the world's gate first, and audio session
 * calls pass one that can fail them. COM apartments are the exception: they are counted per thread
 * in the port itself.
 */
#include "platform/sim/sim_ports.h"

#include <algorithm>

#include "base/utf8.h"

namespace voxella::platform::sim {

// ---------------------------------------------------------------- windows

os::Hwnd SimWindowPort::get_window(os::Hwnd hwnd, std::uint32_t command) {
  // A walk starts with the desktop's child and follows kGwHwndNext downwards until null. The
  // desktop is the only parent here, so any other window has no child, and the desktop itself has
  // no next window.
  if (command == os::kGwChild) return hwnd == World::kDesktopHwnd ? world_.window_below(World::kDesktopHwnd) : os::kNullHwnd;
  if (command == os::kGwHwndNext) return hwnd == World::kDesktopHwnd ? os::kNullHwnd : world_.window_below(hwnd);
  // The first window is the same whichever handle is passed.
  if (command == os::kGwHwndFirst) return world_.window_below(World::kDesktopHwnd);
  return os::kNullHwnd;
}

// ---------------------------------------------------------------- clipboard

std::uint32_t SimClipboardPort::enum_clipboard_formats(std::uint32_t previous) {
  // Zero starts the walk and a zero result ends it: with formats 13 and 1 listed, the calls 0, 13,
  // 1 return 13, 1, 0. The list is fetched anew each time, so if `previous` has gone from it
  // meanwhile, the walk ends early.
  auto formats = world_.listed_formats();
  if (previous == 0) return formats.empty() ? 0 : formats.front();
  auto it = std::find(formats.begin(), formats.end(), previous);
  if (it == formats.end() || ++it == formats.end()) return 0;
  return *it;
}

bool SimClipboardPort::is_clipboard_format_available(std::uint32_t format) {
  auto formats = world_.listed_formats();
  return std::find(formats.begin(), formats.end(), format) != formats.end();
}

// ---------------------------------------------------------------- COM

std::uint32_t SimComPort::co_initialize_ex(std::uint32_t coinit) {
  std::lock_guard lock(mutex_);
  // A forced result answers before any apartment is touched, so such calls leave no count behind,
  // even when the forced code is a success.
  if (forced_result_) return *forced_result_;
  // The first call on a thread creates its entry here with a count of zero.
  Apartment& apartment = apartments_[std::this_thread::get_id()];
  if (apartment.count == 0) {
    apartment.coinit = coinit;
    apartment.count = 1;
    return os::kSOk;
  }
  // The count stays as it was, so a caller that gets this result must not balance it with an
  // uninitialize; that would take away another caller's count.
  if (apartment.coinit != coinit) return os::kRpcEChangedMode;
  ++apartment.count;
  // Also a success, which needs its own uninitialize: two calls with the same mode return kSOk and
  // kSFalse, the count is 2, and only the second uninitialize closes the apartment.
  return os::kSFalse;
}

void SimComPort::force_initialize_result(std::optional<std::uint32_t> hresult) {
  std::lock_guard lock(mutex_);
  forced_result_ = hresult;
}

std::size_t SimComPort::open_apartments() {
  std::lock_guard lock(mutex_);
  // Threads with an apartment, not the sum of their counts.
  return apartments_.size();
}

std::size_t SimComPort::uninitialize_calls() {
  std::lock_guard lock(mutex_);
  return uninitialize_calls_;
}

void SimComPort::co_uninitialize() {
  std::lock_guard lock(mutex_);
  // Counted even when the thread has no apartment, so the total also shows surplus calls.
  ++uninitialize_calls_;
  auto it = apartments_.find(std::this_thread::get_id());
  if (it == apartments_.end()) return;
  // Erasing the entry at zero lets the thread initialise again with a different mode and get kSOk.
  if (--it->second.count <= 0) apartments_.erase(it);
}

// ---------------------------------------------------------------- UI Automation

namespace {

// A range over the document text of one window's field, in UTF-16 units of what it shows.
class SimTextRange final : public os::UiaTextRange {
 public:
  // The ends are kept as given and are not tied to the text; get_text fits them to the document of
  // that moment.
  SimTextRange(World& world, os::Hwnd hwnd, std::size_t start, std::size_t end)
      : world_(world), hwnd_(hwnd), start_(start), end_(end) {}

  os::OsResult<std::unique_ptr<os::UiaTextRange>> clone() const override {
    world_.uia_gate();
    return std::unique_ptr<os::UiaTextRange>(std::make_unique<SimTextRange>(world_, hwnd_, start_, end_));
  }

  os::OsStatus move_endpoint_by_range(os::TextRangeEndpoint endpoint, const os::UiaTextRange& target,
                                      os::TextRangeEndpoint target_endpoint) override {
    world_.uia_gate();
    const auto* other = dynamic_cast<const SimTextRange*>(&target);
    // Offsets mean something only within one field, so a range of another window, or of another
    // implementation, is refused and this range stays unchanged.
    if (other == nullptr || other->hwnd_ != hwnd_) return os::os_error(os::kEInvalidArg);
    // Read before either end is changed, so the target may be this very range, for instance to
    // collapse it to its own start.
    std::size_t at = target_endpoint == os::TextRangeEndpoint::Start ? other->start_ : other->end_;
    if (endpoint == os::TextRangeEndpoint::Start) {
      start_ = at;
      // From 5..8, moving the start to 10 gives 10..10, and moving the end to 2 gives 2..2; start_
      // <= end_ holds after either move.
      end_ = std::max(end_, start_);  // moving past the other end collapses the range
    } else {
      end_ = at;
      start_ = std::min(start_, end_);
    }
    return os::os_ok();
  }

  os::OsResult<std::u16string> get_text(int max_length) const override {
    world_.uia_gate();
    auto view = world_.field_view(hwnd_);
    if (!view.exists) return os::os_error(os::kUiaEElementNotAvailable);
    // The document may have become shorter since the range was made: 4..9 on a text of 6 units
    // reads 4..6, and a range wholly past the end reads as empty text.
    std::size_t start = std::min(start_, view.document.size());
    std::size_t end = std::min(end_, view.document.size());
    std::u16string text = view.document.substr(start, end - start);
    // A negative length means no limit, and zero gives an empty text. The limit counts UTF-16
    // units.
    if (max_length >= 0 && text.size() > static_cast<std::size_t>(max_length)) text.resize(static_cast<std::size_t>(max_length));
    return text;
  }

 private:
  World& world_;
  os::Hwnd hwnd_;
  std::size_t start_;
  std::size_t end_;
};

// Serves as both the older and the newer text pattern. A range it returns fixes its offsets at the
// time of the call, while the text is read later by the range itself.
class SimTextPattern final : public os::UiaTextPattern2 {
 public:
  SimTextPattern(World& world, os::Hwnd hwnd) : world_(world), hwnd_(hwnd) {}

  os::OsResult<std::unique_ptr<os::UiaTextRange>> document_range() override {
    world_.uia_gate();
    auto view = world_.field_view(hwnd_);
    if (!view.exists) return os::os_error(os::kUiaEElementNotAvailable);
    // The end is the length as of now; text added behind it later is outside this range until a
    // new one is asked for.
    return std::unique_ptr<os::UiaTextRange>(std::make_unique<SimTextRange>(world_, hwnd_, 0, view.document.size()));
  }

  os::OsResult<os::UiaTextRanges> get_selection() override {
    world_.uia_gate();
    auto view = world_.field_view(hwnd_);
    if (!view.exists) return os::os_error(os::kUiaEElementNotAvailable);
    os::UiaTextRanges ranges;
    // With nothing selected, only some fields report the bare caret as an empty range. For the
    // others the list is empty, which is a success and not an error.
    if (view.sel_start != view.sel_end || view.options.caret_selection_range)
      ranges.push_back(std::make_unique<SimTextRange>(world_, hwnd_, view.sel_start, view.sel_end));
    return ranges;
  }

  os::OsResult<os::UiaCaretRange> get_caret_range() override {
    world_.uia_gate();
    auto view = world_.field_view(hwnd_);
    if (!view.exists) return os::os_error(os::kUiaEElementNotAvailable);
    // The caret sits at the end of the selection: for 3..7 this is the empty range 7..7.
    return os::UiaCaretRange{true, std::make_unique<SimTextRange>(world_, hwnd_, view.sel_end, view.sel_end)};
  }

 private:
  World& world_;
  os::Hwnd hwnd_;
};

class SimValuePattern final : public os::UiaValuePattern {
 public:
  SimValuePattern(World& world, os::Hwnd hwnd) : world_(world), hwnd_(hwnd) {}
  os::OsResult<std::u16string> current_value() override {
    world_.uia_gate();
    auto view = world_.field_view(hwnd_);
    if (!view.exists) return os::os_error(os::kUiaEElementNotAvailable);
    // The pattern is there but its value can't be read, unlike a field without the pattern, for
    // which the element returns a null pointer.
    if (!view.options.value_readable) return os::os_error(os::kEFail);
    return view.value;
  }

 private:
  World& world_;
  os::Hwnd hwnd_;
};

// The focused element: the field of the window that was in front when it was asked for, or a
// pattern-less element (the window itself, or the desktop when nothing is in front).
class SimElement final : public os::UiaElement {
 public:
  SimElement(World& world, os::Hwnd hwnd) : world_(world), hwnd_(hwnd) {}

  // Without a field the answer is a plain no. A field that won't tell gives an error instead, so a
  // caller can tell "not a password" from "unknown".
  os::OsResult<bool> current_is_password() override {
    world_.uia_gate();
    auto view = world_.field_view(hwnd_);
    if (!view.exists) return false;
    if (!view.options.password_readable) return os::os_error(os::kEFail);
    return view.options.password;
  }
  os::OsResult<std::u16string> current_help_text() override {
    world_.uia_gate();
    auto view = world_.field_view(hwnd_);
    if (!view.exists) return std::u16string();
    return base::utf8::to_utf16(view.options.help_text);
  }
  os::OsResult<std::unique_ptr<os::UiaValuePattern>> value_pattern() override {
    world_.uia_gate();
    auto view = world_.field_view(hwnd_);
    // A success that holds a null pointer means the pattern isn't supported; callers must check
    // the pointer as well as the result.
    if (!view.exists || !view.options.value_pattern) return std::unique_ptr<os::UiaValuePattern>();
    return std::unique_ptr<os::UiaValuePattern>(std::make_unique<SimValuePattern>(world_, hwnd_));
  }
  os::OsResult<std::unique_ptr<os::UiaTextPattern>> text_pattern() override {
    world_.uia_gate();
    auto view = world_.field_view(hwnd_);
    // The newer pattern includes the older one, so a field with only text_pattern2 answers here
    // too. The reverse doesn't hold: text_pattern alone gives no text_pattern2.
    if (!view.exists || !(view.options.text_pattern || view.options.text_pattern2)) return std::unique_ptr<os::UiaTextPattern>();
    return std::unique_ptr<os::UiaTextPattern>(std::make_unique<SimTextPattern>(world_, hwnd_));
  }
  os::OsResult<std::unique_ptr<os::UiaTextPattern2>> text_pattern2() override {
    world_.uia_gate();
    auto view = world_.field_view(hwnd_);
    if (!view.exists || !view.options.text_pattern2) return std::unique_ptr<os::UiaTextPattern2>();
    return std::unique_ptr<os::UiaTextPattern2>(std::make_unique<SimTextPattern>(world_, hwnd_));
  }

 private:
  World& world_;
  os::Hwnd hwnd_;
};

class SimAutomation final : public os::UiaAutomation {
 public:
  explicit SimAutomation(World& world) : world_(world) {}
  os::OsResult<std::unique_ptr<os::UiaElement>> get_focused_element() override {
    world_.uia_gate();
    if (auto error = world_.uia_focus_error()) return os::os_error(*error);
    // The window is fixed here. If focus moves on, the element still speaks for the old one, and a
    // new element has to be asked for.
    return std::unique_ptr<os::UiaElement>(std::make_unique<SimElement>(world_, world_.focused_field_window()));
  }

 private:
  World& world_;
};

}  // namespace

os::OsResult<std::unique_ptr<os::UiaAutomation>> SimUiaPort::create_automation() {
  world_.uia_gate();
  return std::unique_ptr<os::UiaAutomation>(std::make_unique<SimAutomation>(world_));
}

// ---------------------------------------------------------------- audio sessions

namespace {

// Reported by the session getters below when their session no longer exists, which can happen at
// any time after the object was handed out.
constexpr std::uint32_t kAudclntEDeviceInvalidated = 0x88890004;

using Call = AudioSessionCall;

// Mute state of one session, read from and written to the world, so all volume objects of the same
// session agree.
class SimVolume final : public os::SimpleAudioVolume {
 public:
  SimVolume(World& world, int session) : world_(world), session_(session) {}
  os::OsResult<bool> get_mute() override {
    if (auto gate = world_.audio_session_gate(Call::GetMute, session_); !gate) return os::os_error(gate.error());
    auto view = world_.audio_session(session_);
    if (!view.exists) return os::os_error(kAudclntEDeviceInvalidated);
    return view.muted;
  }
  os::OsStatus set_mute(bool mute) override {
    // Muting and unmuting are separate calls to the gate, so one can be made to fail while the
    // other works.
    if (auto gate = world_.audio_session_gate(mute ? Call::SetMuteTrue : Call::SetMuteFalse, session_); !gate) {
      return gate;
    }
    return world_.set_audio_session_mute(session_, mute);
  }

 private:
  World& world_;
  int session_;
};

class SimControl2 final : public os::AudioSessionControl2 {
 public:
  SimControl2(World& world, int session) : world_(world), session_(session) {}
  os::OsResult<os::ProcessId> get_process_id() override {
    if (auto gate = world_.audio_session_gate(Call::GetProcessId, session_); !gate) return os::os_error(gate.error());
    auto view = world_.audio_session(session_);
    if (!view.exists) return os::os_error(kAudclntEDeviceInvalidated);
    return view.process;
  }
  os::OsResult<os::AudioSessionState> get_state() override {
    if (auto gate = world_.audio_session_gate(Call::GetState, session_); !gate) return os::os_error(gate.error());
    auto view = world_.audio_session(session_);
    if (!view.exists) return os::os_error(kAudclntEDeviceInvalidated);
    return view.state;
  }

 private:
  World& world_;
  int session_;
};

// Hands out the two narrower interfaces without checking that the session still exists; their
// getters find that out.
class SimControl final : public os::AudioSessionControl {
 public:
  SimControl(World& world, int session) : world_(world), session_(session) {}
  os::OsResult<std::unique_ptr<os::AudioSessionControl2>> query_control2() override {
    if (auto gate = world_.audio_session_gate(Call::QueryControl2, session_); !gate) return os::os_error(gate.error());
    return std::unique_ptr<os::AudioSessionControl2>(std::make_unique<SimControl2>(world_, session_));
  }
  os::OsResult<std::unique_ptr<os::SimpleAudioVolume>> query_simple_audio_volume() override {
    if (auto gate = world_.audio_session_gate(Call::QueryVolume, session_); !gate) return os::os_error(gate.error());
    return std::unique_ptr<os::SimpleAudioVolume>(std::make_unique<SimVolume>(world_, session_));
  }

 private:
  World& world_;
  int session_;
};

// Like the real enumerator, a snapshot of the sessions that existed when it was made.
class SimSessionEnumerator final : public os::AudioSessionEnumerator {
 public:
  // Holds ids, not session data. A session that ends keeps its place in the list, so the count and
  // the positions stay the same while a caller loops over them.
  SimSessionEnumerator(World& world, std::vector<int> ids) : world_(world), ids_(std::move(ids)) {}
  os::OsResult<int> get_count() override {
    if (auto gate = world_.audio_session_gate(Call::GetCount, kAnyAudioSession); !gate) return os::os_error(gate.error());
    return static_cast<int>(ids_.size());
  }
  os::OsResult<std::unique_ptr<os::AudioSessionControl>> get_session(int index) override {
    // This call passes the position in the snapshot to the gate, before the range check; the
    // objects above pass a session id.
    if (auto gate = world_.audio_session_gate(Call::GetSession, index); !gate) return os::os_error(gate.error());
    // With three ids, 0 to 2 are accepted, and -1 and 3 are refused.
    if (index < 0 || static_cast<std::size_t>(index) >= ids_.size()) return os::os_error(os::kEInvalidArg);
    return std::unique_ptr<os::AudioSessionControl>(std::make_unique<SimControl>(world_, ids_[static_cast<std::size_t>(index)]));
  }

 private:
  World& world_;
  std::vector<int> ids_;
};

class SimSessionManager final : public os::AudioSessionManager2 {
 public:
  explicit SimSessionManager(World& world) : world_(world) {}
  os::OsResult<std::unique_ptr<os::AudioSessionEnumerator>> get_session_enumerator() override {
    if (auto gate = world_.audio_session_gate(Call::SessionEnumerator, kAnyAudioSession); !gate) {
      return os::os_error(gate.error());
    }
    // Each enumerator takes the ids anew, so a session that started after an earlier one was made
    // shows up only in the next.
    return std::unique_ptr<os::AudioSessionEnumerator>(std::make_unique<SimSessionEnumerator>(world_, world_.audio_session_ids()));
  }

 private:
  World& world_;
};

// Carries no device identity: its sessions are those of the world, whichever device was the
// default when it was made.
class SimEndpoint final : public os::AudioEndpoint {
 public:
  explicit SimEndpoint(World& world) : world_(world) {}
  os::OsResult<std::unique_ptr<os::AudioSessionManager2>> activate_session_manager() override {
    if (auto gate = world_.audio_session_gate(Call::Activate, kAnyAudioSession); !gate) return os::os_error(gate.error());
    return std::unique_ptr<os::AudioSessionManager2>(std::make_unique<SimSessionManager>(world_));
  }

 private:
  World& world_;
};

class SimDeviceEnumerator final : public os::AudioDeviceEnumerator {
 public:
  explicit SimDeviceEnumerator(World& world) : world_(world) {}
  os::OsResult<std::unique_ptr<os::AudioEndpoint>> get_default_audio_endpoint(int data_flow, int) override {
    if (auto gate = world_.audio_session_gate(Call::DefaultEndpoint, kAnyAudioSession); !gate) {
      return os::os_error(gate.error());
    }
    // Only playback has an endpoint. Any other data flow, or a world without a default render
    // device, gives not found; the role argument has no influence.
    if (data_flow != os::kERender || !world_.default_render_device()) return os::os_error(os::kENotFound);
    return std::unique_ptr<os::AudioEndpoint>(std::make_unique<SimEndpoint>(world_));
  }

 private:
  World& world_;
};

}  // namespace

// The start of the chain: enumerator, endpoint, session manager, session enumerator, control, and
// from there the process, state and volume. Every step passes the gate under its own call name, so
// a failure can be placed at any one of them.
os::OsResult<std::unique_ptr<os::AudioDeviceEnumerator>> SimAudioSessionPort::create_device_enumerator() {
  if (auto gate = world_.audio_session_gate(Call::CreateEnumerator, kAnyAudioSession); !gate) {
    return os::os_error(gate.error());
  }
  return std::unique_ptr<os::AudioDeviceEnumerator>(std::make_unique<SimDeviceEnumerator>(world_));
}

}  // namespace voxella::platform::sim
