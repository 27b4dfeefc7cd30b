/*
 * Serves the recognition port from the async runtime, the local data source and the credential
 * store. Streaming sessions and the key read are awaited by the caller, while the prewarm and the
 * batch transcription are spawned and left to run. The streaming sessions share one connector,
 * made when the object is built.
 */
#include "app/runtime/recording/recognition_services.h"

#include <string>
#include <utility>

#include "adapters/storage/telemetry_service.h"
#include "core/recognition/asr_http.h"
#include "core/recognition/asr_orchestrator.h"
#include "core/recognition/asr_stream_link.h"
#include "core/recognition/asr_stream_preconnect.h"

namespace voxella::app::runtime {
namespace {

class ProxyRecognition final : public RecognitionServices {
 public:
  ProxyRecognition(base::Runtime& runtime, storage::LocalAppDataSource local_app_data,
                   std::shared_ptr<core::GuardedCredentialStore> credentials)
      : runtime_(runtime),
        local_app_data_(std::move(local_app_data)),
        connector_(core::websocket_stream_connector()),
        credentials_(std::move(credentials)) {}

  void trigger_rewrite_prewarm(std::string base_url, std::string trace_id) override {
    runtime_.spawn(core::trigger_rewrite_prewarm(std::move(base_url), std::move(trace_id)));
  }

  std::unique_ptr<core::StreamPreconnect> start_stream_preconnect(std::string base_url, std::string trace_id,
                                                                  std::vector<std::string> hotwords,
                                                                  core::StreamOptions options) override {
    return std::make_unique<core::StreamPreconnect>(
        core::start_stream_preconnect(runtime_, base_url, trace_id, std::move(hotwords), std::move(options)));
  }

  core::PipelineTraceWriter pipeline_trace_writer() override {
    return [source = local_app_data_](const model::AudioPipelineTrace& trace) {
      storage::record_audio_pipeline_trace(source, trace);
    };
  }

  // The body starts when awaited and then reads members through this, so the caller must keep the
  // service alive; run_streaming_session does so by holding the shared pointer.
  boost::asio::awaitable<base::Result<AsrTranscript>> transcribe_streaming(
      core::StreamingRecognition recognition) override {
    core::StreamingSessionSettings settings;
    settings.runtime = &runtime_;
    settings.connector = connector_;
    // The same writer serves callers of the port and the session, so both store their traces in
    // the same place.
    settings.write_trace = pipeline_trace_writer();
    co_return co_await core::transcribe_streaming(std::move(recognition), std::move(settings));
  }

  boost::asio::awaitable<std::optional<std::string>> load_byok_key() override {
    // The job holds its own reference to the store, which therefore stays alive while a blocking
    // thread reads it.
    auto read = [credentials = credentials_] { return core::load_byok_key_blocking(*credentials); };
    try {
      // The key read blocks, so it runs off the async threads and this coroutine waits for its
      // answer.
      co_return co_await runtime_.run_blocking(std::move(read));
    } catch (const std::exception&) {
      co_return std::nullopt;  // a job that ended abnormally read no key
    }
  }

  void run_batch_transcription(core::BatchTranscriptionRequest request) override {
    // Nothing is returned here; the request carries the sender through which the result reaches
    // the loop.
    runtime_.spawn(core::run_batch_transcription(std::move(request)));
  }

 private:
  base::Runtime& runtime_;
  storage::LocalAppDataSource local_app_data_;
  std::shared_ptr<core::StreamConnector> connector_;
  std::shared_ptr<core::GuardedCredentialStore> credentials_;
};

}  // namespace

std::shared_ptr<RecognitionServices> proxy_recognition(base::Runtime& runtime,
                                                       storage::LocalAppDataSource local_app_data,
                                                       std::shared_ptr<core::GuardedCredentialStore> credentials) {
  // A null pointer is replaced by a default store, because load_byok_key dereferences it without a
  // test.
  if (!credentials) credentials = std::make_shared<core::GuardedCredentialStore>();
  return std::make_shared<ProxyRecognition>(runtime, std::move(local_app_data), std::move(credentials));
}

}  // namespace voxella::app::runtime
