/*
 * Converts shortcut text to modifier flags plus a virtual key and back, and runs the thread that
 * holds the system registrations. Public operations reach that thread through call(), which queues
 * a closure, posts a message and blocks until run() has stored an answer. Hotkey and timer
 * messages come through the same loop, so the registrations, the handler and the poll timer are
 * touched by one thread and need no lock; mutex_ covers the request queue, the answers and
 * started_. Presses and releases leave through deliver(), which passes them to the App's
 * main-thread executor.
 */
#include "framework/global_shortcut.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>

#include "base/log.h"
#include "platform/os/os_result.h"

namespace voxella::framework {
namespace {

namespace os = platform::os;

constexpr std::string_view kEmptyText = "empty shortcut";
constexpr std::string_view kEmptyPartText = "invalid shortcut \"{}\": empty part";
constexpr std::string_view kRepeatedModifierText = "invalid shortcut \"{}\": modifier \"{}\" given twice";
constexpr std::string_view kUnknownKeyText = "invalid shortcut \"{}\": unknown key \"{}\"";
constexpr std::string_view kNoKeyText = "invalid shortcut \"{}\": no key";
constexpr std::string_view kTwoKeysText = "invalid shortcut \"{}\": more than one key";
constexpr std::string_view kRegisterFailedText = "failed to register shortcut {}: {}";
constexpr std::string_view kUnregisterFailedText = "failed to unregister shortcut {}: {}";
constexpr std::string_view kThreadGoneText = "the global-shortcut thread is not running";

// Carries no data and only wakes the loop. The loop drains the whole queue at each one, so a later
// message may find nothing left to do.
constexpr std::uint32_t kRequestMessage = os::kWmUser + 0x31;

struct NamedKey {
  std::string_view name;  // the canonical name first, aliases after it with the same vk
  std::uint32_t vk;
};

// Keys with names; letters, digits and F1 to F24 are matched apart.
constexpr std::array<NamedKey, 40> kNamedKeys{{
    {"space", 0x20},     {"enter", 0x0D},     {"return", 0x0D},    {"tab", 0x09},       {"escape", 0x1B},
    {"esc", 0x1B},       {"backspace", 0x08}, {"delete", 0x2E},    {"insert", 0x2D},    {"home", 0x24},
    {"end", 0x23},       {"pageup", 0x21},    {"pagedown", 0x22},  {"up", 0x26},        {"down", 0x28},
    {"left", 0x25},      {"right", 0x27},     {"arrowup", 0x26},   {"arrowdown", 0x28}, {"arrowleft", 0x25},
    {"arrowright", 0x27}, {";", 0xBA},        {"=", 0xBB},         {",", 0xBC},         {"-", 0xBD},
    {".", 0xBE},         {"/", 0xBF},         {"`", 0xC0},         {"[", 0xDB},         {"\\", 0xDC},
    {"]", 0xDD},         {"'", 0xDE},         {"semicolon", 0xBA}, {"equal", 0xBB},     {"comma", 0xBC},
    {"minus", 0xBD},     {"period", 0xBE},    {"slash", 0xBF},     {"backquote", 0xC0}, {"quote", 0xDE},
}};

// The casts to unsigned char matter: isspace and tolower are undefined for negative values, which
// bytes above 0x7F can be where char is signed.
std::string lower_trimmed(std::string_view part) {
  while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
  while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
  std::string out(part);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::uint32_t> modifier_of(std::string_view part) {
  if (part == "ctrl" || part == "control") return os::kModControl;
  if (part == "alt") return os::kModAlt;
  if (part == "shift") return os::kModShift;
  if (part == "super" || part == "win") return os::kModWin;
  return std::nullopt;
}

// Expects a part that is already trimmed and lower-case. Letters map to their upper-case ASCII
// code, which is their virtual key: "k" gives 0x4B.
std::optional<std::uint32_t> key_of(std::string_view part) {
  if (part.size() == 1 && part[0] >= 'a' && part[0] <= 'z') return static_cast<std::uint32_t>(part[0] - 'a' + 'A');
  if (part.size() == 1 && part[0] >= '0' && part[0] <= '9') return static_cast<std::uint32_t>(part[0]);
  if (part.size() >= 2 && part.size() <= 3 && part[0] == 'f') {
    int n = 0;
    for (char c : part.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    // "f12" gives 0x70 + 12 - 1 = 0x7B. A leading zero as in "f05" is refused, so each function
    // key has one spelling; a lone "f" was already taken as a letter.
    if (n >= 1 && n <= 24 && part[1] != '0') return static_cast<std::uint32_t>(0x70 + n - 1);
    return std::nullopt;
  }
  for (const NamedKey& key : kNamedKeys) {
    if (key.name == part) return key.vk;
  }
  return std::nullopt;
}

std::string key_name(std::uint32_t vk) {
  if (vk >= 'A' && vk <= 'Z') return std::string(1, static_cast<char>(vk - 'A' + 'a'));
  if (vk >= '0' && vk <= '9') return std::string(1, static_cast<char>(vk));
  if (vk >= 0x70 && vk <= 0x87) return fmt::format("f{}", vk - 0x70 + 1);
  // The first match wins, so 0x0D is written "enter" and not "return". Reordering the table would
  // change the canonical texts.
  for (const NamedKey& key : kNamedKeys) {
    if (key.vk == vk) return std::string(key.name);
  }
  // A form for display only: 0xAD becomes "vk0xad", which key_of() does not accept back.
  return fmt::format("vk{:#04x}", vk);
}

}  // namespace

base::Result<Shortcut> parse_shortcut(std::string_view text) {
  // Blank text gets its own message; without this test the loop would report it as an empty part.
  if (lower_trimmed(text).empty()) return base::Err(std::string(kEmptyText));
  Shortcut shortcut;
  std::optional<std::uint32_t> key;
  std::size_t start = 0;
  // Parts may come in any order. "Shift + Ctrl+K" sets the shift flag, then the control flag, then
  // the key 0x4B; the last part is the one with no "+" after it.
  for (;;) {
    const std::size_t plus = text.find('+', start);
    // "+" separates the parts, so "ctrl+" and "ctrl++" have an empty part.
    const std::string part = lower_trimmed(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start));
    if (part.empty()) return base::Errf(kEmptyPartText, text);
    if (auto modifier = modifier_of(part)) {
      // Compares flags and not spellings, so "ctrl+control+k" is refused too, and the message
      // names the second spelling.
      if ((shortcut.modifiers & *modifier) != 0) return base::Errf(kRepeatedModifierText, text, part);
      shortcut.modifiers |= *modifier;
    } else if (auto vk = key_of(part)) {
      if (key) return base::Errf(kTwoKeysText, text);
      key = vk;
    } else {
      return base::Errf(kUnknownKeyText, text, part);
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!key) return base::Errf(kNoKeyText, text);
  shortcut.vk = *key;
  return shortcut;
}

std::string shortcut_canonical_text(const Shortcut& shortcut) {
  std::string out;
  // The fixed order makes equal shortcuts give equal text: "shift+control+k" and "ctrl+shift+k"
  // both come out as "ctrl+shift+k".
  for (auto [flag, name] : {std::pair{os::kModControl, "ctrl"}, std::pair{os::kModAlt, "alt"},
                            std::pair{os::kModShift, "shift"}, std::pair{os::kModWin, "super"}}) {
    if ((shortcut.modifiers & flag) == 0) continue;
    out += name;
    out += '+';
  }
  return out + key_name(shortcut.vk);
}

// ---------------------------------------------------------------- the registration thread

GlobalShortcuts::GlobalShortcuts(App& app, os::InputPort& input, os::HotkeyPort& hotkeys)
    : app_(app), input_(input), hotkeys_(hotkeys) {
  thread_ = std::thread([this] { run(); });
  // Waits until the thread has its message queue and has stored its id, since call() posts to that
  // id. The predicate also covers a thread that signals before this wait begins.
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return started_; });
}

// The order matters: hotkeys belong to the thread that registered them, so they are removed there
// while its loop still runs. Only then does the quit message end the loop and let join() return.
GlobalShortcuts::~GlobalShortcuts() {
  (void)call([this] { return unregister_all_here(); });
  (void)input_.post_thread_message(thread_id_.load(), os::kWmQuit, 0, 0);
  thread_.join();
}

// Must not be called on the registration thread, which would then wait for an answer only it can
// give. The request is shared, so it lives as long as either the queue or the waiting caller needs
// it.
base::Result<void> GlobalShortcuts::call(std::function<base::Result<void>()> work) {
  auto request = std::make_shared<Request>();
  request->work = std::move(work);
  std::unique_lock lock(mutex_);
  requests_.push_back(request);
  lock.unlock();
  if (!input_.post_thread_message(thread_id_.load(), kRequestMessage, 0, 0)) {
    lock.lock();
    // Withdraws the request, so that its closure is not left in the queue after the caller has
    // been told it failed.
    std::erase(requests_, request);
    return base::Err(std::string(kThreadGoneText));
  }
  lock.lock();
  cv_.wait(lock, [&] { return request->answer.has_value(); });
  return std::move(*request->answer);
}

base::Result<void> GlobalShortcuts::unregister_all() {
  return call([this] { return unregister_all_here(); });
}

base::Result<void> GlobalShortcuts::register_shortcuts(const std::vector<Shortcut>& shortcuts,
                                                       ShortcutHandler handler) {
  return call([this, shortcuts, handler = std::move(handler)]() mutable -> base::Result<void> {
    // Shared so that a delivery still waiting on the main thread keeps its handler alive after a
    // later registration replaces it.
    auto shared = std::make_shared<ShortcutHandler>(std::move(handler));
    std::vector<Registered> added;
    for (const Shortcut& shortcut : shortcuts) {
      // Ids are not reused, even after a failure, so a late hotkey message for a removed shortcut
      // finds no entry in on_hotkey().
      const int id = next_id_++;
      // The no-repeat flag stops a held key from sending more hotkey messages. It is added here
      // only, so the stored shortcut and its canonical text keep the plain modifiers.
      const os::OsStatus status = hotkeys_.register_hot_key(id, shortcut.modifiers | os::kModNoRepeat, shortcut.vk);
      if (!status) {
        // All or nothing: if the third of three fails, the first two are removed again, and
        // earlier registrations and their handler stay as they were.
        for (const Registered& reg : added) (void)hotkeys_.unregister_hot_key(reg.id);
        return base::Errf(kRegisterFailedText, shortcut_canonical_text(shortcut), os::system_error_text(status.error()));
      }
      added.push_back(Registered{id, shortcut, false});
    }
    // New shortcuts join the ones already registered, but there is one handler for the whole list,
    // so the new one also serves the earlier shortcuts.
    for (Registered& reg : added) registered_.push_back(reg);
    handler_ = std::move(shared);
    return base::Ok();
  });
}

// Runs on the registration thread, through call(). A failure does not stop the loop: the remaining
// shortcuts are still tried, the list is cleared, and the first error is reported. Shortcuts still
// held down get no release.
base::Result<void> GlobalShortcuts::unregister_all_here() {
  std::optional<std::string> first_error;
  for (const Registered& reg : registered_) {
    const os::OsStatus status = hotkeys_.unregister_hot_key(reg.id);
    if (!status && !first_error)
      first_error = fmt::format(fmt::runtime(kUnregisterFailedText), shortcut_canonical_text(reg.shortcut),
                                os::system_error_text(status.error()));
  }
  registered_.clear();
  if (poll_timer_ != 0) (void)input_.kill_timer(poll_timer_);
  poll_timer_ = 0;
  if (first_error) return base::Err(std::move(*first_error));
  return base::Ok();
}

void GlobalShortcuts::run() {
  // A hook installed and removed gives the thread its message queue before anyone posts to it.
  auto hook = input_.set_keyboard_hook(
      [this](int code, os::WParam message, const os::KbdLlHookStruct&) { return input_.call_next_hook_ex(0, code, message, 0); });
  if (hook) (void)input_.unhook_windows_hook_ex(*hook);
  thread_id_.store(input_.get_current_thread_id());
  {
    std::lock_guard lock(mutex_);
    started_ = true;
  }
  cv_.notify_all();
  os::Msg msg;
  // get_message() gives 0 for the quit message and a negative value for an error; both end the
  // loop.
  while (input_.get_message(msg) > 0) {
    if (msg.message == kRequestMessage) {
      for (;;) {
        std::shared_ptr<Request> request;
        {
          // The lock covers only the removal from the queue, so other callers can queue requests
          // while the work runs.
          std::lock_guard lock(mutex_);
          if (requests_.empty()) break;
          request = requests_.front();
          requests_.pop_front();
        }
        base::Result<void> answer = request->work();
        std::lock_guard lock(mutex_);
        request->answer = std::move(answer);
        // Several callers may wait on the one condition variable, so all are woken and each checks
        // its own answer.
        cv_.notify_all();
      }
    } else if (msg.message == os::kWmHotkey) {
      on_hotkey(static_cast<int>(msg.wparam));
    } else if (msg.message == os::kWmTimer && msg.wparam == poll_timer_) {
      on_poll();
    }
  }
  // Requests that arrived after the loop ended are answered, so no caller waits forever.
  std::lock_guard lock(mutex_);
  for (auto& request : requests_) request->answer = base::Err(std::string(kThreadGoneText));
  requests_.clear();
  cv_.notify_all();
}

void GlobalShortcuts::on_hotkey(int id) {
  auto it = std::find_if(registered_.begin(), registered_.end(), [&](const Registered& r) { return r.id == id; });
  // An entry that is already down is skipped, so one press is delivered once until its release has
  // been seen.
  if (it == registered_.end() || it->down) return;
  it->down = true;
  deliver(it->shortcut, ShortcutState::Pressed);
  // One timer serves all the shortcuts held down; a second press joins the polling under way.
  if (poll_timer_ == 0) {
    if (auto timer = input_.set_timer(0, kShortcutReleasePollMs)) poll_timer_ = *timer;
  }
}

void GlobalShortcuts::on_poll() {
  bool any_down = false;
  for (Registered& reg : registered_) {
    if (!reg.down) continue;
    // Only the main key is checked. With ctrl+k, letting go of ctrl while k stays down is not yet
    // a release.
    if ((input_.get_async_key_state(static_cast<int>(reg.shortcut.vk)) & os::kKeyStateDown) != 0) {
      any_down = true;
      continue;
    }
    reg.down = false;
    deliver(reg.shortcut, ShortcutState::Released);
  }
  // Polling stops once nothing is held, so an idle thread gets no timer messages.
  if (!any_down && poll_timer_ != 0) {
    (void)input_.kill_timer(poll_timer_);
    poll_timer_ = 0;
  }
}

void GlobalShortcuts::deliver(const Shortcut& shortcut, ShortcutState state) {
  if (!handler_) return;
  // A press after the loop stopped reaches nobody.
  (void)app_.run_on_main_thread([handler = handler_, shortcut, state] { (*handler)(shortcut, state); });
}

}  // namespace voxella::framework
