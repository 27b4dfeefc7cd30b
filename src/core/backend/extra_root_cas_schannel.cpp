#include <string>

#include "core/backend/extra_root_cas.h"
#include "core/backend/http_client.h"

namespace voxella::core {
namespace {

constexpr std::string_view kNoCertificateText = "extra root CA text holds no PEM certificate";
constexpr std::string_view kPemBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kPemEnd = "-----END CERTIFICATE-----";

}  // namespace

struct ExtraRootCas::Impl {
  std::string pem;  // curl reads the certificates from it for each transfer
};

ExtraRootCas::ExtraRootCas() = default;
ExtraRootCas::~ExtraRootCas() = default;
ExtraRootCas::ExtraRootCas(ExtraRootCas&&) noexcept = default;
ExtraRootCas& ExtraRootCas::operator=(ExtraRootCas&&) noexcept = default;

base::Result<ExtraRootCas> ExtraRootCas::parse(std::string_view pem) {
  // Schannel decodes the certificates only at the handshake; a text without one complete PEM
  // block is refused here so the mistake shows when the client is made, as on Linux.
  const auto begin = pem.find(kPemBegin);
  if (begin == std::string_view::npos || pem.find(kPemEnd, begin + kPemBegin.size()) == std::string_view::npos) {
    return base::Err(std::string(kNoCertificateText));
  }
  ExtraRootCas cas;
  cas.impl_ = std::make_unique<Impl>();
  cas.impl_->pem = std::string(pem);
  return cas;
}

bool ExtraRootCas::empty() const { return !impl_; }

void ExtraRootCas::apply(CURL* easy) const {
  if (empty()) return;
  curl_blob blob{};
  blob.data = impl_->pem.data();
  blob.len = impl_->pem.size();
  blob.flags = CURL_BLOB_NOCOPY;
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
}

// Schannel never writes a key log, so there is no request to forget.
void forget_tls_key_log_request() {}

}  // namespace voxella::core
