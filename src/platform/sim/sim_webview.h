#pragma once
// The webviews of the simulated desktop, one per window label, shaped like WebView2's objects.
// Switches make each step fail with a chosen HRESULT, or play an old runtime whose settings
// object knows no newer interface; the references still held show a caller that forgot one.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/os/webview_port.h"

namespace voxella::platform::sim {

enum class WebviewCall { GetCoreWebView2, GetSettings, QuerySettings3, PutAcceleratorKeys };

class SimWebviews {
 public:
  SimWebviews();
  ~SimWebviews();
  SimWebviews(const SimWebviews&) = delete;
  SimWebviews& operator=(const SimWebviews&) = delete;

  // The controller of the window `label`'s webview, made on first use.
  std::shared_ptr<os::CoreWebView2Controller> controller(const std::string& label);

  void set_fault(WebviewCall call, std::optional<std::uint32_t> hresult);
  // An old runtime: the QueryInterface for the newer settings succeeds with no interface.
  void set_old_runtime(bool old);
  // Whether the browser accelerator keys are on in `label`'s webview (on until switched off).
  bool accelerator_keys_enabled(const std::string& label) const;
  // References handed out and not released, over every webview.
  int live_references() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace voxella::platform::sim
