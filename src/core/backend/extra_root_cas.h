#pragma once
// Extra root certificates an HTTP client trusts, read once from PEM text and handed to every
// transfer's TLS library. The build picks the implementation of its TLS library: OpenSSL on
// Linux (the roots are trusted beside the system's), Schannel on Windows (curl checks the chain
// against these roots itself; Schannel offers no way to add roots to the system store for one
// connection).
//
// Release builds also keep every TLS secret inside the process, whatever SSLKEYLOGFILE says.

#include <curl/curl.h>

#include <memory>
#include <string_view>

#include "base/result.h"

namespace voxella::core {

#ifdef NDEBUG
inline constexpr bool kHonourTlsKeyLog = false;
#else
inline constexpr bool kHonourTlsKeyLog = true;
#endif

class ExtraRootCas {
 public:
  ExtraRootCas();
  ~ExtraRootCas();
  ExtraRootCas(ExtraRootCas&&) noexcept;
  ExtraRootCas& operator=(ExtraRootCas&&) noexcept;

  // At least one PEM certificate, or an error naming what is wrong with the text.
  static base::Result<ExtraRootCas> parse(std::string_view pem);

  bool empty() const;
  // Sets the transfer up to trust these roots (and, in release builds, to write no key log);
  // the object must outlive the transfer.
  void apply(CURL* easy) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace voxella::core
