#pragma once
// The updater plugin: `plugin:updater|check` fetches the release manifest and lends a newer
// release to the page as a resource; `plugin:updater|download_and_install` {rid, onEvent}
// streams its package to a staging file in the data folder, reporting Started, Progress and
// Finished on the page's channel, verifies the minisign signature and only then starts the
// installer through the process port. The page restarts the program afterwards.
//
// The manifest is not signed, the package is: its trusted comment must name the manifest's
// version, so an older package signed with the same key is never installed as a new one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json/value.h"
#include "base/result.h"
#include "base/runtime/clock.h"
#include "core/backend/http_client.h"
#include "framework/release_manifest.h"
#include "main/semantic_version.h"
#include "platform/os/process_port.h"

namespace voxella::framework {

class App;
class ResourceTable;

// Progress of one download is merged so a page hears at most ten messages a second.
inline constexpr base::Clock::duration kProgressGap = base::Clock::duration{std::chrono::seconds{1}} / 9;
// The largest package the updater takes.
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{512} << 20;
// A package server that sends nothing this long ends the download, well before its hour's bound.
inline constexpr std::chrono::seconds kDownloadStallLimit{60};

// Sums chunk lengths and lets a sum out at most once per gap, with nothing lost: the chunks of one
// gap become one Progress whose length is their sum, and flush() gives what is left at the end.
// One more message at the end keeps the rate within ten a second with a gap of a ninth.
class ProgressMerger {
 public:
  explicit ProgressMerger(base::Clock::duration gap = kProgressGap) : gap_(gap) {}
  std::optional<std::uint64_t> add(std::uint64_t chunk);
  std::optional<std::uint64_t> flush();

 private:
  base::Clock::duration gap_;
  std::optional<base::Clock::time_point> last_sent_;
  std::uint64_t pending_ = 0;
};

struct UpdaterSettings {
  std::string endpoint;    // the release manifest's https address
  std::string public_key;  // base64 of the minisign public-key file
  main::SemanticVersion current_version;
  std::filesystem::path staging_folder;  // in the data folder; holds only a package in flight
  std::uint64_t max_package_bytes = kMaxPackageBytes;
  std::shared_ptr<core::HttpClient> http;
};

// Runs a job off the calling thread (the blocking pool): verifying a package reads all of it.
using BlockingRunner = std::function<void(std::function<void()>)>;

class Updater : public std::enable_shared_from_this<Updater> {
 public:
  using CheckDone = std::function<void(base::Result<std::optional<UpdateOffer>>)>;
  using EventSink = std::function<void(const base::json::Value& message)>;
  using InstallDone = std::function<void(base::Result<void>)>;

  Updater(UpdaterSettings settings, platform::os::ProcessPort& processes, BlockingRunner blocking);

  // Fetches the manifest; `done` runs once, on the network thread.
  void check(CheckDone done);
  // Downloads, verifies and starts the installer of `offer`; `done` runs once. Any failure leaves
  // no file in the staging folder, and nothing is started unless the signature holds.
  void download_and_install(const UpdateOffer& offer, EventSink on_event, InstallDone done);

  const UpdaterSettings& settings() const { return settings_; }

 private:
  struct Download;
  void finish_download(std::shared_ptr<Download> download, core::HttpResult result);
  void install(std::shared_ptr<Download> download);

  UpdaterSettings settings_;
  platform::os::ProcessPort& processes_;
  BlockingRunner blocking_;
  std::mutex mutex_;
  bool downloading_ = false;
};

// Registers `plugin:updater|check` and `plugin:updater|download_and_install` over `resources`.
void register_updater_plugin(App& app, std::shared_ptr<Updater> updater, std::shared_ptr<ResourceTable> resources);

}  // namespace voxella::framework
