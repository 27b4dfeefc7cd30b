/*
 * Checks the commands that keep sign-in values, plain credentials and the user's proxy token, from
 * key checking down to the calls on the credential manager. Commands go through the dispatcher and
 * the runtime to a credential store over an in-memory port, which logs its calls so that tests can
 * compare their exact order. A sign-in value is split into chunks plus an entry with their count,
 * and one lock, shared with the runtime's key read, keeps these steps from mixing. The tests at
 * the end pass a made-up environment straight to the functions that answer for the agent proxy.
 */
#include "app/commands/credential_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/commands/command_dispatcher.h"
#include "base/json/value.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/backend/proxy_user_token.h"
#include "core/recognition/asr_batch.h"

namespace voxella::app::commands {
namespace VOXELLA_FILE_LOCAL {

using namespace std::chrono_literals;
namespace json = base::json;
namespace os = platform::os;

constexpr auto kWait = 10s;
constexpr std::string_view kService = "test-service";
// Every secret, value and token of this suite carries this mark, so one look at the captured
// lines shows none of them leaked.
constexpr std::string_view kMark = "S3CRET";
constexpr std::uint32_t kAccessDenied = 5;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A value of `scalars` characters, some of them beyond ASCII, that begins with the mark.
std::string value_of(std::size_t scalars, std::string_view filler = "语") {
  // The count is in characters, not bytes: value_of(1000) is the 6 of the mark and 994 fillers of
  // three bytes, 2988 bytes in all. The filler must be a single character, and scalars at least 6,
  // or the unsigned subtraction wraps.
  std::string out(kMark);
  out += repeat(filler, scalars - kMark.size());
  return out;
}

std::string json_text(std::string_view text) { return json::write(json::Value(text)); }

// A credential manager in memory, safe for the blocking pool's threads, that logs every call by
// key ("write K", "read K", "delete K") and can fail or throw on a chosen key.
class TestCredentials final : public os::CredentialPort {
 public:
  // Logs the call before the hold, the throw or the fault, so failed writes appear in ops() too,
  // while entries_ changes only on success.
  os::OsStatus cred_write(const os::Credential& credential, std::uint32_t) override {
    std::unique_lock lock(mutex_);
    const std::string key = key_of(credential.target_name);
    note("write", key);
    // Only the first chunk of a value can be held, and the exchange below uses the hold up, so
    // later writes pass freely.
    if (hold_ && key.ends_with(".c0")) {
      // Gives a second writer the room to interleave: the wait ends with the next call of anyone
      // else, or at the bound when nobody else can call (the lock serialises them).
      const auto bound = *std::exchange(hold_, std::nullopt);
      // This write is already in the log, so only a later call can raise the count. Waiting
      // releases the mutex, without which no other call could get in.
      const std::size_t seen = ops_.size();
      changed_.wait_for(lock, bound, [&] { return ops_.size() > seen; });
    }
    if (key == throw_on_) throw std::runtime_error("port failed");
    if (auto it = write_faults_.find(key); it != write_faults_.end()) return os::os_error(it->second);
    entries_[key] = credential;
    return os::os_ok();
  }
  os::OsResult<os::Credential> cred_read(std::u16string_view target, std::uint32_t, std::uint32_t) override {
    std::lock_guard lock(mutex_);
    const std::string key = key_of(target);
    note("read", key);
    if (key == throw_on_) throw std::runtime_error("port failed");
    auto it = entries_.find(key);
    if (it == entries_.end()) return os::os_error(os::kErrorNotFound);
    return it->second;
  }
  os::OsStatus cred_delete(std::u16string_view target, std::uint32_t, std::uint32_t) override {
    std::lock_guard lock(mutex_);
    const std::string key = key_of(target);
    note("delete", key);
    if (entries_.erase(key) == 0) return os::os_error(os::kErrorNotFound);
    return os::os_ok();
  }

  void fail_write(const std::string& key, std::uint32_t error) {
    std::lock_guard lock(mutex_);
    write_faults_[key] = error;
  }
  // The next first-chunk write waits, at most `bound`, for another call to arrive.
  void hold_next_first_chunk(std::chrono::milliseconds bound) {
    std::lock_guard lock(mutex_);
    hold_ = bound;
  }
  // Holds one key at a time and concerns writes and reads. The initial "\n" is a key no test
  // stores under, so passing it again turns throwing off.
  void throw_on(const std::string& key) {
    std::lock_guard lock(mutex_);
    throw_on_ = key;
  }
  // The map keeps keys sorted, so a count entry comes before its chunks: auth_cn_v, then
  // auth_cn_v.c0.
  std::vector<std::string> keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [key, credential] : entries_) out.push_back(key);
    return out;
  }
  std::vector<std::string> ops() const {
    std::lock_guard lock(mutex_);
    return ops_;
  }
  void clear_ops() {
    std::lock_guard lock(mutex_);
    ops_.clear();
  }

 private:
  // The caller must hold mutex_. Waking the waiters lets a held write see that another call came.
  void note(std::string_view op, const std::string& key) {
    ops_.push_back(std::string(op) + " " + key);
    changed_.notify_all();
  }
  // A target is the key, one separator and the service name, so for test-service the last 13 bytes
  // go. A shorter target would make the size wrap.
  static std::string key_of(std::u16string_view target) {
    std::string key = base::utf8::from_utf16(target);
    key.resize(key.size() - kService.size() - 1);
    return key;
  }

  mutable std::mutex mutex_;
  std::map<std::string, os::Credential> entries_;
  std::map<std::string, std::uint32_t> write_faults_;
  std::string throw_on_ = "\n";
  std::vector<std::string> ops_;
  std::condition_variable changed_;
  std::optional<std::chrono::milliseconds> hold_;
};

class CredentialCommandsTest : public ::testing::Test {
 protected:
  CredentialCommandsTest() : runtime_(2, 2), channel_(runtime::make_runtime_channel()) {
    services_ = std::make_shared<AppServices>(channel_.first);
    store_ = std::make_shared<storage::CredentialStore>(port_, std::string(kService));
    services_->credentials = store_;
    app_.manage(services_);
  }
  ~CredentialCommandsTest() override {
    // No job may still log or set a token when the token is cleared and the lines are searched.
    runtime_.shutdown();
    // The token store is shared by the whole process, so a token left here would reach the next
    // test.
    core::proxy_user_token_store().store(std::nullopt);
    EXPECT_FALSE(captured_.contains_fragment(kMark)) << "a secret reached a log line";
  }

  std::future<framework::InvokeAnswer> start(std::string_view command, std::string_view args,
                                             std::string_view label = "main") {
    framework::InvokeRequest request;
    request.command = std::string(command);
    request.args_text = std::string(args);
    request.window_label = request.webview_label = std::string(label);
    auto promise = std::make_shared<std::promise<framework::InvokeAnswer>>();
    auto future = promise->get_future();
    // The callback shares ownership of the promise, so an answer that comes after the wait gave up
    // still has somewhere to go.
    framework::Responder responder([promise](framework::InvokeAnswer a) { promise->set_value(std::move(a)); });
    EXPECT_TRUE(invoke_handler(app_, runtime_, request, responder)) << command;
    return future;
  }
  static std::string outcome_of(std::future<framework::InvokeAnswer>& pending) {
    if (pending.wait_for(kWait) != std::future_status::ready) return "no answer";
    auto a = pending.get();
    return a.ok ? "ok:" + json::write(a.value) : a.error;
  }
  // The error text of the call, or "ok:" and its JSON answer.
  std::string outcome(std::string_view command, std::string_view args, std::string_view label = "main") {
    auto pending = start(command, args, label);
    return outcome_of(pending);
  }
  std::string store_value(std::string_view name, std::string_view value) {
    return outcome("store_auth_value",
                   json::write(json::Value(json::Object{
                       {"region", json::Value("cn")}, {"name", json::Value(name)}, {"value", json::Value(value)}})));
  }
  std::string auth(std::string_view command, std::string_view name) {
    return outcome(command, R"({"region":"cn","name":")" + std::string(name) + R"("})");
  }
  // Waits, within the suite's bound, until `n` tasks wait for the credential lock.
  bool waiters_reach(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (services_->credential_lock->waiting() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // Declared first, so capturing begins before the other members exist and ends after they are
  // destroyed.
  base::CapturedLines captured_;
  TestCredentials port_;
  framework::App app_;
  base::Runtime runtime_;
  std::pair<runtime::RuntimeSender, runtime::RuntimeReceiver> channel_;
  std::shared_ptr<AppServices> services_;
  std::shared_ptr<storage::CredentialStore> store_;
};

TEST(AuthCredentialKey, RegionIsCheckedFirstThenTheName) {
  const std::string region_error = "invalid auth region; expected one of: intl, cn";
  const std::string name_error = "invalid auth value name; expected 1..=200 chars of [A-Za-z0-9._-]";
  // 33 times 6 characters and 2 more make 200, the longest name allowed; one more letter is
  // refused below.
  const std::string longest = repeat("aZ9._-", 33) + "ab";
  ASSERT_EQ(longest.size(), 200u);
  struct Case {
    std::string region;
    std::string name;
    std::string expected;  // the key, or the error
  };
  // Where region and name are both wrong, the region's error is expected. Regions are matched
  // exactly, with no trimming and no change of case.
  const std::vector<Case> cases{
      {"CN", "", region_error},
      {" cn", "", region_error},
      {"cn ", "cn-session", region_error},
      {"xx", "", region_error},
      {"", "a", region_error},
      {"intl", "", name_error},
      {"cn", longest + "a", name_error},
      {"cn", "a b", name_error},
      {"cn", "a/b", name_error},
      {"cn", "é", name_error},
      {"cn", "cn-session", "auth_cn_cn-session"},
      {"intl", longest, "auth_intl_" + longest},
  };
  for (const auto& c : cases) {
    auto key = auth_credential_key(c.region, c.name);
    EXPECT_EQ(key ? *key : key.error(), c.expected) << "[" << c.region << "] [" << c.name << "]";
  }
}

TEST(PlainCredentialKey, TheSignInValuesPartOfTheKeySpaceIsRefused) {
  struct Case {
    std::string_view key;
    bool accepted;
  };
  // Refused are the empty key, the lower-case prefix "auth_", and an ending of ".c" and digits,
  // which is how chunks are named. "x.c0y" passes because the digits do not end it, and "auth"
  // because the underscore is missing.
  const Case cases[] = {
      {"deepgram_api_key", true},
      {"x.c", true},
      {"x.cx", true},
      {"x.c0y", true},
      {"auth", true},
      {"Auth_cn_x", true},
      {"", false},
      {"auth_cn_cn-session", false},
      {"auth_", false},
      {"x.c0", false},
      {"auth_cn_x.c12", false},
      {".c7", false},
  };
  for (const auto& c : cases) {
    auto checked = check_plain_credential_key(c.key);
    EXPECT_EQ(checked.ok(), c.accepted) << "[" << c.key << "]";
    if (!checked) {
      EXPECT_EQ(checked.error(), "invalid credential key");
    }
  }
}

TEST_F(CredentialCommandsTest, ARefusedKeyAnswersAtOnceWithoutTheLockOrTheStore) {
  // The test keeps the lock, so a command that asked for it would wait until the bound and give
  // "no answer".
  auto held = services_->credential_lock->try_lock();
  ASSERT_TRUE(held);
  const std::string region_error = "invalid auth region; expected one of: intl, cn";
  const std::string name_error = "invalid auth value name; expected 1..=200 chars of [A-Za-z0-9._-]";
  struct Case {
    std::string_view command;
    std::string_view args;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"store_auth_value", R"({"region":"CN","name":"","value":"S3CRET"})", region_error},
      {"get_auth_value", R"({"region":" cn","name":""})", region_error},
      {"has_auth_value", R"({"region":"xx","name":""})", region_error},
      {"remove_auth_value", R"({"region":"intl","name":""})", name_error},
      {"get_auth_value", R"({"region":"cn","name":"a/b"})", name_error},
      {"store_credential", R"({"key":"auth_cn_cn-session","secret":"S3CRET"})", "invalid credential key"},
      {"store_credential", R"({"key":"x.c0","secret":"S3CRET"})", "invalid credential key"},
      {"delete_credential", R"({"key":""})", "invalid credential key"},
      {"delete_credential", R"({"key":"auth_cn_cn-session.c0"})", "invalid credential key"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.command, c.args), c.expected) << c.command << " " << c.args;
  EXPECT_EQ(services_->credential_lock->waiting(), 0u);
  EXPECT_TRUE(port_.ops().empty());
}

TEST_F(CredentialCommandsTest, AValueIsStoredInChunksAndReplacedWithoutStaleOnes) {
  // Chunks hold 1000 characters each, so 2500 fill .c0 and .c1 and leave 500 for .c2. The entry
  // under the plain key holds the number of chunks, 3.
  const std::string long_value = value_of(2500);
  ASSERT_EQ(store_value("v", long_value), "ok:null");
  EXPECT_EQ(port_.keys(), (std::vector<std::string>{"auth_cn_v", "auth_cn_v.c0", "auth_cn_v.c1", "auth_cn_v.c2"}));
  for (auto [key, scalars] : {std::pair{"auth_cn_v.c0", 1000u}, {"auth_cn_v.c1", 1000u}, {"auth_cn_v.c2", 500u}}) {
    auto chunk = store_->read_credential(key);
    ASSERT_TRUE(chunk) << key;
    EXPECT_EQ(base::utf8::count_scalars(*chunk), scalars) << key;
  }
  EXPECT_EQ(store_->read_credential("auth_cn_v"), "3");
  EXPECT_EQ(auth("get_auth_value", "v"), "ok:" + json_text(long_value));

  // Exactly 1000 characters fill one chunk and add no empty second. Going from three chunks to one
  // must also delete .c1 and .c2, or they would linger with no count covering them.
  const std::string short_value = value_of(1000, "a");
  ASSERT_EQ(store_value("v", short_value), "ok:null");
  EXPECT_EQ(port_.keys(), (std::vector<std::string>{"auth_cn_v", "auth_cn_v.c0"}));
  EXPECT_EQ(store_->read_credential("auth_cn_v"), "1");
  EXPECT_EQ(auth("get_auth_value", "v"), "ok:" + json_text(short_value));
  EXPECT_EQ(auth("has_auth_value", "v"), "ok:true");
  EXPECT_EQ(auth("remove_auth_value", "v"), "ok:null");
  EXPECT_TRUE(port_.keys().empty());
}

TEST_F(CredentialCommandsTest, BrokenAndAbsentValuesReadAsTheirStates) {
  ASSERT_EQ(store_value("v", value_of(1500)), "ok:null");
  // 1500 characters are two chunks; with the second gone, the count still says 2. So
  // has_auth_value answers true, while get_auth_value answers null rather than part of a value.
  ASSERT_TRUE(store_->remove_credential("auth_cn_v.c1"));  // behind the commands' back
  EXPECT_EQ(auth("has_auth_value", "v"), "ok:true");
  EXPECT_EQ(auth("get_auth_value", "v"), "ok:null");
  // Asking whether a sign-in key exists is allowed here, unlike storing or deleting one through
  // the plain commands.
  EXPECT_EQ(outcome("has_credential", R"({"key":"auth_cn_v"})"), "ok:true");
  // A count entry is all has_auth_value reads.
  port_.clear_ops();
  EXPECT_EQ(auth("has_auth_value", "v"), "ok:true");
  EXPECT_EQ(port_.ops(), (std::vector<std::string>{"read auth_cn_v"}));

  EXPECT_EQ(auth("get_auth_value", "never"), "ok:null");
  EXPECT_EQ(auth("has_auth_value", "never"), "ok:false");
  EXPECT_EQ(auth("remove_auth_value", "never"), "ok:null");
  EXPECT_EQ(outcome("has_credential", R"({"key":"never"})"), "ok:false");
  EXPECT_EQ(outcome("delete_credential", R"({"key":"never"})"), "ok:null");
}

TEST_F(CredentialCommandsTest, PlainKeysAreOneEntryEach) {
  // The blanks around the secret are kept, whereas the user token is trimmed.
  EXPECT_EQ(outcome("store_credential", R"({"key":"deepgram_api_key","secret":" S3CRET "})"), "ok:null");
  EXPECT_EQ(store_->read_credential("deepgram_api_key"), " S3CRET ");
  EXPECT_EQ(outcome("has_credential", R"({"key":"deepgram_api_key"})"), "ok:true");
  EXPECT_EQ(outcome("delete_credential", R"({"key":"deepgram_api_key"})"), "ok:null");
  EXPECT_EQ(outcome("has_credential", R"({"key":"deepgram_api_key"})"), "ok:false");
  EXPECT_TRUE(port_.keys().empty());
}

TEST_F(CredentialCommandsTest, AWriteFaultAtChunkTwoAnswersTheStoresErrorAndFreesTheLock) {
  // 2500 characters need .c0, .c1 and .c2, so the last chunk fails and the count, written after
  // the chunks, is never reached.
  port_.fail_write("auth_cn_v.c2", kAccessDenied);
  const std::string value = value_of(2500);
  const std::string answered = store_value("v", value);
  EXPECT_EQ(answered, "写入凭证失败: Platform secure storage failure: Windows error code 5");
  EXPECT_FALSE(services_->credential_lock->locked());
  // The chunks written before the fault stay; without a count entry the value is absent.
  EXPECT_EQ(port_.keys(), (std::vector<std::string>{"auth_cn_v.c0", "auth_cn_v.c1"}));
  EXPECT_EQ(auth("has_auth_value", "v"), "ok:false");
  EXPECT_EQ(auth("get_auth_value", "v"), "ok:null");
}

TEST_F(CredentialCommandsTest, AThrowingJobAnswersTheJoinFailureAndTheNextCallProceeds) {
  port_.throw_on("k");
  const std::string failed = outcome("has_credential", R"({"key":"k"})");
  EXPECT_TRUE(failed.starts_with("spawn_blocking 失败: ")) << failed;
  EXPECT_FALSE(services_->credential_lock->locked());
  // Turns throwing off, so the next calls show that the failed one left nothing blocked.
  port_.throw_on("\n");
  EXPECT_EQ(outcome("store_credential", R"({"key":"k","secret":"S3CRET"})"), "ok:null");
  EXPECT_EQ(outcome("has_credential", R"({"key":"k"})"), "ok:true");
}

TEST_F(CredentialCommandsTest, TwoConcurrentStoresOfOneNameLeaveOneCompleteValue) {
  const std::string three = value_of(2500, "a");  // three chunks
  const std::string two = value_of(1500, "b");    // two chunks
  const auto args = [](std::string_view value) {
    return json::write(json::Value(
        json::Object{{"region", json::Value("cn")}, {"name", json::Value("v")}, {"value", json::Value(value)}}));
  };
  const std::string args_three = args(three);
  const std::string args_two = args(two);
  constexpr int kRounds = 100;
  constexpr auto kInterleaveRoom = 20ms;
  for (int round = 0; round < kRounds; ++round) {
    // Holds whichever store writes its first chunk first. While the lock keeps the other from
    // calling the port, the wait runs its full 20 ms, about two seconds over 100 rounds.
    port_.hold_next_first_chunk(kInterleaveRoom);
    auto first = start("store_auth_value", args_three);
    auto second = start("store_auth_value", args_two);
    ASSERT_EQ(outcome_of(first), "ok:null");
    ASSERT_EQ(outcome_of(second), "ok:null");
    const std::string got = auth("get_auth_value", "v");
    // Either store may run last, so both values are right, but a mix of their chunks equals
    // neither.
    ASSERT_TRUE(got == "ok:" + json_text(three) || got == "ok:" + json_text(two)) << "round " << round;
    // Three or two chunks plus the count entry make 4 or 3 keys. A leftover .c2 from the longer
    // value would make 4 where 3 are due.
    const std::size_t chunks = got == "ok:" + json_text(three) ? 3 : 2;
    ASSERT_EQ(port_.keys().size(), chunks + 1) << "round " << round;
  }
}

TEST_F(CredentialCommandsTest, WaitersOnTheLockRunInArrivalOrderWithTheRuntimesKeyRead) {
  auto held = services_->credential_lock->try_lock();
  ASSERT_TRUE(held);
  auto first = start("store_auth_value", R"({"region":"cn","name":"first","value":"S3CRET"})");
  // Each waiter must be in the queue before the next starts, or the order of arrival would be up
  // to the threads.
  ASSERT_TRUE(waiters_reach(1));
  core::GuardedCredentialStore runtime_side{services_->credential_lock, store_};
  // This call blocks until it gets the lock, which the test still holds, so it needs a thread of
  // its own.
  auto key_read = std::async(std::launch::async, [&] { return core::load_byok_key_blocking(runtime_side); });
  ASSERT_TRUE(waiters_reach(2));
  auto third = start("get_auth_value", R"({"region":"cn","name":"first"})");
  ASSERT_TRUE(waiters_reach(3));
  EXPECT_TRUE(port_.ops().empty());

  held.reset();
  EXPECT_EQ(outcome_of(first), "ok:null");
  ASSERT_EQ(key_read.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(key_read.get(), std::nullopt);
  EXPECT_EQ(outcome_of(third), "ok:\"S3CRET\"");
  // Storing reads the old count, deletes it, writes the chunk and writes the new count last, so a
  // store that stops midway leaves an absent value, not a wrong one. The key read comes between
  // the two commands, and the final get reads the count, then its one chunk.
  EXPECT_EQ(port_.ops(),
            (std::vector<std::string>{"read auth_cn_first", "delete auth_cn_first", "write auth_cn_first.c0",
                                      "write auth_cn_first", "read deepgram_api_key", "read auth_cn_first",
                                      "read auth_cn_first.c0"}));
  EXPECT_FALSE(services_->credential_lock->locked());
}

TEST_F(CredentialCommandsTest, TheUserTokenIsTrimmedAndTheGateFollowsIt) {
  auto& authed = core::proxy_user_token_store().voice_gate_authed();
  struct Step {
    std::string_view args;
    std::string expected_get;
    bool authed;
  };
  // Tokens and clearing inputs alternate, so each step must change both the token and the flag.
  // Empty, blank, null and a missing argument all clear it.
  const std::vector<Step> steps{
      {R"({"token":"  S3CRET  "})", "ok:\"S3CRET\"", true}, {R"({"token":""})", "ok:null", false},
      {R"({"token":"S3CRET-2"})", "ok:\"S3CRET-2\"", true}, {R"({"token":" \t "})", "ok:null", false},
      {R"({"token":"S3CRET-3"})", "ok:\"S3CRET-3\"", true}, {R"({"token":null})", "ok:null", false},
      {R"({"token":"S3CRET-4"})", "ok:\"S3CRET-4\"", true}, {"{}", "ok:null", false},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(outcome("set_proxy_user_token", s.args), "ok:null") << s.args;
    EXPECT_EQ(outcome("get_proxy_user_token", "{}", "agent-card"), s.expected_get) << s.args;
    EXPECT_EQ(outcome("get_proxy_user_token", "{}", "main"), s.expected_get) << s.args;
    EXPECT_EQ(authed.load(), s.authed) << s.args;
  }
  ASSERT_EQ(outcome("set_proxy_user_token", R"({"token":"S3CRET"})"), "ok:null");
  // A wrong type is refused before anything is stored, so the earlier token and the flag stay.
  EXPECT_EQ(outcome("set_proxy_user_token", R"({"token":5})"),
            "invalid args `token` for command `set_proxy_user_token`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(outcome("get_proxy_user_token", "{}"), "ok:\"S3CRET\"");
  EXPECT_TRUE(authed.load());
}

TEST_F(CredentialCommandsTest, TheAgentCardGetsItsTokensButNoSignInValue) {
  // With a value in the store, the refusals below cannot be mistaken for the null or false of an
  // absent one.
  ASSERT_EQ(store_value("cn-session", value_of(20)), "ok:null");
  ASSERT_EQ(outcome("set_proxy_user_token", R"({"token":"S3CRET"})"), "ok:null");
  port_.clear_ops();
  EXPECT_TRUE(outcome("get_agent_proxy_token", "{}", "agent-card").starts_with("ok:"));
  EXPECT_EQ(outcome("get_proxy_user_token", "{}", "agent-card"), "ok:\"S3CRET\"");
  EXPECT_TRUE(outcome("get_agent_proxy_base_url", "{}", "agent-card").starts_with("ok:\"http"));
  for (auto command : {"get_auth_value", "has_auth_value", "remove_auth_value"}) {
    EXPECT_EQ(outcome(command, R"({"region":"cn","name":"cn-session"})", "agent-card"), "not allowed") << command;
  }
  // The agent card may read the user token but not set or clear it.
  EXPECT_EQ(outcome("set_proxy_user_token", R"({"token":null})", "agent-card"), "not allowed");
  EXPECT_EQ(outcome("get_agent_proxy_token", "{}", "main"), "not allowed");
  EXPECT_EQ(outcome("get_proxy_user_token", "{}", "capsule"), "not allowed");
}

core::EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The lookup owns its map, so it stays valid after the caller's variables are gone. A name
  // missing from the map counts as unset, not as empty.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AgentProxyAnswers, TheBaseUrlKeepsTheBlanksOfProxyUrlElseTheChosenEndpointElseTheBuiltInBase) {
  const core::RegionBases built_in = core::built_in_region_bases();
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    std::string_view build_region;
    bool resolved;
    std::string expected;
  };
  // A PROXY_URL with text wins and is returned with its blanks, resolved or not; a blank or
  // non-UTF-8 one is ignored. Next comes the endpoint chosen at start-up, which is trimmed. With
  // nothing resolved the cn base answers, even in an intl build.
  const std::vector<Case> cases{
      {"PROXY_URL untrimmed", {{"PROXY_URL", " https://x/api "}}, "cn", true, " https://x/api "},
      {"PROXY_URL before resolving",
       {{"PROXY_URL", "http://127.0.0.1:9/api/"}},
       "intl",
       false,
       "http://127.0.0.1:9/api/"},
      {"blank PROXY_URL", {{"PROXY_URL", " \t "}}, "cn", false, built_in.cn},
      {"PROXY_URL not UTF-8", {{"PROXY_URL", "\xff/api"}}, "cn", false, built_in.cn},
      {"the endpoint chosen at start-up",
       {{"PROXY_URL_CN", " https://cn.test/api "}},
       "cn",
       true,
       "https://cn.test/api"},
      {"an intl build's chosen endpoint", {}, "intl", true, built_in.intl},
      {"unresolved intl build", {}, "intl", false, built_in.cn},
  };
  for (const auto& c : cases) {
    core::BackendAccess access(env_of(c.vars), c.build_region);
    if (c.resolved) access.resolve_region_endpoint("");
    auto answer = agent_proxy_base_url_answer(access);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(*answer, json_text(c.expected)) << c.name;
  }
  const std::string& base = built_in.cn;
  // The cases above compare with the built-in base itself and would pass whatever it held; these
  // checks pin its scheme, ending and length.
  EXPECT_TRUE(base.starts_with("https://")) << base;
  EXPECT_TRUE(base.ends_with("/api")) << base;
  EXPECT_EQ(base.size(), 25u) << base;
}

TEST(AgentProxyAnswers, TheAgentTokenIsTrimmedAndABlankOneIsNull) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string expected;
  };
  // Spaces and tabs around a token are trimmed; a token of blanks and an unset one both end as the
  // JSON null, without quotes.
  const std::vector<Case> cases{
      {{{"AGENT_PROXY_TOKEN", " S3CRET\t"}}, "\"S3CRET\""},
      {{{"AGENT_PROXY_TOKEN", "   "}}, "null"},
      {{}, "null"},
  };
  for (const auto& c : cases) {
    const core::BackendAccess access(env_of(c.vars), "cn");
    auto answer = agent_proxy_token_answer(access);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.expected);
  }
}

}  // namespace
}  // namespace voxella::app::commands
