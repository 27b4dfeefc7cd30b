#pragma once
// RAII owners of the Win32 handles the ports hold, the conversions between the ports' integer
// handles and the system's pointer-sized ones, and the system's error codes as port errors.
// Every handle a port opens lives in one of these, so no way out of a call leaks it.

#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>

#include "platform/os/os_result.h"

namespace voxella::platform::win32 {

// The ports carry handles as 64-bit integers; on x64 a HANDLE, HWND or HGLOBAL fits exactly.
template <class H>
H to_handle(std::uint64_t value) {
  return reinterpret_cast<H>(static_cast<std::uintptr_t>(value));
}
template <class H>
std::uint64_t from_handle(H handle) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
}

// A kernel object handle closed with CloseHandle; INVALID_HANDLE_VALUE and null both mean none.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset(HANDLE handle = nullptr) {
    if (valid()) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// A COM interface pointer released on destruction.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { reset(); }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) {
      reset();
      ptr_ = std::exchange(other.ptr_, nullptr);
    }
    return *this;
  }
  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  // For out-parameters: releases the current pointer first.
  T** put() {
    reset();
    return &ptr_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (ptr_ != nullptr) ptr_->Release();
    ptr_ = nullptr;
  }

 private:
  T* ptr_ = nullptr;
};

// A string the shell allocated with CoTaskMemAlloc.
class CoTaskMemString {
 public:
  CoTaskMemString() = default;
  ~CoTaskMemString() { CoTaskMemFree(text_); }
  CoTaskMemString(const CoTaskMemString&) = delete;
  CoTaskMemString& operator=(const CoTaskMemString&) = delete;
  PWSTR* put() {
    CoTaskMemFree(text_);
    text_ = nullptr;
    return &text_;
  }
  const wchar_t* get() const { return text_; }

 private:
  PWSTR text_ = nullptr;
};

// wchar_t and char16_t are both UTF-16 units on Windows.
inline std::u16string to_u16(const wchar_t* text, std::size_t length) {
  return std::u16string(reinterpret_cast<const char16_t*>(text), length);
}
inline std::u16string to_u16(const wchar_t* text) { return to_u16(text, wcslen(text)); }
inline std::wstring to_wide(std::u16string_view text) {
  return std::wstring(reinterpret_cast<const wchar_t*>(text.data()), text.size());
}

// The calling thread's last error as a port error number.
inline std::uint32_t last_error() { return static_cast<std::uint32_t>(GetLastError()); }
// A failed COM call's HRESULT, or a registry call's status, as the port error it carries as is.
inline os::OsError hresult_error(HRESULT hr) { return os::os_error(static_cast<std::uint32_t>(hr)); }
inline os::OsError status_error(LSTATUS code) { return os::os_error(static_cast<std::uint32_t>(code)); }

}  // namespace voxella::platform::win32
