/*
 * Runs the context build on a named thread with a larger stack and hands the result, or a prefixed
 * error, back to the waiting caller.
 */
#include "main/context_thread.h"

#include <optional>
#include <string>
#include <utility>

#include "main/stack_thread.h"

namespace voxella::main {

ApplicationContext build_context_thread_main(std::unique_ptr<PageStore> pages) {
  return generate_context(std::move(pages));
}

base::Result<ApplicationContext> build_context_on_stack_thread(std::unique_ptr<PageStore> pages) {
  std::optional<ApplicationContext> built;
  // The thread only touches `built` and `pages`; both outlive it because the join comes first.
  auto thread = StackThread::start(std::string(kContextThreadName), kContextThreadStackBytes,
                                   [&built, &pages] { built.emplace(build_context_thread_main(std::move(pages))); });
  if (!thread.ok()) return base::Err(std::string(kContextThreadCreateFailed) + ": " + thread.error());
  if (auto joined = thread->join(); !joined.ok()) {
    return base::Err(std::string(kContextBuildFailed) + ": " + joined.error());
  }
  // Relies on a successful join meaning that the thread body filled `built`. The context is moved
  // out because it owns the page store and cannot be copied.
  return std::move(*built);
}

}  // namespace voxella::main
