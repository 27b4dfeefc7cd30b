// Contract of the hotkey port: a registered chord's key-down arrives as WM_HOTKEY on the
// registering thread (and not in the focused field), a chord can be held by one registration
// only, and an unregistered chord is silent again.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/os/hotkey_port.h"
#include "platform/platform_test_support.h"
#include "platform/port_env.h"

namespace voxella::platform::testing {
namespace VOXELLA_FILE_LOCAL {

constexpr std::uint32_t kVkK = 'K';
// Private messages from the WM_USER range, so the thread's loop can tell requests from WM_HOTKEY.
constexpr std::uint32_t kRegisterMessage = os::kWmUser + 1;
constexpr std::uint32_t kUnregisterMessage = os::kWmUser + 2;

// A thread that registers and unregisters hotkeys on request (registrations belong to the
// calling thread) and records the WM_HOTKEY messages its loop gets.
class HotkeyThread {
 public:
  // Waits until run() has published its id. Requests are posted to that id, so none can be made
  // before the thread is ready.
  HotkeyThread(os::InputPort& input, os::HotkeyPort& hotkeys) : input_(input), hotkeys_(hotkeys) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return thread_id_ != 0; });
  }
  // WM_QUIT makes get_message return 0, which ends the loop in run() and lets the join finish.
  ~HotkeyThread() {
    (void)input_.post_thread_message(thread_id_, os::kWmQuit, 0, 0);
    thread_.join();
  }

  os::OsStatus register_hot_key(int id, std::uint32_t modifiers, std::uint32_t vk) {
    // Packs both values into one parameter: modifiers in the low 16 bits, the key above them.
    // Shift (0x4) with K (0x4B) gives 0x4B0004, which run() splits again with the mask and the
    // shift.
    return request(kRegisterMessage, static_cast<os::WParam>(id), static_cast<os::LParam>(modifiers | (vk << 16)));
  }
  os::OsStatus unregister_hot_key(int id) { return request(kUnregisterMessage, static_cast<os::WParam>(id), 0); }

  struct Seen {
    int id;
    std::uint32_t modifiers;
    std::uint32_t vk;
    friend bool operator==(const Seen&, const Seen&) = default;
  };
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Needs no lock, because the id does not change after the constructor has returned.
  os::ThreadId thread_id() const { return thread_id_; }

 private:
  // Turns a posted message into a blocking call. The ticket is the number of this request, and the
  // wait ends when run() has answered that many: the first call waits for answered_ to reach 1.
  // answer_ holds only the latest result, so one caller at a time may ask. The mutex is free
  // during the wait, as run() needs it to answer.
  os::OsStatus request(std::uint32_t message, os::WParam wparam, os::LParam lparam) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = ++asked_;
    lock.unlock();
    const os::OsStatus posted = input_.post_thread_message(thread_id_, message, wparam, lparam);
    EXPECT_TRUE(posted);
    if (!posted) return posted;
    lock.lock();
    cv_.wait(lock, [&] { return answered_ >= ticket; });
    return answer_;
  }

  void run() {
    os::Msg msg;
    {
      // A hook installed and removed makes the thread's queue exist before anyone posts to it.
      std::lock_guard lock(mutex_);
      // The id is set under the same lock that covers the hook calls, so the constructor cannot
      // see it until the message queue exists.
      thread_id_ = input_.get_current_thread_id();
      auto hook = input_.set_keyboard_hook(
          [this](int code, os::WParam message, const os::KbdLlHookStruct&) { return input_.call_next_hook_ex(0, code, message, 0); });
      if (hook) (void)input_.unhook_windows_hook_ex(*hook);
    }
    cv_.notify_all();
    // get_message gives 0 for WM_QUIT and a negative value for an error; both end the loop.
    while (input_.get_message(msg) > 0) {
      if (msg.message == kRegisterMessage || msg.message == kUnregisterMessage) {
        const int id = static_cast<int>(msg.wparam);
        // The port is called here and not in the caller, since Windows posts WM_HOTKEY to the
        // thread that registered the chord.
        os::OsStatus status = msg.message == kRegisterMessage
                                  ? hotkeys_.register_hot_key(id, static_cast<std::uint32_t>(msg.lparam) & 0xFFFFu,
                                                              static_cast<std::uint32_t>(msg.lparam) >> 16)
                                  : hotkeys_.unregister_hot_key(id);
        // Status and counter change under one lock, so a woken caller reads the status that
        // belongs to its ticket.
        std::lock_guard lock(mutex_);
        answer_ = status;
        ++answered_;
        cv_.notify_all();
      } else if (msg.message == os::kWmHotkey) {
        std::lock_guard lock(mutex_);
        seen_.push_back({static_cast<int>(msg.wparam), os::hotkey_modifiers(msg.lparam), os::hotkey_vk(msg.lparam)});
      }
    }
  }

  os::InputPort& input_;
  os::HotkeyPort& hotkeys_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Zero means that the thread has not started yet; the constructor waits for it to change.
  os::ThreadId thread_id_ = 0;
  std::uint64_t asked_ = 0;
  std::uint64_t answered_ = 0;
  os::OsStatus answer_ = os::os_ok();
  std::vector<Seen> seen_;
  std::thread thread_;
};

class HotkeyContract : public ::testing::TestWithParam<PortEnvFactory> {
 protected:
  void SetUp() override { env_ = GetParam().make(); }

  // Shift held, K tapped, Shift released.
  void shift_k() {
    auto ports = env_->ports();
    const std::vector<os::Input> chord{
        os::keyboard_input(os::kVkLShift, 0), os::keyboard_input(static_cast<std::uint16_t>(kVkK), 0),
        os::keyboard_input(static_cast<std::uint16_t>(kVkK), os::kKeyeventfKeyUp),
        os::keyboard_input(os::kVkLShift, os::kKeyeventfKeyUp)};
    // send_input returns the number of events accepted, so 4 means the whole chord went in and
    // Shift is not left held down.
    EXPECT_EQ(ports.input.send_input(chord), 4u);
    env_->settle();
  }

  std::unique_ptr<PortEnv> env_;
};

TEST_P(HotkeyContract, AnInjectedChordIsDeliveredToTheRegisteringThreadOnly) {
  auto ports = env_->ports();
  os::Hwnd hwnd = env_->open_text_window("Notes", FieldKind::Text);
  HookThread hooks(ports.input, {});
  HotkeyThread owner(ports.input, ports.hotkeys);
  ASSERT_TRUE(owner.register_hot_key(7, os::kModShift | os::kModNoRepeat, kVkK));

  shift_k();
  // The hotkey message is handled on the owner's thread, so seen() is read only once that thread
  // is idle.
  ASSERT_TRUE(env_->wait_idle(owner.thread_id()));
  // The chord was registered with MOD_NOREPEAT, but the message reports only the Shift modifier.
  EXPECT_EQ(owner.seen(), (std::vector<HotkeyThread::Seen>{{7, os::kModShift, kVkK}}));
  EXPECT_EQ(env_->field_text(hwnd), "") << "the chord's key never reaches the focused field";
  std::size_t k_downs = 0;
  // Each comparison adds 0 or 1, so the sum counts K's key-down alone and leaves out its key-up
  // and both Shift events.
  for (const auto& key : hooks.keys()) k_downs += key.event.vk_code == kVkK && key.message == os::kWmKeyDown;
  EXPECT_EQ(k_downs, 1u) << "the low-level hooks still see the key first";
  EXPECT_TRUE(owner.unregister_hot_key(7));
}

TEST_P(HotkeyContract, ASecondRegistrationOfTheChordIsRefused) {
  auto ports = env_->ports();
  HotkeyThread first(ports.input, ports.hotkeys);
  HotkeyThread second(ports.input, ports.hotkeys);
  ASSERT_TRUE(first.register_hot_key(1, os::kModShift, kVkK));
  const os::OsStatus again = second.register_hot_key(2, os::kModShift, kVkK);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), os::kErrorHotkeyAlreadyRegistered);
  // Another id on the thread that already holds the chord is refused as well, so neither the id
  // nor the owner makes it free.
  const os::OsStatus same_thread = first.register_hot_key(3, os::kModShift | os::kModNoRepeat, kVkK);
  ASSERT_FALSE(same_thread);
  EXPECT_EQ(same_thread.error(), os::kErrorHotkeyAlreadyRegistered) << "MOD_NOREPEAT does not make another chord";
  EXPECT_TRUE(first.unregister_hot_key(1));
  EXPECT_TRUE(second.register_hot_key(2, os::kModShift, kVkK)) << "free again once unregistered";
  EXPECT_TRUE(second.unregister_hot_key(2));
}

TEST_P(HotkeyContract, AnUnregisteredChordIsSilentAndTypesAgain) {
  auto ports = env_->ports();
  os::Hwnd hwnd = env_->open_text_window("Notes", FieldKind::Text);
  HotkeyThread owner(ports.input, ports.hotkeys);
  ASSERT_TRUE(owner.register_hot_key(4, os::kModShift, kVkK));
  ASSERT_TRUE(owner.unregister_hot_key(4));
  // The id was released by the call before, so a second release must report an error.
  const os::OsStatus twice = owner.unregister_hot_key(4);
  EXPECT_FALSE(twice);

  shift_k();
  ASSERT_TRUE(env_->wait_idle(owner.thread_id()));
  EXPECT_TRUE(owner.seen().empty());
  // The capital letter shows that both Shift and K now reach the field as ordinary typing.
  EXPECT_EQ(env_->field_text(hwnd), "K");
}

INSTANTIATE_TEST_SUITE_P(Ports, HotkeyContract, ::testing::ValuesIn(contract_envs()), env_name);

}  // namespace
}  // namespace voxella::platform::testing
