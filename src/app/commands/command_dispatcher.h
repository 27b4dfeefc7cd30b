#pragma once
// invoke_handler: the one entry of the pages' command calls. It matches the whole name against
// the command table, decodes the row's inputs in order (the first failure answers), checks the
// calling window, then runs the body in the row's form: inline and sync on the calling (framework)
// thread before returning, async as a task on the runtime. Names not in the table are left to the
// framework. The dispatcher keeps no state; every call is independent.

#include <string>

#include "app/commands/command_call.h"
#include "base/runtime/runtime.h"
#include "framework/app.h"
#include "framework/invoke.h"

namespace voxella::app::commands {

// Handles `request` when its name is a command: answers through `responder` (now, or from the
// spawned task) and returns true. Returns false, touching nothing, for any other name.
bool invoke_handler(framework::App& app, base::Runtime& runtime, framework::InvokeRequest& request,
                    framework::Responder& responder);

// The handler to register with the framework; `app` and `runtime` must outlive it.
framework::InvokeHandler make_invoke_handler(framework::App& app, base::Runtime& runtime);

// Decodes the row's inputs from the request into `call`: the first failing input's error text.
base::Result<void> decode_inputs(Call& call, const framework::InvokeRequest& request);

// The refusal a restricted row answers to `label`, or none when the label is admitted.
std::optional<std::string_view> window_refusal(const CommandRow& row, std::string_view label);

}  // namespace voxella::app::commands
