/*
 * Builds a throwaway certificate authority and a server certificate signed by it, then writes both
 * certificates and the server's key as PEM files. makeCertificates() makes the CA first because
 * the server certificate needs its name and signature; the CA's key stays in memory. Both
 * certificates go through makeCertificate(), which fills the fields, adds the extensions and
 * signs. Failures passed to check() become std::runtime_error, and the unique_ptr owners free keys
 * and certificates on the way out.
 */
#include "support/certificates.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace lumafen::test {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL failed to ") + what);
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "make a key");
  return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "make an extension");
  // X509_add_ext() stores a copy, and -1 appends it, so the original is still owned here and has
  // to be freed.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `key`, signed by `signingKey`: self-signed when `issuer` is null.
Certificate makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* signingKey,
                            long serial, long fromSeconds, long untilSeconds,
                            const std::vector<std::pair<int, std::string>>& extensions) {
  Certificate certificate(X509_new(), X509_free);
  // Version numbers count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), fromSeconds);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), untilSeconds);
  X509_set_pubkey(certificate.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // A self-signed certificate copies its issuer name from itself, so the subject must already be
  // filled in here.
  X509* signer = issuer ? issuer : certificate.get();
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
  for (const auto& [nid, value] : extensions) addExtension(certificate.get(), signer, nid, value);
  // Signing comes last because the signature covers the fields and extensions set above.
  check(X509_sign(certificate.get(), signingKey, EVP_sha256()) != 0, "sign a certificate");
  return certificate;
}

// A null certificate or key is skipped. An existing file is overwritten, and the key is written
// unencrypted.
void writePem(const std::filesystem::path& file, X509* certificate, EVP_PKEY* key) {
  std::unique_ptr<FILE, decltype(&fclose)> out(std::fopen(file.c_str(), "w"), fclose);
  check(out != nullptr, "open a PEM file");
  if (certificate) check(PEM_write_X509(out.get(), certificate) == 1, "write a certificate");
  if (key) check(PEM_write_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write a key");
}

}  // namespace

CertificateFiles makeCertificates(const std::filesystem::path& folder, const std::string& host, bool expired) {
  constexpr long kDay = 24 * 3600;
  std::filesystem::create_directories(folder);
  Key caKey = newKey();
  Certificate ca = makeCertificate(caKey.get(), "Lumafen Test CA", nullptr, caKey.get(), 1, -kDay, 30 * kDay,
                                   {{NID_basic_constraints, "critical,CA:TRUE"},
                                    {NID_key_usage, "critical,keyCertSign,cRLSign"}});
  unsigned char address[16];
  const bool isAddress = inet_pton(AF_INET, host.c_str(), address) == 1;
  Key serverKey = newKey();
  // Offsets count from now: an expired certificate runs from -3 days to -1 day, a current one from
  // -1 day to +30 days.
  Certificate server = makeCertificate(serverKey.get(), host, ca.get(), caKey.get(), 2,
                                       expired ? -3 * kDay : -kDay, expired ? -kDay : 30 * kDay,
                                       {{NID_subject_alt_name, (isAddress ? "IP:" : "DNS:") + host},
                                        {NID_ext_key_usage, "serverAuth"}});

  CertificateFiles files{folder / "ca.pem", folder / "server.pem", folder / "server-key.pem"};
  writePem(files.ca, ca.get(), nullptr);
  writePem(files.certificate, server.get(), nullptr);
  writePem(files.key, nullptr, serverKey.get());
  return files;
}

}  // namespace lumafen::test
