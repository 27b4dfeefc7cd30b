/*
 * Carries an update from the release manifest to a started installer. check() hands the manifest's
 * answer to read_update_offer(), and the page receives the offer as a resource id, which it sends
 * back to begin the download. From there one shared Download record passes through the HTTP
 * callbacks and finish_download(), then through install() on the blocking runner. The downloading_
 * flag, guarded by mutex_, admits one download at a time and is cleared by the wrapped done
 * callback, so once it is set, each way out must go through download->done.
 */
#include "framework/updater.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <system_error>

#include "base/c_file.h"
#include "base/utf8.h"
#include "core/backend/minisign.h"
#include "framework/app.h"
#include "framework/page_channel.h"
#include "framework/resource_table.h"

namespace voxella::framework {
namespace {

using base::json::Object;
using base::json::Value;
using core::MinisignPublicKey;
using core::MinisignSignature;

constexpr std::string_view kCheckKey = "plugin:updater|check";
constexpr std::string_view kDownloadKey = "plugin:updater|download_and_install";
constexpr auto kManifestTimeout = std::chrono::seconds{30};
constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
constexpr auto kDownloadTimeout = std::chrono::hours{1};
constexpr std::string_view kHttpsPrefix = "https://";
// For version 1.2.3 this gives voxella-1.2.3-setup.exe, and with kPartSuffix
// voxella-1.2.3-setup.exe.part.
constexpr std::string_view kStagedName = "voxella-{}-setup.exe";
constexpr std::string_view kPartSuffix = ".part";

// These texts are formatted through fmt::runtime, which skips the compile-time check: a
// placeholder without a matching argument shows up as an exception at run time.
constexpr std::string_view kManifestFetchFailed = "the release manifest could not be fetched: {}";
constexpr std::string_view kManifestStatus = "the release manifest answered HTTP {}";
constexpr std::string_view kNotHttps = "refused: the update package must come over https, not {}";
constexpr std::string_view kVersionNotSigned = "the update signature's trusted comment does not name version {}";
constexpr std::string_view kAlreadyDownloading = "an update is already being downloaded";
constexpr std::string_view kStagingFailed = "the update cannot be staged: {}";
// finish_download() passes on unchanged a transport error that begins with "the update". A text
// returned from on_body needs that beginning, or it is wrapped in kDownloadFailed.
constexpr std::string_view kWriteFailed = "the update package cannot be written";
constexpr std::string_view kTooLarge = "the update package is larger than {} bytes";
constexpr std::string_view kDownloadFailed = "the update download failed: {}";
constexpr std::string_view kDownloadStalled = "the update download stalled: nothing arrived for {} s";
constexpr std::string_view kDownloadStatus = "the update download answered HTTP {}";
constexpr std::string_view kInstallerFailed = "the update installer could not be started (error {})";
constexpr std::string_view kUpdaterBadRidText =
    "invalid args `rid` for command `download_and_install`: expected a resource id";

// Covers a Download dropped with its file still open. finish_download() closes by hand instead,
// because this deleter loses the result of fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The whole header must be a decimal number that fits 64 bits. "12x", an empty value or an
// overflow counts as no declared length, the same as a missing header.
std::optional<std::uint64_t> content_length(const core::HttpResponse& head) {
  const auto text = head.find_header("Content-Length");
  if (!text) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return n;
}

// Without data the "data" key is left out altogether, as in the Finished message.
Value event_message(std::string_view event, std::optional<Value> data) {
  Object message;
  message.emplace_back("event", Value(std::string(event)));
  if (data) message.emplace_back("data", std::move(*data));
  return Value(std::move(message));
}

Value progress_message(std::uint64_t chunk) {
  Object data;
  data.emplace_back("chunkLength", Value(chunk));
  return event_message("Progress", Value(std::move(data)));
}

// The error is dropped because callers are clearing up and a missing file is a normal case here.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// A missing date still produces its key, with an empty Value, so the page sees the same set of
// keys for each offer.
Value offer_json(ResourceId rid, const UpdateOffer& offer) {
  Object out;
  out.emplace_back("rid", Value(static_cast<std::uint64_t>(rid)));
  out.emplace_back("version", Value(offer.version));
  out.emplace_back("currentVersion", Value(offer.current_version));
  out.emplace_back("date", offer.date ? Value(*offer.date) : Value());
  out.emplace_back("body", Value(offer.body));
  out.emplace_back("rawJson", offer.raw_json);
  return Value(std::move(out));
}

}  // namespace

// The first chunk goes out at once because last_sent_ is empty. With the default gap of about 111
// ms, chunks of 10, 20 and 30 bytes at 0, 50 and 120 ms give 10, nothing, then 50. The gap is
// counted from the last sum let out, not from the last chunk.
std::optional<std::uint64_t> ProgressMerger::add(std::uint64_t chunk) {
  pending_ += chunk;
  const auto now = base::Clock::now();
  if (last_sent_ && now - *last_sent_ < gap_) return std::nullopt;
  last_sent_ = now;
  return std::exchange(pending_, 0);
}

std::optional<std::uint64_t> ProgressMerger::flush() {
  if (pending_ == 0) return std::nullopt;
  return std::exchange(pending_, 0);
}

// One download in flight; the network thread owns it until the completion.
struct Updater::Download {
  UpdateOffer offer;
  MinisignPublicKey key;
  MinisignSignature signature;
  EventSink on_event;
  InstallDone done;
  std::filesystem::path part;
  std::filesystem::path staged;
  // Null once finish_download() has released it for closing.
  std::unique_ptr<std::FILE, FileCloser> file;
  ProgressMerger merger;
  // Set by on_head; empty when the server declares no readable length, and then max_response_bytes
  // alone bounds the body.
  std::optional<std::uint64_t> declared_length;
  bool write_failed = false;
};

// The process port is kept by reference and must outlive the updater, including downloads in
// flight, whose callbacks hold the updater by shared pointer.
Updater::Updater(UpdaterSettings settings, platform::os::ProcessPort& processes, BlockingRunner blocking)
    : settings_(std::move(settings)), processes_(processes), blocking_(std::move(blocking)) {}

void Updater::check(CheckDone done) {
  core::HttpRequest request;
  request.url = settings_.endpoint;
  request.timeout = kManifestTimeout;
  request.max_response_bytes = kMaxManifestBytes;
  request.skip_failed_body = true;
  request.header("Accept", "application/json");
  settings_.http->start(std::move(request), [self = shared_from_this(), done = std::move(done)](core::HttpResult r) {
    if (!r.ok()) return done(base::Err(fmt::format(fmt::runtime(kManifestFetchFailed), r.error().message)));
    const core::HttpResponse& answer = r.response();
    // 204 means there is no release to offer: a success with an empty optional, not an error.
    if (answer.status == 204) return done(std::optional<UpdateOffer>{});
    if (answer.status != 200) return done(base::Err(fmt::format(fmt::runtime(kManifestStatus), answer.status)));
    done(read_update_offer(answer.body, self->settings_.current_version));
  });
}

// Failures found before the request starts call `done` on the caller's thread, before this method
// returns. The offer is copied into the Download, so the reference need last only for the call.
void Updater::download_and_install(const UpdateOffer& offer, EventSink on_event, InstallDone done) {
  // Everything that needs no package is settled before a byte is fetched.
  if (!offer.url.starts_with(kHttpsPrefix)) return done(base::Err(fmt::format(fmt::runtime(kNotHttps), offer.url)));
  auto key = core::read_minisign_public_key(settings_.public_key);
  if (!key) return done(base::Err(key.error()));
  auto signature = core::read_minisign_signature(offer.signature);
  if (!signature) return done(base::Err(signature.error()));
  // The trusted comment carries its own signature, so it can be checked without the package. This
  // must come before the version test below, which relies on the comment's text.
  if (auto comment = core::verify_minisign_comment(*key, *signature); !comment) return done(comment);
  if (!core::trusted_comment_names_version(signature->trusted_comment, offer.version)) {
    return done(base::Err(fmt::format(fmt::runtime(kVersionNotSigned), offer.version)));
  }
  {
    std::lock_guard lock(mutex_);
    if (downloading_) return done(base::Err(std::string(kAlreadyDownloading)));
    downloading_ = true;
  }
  auto download = std::make_shared<Download>();
  download->offer = offer;
  download->key = *key;
  download->signature = std::move(*signature);
  download->on_event = std::move(on_event);
  // The flag is cleared before the caller's callback runs, so that callback may start another
  // download. Skipping this wrapper would leave downloading_ set and refuse each later attempt.
  download->done = [self = shared_from_this(), done = std::move(done)](base::Result<void> result) {
    {
      std::lock_guard lock(self->mutex_);
      self->downloading_ = false;
    }
    done(std::move(result));
  };
  // The version is a strict semantic version, so the name stays inside the folder.
  download->staged = settings_.staging_folder / fmt::format(fmt::runtime(kStagedName), offer.version);
  download->part = download->staged;
  download->part += std::string(kPartSuffix);
  std::error_code ec;
  std::filesystem::create_directories(settings_.staging_folder, ec);
  if (ec) return download->done(base::Err(fmt::format(fmt::runtime(kStagingFailed), ec.message())));
  // A successful install leaves its package behind, so one of the same version may still lie here.
  remove_quietly(download->staged);
  // "wb" empties a part file left by an interrupted run.
  download->file.reset(base::open_c_file(download->part, "wb"));
  if (!download->file) {
    return download->done(base::Err(fmt::format(fmt::runtime(kStagingFailed), "the file cannot be created")));
  }

  core::HttpRequest request;
  request.url = offer.url;
  request.timeout = kDownloadTimeout;
  request.stall_limit = kDownloadStallLimit;
  request.max_response_bytes = static_cast<std::size_t>(settings_.max_package_bytes);
  request.skip_failed_body = true;
  request.body_stream = std::make_shared<core::HttpRequest::BodyStream>();
  const std::uint64_t cap = settings_.max_package_bytes;
  // The status is not judged here but in finish_download(), so Started can precede a failure. Its
  // contentLength is an empty Value when no length was declared.
  request.body_stream->on_head = [download](int status, const std::vector<core::HttpHeader>& headers) {
    download->declared_length = content_length(core::HttpResponse{.status = status, .headers = headers, .body = {}});
    Object data;
    data.emplace_back("contentLength", download->declared_length ? Value(*download->declared_length) : Value());
    download->on_event(event_message("Started", Value(std::move(data))));
  };
  request.body_stream->on_body = [download, cap](std::string_view piece) -> base::Result<void> {
    // Refuses an oversized package at its first piece, before anything is written, instead of
    // after the cap has been downloaded.
    if (download->declared_length && *download->declared_length > cap) {
      return base::Err(fmt::format(fmt::runtime(kTooLarge), cap));
    }
    if (std::fwrite(piece.data(), 1, piece.size(), download->file.get()) != piece.size()) {
      download->write_failed = true;
      return base::Err(std::string(kWriteFailed));
    }
    if (auto merged = download->merger.add(piece.size())) download->on_event(progress_message(*merged));
    return {};
  };
  settings_.http->start(std::move(request), [self = shared_from_this(), download](core::HttpResult r) {
    self->finish_download(download, std::move(r));
  });
}

void Updater::finish_download(std::shared_ptr<Download> download, core::HttpResult result) {
  // Closing comes first for two reasons: buffered bytes may fail to reach the disk only now, and
  // Windows generally will not remove or rename a file that is still open.
  const bool closed = download->file && std::fclose(download->file.release()) == 0;
  auto fail = [&](std::string why) {
    remove_quietly(download->part);
    download->done(base::Err(std::move(why)));
  };
  if (!result.ok()) {
    if (result.error().kind == core::HttpErrorKind::Stalled) {
      return fail(fmt::format(fmt::runtime(kDownloadStalled), kDownloadStallLimit.count()));
    }
    const std::string& message = result.error().message;
    // The client reports its own size limit only as text, so the match is on the wording; it is
    // turned into the same message on_body gives.
    if (message.starts_with("response body larger than")) {
      return fail(fmt::format(fmt::runtime(kTooLarge), settings_.max_package_bytes));
    }
    return fail(message.starts_with("the update") ? message : fmt::format(fmt::runtime(kDownloadFailed), message));
  }
  const int status = result.response().status;
  if (status < 200 || status > 299) return fail(fmt::format(fmt::runtime(kDownloadStatus), status));
  if (!closed) return fail(std::string(kWriteFailed));
  // Repeats the test from on_body for an answer that declared too much but delivered no body
  // piece.
  if (download->declared_length && *download->declared_length > settings_.max_package_bytes) {
    return fail(fmt::format(fmt::runtime(kTooLarge), settings_.max_package_bytes));
  }
  // The remainder goes out before Finished, so the chunk lengths the page adds up equal the bytes
  // received. Finished means the transfer ended, not that the signature holds; that verdict comes
  // through `done`.
  if (auto rest = download->merger.flush()) download->on_event(progress_message(*rest));
  download->on_event(event_message("Finished", std::nullopt));
  blocking_([self = shared_from_this(), download] { self->install(download); });
}

// The package gets its final name only after its signature has been verified, and the spawn uses
// that name. Until the rename a failure removes the part file, afterwards the staged one.
void Updater::install(std::shared_ptr<Download> download) {
  if (auto verified = core::verify_minisign_file(download->part, download->key, download->signature); !verified) {
    remove_quietly(download->part);
    return download->done(verified);
  }
  std::error_code ec;
  std::filesystem::rename(download->part, download->staged, ec);
  if (ec) {
    remove_quietly(download->part);
    return download->done(base::Err(fmt::format(fmt::runtime(kStagingFailed), ec.message())));
  }
#ifdef _WIN32
  const std::u16string installer = download->staged.u16string();
#else
  const std::u16string installer = base::utf8::to_utf16(download->staged.string());
#endif
  auto started = processes_.spawn(installer, {});
  if (!started) {
    remove_quietly(download->staged);
    return download->done(base::Err(fmt::format(fmt::runtime(kInstallerFailed), started.error())));
  }
  download->done(base::Ok());
}

void register_updater_plugin(App& app, std::shared_ptr<Updater> updater, std::shared_ptr<ResourceTable> resources) {
  app.register_plugin_command(std::string(kCheckKey), [updater, resources](InvokeRequest&, Responder out) {
    // std::function needs a copyable callable, so the responder is shared rather than moved into
    // the callback.
    auto responder = std::make_shared<Responder>(std::move(out));
    updater->check([responder, resources](base::Result<std::optional<UpdateOffer>> found) {
      if (!found) return responder->reject(found.error());
      // No newer release resolves with an empty Value, not with a rejection.
      if (!*found) return responder->resolve(Value());
      auto offer = std::make_shared<UpdateOffer>(std::move(**found));
      // The table and the JSON share one offer; the id sent here is what the download command
      // looks up.
      const ResourceId rid = resources->add(offer);
      responder->resolve(offer_json(rid, *offer));
    });
  });
  app.register_plugin_command(std::string(kDownloadKey), [updater, resources](InvokeRequest& r, Responder out) {
    const auto* rid = r.payload.find("rid");
    if (!rid || rid->kind() != Value::Kind::UInt) return out.reject(std::string(kUpdaterBadRidText));
    auto offer = resources->get<UpdateOffer>(rid->as_uint());
    if (!offer) return out.reject(offer.error());
    auto channel = PageChannel::from_argument(r, "onEvent", "download_and_install");
    if (!channel) return out.reject(channel.error());
    // The responder is moved only after the last early rejection, since those still use `out`.
    auto responder = std::make_shared<Responder>(std::move(out));
    updater->download_and_install(
        **offer, [channel = *channel](const Value& message) { channel.send(message); },
        [responder](base::Result<void> done) {
          if (!done) return responder->reject(done.error());
          responder->resolve(Value());
        });
  });
}

}  // namespace voxella::framework
