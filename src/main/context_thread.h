#pragma once
// Building the application context at start-up on a thread of its own with an 8 MiB stack, while
// the process entry waits for it. Either failure here is fatal to start-up.

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "main/application_context.h"
#include "main/page_store.h"

namespace voxella::main {

inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kContextThreadName = "gen-app-context";
// Error prefixes; the OS error or the failure's message follows ": ".
inline constexpr std::string_view kContextThreadCreateFailed = "unable to create thread with 8MiB stack";
inline constexpr std::string_view kContextBuildFailed = "generated context failed during creation";

// The body of the context thread: builds the context from `pages`.
ApplicationContext build_context_thread_main(std::unique_ptr<PageStore> pages);

// Runs build_context_thread_main on the 8 MiB thread and waits for it. Fails with
// "unable to create thread with 8MiB stack: <os error>" or
// "generated context failed during creation: <message>".
base::Result<ApplicationContext> build_context_on_stack_thread(std::unique_ptr<PageStore> pages);

}  // namespace voxella::main
