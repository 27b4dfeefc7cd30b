// Contract of the input port: hooks, SendInput, the message loop and thread timers.

#include <gtest/gtest.h>

#include "platform/platform_test_support.h"
#include "platform/port_env.h"

namespace voxella::platform::testing {
namespace VOXELLA_FILE_LOCAL {

// Injects keys and mouse buttons through the input port in each environment from contract_envs()
// and compares what the hooks recorded with what the text field shows. A HookThread must be in
// place before send_input, and env_->settle() comes between the injection and the checks. The
// timer test works the other way round: a callback on the hook thread starts the timer, and the
// test thread moves time on and reads the ticks. kMarker travels in extra_info, so the tests can
// check that the value arrives unchanged at the hooks.
constexpr std::uint64_t kMarker = 0x564F5845;

class InputContract : public ::testing::TestWithParam<PortEnvFactory> {
 protected:
  void SetUp() override { env_ = GetParam().make(); }

  // Press and release of each key, as SendInput records.
  static std::vector<os::Input> taps(std::initializer_list<std::uint16_t> keys, std::uint64_t extra = 0) {
    std::vector<os::Input> inputs;
    for (auto vk : keys) {
      // Two records per key, down then up, in list order. {'A', 'X', 'B'} therefore becomes six
      // records, and callers expect send_input to answer twice the number of keys.
      inputs.push_back(os::keyboard_input(vk, 0, extra));
      inputs.push_back(os::keyboard_input(vk, os::kKeyeventfKeyUp, extra));
    }
    return inputs;
  }

  std::unique_ptr<PortEnv> env_;
};

TEST_P(InputContract, InjectedKeysTypeIntoTheFocusedFieldAndReachHooksMarked) {
  auto ports = env_->ports();
  os::Hwnd hwnd = env_->open_text_window("Notes", FieldKind::Text);
  HookThread hooks(ports.input, {});
  ASSERT_TRUE(hooks.installed());

  auto inputs = taps({'H', 'I'}, kMarker);
  EXPECT_EQ(ports.input.send_input(inputs), 4u);
  env_->settle();

  // The records carry virtual key codes, not characters; with no Shift among them, 'H' and 'I'
  // arrive as lower-case letters.
  EXPECT_EQ(env_->field_text(hwnd), "hi");
  auto seen = hooks.keys();
  // Must stop the test on a mismatch, because seen[0] and seen[1] are indexed below.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].message, os::kWmKeyDown);
  EXPECT_EQ(seen[0].event.vk_code, 'H');
  EXPECT_EQ(seen[1].message, os::kWmKeyUp);
  for (const auto& key : seen) {
    EXPECT_NE(key.event.flags & os::kLlkhfInjected, 0u);
    EXPECT_EQ(key.event.extra_info, kMarker);
  }
  EXPECT_NE(seen[1].event.flags & os::kLlkhfUp, 0u);
  EXPECT_EQ(seen[0].event.flags & os::kLlkhfUp, 0u);
}

TEST_P(InputContract, ASwallowingHookKeepsTheKeyFromTheFieldAndFromOlderHooks) {
  auto ports = env_->ports();
  os::Hwnd hwnd = env_->open_text_window("Notes", FieldKind::Text);
  HookThread older(ports.input, {});
  // Declared second so that it is installed second: low-level hooks run newest first, and swapping
  // the two lines would let the other hook see X.
  HookThread newer(ports.input, {.swallow_key = [](const os::KbdLlHookStruct& e) { return e.vk_code == 'X'; }});

  auto inputs = taps({'A', 'X', 'B'});
  // The count covers records inserted, so the two for X are included although a hook swallows them
  // later.
  EXPECT_EQ(ports.input.send_input(inputs), 6u);
  env_->settle();

  EXPECT_EQ(env_->field_text(hwnd), "ab");
  EXPECT_EQ(newer.keys().size(), 6u);  // the newest hook runs first and sees everything
  std::vector<std::uint32_t> older_codes;
  for (const auto& key : older.keys()) older_codes.push_back(key.event.vk_code);
  // The predicate looks only at the key code, so both X's press and its release are withheld: six
  // events less two leaves four.
  EXPECT_EQ(older_codes, (std::vector<std::uint32_t>{'A', 'A', 'B', 'B'}));
}

TEST_P(InputContract, BackspaceDeletesBeforeTheCaret) {
  auto ports = env_->ports();
  os::Hwnd hwnd = env_->open_text_window("Notes", FieldKind::Text);
  env_->set_field_text(hwnd, "abc");
  auto back = taps({os::kVkBack});
  EXPECT_EQ(ports.input.send_input(back), 2u);
  env_->settle();
  // "abc" becomes "ab" only if the caret stands after the last character once the text has been
  // set.
  EXPECT_EQ(env_->field_text(hwnd), "ab");
}

TEST_P(InputContract, InjectedMouseButtonsReachMouseHooksWithTheirButton) {
  auto ports = env_->ports();
  HookThread hooks(ports.input, {.keyboard = false, .mouse = true});
  os::Input down;
  down.type = os::kInputMouse;
  down.mi.flags = os::kMouseeventfXDown;
  down.mi.mouse_data = os::kXButton2;
  down.mi.extra_info = kMarker;
  // Copying keeps the button and the marker the same in both records; only the flag differs.
  os::Input up = down;
  up.mi.flags = os::kMouseeventfXUp;
  std::vector<os::Input> inputs{down, up};
  EXPECT_EQ(ports.input.send_input(inputs), 2u);
  env_->settle();

  auto seen = hooks.mouse();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].message, os::kWmXButtonDown);
  EXPECT_EQ(seen[1].message, os::kWmXButtonUp);
  // The injected record holds the button as a plain value, while the hook's event holds it in the
  // high word: 2 arrives as 0x00020000 and is shifted back to 2.
  EXPECT_EQ(seen[0].event.mouse_data >> 16, os::kXButton2);
  EXPECT_NE(seen[0].event.flags & os::kLlmhfInjected, 0u);
  EXPECT_EQ(seen[0].event.extra_info, kMarker);
}

TEST_P(InputContract, ThreadTimersPostWmTimerUntilKilled) {
  auto ports = env_->ports();
  // Atomic because the hook thread stores the id while the test thread reads it. It is declared
  // before the thread object, so it outlives the callbacks that refer to it.
  std::atomic<os::TimerId> timer{0};
  HookThread thread(ports.input, {.keyboard = false, .on_timer = [&](os::TimerId id) {
                                    // One tick is enough: the handler kills its own timer.
                                    if (id == timer.load()) (void)ports.input.kill_timer(id);
                                  },
                                  .on_start = [&] {
                                    // A thread timer belongs to the thread that sets it, so this
                                    // has to run in on_start and not in the test body.
                                    auto id = ports.input.set_timer(0, 250);
                                    if (id) timer = *id;
                                  }});
  ASSERT_NE(timer.load(), 0u);
  // Wide margins around the 250 ms: a real desktop's timers run on real time.
  env_->pass_time(std::chrono::milliseconds{100});
  // Only 100 of the 250 ms have passed. Waiting for the thread to go idle means that an early tick
  // would already be recorded when the list is read.
  ASSERT_TRUE(env_->wait_idle(thread.thread_id()));
  EXPECT_TRUE(thread.timers().empty());

  // Brings the total to 500 ms, past the first tick. The further 1000 ms would add more entries if
  // the handler had not killed the timer, so a list of exactly one id shows the kill worked.
  env_->pass_time(std::chrono::milliseconds{400});
  ASSERT_TRUE(env_->wait_idle(thread.thread_id()));
  env_->pass_time(std::chrono::milliseconds{1000});
  ASSERT_TRUE(env_->wait_idle(thread.thread_id()));
  EXPECT_EQ(thread.timers(), (std::vector<os::TimerId>{timer.load()}));
}

TEST_P(InputContract, TimerCallsFromOtherThreadsAndUnknownIdsFail) {
  auto ports = env_->ports();
  EXPECT_FALSE(ports.input.kill_timer(0xDEAD).ok());
  // Windows answers ERROR_INVALID_THREAD_ID; Wine answers ERROR_INVALID_PARAMETER.
  auto posted = ports.input.post_thread_message(0x7FFFFFF0, os::kWmUser, 0, 0);
  ASSERT_FALSE(posted.ok());
  EXPECT_TRUE(posted.error() == os::kErrorInvalidThreadId || posted.error() == os::kErrorInvalidParameter)
      << posted.error();
  EXPECT_EQ(ports.input.unhook_windows_hook_ex(0xBAD).error(), os::kErrorInvalidHookHandle);
}

INSTANTIATE_TEST_SUITE_P(Ports, InputContract, ::testing::ValuesIn(contract_envs()), env_name);

}  // namespace

}  // namespace voxella::platform::testing
