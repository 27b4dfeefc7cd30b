#pragma once
// A certificate authority made at test time, so HTTPS tests run against real TLS with full
// verification and no key material is checked in. Clients trust it through their extra-CA
// setting; servers present a certificate it issued for 127.0.0.1 and localhost.

#include <string>

namespace voxella::test_support {

struct ServerIdentity {
  std::string certificate_pem;  // the server certificate followed by the CA certificate
  std::string private_key_pem;
};

// The names a test server answers to. On Windows 127.0.0.1 is also listed as a DNS name: curl's
// Schannel backend (7.88), verifying a chain against extra roots itself, matches the host only
// against the certificate's DNS names, so an IP entry alone would refuse every loopback call.
#ifdef _WIN32
inline constexpr const char* kLoopbackServerNames = "IP:127.0.0.1,DNS:localhost,DNS:127.0.0.1";
#else
inline constexpr const char* kLoopbackServerNames = "IP:127.0.0.1,DNS:localhost";
#endif

class TestCa {
 public:
  // Generates a fresh P-256 CA; throws std::runtime_error when OpenSSL refuses (a broken test host).
  TestCa();

  const std::string& certificate_pem() const { return ca_certificate_pem_; }
  // A server certificate for `subject_alt_names` (OpenSSL's list form), valid for a day.
  ServerIdentity issue_server_identity(const char* subject_alt_names = kLoopbackServerNames) const;

 private:
  std::string ca_certificate_pem_;
  std::string ca_key_pem_;
};

}  // namespace voxella::test_support
