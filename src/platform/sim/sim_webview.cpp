/*
 * Imitates the chain of WebView2 objects a caller walks to switch the browser accelerator keys:
 * controller, core, settings, then the newer settings interface. Each step first looks for its
 * fault in the shared State, which also holds the key setting per label and the count of
 * references. Controllers share ownership of State, so they keep working after the SimWebviews
 * that made them is gone.
 */
#include "platform/sim/sim_webview.h"

#include "platform/os/os_result.h"

namespace voxella::platform::sim {

struct SimWebviews::State {
  mutable std::mutex mutex;
  std::map<WebviewCall, std::uint32_t> faults;
  bool old_runtime = false;
  std::map<std::string, bool> keys_enabled;  // by label
  std::atomic<int> live{0};

  // Takes the mutex itself, so callers must not hold it yet; the methods below ask for the fault
  // first and lock afterwards.
  std::optional<std::uint32_t> fault(WebviewCall call) const {
    std::lock_guard lock(mutex);
    if (auto it = faults.find(call); it != faults.end()) return it->second;
    return std::nullopt;
  }
};

namespace {

using State = SimWebviews::State;

// Every object handed out counts one reference until released; the objects themselves live as
// long as their webview.
class Counted : public virtual os::ComObject {
 public:
  explicit Counted(State& state) : state_(state) {}
  // Releasing frees nothing. The answer is the count over all webviews, not this object's own.
  std::uint32_t release() override { return static_cast<std::uint32_t>(--state_.live); }
  void add_ref() { ++state_.live; }

 protected:
  State& state_;
};

class Settings final : public Counted, public os::CoreWebView2Settings, public os::CoreWebView2Settings3 {
 public:
  Settings(State& state, std::string label) : Counted(state), label_(std::move(label)) {}
  std::uint32_t query_interface(const os::Guid& iid, void** out) override {
    *out = nullptr;
    if (auto f = state_.fault(WebviewCall::QuerySettings3)) return *f;
    if (iid != os::kIidCoreWebView2Settings3) return os::kENoInterface;
    {
      std::lock_guard lock(state_.mutex);
      // Success with a null pointer: a caller that checks only the result would go on to use null.
      if (state_.old_runtime) return os::kSOk;
    }
    // The cast matters because out is a void pointer: it must hold the address of the Settings3
    // part, not that of the whole object.
    add_ref();
    *out = static_cast<os::CoreWebView2Settings3*>(this);
    return os::kSOk;
  }
  std::uint32_t put_are_browser_accelerator_keys_enabled(bool enabled) override {
    if (auto f = state_.fault(WebviewCall::PutAcceleratorKeys)) return *f;
    std::lock_guard lock(state_.mutex);
    state_.keys_enabled[label_] = enabled;
    return os::kSOk;
  }

 private:
  std::string label_;
};

class Core final : public Counted, public os::CoreWebView2 {
 public:
  Core(State& state, std::string label) : Counted(state), settings_(state, std::move(label)) {}
  std::uint32_t get_settings(os::CoreWebView2Settings** out) override {
    *out = nullptr;
    if (auto f = state_.fault(WebviewCall::GetSettings)) return *f;
    settings_.add_ref();
    *out = &settings_;
    return os::kSOk;
  }

 private:
  Settings settings_;
};

class Controller final : public os::CoreWebView2Controller {
 public:
  Controller(std::shared_ptr<State> state, std::string label) : state_(std::move(state)), core_(*state_, std::move(label)) {}
  std::uint32_t get_core_web_view2(os::CoreWebView2** out) override {
    *out = nullptr;
    if (auto f = state_->fault(WebviewCall::GetCoreWebView2)) return *f;
    core_.add_ref();
    *out = &core_;
    return os::kSOk;
  }

 private:
  // Declared before core_, which is built from *state_ and keeps a plain reference to it.
  std::shared_ptr<State> state_;
  Core core_;
};

}  // namespace

SimWebviews::SimWebviews() : state_(std::make_shared<State>()) {}
SimWebviews::~SimWebviews() = default;

std::shared_ptr<os::CoreWebView2Controller> SimWebviews::controller(const std::string& label) {
  {
    std::lock_guard lock(state_->mutex);
    // emplace leaves an existing entry alone, so asking again for a label does not switch its keys
    // back on.
    state_->keys_enabled.emplace(label, true);
  }
  return std::make_shared<Controller>(state_, label);
}

void SimWebviews::set_fault(WebviewCall call, std::optional<std::uint32_t> hresult) {
  std::lock_guard lock(state_->mutex);
  if (hresult) {
    state_->faults[call] = *hresult;
  } else {
    state_->faults.erase(call);
  }
}

void SimWebviews::set_old_runtime(bool old) {
  std::lock_guard lock(state_->mutex);
  state_->old_runtime = old;
}

bool SimWebviews::accelerator_keys_enabled(const std::string& label) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->keys_enabled.find(label);
  // A label without an entry counts as enabled, like a fresh webview.
  return it == state_->keys_enabled.end() || it->second;
}

// A reference left unreleased still counts after its webview is destroyed.
int SimWebviews::live_references() const { return state_->live.load(); }

}  // namespace voxella::platform::sim
