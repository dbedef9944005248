/*
 * Makes keys and X.509 certificates with OpenSSL and keeps them as PEM text. A TestCa stores just
 * its own pair; issue parses it back and has makeLeaf build and sign a leaf, while selfSigned runs
 * the same steps with null issuers. The order matters: key, unsigned certificate from newCert,
 * issuer name, extensions, and the signature last because it covers all the rest. Failed OpenSSL
 * calls go through check and fail and come out as std::runtime_error.
 */
#include "standin/test_ca.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace zemlo::test {

namespace {

// The free function is part of the type, so the pointers below need not store one.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

constexpr long kHour = 3600;
constexpr long kValidity = 3 * 24 * kHour;

[[noreturn]] void fail(const std::string& what) {
  char buf[256] = "no OpenSSL error";
  // Reports the oldest queued error; the queue is then emptied so that a later failure cannot pick
  // up what is left of this one.
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  throw std::runtime_error("test CA: " + what + ": " + buf);
}

// Only exactly 1 passes, so callers turn a returned pointer or length into 1 or 0 first.
void check(int ok, const char* what) {
  if (ok != 1) fail(what);
}

template <class T>
T* check(T* p, const char* what) {
  if (p == nullptr) fail(what);
  return p;
}

KeyPtr makeKey(KeyType type) {
  // OpenSSL reads the bit count from a variadic argument as size_t, so the cast is needed; a plain
  // int could be misread.
  EVP_PKEY* key = type == KeyType::kRsa2048
                      ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))
                      : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  return KeyPtr(check(key, "generate key"));
}

template <class Write>
std::string toPem(Write write) {
  BioPtr bio(check(BIO_new(BIO_s_mem()), "BIO_new"));
  check(write(bio.get()), "write PEM");
  char* data = nullptr;
  // data points into the BIO's own buffer and is not zero-terminated, so the text is copied by
  // length before bio is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string certToPem(const X509* cert) {
  return toPem([cert](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

std::string keyToPem(const EVP_PKEY* key) {
  return toPem([key](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

// The BIO reads straight from pem without copying it, so pem must outlive the BIO.
BioPtr memBio(const std::string& pem) {
  return BioPtr(
      check(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), "BIO_new_mem_buf"));
}

CertPtr parseCert(const std::string& pem) {
  auto bio = memBio(pem);
  return CertPtr(check(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), "read CA cert"));
}

KeyPtr parseKey(const std::string& pem) {
  auto bio = memBio(pem);
  return KeyPtr(
      check(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), "read CA key"));
}

void setName(X509_NAME* name, const std::string& commonName) {
  check(
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("zemlo tests"), -1, -1, 0),
      "set O");
  // OpenSSL refuses a CN of more than 64 characters, so a longer first DNS name makes this throw.
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                   -1, 0),
        "set CN");
}

void setRandomSerial(X509* cert) {
  std::unique_ptr<BIGNUM, Deleter<BN_free>> bn(check(BN_new(), "BN_new"));
  // 63 bits keep the number positive and within 8 bytes when encoded; being random, two serials
  // under one issuer are unlikely to clash.
  check(BN_rand(bn.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "BN_rand");
  check(BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) ? 1 : 0, "set serial");
}

// A certificate with subject, key, serial and validity, not yet signed.
CertPtr newCert(const std::string& commonName, EVP_PKEY* key, long validity = kValidity) {
  CertPtr cert(check(X509_new(), "X509_new"));
  check(X509_set_version(cert.get(), X509_VERSION_3), "set version");
  setRandomSerial(cert.get());
  // An hour in the past, so a peer whose clock runs slightly behind accepts the certificate. The
  // end is counted from now, which makes the whole span validity plus one hour.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kHour) ? 1 : 0, "set notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity) ? 1 : 0, "set notAfter");
  setName(X509_get_subject_name(cert.get()), commonName);
  check(X509_set_pubkey(cert.get(), key), "set public key");
  return cert;
}

// issuer == nullptr: self-signed.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The context supplies what some values are computed from: "hash" uses the public key of cert,
  // "keyid:always" the key identifier of issuer. Both must be in place before the call.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(check(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value), "make extension"));
  check(X509_add_ext(cert, ext.get(), -1), "add extension");
}

void addGeneralName(GENERAL_NAMES* names, int type, ASN1_STRING* value) {
  GENERAL_NAME* name = check(GENERAL_NAME_new(), "GENERAL_NAME_new");
  // set0 hands value to name, and a successful push hands name to the list. When the push fails,
  // freeing name releases value too.
  GENERAL_NAME_set0_value(name, type, value);
  if (sk_GENERAL_NAME_push(names, name) == 0) {
    GENERAL_NAME_free(name);
    fail("push name");
  }
}

void addSubjectAltNames(X509* cert, const std::vector<std::string>& dnsNames,
                        const std::vector<std::string>& ipAddresses) {
  NamesPtr names(check(sk_GENERAL_NAME_new_null(), "new names"));
  for (const auto& dns : dnsNames) {
    ASN1_IA5STRING* text = check(ASN1_IA5STRING_new(), "new IA5STRING");
    if (ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size())) != 1) {
      // Not in the list yet, so names would not free it.
      ASN1_IA5STRING_free(text);
      fail("set DNS name");
    }
    addGeneralName(names.get(), GEN_DNS, text);
  }
  for (const auto& ip : ipAddresses) {
    ASN1_OCTET_STRING* bytes = a2i_IPADDRESS(ip.c_str());
    if (bytes == nullptr) throw std::runtime_error("test CA: not an IP address: " + ip);
    addGeneralName(names.get(), GEN_IPADD, bytes);
  }
  check(X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT),
        "add subjectAltName");
}

const char* leafKeyUsage(KeyType type) {
  // RSA key exchange (TLS 1.2) needs keyEncipherment; EC keys only sign.
  return type == KeyType::kRsa2048 ? "critical,digitalSignature,keyEncipherment"
                                   : "critical,digitalSignature";
}

std::string leafCommonName(const std::vector<std::string>& dnsNames,
                           const std::vector<std::string>& ipAddresses) {
  if (!dnsNames.empty()) return dnsNames.front();
  if (!ipAddresses.empty()) return ipAddresses.front();
  return "zemlo test leaf";
}

// issuer/issuerKey == nullptr: self-signed with the leaf's own key.
TestCert makeLeaf(const std::vector<std::string>& dnsNames,
                  const std::vector<std::string>& ipAddresses, KeyType keyType, X509* issuer,
                  EVP_PKEY* issuerKey) {
  KeyPtr key = makeKey(keyType);
  CertPtr cert = newCert(leafCommonName(dnsNames, ipAddresses), key.get());
  // Verifiers find the issuer by matching this name against the CA's subject, so it is copied from
  // there.
  X509_NAME* issuerName = X509_get_subject_name(issuer ? issuer : cert.get());
  check(X509_set_issuer_name(cert.get(), issuerName), "set issuer");
  addExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), issuer, NID_key_usage, leafKeyUsage(keyType));
  addExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), issuer, NID_subject_key_identifier, "hash");
  if (issuer) addExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
  addSubjectAltNames(cert.get(), dnsNames, ipAddresses);
  check(X509_sign(cert.get(), issuerKey ? issuerKey : key.get(), EVP_sha256()) > 0 ? 1 : 0,
        "sign leaf");
  return TestCert{certToPem(cert.get()), keyToPem(key.get())};
}

}  // namespace

TestCa::TestCa(KeyType keyType) : TestCa(keyType, kValidity) {}

TestCa::TestCa(KeyType keyType, long validitySeconds) {
  KeyPtr key = makeKey(keyType);
  CertPtr cert = newCert("zemlo test CA", key.get(), validitySeconds);
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())), "set issuer");
  // Without CA:TRUE and keyCertSign a verifier would reject the leaves signed by this certificate.
  addExtension(cert.get(), nullptr, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert.get(), nullptr, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(cert.get(), nullptr, NID_subject_key_identifier, "hash");
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0 ? 1 : 0, "sign CA");
  ca_ = TestCert{certToPem(cert.get()), keyToPem(key.get())};
}

TestCa TestCa::lasting(int days, KeyType keyType) {
  // lasting(30) gives 30 * 24 * 3600 = 2592000 seconds. Only the CA lives that long; its leaves
  // keep kValidity.
  return TestCa(keyType, static_cast<long>(days) * 24 * kHour);
}

TestCa TestCa::fromPem(std::string certPem, std::string keyPem) {
  CertPtr cert = parseCert(certPem);
  KeyPtr key = parseKey(keyPem);
  if (X509_check_private_key(cert.get(), key.get()) != 1) fail("the CA key does not match its certificate");
  // Leaves still need an hour of life from the CA.
  time_t soon = time(nullptr) + kHour;
  // X509_cmp_time gives 0 for a date it cannot read, so that counts as expired too. A CA with 59
  // minutes left is turned away, one with 61 is accepted.
  if (X509_cmp_time(X509_get0_notAfter(cert.get()), &soon) <= 0) {
    throw std::runtime_error("test CA: the CA certificate has expired");
  }
  return TestCa(TestCert{std::move(certPem), std::move(keyPem)});
}

TestCert TestCa::issue(const std::vector<std::string>& dnsNames,
                       const std::vector<std::string>& ipAddresses, KeyType keyType) const {
  // Parsed afresh on each call, so issuing leaves the stored pair unchanged.
  CertPtr caCert = parseCert(ca_.certPem);
  KeyPtr caKey = parseKey(ca_.keyPem);
  return makeLeaf(dnsNames, ipAddresses, keyType, caCert.get(), caKey.get());
}

TestCert TestCa::selfSigned(const std::vector<std::string>& dnsNames,
                            const std::vector<std::string>& ipAddresses, KeyType keyType) {
  return makeLeaf(dnsNames, ipAddresses, keyType, nullptr, nullptr);
}

std::string TestCa::writeCaFile(const std::string& dir) const {
  std::string path = dir + "/test-ca.pem";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << ca_.certPem;
  // Buffered text may be written only at close, so the stream is tested after it. A missing dir is
  // also noticed there, since ofstream creates no directories.
  out.close();
  if (!out) throw std::runtime_error("test CA: cannot write " + path);
  return path;
}

}  // namespace zemlo::test
