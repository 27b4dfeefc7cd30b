#pragma once
// The recognition services of the running program: the rewrite prewarm, the stream preconnect and
// the streaming session on the async runtime, over the shared HTTP client and the process's
// backend access. The Windows build has no stream client yet, so there the preconnect says so and
// returns nothing, and the session's connections fail at once: it recognises the recording over
// the HTTP fallback. A recording that is not streamed is recognised by the batch task, which
// reads the own key through the credential store.

#include <memory>

#include "adapters/storage/database_manager.h"
#include "app/runtime/loop/runtime_ports.h"
#include "base/runtime/runtime.h"
#include "core/recognition/asr_batch.h"

namespace voxella::app::runtime {

// `credentials` is the process's credential store behind its lock (its store may be absent).
std::shared_ptr<RecognitionServices> proxy_recognition(base::Runtime& runtime,
                                                       storage::LocalAppDataSource local_app_data,
                                                       std::shared_ptr<core::GuardedCredentialStore> credentials);

}  // namespace voxella::app::runtime
