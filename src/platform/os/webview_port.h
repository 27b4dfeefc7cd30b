#pragma once
// A window's webview as the platform hands it out, shaped like WebView2's COM objects: the
// controller gives the core webview, that gives its settings object, and the settings answer a
// QueryInterface for the newer settings interface. Every pointer handed out carries one
// reference its receiver releases; ComRef does that on every path.

#include <array>
#include <cstdint>
#include <utility>

namespace voxella::platform::os {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  friend bool operator==(const Guid&, const Guid&) = default;
};

// IID_ICoreWebView2Settings3 {FDB5AB74-AF33-4854-84F0-0A631DEB5EBA}.
inline constexpr Guid kIidCoreWebView2Settings3{
    0xFDB5AB74, 0xAF33, 0x4854, {0x84, 0xF0, 0x0A, 0x63, 0x1D, 0xEB, 0x5E, 0xBA}};

class ComObject {
 public:
  virtual ~ComObject() = default;
  virtual std::uint32_t release() = 0;
};

// ICoreWebView2Settings3: the browser accelerator keys switch.
class CoreWebView2Settings3 : public virtual ComObject {
 public:
  // An HRESULT.
  virtual std::uint32_t put_are_browser_accelerator_keys_enabled(bool enabled) = 0;
};

// ICoreWebView2Settings.
class CoreWebView2Settings : public virtual ComObject {
 public:
  // QueryInterface: an HRESULT; on S_OK `*out` is the interface, or null on an old runtime.
  virtual std::uint32_t query_interface(const Guid& iid, void** out) = 0;
};

// ICoreWebView2.
class CoreWebView2 : public virtual ComObject {
 public:
  virtual std::uint32_t get_settings(CoreWebView2Settings** out) = 0;
};

// ICoreWebView2Controller.
class CoreWebView2Controller {
 public:
  virtual ~CoreWebView2Controller() = default;
  virtual std::uint32_t get_core_web_view2(CoreWebView2** out) = 0;
};

// One held reference, released when it goes.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() { reset(); }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ComRef(ComRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  ComRef& operator=(ComRef&& other) noexcept {
    if (this != &other) {
      reset();
      ptr_ = std::exchange(other.ptr_, nullptr);
    }
    return *this;
  }
  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  // Where a call writes the new reference; any held one is released first.
  T** put() {
    reset();
    return &ptr_;
  }
  void reset() {
    if (ptr_) ptr_->release();
    ptr_ = nullptr;
  }

 private:
  T* ptr_ = nullptr;
};

}  // namespace voxella::platform::os
