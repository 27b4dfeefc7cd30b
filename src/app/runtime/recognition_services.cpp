/*
 * Serves the recognition port from the async runtime and the local data source. The prewarm is
 * spawned and not awaited, the preconnect is handed to the caller to own, and the trace writer
 * stores pipeline traces. On Windows the preconnect is null, so callers must accept an empty
 * pointer.
 */
#include "app/runtime/recognition_services.h"

#include <utility>

#include "adapters/storage/telemetry_service.h"
#include "base/log.h"
#include "core/asr_http.h"
#include "core/asr_stream_preconnect.h"

namespace voxella::app::runtime {
namespace {

// Read in the Windows branch alone; the attribute keeps other builds free of an unused warning.
[[maybe_unused]] constexpr std::string_view kNoStreamClientLine =
    "[asr-stream] preconnect skipped: no stream client in this build";

class ProxyRecognition final : public RecognitionServices {
 public:
  ProxyRecognition(base::Runtime& runtime, storage::LocalAppDataSource local_app_data)
      : runtime_(runtime), local_app_data_(std::move(local_app_data)) {}

  void trigger_rewrite_prewarm(std::string base_url, std::string trace_id) override {
    runtime_.spawn(core::trigger_rewrite_prewarm(std::move(base_url), std::move(trace_id)));
  }

  std::unique_ptr<core::StreamPreconnect> start_stream_preconnect(std::string base_url, std::string trace_id,
                                                                  std::vector<std::string> hotwords,
                                                                  core::StreamOptions options) override {
#ifdef _WIN32
    (void)base_url;
    (void)trace_id;
    (void)hotwords;
    (void)options;
    base::log_line(kNoStreamClientLine);
    return nullptr;
#else
    return std::make_unique<core::StreamPreconnect>(
        core::start_stream_preconnect(runtime_, base_url, trace_id, std::move(hotwords), std::move(options)));
#endif
  }

  core::PipelineTraceWriter pipeline_trace_writer() override {
    // The writer captures its own copy of the data source, so it does not depend on this object
    // staying alive.
    return [source = local_app_data_](const model::AudioPipelineTrace& trace) {
      storage::record_audio_pipeline_trace(source, trace);
    };
  }

 private:
  // Held by reference, so the runtime must outlive this object; the data source is held by value.
  base::Runtime& runtime_;
  storage::LocalAppDataSource local_app_data_;
};

}  // namespace

std::shared_ptr<RecognitionServices> proxy_recognition(base::Runtime& runtime,
                                                       storage::LocalAppDataSource local_app_data) {
  return std::make_shared<ProxyRecognition>(runtime, std::move(local_app_data));
}

}  // namespace voxella::app::runtime
