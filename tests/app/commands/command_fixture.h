#pragma once
// Commands run through the dispatcher as a page calls them: an App with AppServices managed, the
// async runtime, and one call's outcome as text.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/commands/command_dispatcher.h"
#include "base/json/value.h"

namespace voxella::app::commands::testing {

class CommandFixture : public ::testing::Test {
 protected:
  static constexpr auto kAnswerWait = std::chrono::seconds{20};

  CommandFixture() : runtime_(2, 2), channel_(runtime::make_runtime_channel()) {
    services_ = std::make_shared<AppServices>(channel_.first);
    app_.manage(services_);
  }
  ~CommandFixture() override { runtime_.shutdown(); }

  // "ok:" and the JSON answer, the error text, or "no answer" when none came in time.
  // `page` is the calling page's bridge connection (a reload's page is the next one).
  std::string outcome(std::string_view command, std::string_view args, std::string_view label = "main",
                      framework::PageId page = 1) {
    framework::InvokeRequest request;
    request.command = std::string(command);
    request.args_text = std::string(args);
    request.window_label = request.webview_label = std::string(label);
    request.page = page;
    auto promise = std::make_shared<std::promise<framework::InvokeAnswer>>();
    auto future = promise->get_future();
    framework::Responder responder([promise](framework::InvokeAnswer a) { promise->set_value(std::move(a)); });
    EXPECT_TRUE(invoke_handler(app_, runtime_, request, responder)) << command;
    if (future.wait_for(answer_wait_) != std::future_status::ready) return "no answer";
    auto a = future.get();
    return a.ok ? "ok:" + base::json::write(a.value) : a.error;
  }
  std::string outcome_json(std::string_view command, const base::json::Value& args, std::string_view label = "main") {
    return outcome(command, std::string_view(base::json::write(args)), label);
  }

  // A test whose call moves a lot of data raises it: the sanitizer builds are many times slower.
  std::chrono::milliseconds answer_wait_ = kAnswerWait;
  framework::App app_;
  base::Runtime runtime_;
  std::pair<runtime::RuntimeSender, runtime::RuntimeReceiver> channel_;
  std::shared_ptr<AppServices> services_;
};

}  // namespace voxella::app::commands::testing
