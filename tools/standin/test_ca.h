#pragma once
// A certificate authority made in memory for one test run, so TLS tests
// verify peers for real (no verification switched off) against a CA that
// exists nowhere else.
#include <string>
#include <utility>
#include <vector>

namespace zemlo::test {

enum class KeyType { kEcP256, kRsa2048 };

// PEM texts; keyPem is PKCS#8 ("BEGIN PRIVATE KEY").
struct TestCert {
  std::string certPem;
  std::string keyPem;
};

class TestCa {
 public:
  // Valid for three days.
  explicit TestCa(KeyType keyType = KeyType::kEcP256);
  // One that outlives many runs, for a stand-in whose users keep its file.
  static TestCa lasting(int days, KeyType keyType = KeyType::kEcP256);
  // A CA written earlier (certPem(), keyPem()). Throws std::runtime_error
  // when the texts do not parse, do not belong together, or the
  // certificate expires within the hour.
  static TestCa fromPem(std::string certPem, std::string keyPem);

  // A leaf signed by this CA: subjectAltName with the given DNS names and IP
  // literals ("127.0.0.1", "::1"), serverAuth, valid from an hour ago for
  // three days. Throws std::runtime_error on a malformed IP literal.
  TestCert issue(const std::vector<std::string>& dnsNames,
                 const std::vector<std::string>& ipAddresses = {},
                 KeyType keyType = KeyType::kEcP256) const;

  // A leaf like issue() makes, but signed by its own key: no CA trusts it.
  static TestCert selfSigned(const std::vector<std::string>& dnsNames,
                             const std::vector<std::string>& ipAddresses = {},
                             KeyType keyType = KeyType::kEcP256);

  const std::string& certPem() const { return ca_.certPem; }
  const std::string& keyPem() const { return ca_.keyPem; }
  // Writes the CA certificate to dir/test-ca.pem (for SSL_CERT_FILE) and
  // returns that path.
  std::string writeCaFile(const std::string& dir) const;

 private:
  TestCa(KeyType keyType, long validitySeconds);
  explicit TestCa(TestCert ca) : ca_(std::move(ca)) {}

  TestCert ca_;
};

}  // namespace zemlo::test
