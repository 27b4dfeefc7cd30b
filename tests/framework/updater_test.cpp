/*
 * Takes an updater through check, download, signature check, staging and installer start against a
 * local HTTPS backend and a simulated process port, then repeats the flow through the plugin
 * commands a page calls. UpdaterRig holds one setup: serve() registers the manifest and package
 * routes, check() waits for an offer, and install() hands that offer back and gathers the
 * channel's messages and the result. Calls go in that order, and a test that needs a faulty
 * package server replaces the package route after serve(). Tests about timing freeze base::Clock
 * and move it by hand, while waits for answers run on real time.
 */
#include "framework/updater.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>

#include "base/json/writer.h"
#include "base/runtime/clock.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "framework/page_channel.h"
#include "framework/resource_table.h"
#include "main/capability_table.h"
#include "platform/sim/sim_processes.h"
#include "support/fake_backend.h"
#include "support/https_backend.h"
#include "support/minisign_signer.h"
#include "support/temp_folder.h"

namespace voxella::framework {
namespace VOXELLA_FILE_LOCAL {

using base::json::Object;
using base::json::Value;
using test_support::FakeBackend;
using test_support::FakeResponse;
using test_support::SignatureForm;
using test_support::TempFolder;

constexpr std::string_view kCurrent = "0.2.8";
constexpr std::string_view kNext = "0.2.9";
constexpr std::string_view kManifestPath = "/releases/latest.json";
constexpr std::string_view kPackagePath = "/pkg/voxella-setup.exe";
// Real time, not base::Clock: the standard library's waits ignore a FrozenClock, so a lost answer
// still ends the test after 30 s even while the updater's time stands still.
constexpr auto kWait = std::chrono::seconds{30};

// Binary mode keeps line ends untouched, so the result can be compared byte for byte with the
// served package. A file that cannot be opened reads as an empty string, not as an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

FakeResponse answer(std::string body, int status = 200, test_support::Stall stall = test_support::Stall::None) {
  FakeResponse out;
  out.status = status;
  out.body = std::move(body);
  out.stall = stall;
  return out;
}

// The key order matters to the tests: the offer's raw_json is written out again and compared with
// this text as a whole, so it has to come back in the same order.
std::string manifest_json(std::string_view version, std::string_view url, std::string_view signature) {
  Object package{{"url", Value(url)}, {"signature", Value(signature)}};
  Object platforms{{"linux-x86_64", Value(Object{{"url", Value("https://x/y")}, {"signature", Value("z")}})},
                   {"windows-x86_64", Value(std::move(package))}};
  Object manifest{{"version", Value(version)},
                  {"notes", Value("<b>fixes</b>")},
                  {"pub_date", Value("2026-12-01T00:00:00Z")},
                  {"platforms", Value(std::move(platforms))}};
  return base::json::to_json(Value(std::move(manifest)));
}

// A signed package and its manifest served over HTTPS, an updater that trusts only the fake
// backend's test CA, and a simulated desktop whose process port records what was started.
struct UpdaterRig {
  // Declared first, so it exists when `staging` is derived from it and is destroyed after the
  // other members.
  TempFolder temp{"voxella-updater-"};
  FakeBackend backend{test_support::Transport::Https};
  test_support::TestSigningKey key = test_support::make_signing_key();
  platform::sim::SimProcesses processes{u"C:\\Program Files\\Voxella\\voxella.exe", 4242};
  std::filesystem::path staging = temp.path() / "updates";
  std::shared_ptr<Updater> updater;
  // 4096 + 9 = 4105 bytes, the contentLength expected in the Started messages. A test may change
  // it, but a signature covers only the content it was made from, so the order of changing and
  // signing decides whether the two match.
  std::string package = std::string(4096, 'p') + "installer";

  explicit UpdaterRig(std::uint64_t max_package_bytes = kMaxPackageBytes) {
    // The public key is fixed here, from `key` as it is at construction. A test that alters a copy
    // of the key later therefore signs with something the updater does not know.
    UpdaterSettings settings{
        .endpoint = backend.base_url() + std::string(kManifestPath),
        .public_key = test_support::base64_text(test_support::public_key_file(key)),
        .current_version = *main::parse_semantic_version(kCurrent),
        .staging_folder = staging,
        .max_package_bytes = max_package_bytes,
        .http = test_support::client_trusting(backend),
    };
    // Jobs handed to the updater's runner run at once on the calling thread, so the rig needs no
    // main loop to pump.
    updater = std::make_shared<Updater>(std::move(settings), processes, [](std::function<void()> job) { job(); });
    // Registered under the path the installer will have once staged, before any file is there. The
    // tests then read spawned() to see whether it was started.
    processes.install_program(base::utf8::to_utf16(staged_installer().string()), [](const auto&) { return 0u; });
  }

  // Holds for an offer of 0.2.9, the version serve() announces by default.
  std::filesystem::path staged_installer() const { return staging / "voxella-0.2.9-setup.exe"; }
  std::string package_url() const { return backend.base_url() + std::string(kPackagePath); }
  // The whole signature file is wrapped in base64, the form the manifest carries. The default
  // comment names 0.2.9 because a signature whose trusted comment names another version is
  // refused, even when it matches the package.
  std::string signature_of(std::string_view content, std::string_view comment = "version:0.2.9",
                           SignatureForm form = SignatureForm::Prehashed) const {
    return test_support::base64_text(test_support::signature_file(key, content, comment, form));
  }

  // Without a `url` the manifest points at the backend's own package route. The manifest's values
  // are copied into its handler, so later changes to the arguments' sources have no effect on what
  // is announced.
  void serve(std::string signature, std::optional<std::string> url = std::nullopt, std::string version = "0.2.9") {
    backend.route("GET", std::string(kManifestPath), [=, this](const auto&) {
      return FakeResponse::json(manifest_json(version, url.value_or(package_url()), signature));
    });
    // Reads `package` when the request arrives, not when the route is registered: a change made
    // after serve() is still what gets downloaded.
    backend.route("GET", std::string(kPackagePath), [this](const auto&) { return answer(package); });
  }

  base::Result<std::optional<UpdateOffer>> check() {
    std::promise<base::Result<std::optional<UpdateOffer>>> answer;
    updater->check([&](base::Result<std::optional<UpdateOffer>> r) { answer.set_value(std::move(r)); });
    // Taking the future after the call is fine even if the callback has already run, since the
    // promise keeps its value until it is fetched.
    auto future = answer.get_future();
    if (future.wait_for(kWait) != std::future_status::ready) throw std::runtime_error("check did not answer");
    return future.get();
  }

  struct Installed {
    base::Result<void> result;
    std::vector<std::string> messages;  // the channel's messages as JSON text
  };
  // The channel's messages, written on the network thread while a download runs.
  struct Messages {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> list;
  };
  // A download under way.
  struct Running {
    // Shared with the callbacks given to the updater, which may still run on the network thread
    // after start_install() has returned and this struct has been moved.
    std::shared_ptr<Messages> messages = std::make_shared<Messages>();
    std::shared_ptr<std::promise<base::Result<void>>> answer = std::make_shared<std::promise<base::Result<void>>>();
    // Initialized from `answer`, so it has to stay declared below it.
    std::future<base::Result<void>> future = answer->get_future();

    // Only looks: the result stays in the future, so this can be asked repeatedly before wait().
    bool answered(std::chrono::milliseconds within) { return future.wait_for(within) == std::future_status::ready; }
    // Until a message of `event` has been sent.
    bool wait_for_event(std::string_view event) {
      // The doubled brace is fmt's escape, so "Progress" gives the prefix {"event":"Progress". The
      // match relies on `event` being the first key of a message, and the closing quote keeps a
      // longer event name from matching.
      const std::string tag = fmt::format(R"({{"event":"{}")", event);
      std::unique_lock lock(messages->mutex);
      // The list is tested before sleeping, so an event that came earlier counts too. False means
      // none arrived within kWait.
      return messages->arrived.wait_for(lock, kWait, [&] {
        return std::any_of(messages->list.begin(), messages->list.end(),
                           [&](const std::string& m) { return m.starts_with(tag); });
      });
    }
    // Call it once per download: get() empties the future, and a second wait on it would be
    // invalid.
    Installed wait() {
      if (!answered(kWait)) throw std::runtime_error("install did not answer");
      // Locked only after the answer is in, so get() returns at once. Waiting for the answer with
      // the lock held would block the message callback, and with it the download that has to
      // produce the answer.
      std::lock_guard lock(messages->mutex);
      return {future.get(), messages->list};
    }
  };
  Running start_install(const UpdateOffer& offer) {
    Running running;
    updater->download_and_install(
        offer,
        [messages = running.messages](const Value& m) {
          // The callback runs while the test thread may be searching or copying the list, so each
          // message is added under the lock.
          std::lock_guard lock(messages->mutex);
          messages->list.push_back(base::json::to_json(m));
          messages->arrived.notify_all();
        },
        [answer = running.answer](base::Result<void> r) { answer->set_value(std::move(r)); });
    return running;
  }
  Installed install(const UpdateOffer& offer) { return start_install(offer).wait(); }

  // A refusal before the download may leave the folder uncreated, and is_empty() throws on a
  // missing path, so existence is tested first.
  bool staging_empty() const { return !std::filesystem::exists(staging) || std::filesystem::is_empty(staging); }
};

// ---- the manifest -----------------------------------------------------------------------------

TEST(ReleaseManifest, OnlyAStrictlyNewerVersionForThisPlatformIsAnOffer) {
  const auto current = *main::parse_semantic_version(kCurrent);
  const std::string url = "https://example.com/p.exe";
  struct Case {
    std::string text;
    std::string expected;  // the offered version, "none", or the error
  };
  // A pre-release sorts below its own release, so 0.2.8-beta is older than the running 0.2.8,
  // while 0.2.9-beta.1 is newer and offered. A repeated key is an error and not "last one wins":
  // in the first such case the second `version` ends at column 28, which is the position reported.
  const std::vector<Case> cases{
      {manifest_json("0.2.8", url, "s"), "none"},
      {manifest_json("0.2.7", url, "s"), "none"},
      {manifest_json("0.2.8-beta", url, "s"), "none"},
      {manifest_json("0.2.9-beta.1", url, "s"), "0.2.9-beta.1"},
      {manifest_json("0.2.9", url, "s"), "0.2.9"},
      {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})", "none"},
      {R"({"version":"0.3.0","platforms":{}})", "none"},
      {R"({"version":"0.3.0","version":"9.0.0","platforms":{}})",
       "the release manifest is not valid: duplicate field `version` at line 1 column 28"},
      {R"({"version":"0.3.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"},"windows-x86_64":{"url":"v","signature":"t"}}})",
       "the release manifest is not valid: duplicate field `windows-x86_64` at line 1 column 93"},
      {R"({"version":"0.3.0","platforms":)",
       "the release manifest is not valid: EOF while parsing a value at line 1 column 31"},
      {R"({"platforms":{}})", "the release manifest is not valid: missing field `version` at line 1 column 16"},
      {R"({"version":"v0.3.0","platforms":{}})",
       "the release manifest's version is not valid: invalid semantic version \"v0.3.0\": expected a number without "
       "leading zeros"},
  };
  for (const auto& c : cases) {
    auto offer = read_update_offer(c.text, current);
    // Three outcomes become one string: a failed read gives its error, a good read without an
    // offer gives "none", and an offer gives its version.
    const std::string got = !offer ? offer.error() : *offer ? (*offer)->version : "none";
    EXPECT_EQ(got, c.expected) << c.text;
  }
  auto offer = read_update_offer(manifest_json("0.2.9", url, "sig"), current);
  ASSERT_TRUE(offer.ok() && offer->has_value());
  EXPECT_EQ((*offer)->current_version, "0.2.8");
  EXPECT_EQ((*offer)->body, "<b>fixes</b>");
  EXPECT_EQ((*offer)->date, "2026-12-01T00:00:00Z");
  EXPECT_EQ((*offer)->url, url);
  EXPECT_EQ((*offer)->signature, "sig");
  // The raw manifest comes back whole, including the Linux entry that the offer itself does not
  // use.
  EXPECT_EQ(base::json::to_json((*offer)->raw_json), manifest_json("0.2.9", url, "sig"));
}

// ---- check, download and install ---------------------------------------------------------------

TEST(Updater, AVerifiedPackageIsStagedAndItsInstallerStartedAfterProgressInOrder) {
  // A minisign signature covers either a hash of the file or, in the legacy form, the file itself;
  // both have to be accepted. The comment puts the version second, so it must be found as one of
  // several entries and not just at the start.
  for (const auto form : {SignatureForm::Prehashed, SignatureForm::Legacy}) {
    UpdaterRig rig;
    rig.serve(rig.signature_of(rig.package, "timestamp:1 version:0.2.9", form));
    auto offer = rig.check();
    ASSERT_TRUE(offer.ok()) << offer.error();
    ASSERT_TRUE(offer->has_value());
    auto installed = rig.install(**offer);
    ASSERT_TRUE(installed.result.ok()) << installed.result.error();
    // At least Started, one Progress and Finished.
    ASSERT_GE(installed.messages.size(), 3u);
    EXPECT_EQ(installed.messages.front(), R"({"event":"Started","data":{"contentLength":4105}})");
    EXPECT_EQ(installed.messages.back(), R"({"event":"Finished"})");
    EXPECT_EQ(read_file(rig.staged_installer()), rig.package);
    ASSERT_EQ(rig.processes.spawned().size(), 1u);
    EXPECT_EQ(rig.processes.spawned()[0].application, base::utf8::to_utf16(rig.staged_installer().string()));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(rig.staging), {}), 1);  // no part file left
  }
}

// The defects lie in the signature, the package or its URL, so the manifest still reads well and
// check() still gives an offer; the refusal comes from the install. Errors are compared by their
// start because some go on with a varying part, such as a key id.
TEST(Updater, EveryDefectIsRefusedByNameLeavesNoFileAndNeverInstalls) {
  struct Case {
    std::string_view name;
    std::function<void(UpdaterRig&)> arrange;
    std::string error_start;
  };
  const std::vector<Case> cases{
      {"flipped package byte",
       [](UpdaterRig& rig) {
         // Signed before the byte is flipped and served after, so the signature is sound in itself
         // and only the package differs.
         const std::string signature = rig.signature_of(rig.package);
         rig.package[100] ^= 0x01;
         rig.serve(signature);
       },
       "the update package does not match its signature"},
      {"another key's id",
       [](UpdaterRig& rig) {
         // A copy, so the rig's key stays as the updater knows it. Only the id differs, which
         // shows that the id alone is enough for a refusal.
         auto other = rig.key;
         other.key_id[0] ^= 0xFF;
         rig.serve(test_support::base64_text(test_support::signature_file(other, rig.package, "version:0.2.9")));
       },
       "the update is signed by another key (key id "},
      {"edited trusted comment",
       [](UpdaterRig& rig) {
         std::string text = test_support::signature_file(rig.key, rig.package, "version:0.2.9");
         // The untrusted comment above it is covered by nothing; this one is.
         const auto at = text.find("\ntrusted comment: ");
         // The search text is 18 characters long, so the insert lands on the comment's first
         // character and gives "xversion:0.2.9". Its leading line break keeps the search from
         // matching inside "untrusted comment: ".
         text.insert(at + 18, "x");
         rig.serve(test_support::base64_text(text));
       },
       "the update signature's trusted comment does not match its global signature"},
      {"truncated signature", [](UpdaterRig& rig) { rig.serve(rig.signature_of(rig.package).substr(0, 120)); },
       "the update signature is not a minisign signature"},
      {"non-base64 signature", [](UpdaterRig& rig) { rig.serve("not*base64"); }, "the update signature is not base64"},
      {"the key of another pair",
       [](UpdaterRig& rig) {
         auto other = test_support::make_signing_key();
         // With the id made equal, the key id check passes and the cryptographic check has to
         // fail. Both signatures are wrong here, and the one over the trusted comment is the one
         // reported.
         other.key_id = rig.key.key_id;
         rig.serve(test_support::base64_text(test_support::signature_file(other, rig.package, "version:0.2.9")));
       },
       "the update signature's trusted comment does not match its global signature"},
      {"trusted comment naming another version",
       [](UpdaterRig& rig) { rig.serve(rig.signature_of(rig.package, "version:0.2.7")); },
       "the update signature's trusted comment does not name version 0.2.9"},
      {"http package URL",
       [](UpdaterRig& rig) {
         std::string url = rig.package_url();
         url.erase(4, 1);  // https → http
         rig.serve(rig.signature_of(rig.package), url);
       },
       "refused: the update package must come over https, not http://"},
  };
  for (const auto& c : cases) {
    UpdaterRig rig;
    c.arrange(rig);
    auto offer = rig.check();
    // Guards the table itself: without an offer the case would fail for a reason other than its
    // defect.
    ASSERT_TRUE(offer.ok() && offer->has_value()) << c.name;
    auto installed = rig.install(**offer);
    ASSERT_FALSE(installed.result.ok()) << c.name;
    EXPECT_TRUE(installed.result.error().starts_with(c.error_start)) << c.name << ": " << installed.result.error();
    EXPECT_TRUE(rig.processes.spawned().empty()) << c.name;
    EXPECT_TRUE(rig.staging_empty()) << c.name;
  }
}

TEST(Updater, ADownloadWithoutLengthCutOrOverTheCapFailsAndLeavesNoFile) {
  {
    UpdaterRig rig;
    rig.serve(rig.signature_of(rig.package));
    // Chunked, so no Content-Length: Started carries null, the sum is still exact.
    rig.backend.route("GET", std::string(kPackagePath), [&](const auto&) {
      FakeResponse chunked;
      // 1000 + 3105 bytes, together the package that was signed, so verification still passes.
      chunked.stream = std::vector{test_support::StreamStep::write(rig.package.substr(0, 1000)),
                                   test_support::StreamStep::write(rig.package.substr(1000))};
      return chunked;
    });
    auto installed = rig.install(**rig.check());
    ASSERT_TRUE(installed.result.ok()) << installed.result.error();
    EXPECT_EQ(installed.messages.front(), R"({"event":"Started","data":{"contentLength":null}})");
    std::uint64_t sum = 0;
    for (const auto& m : installed.messages) {
      auto v = base::json::parse(m);
      // chunkLength is the number of bytes since the previous message, not a running total, which
      // is why the values are added up.
      if (v->find("event")->as_string() == "Progress") sum += v->find("data")->find("chunkLength")->as_uint();
    }
    EXPECT_EQ(sum, rig.package.size());
  }
  {
    UpdaterRig rig;
    rig.serve(rig.signature_of(rig.package));
    // The connection closes partway through the body, which has to end as a failed download and
    // not as a short package passed on to verification.
    rig.backend.route("GET", std::string(kPackagePath),
                      [&](const auto&) { return answer(rig.package, 200, test_support::Stall::CloseInBody); });
    auto installed = rig.install(**rig.check());
    ASSERT_FALSE(installed.result.ok());
    EXPECT_TRUE(installed.result.error().starts_with("the update download failed: ")) << installed.result.error();
    EXPECT_TRUE(rig.staging_empty());
    EXPECT_TRUE(rig.processes.spawned().empty());
  }
  {
    // The 4105-byte package is well signed, so the cap is the only thing that can refuse it.
    UpdaterRig rig(/*max_package_bytes=*/1000);
    rig.serve(rig.signature_of(rig.package));
    auto installed = rig.install(**rig.check());
    ASSERT_FALSE(installed.result.ok());
    EXPECT_EQ(installed.result.error(), "the update package is larger than 1000 bytes");
    EXPECT_TRUE(rig.staging_empty());
    EXPECT_TRUE(rig.processes.spawned().empty());
  }
}

// A package server that stops sending mid-package ends the download at the stall limit, not at
// the hour's bound: its own error, the part already written deleted, nothing started.
TEST(Updater, AStalledPackageServerEndsTheDownloadAtTheStallLimitAndLeavesNoFile) {
  UpdaterRig rig;
  rig.serve(rig.signature_of(rig.package));
  rig.backend.route("GET", std::string(kPackagePath),
                    [&](const auto&) { return answer(rig.package, 200, test_support::Stall::InBody); });
  auto offer = rig.check();
  ASSERT_TRUE(offer.ok() && *offer) << (offer.ok() ? "no offer" : offer.error());
  // Frozen only after the check, so the manifest request runs under the normal clock and the stall
  // time is counted from a fixed moment.
  base::FrozenClock clock;
  auto running = rig.start_install(**offer);
  // Returns once the server has sent its part and gone quiet; from then on nothing more can arrive
  // to restart the stall time.
  ASSERT_TRUE(rig.backend.wait_for_stalls(1));
  // The half sent is in (its first piece is a message at once) before time moves: read later, it
  // would count as arriving later.
  ASSERT_TRUE(running.wait_for_event("Progress"));
  // One second short of the limit, 59 s of the 60. The 50 ms that follow are real time, given to
  // the network thread so that a download ending too early would show.
  clock.advance(kDownloadStallLimit - std::chrono::seconds{1});
  EXPECT_FALSE(running.answered(std::chrono::milliseconds{50})) << "stalled before its limit";
  EXPECT_FALSE(rig.staging_empty()) << "the first half is being staged";
  // Reaches the limit exactly, so the limit itself already counts as stalled.
  clock.advance(std::chrono::seconds{1});
  auto installed = running.wait();
  ASSERT_FALSE(installed.result.ok());
  EXPECT_EQ(installed.result.error(), "the update download stalled: nothing arrived for 60 s");
  ASSERT_FALSE(installed.messages.empty());
  EXPECT_EQ(installed.messages.front(), R"({"event":"Started","data":{"contentLength":4105}})");
  EXPECT_NE(installed.messages.back(), R"({"event":"Finished"})");
  EXPECT_TRUE(rig.staging_empty());
  EXPECT_TRUE(rig.processes.spawned().empty());
}

// 50 MB through the real download path while the clock stands still: the pieces curl hands over
// merge into at most ten messages in that second, the last before Finished, summing exactly.
TEST(Updater, FiftyMegabytesReachThePageAsAFewMessagesWithAnExactSum) {
  UpdaterRig rig;
  // 50 × 1,048,576 = 52,428,800 bytes, set before signing so that signature, package and
  // contentLength agree.
  rig.package = std::string(std::size_t{50} << 20, 'b');
  rig.serve(rig.signature_of(rig.package));
  auto offer = rig.check();
  ASSERT_TRUE(offer.ok() && offer->has_value());
  base::FrozenClock clock;
  auto installed = rig.install(**offer);
  ASSERT_TRUE(installed.result.ok()) << installed.result.error();
  EXPECT_EQ(installed.messages.front(), R"({"event":"Started","data":{"contentLength":52428800}})");
  EXPECT_EQ(installed.messages.back(), R"({"event":"Finished"})");
  std::uint64_t sum = 0;
  std::size_t progress = 0;
  for (const auto& m : installed.messages) {
    auto v = base::json::parse(m);
    if (v->find("event")->as_string() != "Progress") continue;
    ++progress;
    sum += v->find("data")->find("chunkLength")->as_uint();
  }
  EXPECT_EQ(sum, rig.package.size());
  EXPECT_GE(progress, 1u);
  // The clock never moves during the install, so the whole download falls within one second and
  // gets one second's share of messages.
  EXPECT_LE(progress, 10u);
}

TEST(Updater, CheckFailuresAreErrorsAndNoNewerVersionIsNothing) {
  UpdaterRig rig;
  // The signature "s" could not pass verification, but 0.2.8 is not newer than the running
  // version, so there is nothing to install and no error.
  rig.serve("s", std::nullopt, "0.2.8");
  auto same = rig.check();
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_FALSE(same->has_value());
  // Registering the same path again replaces the manifest answer, so one rig serves the three
  // cases in turn.
  rig.backend.route("GET", std::string(kManifestPath), [](const auto&) { return answer("", 500); });
  EXPECT_EQ(rig.check().error(), "the release manifest answered HTTP 500");
  rig.backend.route("GET", std::string(kManifestPath), [](const auto&) { return FakeResponse::json("{"); });
  EXPECT_TRUE(rig.check().error().starts_with("the release manifest is not valid: ")) << rig.check().error();
}

// 50 MB in 1 KB chunks while the frozen clock moves a millisecond per chunk: at most ten
// messages in any second of that clock, the final one included, and nothing lost.
TEST(ProgressMerger, AtMostTenMessagesASecondWithAnExactSum) {
  base::FrozenClock clock;
  const auto start = base::Clock::now();
  ProgressMerger merger;
  constexpr std::uint64_t kChunk = 1024;
  constexpr std::uint64_t kChunks = 50ull * 1024;
  std::map<std::int64_t, int> per_second;
  std::uint64_t sum = 0;
  // An empty value means the merger kept the bytes for a later message. Sent values are counted by
  // whole seconds since the start, so 999 ms falls in second 0 and 1000 ms in second 1.
  auto record = [&](std::optional<std::uint64_t> sent) {
    if (!sent) return;
    sum += *sent;
    ++per_second[std::chrono::duration_cast<std::chrono::seconds>(base::Clock::now() - start).count()];
  };
  // 51,200 chunks at one millisecond each cover 51.2 s. The clock moves after each add, so the
  // first chunk is added at time zero.
  for (std::uint64_t i = 0; i < kChunks; ++i) {
    record(merger.add(kChunk));
    clock.advance(std::chrono::milliseconds{1});
  }
  // Hands out what the last add() calls left pending; without it the sum could fall short. It
  // lands in second 51 and counts towards that second's ten.
  record(merger.flush());
  EXPECT_EQ(sum, kChunks * kChunk);
  for (const auto& [second, count] : per_second) EXPECT_LE(count, 10) << "second " << second;
  // The run touches 52 different seconds. Requiring 50 shows that messages go out all along, which
  // a merger that held everything back until flush() would fail.
  EXPECT_GE(per_second.size(), 50u);
  // A second flush has nothing left to report and must not produce an empty message.
  EXPECT_FALSE(merger.flush().has_value());
}

// ---- the plugin commands -----------------------------------------------------------------------

struct Answer {
  bool ok = false;
  std::string text;  // the value as JSON, or the error
};

// Sends one command as a page in `window` would and waits for its answer. `to_caller` receives
// channel frames and can be left out for commands that send none.
Answer call(App& app, std::string_view window, std::string command, Value args,
            std::function<void(std::string)> to_caller = {}) {
  InvokeRequest r;
  r.command = std::move(command);
  r.window_label = r.webview_label = std::string(window);
  r.origin = main::PageOrigin::local();
  r.payload = std::move(args);
  r.to_caller = std::move(to_caller);
  // Shared with the responder, which may answer from another thread. A promise takes one value, so
  // a second answer to the same request would throw.
  auto answer = std::make_shared<std::promise<Answer>>();
  app.invoke(std::move(r), Responder([answer](InvokeAnswer a) {
               answer->set_value(Answer{a.ok, a.ok ? base::json::to_json(a.value) : a.error});
             }));
  // Runs what invoke() queued on the app. It has to come before the wait, since this thread is the
  // one that would otherwise be blocked.
  app.run_pending();
  auto future = answer->get_future();
  if (future.wait_for(kWait) != std::future_status::ready) throw std::runtime_error("no answer");
  return future.get();
}

TEST(UpdaterPlugin, MainChecksAndInstallsThroughAResourceTheOtherWindowsAreRefused) {
  UpdaterRig rig;
  rig.serve(rig.signature_of(rig.package));
  // Declared after the rig, so it is destroyed first, while the backend and the process port still
  // exist.
  App app;
  app.set_capabilities(std::make_shared<main::CapabilityTable>(main::build_capability_table()));
  // Registered first because the updater plugin takes the returned table: an offer is stored there
  // and the page gets only its id.
  auto resources = register_resources_plugin(app);
  register_updater_plugin(app, rig.updater, resources);

  // The refusal comes from the capability table, by window label, so these calls get the same
  // error text whatever the updater would have found.
  for (const char* window : {"tray-popup", "result-card", "agent-card"}) {
    EXPECT_EQ(call(app, window, "plugin:updater|check", Value(Object{})).text,
              "Command plugin:updater|check not allowed by ACL")
        << window;
  }
  const Answer found = call(app, "main", "plugin:updater|check", Value(Object{}));
  ASSERT_TRUE(found.ok) << found.text;
  auto offer = base::json::parse(found.text);
  const std::uint64_t rid = offer->find("rid")->as_uint();
  EXPECT_EQ(offer->find("version")->as_string(), "0.2.9");
  EXPECT_EQ(offer->find("currentVersion")->as_string(), "0.2.8");
  EXPECT_EQ(offer->find("date")->as_string(), "2026-12-01T00:00:00Z");
  EXPECT_EQ(offer->find("body")->as_string(), "<b>fixes</b>");
  EXPECT_EQ(offer->find("rawJson")->find("version")->as_string(), "0.2.9");

  auto frames = std::make_shared<std::vector<std::string>>();
  auto sink = [frames](std::string frame) { frames->push_back(std::move(frame)); };
  // The page names its channel by number; the same 7 comes back as `id` in each frame checked
  // below.
  const Value install_args(
      Object{{"rid", Value(rid)}, {"onEvent", Value(Object{{"__channel", Value(std::uint64_t{7})}})}});
  // Missing arguments are refused before anything starts: no frame is sent, the resource stays
  // usable for the next call, and the single spawn counted below belongs to that call.
  EXPECT_EQ(call(app, "main", "plugin:updater|download_and_install", Value(Object{{"rid", Value(rid)}}), sink).text,
            "invalid args `onEvent` for command `download_and_install`: expected a channel");
  const Answer installed = call(app, "main", "plugin:updater|download_and_install", install_args, sink);
  ASSERT_TRUE(installed.ok) << installed.text;
  ASSERT_GE(frames->size(), 3u);
  EXPECT_EQ(frames->front(),
            R"({"kind":"channel","id":7,"index":0,"message":{"event":"Started","data":{"contentLength":4105}}})");
  // Frames are numbered from 0 without gaps, so with three frames Finished carries index 2.
  EXPECT_EQ(frames->back(), fmt::format(R"({{"kind":"channel","id":7,"index":{},"message":{{"event":"Finished"}}}})",
                                        frames->size() - 1));
  EXPECT_EQ(rig.processes.spawned().size(), 1u);

  const Value close_args(Object{{"rid", Value(rid)}});
  // The install does not use up the resource: it is still there to be closed afterwards. Once
  // closed, its id is refused by both plugins with the same text.
  EXPECT_TRUE(call(app, "main", "plugin:resources|close", close_args).ok);
  const std::string invalid = fmt::format("resource id {} is invalid", rid);
  EXPECT_EQ(call(app, "main", "plugin:resources|close", close_args).text, invalid);
  EXPECT_EQ(call(app, "main", "plugin:updater|download_and_install", install_args, sink).text, invalid);
  // An id that is not in the table gets the same answer as one that was closed.
  EXPECT_EQ(call(app, "main", "plugin:resources|close", Value(Object{{"rid", Value(std::uint64_t{99})}})).text,
            "resource id 99 is invalid");
}

}  // namespace
}  // namespace voxella::framework
