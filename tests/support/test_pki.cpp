/*
 * Makes a throwaway certificate authority and server certificates signed by it, using OpenSSL. The
 * constructor creates the self-signed CA and keeps it as PEM text; issueServer parses that text
 * again, builds a new key and certificate, and returns both as PEM. The shared helper newCert
 * fills in the common fields, after which the caller sets the issuer, adds extensions and signs,
 * in that order.
 */
#include "support/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace corvalet::testing {

namespace {

// Turns an OpenSSL free function into a deleter type, so objects are released even when check
// throws.
template <typename T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

KeyPtr newKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// Writes the key unencrypted, as no cipher is given. The memory belongs to the BIO, so the text is
// copied out before the BIO is freed.
std::string toPem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

std::string toPem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

KeyPtr keyFromPem(const std::string& pem) {
    // The BIO reads the string's memory in place, so pem has to outlive it.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    check(key != nullptr, "key from PEM");
    return key;
}

CertPtr certFromPem(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    check(cert != nullptr, "certificate from PEM");
    return cert;
}

// The context gives OpenSSL both certificates, from which it derives the key identifiers; a
// self-signed certificate is passed as its own issuer. The certificate stores a copy of the
// extension, so the local one is freed here.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

CertPtr newCert(EVP_PKEY* key, const std::string& commonName) {
    CertPtr cert(X509_new());
    check(cert != nullptr, "certificate");
    // Versions count from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // Clearing the top bit keeps the serial below 2^127, so it encodes as a positive integer
    // without an extra leading byte: 0xff becomes 0x7f.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Starting an hour in the past tolerates clocks that run slightly behind; the end is 30 days
    // ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    return cert;
}

}  // namespace

TestPki::TestPki(const std::string& commonName) {
    KeyPtr key = newKey();
    CertPtr cert = newCert(key.get(), commonName);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server certificates' authority key identifier is taken from this one, so the CA must
    // carry it.
    addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers every field and extension set before.
    // X509_sign returns the signature's size, or 0 on failure.
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "CA signature");
    caCertPem_ = toPem(cert.get());
    caKeyPem_ = toPem(key.get());
}

TlsIdentity TestPki::issueServer(const std::string& commonName, const std::vector<std::string>& extraNames) const {
    // Just the PEM text is kept between calls, so each call parses its own CA objects and can stay
    // const.
    KeyPtr caKey = keyFromPem(caKeyPem_);
    CertPtr caCert = certFromPem(caCertPem_);
    KeyPtr key = newKey();
    CertPtr cert = newCert(key.get(), commonName);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get()));
    addExtension(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), caCert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth");
    // The loopback address also as a DNS name: Wine's certificate check matches the host only
    // against DNS names, so that the Windows client under Wine accepts these servers at
    // https://127.0.0.1 too (Windows itself and OpenSSL match the IP entry).
    std::string names = "IP:127.0.0.1,IP:::1,DNS:localhost,DNS:127.0.0.1";
    // An extra name "a.test" appends ",DNS:a.test". Commas separate entries in this syntax, so a
    // name must not contain one.
    for (const auto& n : extraNames) names += ",DNS:" + n;
    addExtension(cert.get(), caCert.get(), NID_subject_alt_name, names.c_str());
    // With "always", the extension fails if the issuer's key identifier cannot be found.
    addExtension(cert.get(), caCert.get(), NID_authority_key_identifier, "keyid:always");
    check(X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0, "server signature");
    // Holds the server certificate alone, so clients need the CA certificate as their trust
    // anchor.
    return TlsIdentity{toPem(cert.get()), toPem(key.get())};
}

}  // namespace corvalet::testing
