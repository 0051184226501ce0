#pragma once
// Certificates made at run time for TLS tests: a private CA and a server
// certificate it signs, as PEM files.

#include <filesystem>
#include <string>

namespace lumafen::test {

struct CertificateFiles {
  std::filesystem::path ca;           ///< the CA's certificate, to trust through SSL_CERT_FILE
  std::filesystem::path certificate;  ///< the server's certificate
  std::filesystem::path key;          ///< the server's private key
};

/// Writes a fresh CA and a server certificate for `host` (an IP address or a DNS
/// name) into `folder`. With `expired` the certificate's validity ended yesterday.
/// Raises std::runtime_error when OpenSSL fails.
CertificateFiles makeCertificates(const std::filesystem::path& folder, const std::string& host,
                                  bool expired = false);

}  // namespace lumafen::test
