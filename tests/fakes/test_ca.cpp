/*
 * Makes P-256 keys and X.509 certificates in memory with OpenSSL and writes those a TLS test needs
 * as PEM files. The constructor picks a fresh folder, then builds a self-signed CA, a server
 * certificate signed with that CA's key, and a second self-signed CA. The CA has to exist before
 * the server certificate, whose issuer name and signature come from it. The steps passed to check
 * throw when they fail, and the destructor removes the folder with its contents.
 */
#include "fakes/test_ca.hpp"

#include <cstdio>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <random>
#include <stdexcept>

namespace vanto::fakes {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, char const* what)
{
    if (!ok)
        throw std::runtime_error(std::string("test certificate: ") + what);
}

Key make_key()
{
    Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    check(key != nullptr, "key generation");
    return key;
}

// Builds one extension from OpenSSL's text form. The context names issuer and subject because some
// values are computed from them: "hash" is derived from the subject's public key, so the key must
// be set before this runs. X509_add_ext stores a copy, which is why the local extension is freed
// here.
void add_extension(X509* certificate, X509* issuer, int nid, char const* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

Certificate make_certificate(EVP_PKEY* key, char const* common_name, X509* issuer, EVP_PKEY* issuer_key, bool is_ca)
{
    Certificate certificate(X509_new(), X509_free);
    // The version field counts from zero, so 2 means X.509 version 3, the version that allows
    // extensions.
    X509_set_version(certificate.get(), 2);
    static std::mt19937 serials(std::random_device {}());
    // The mask keeps 31 bits, so the serial is never negative and fits a 32-bit long.
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), static_cast<long>(serials() & 0x7FFFFFFF));
    // Validity begins an hour in the past, so a small clock difference does not make the
    // certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 7 * 24 * 3600);
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>(common_name), -1, -1, 0);
    // With no issuer the certificate is its own signer, so its subject name must be filled in
    // before it is copied as the issuer name.
    X509* signer = issuer ? issuer : certificate.get();
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
    if (is_ca) {
        add_extension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_extension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(certificate.get(), signer, NID_ext_key_usage, "serverAuth");
        // Clients compare the host they connect to with these names, so both the address and
        // localhost match.
        add_extension(certificate.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    // Signing comes last because the signature covers every field set above. X509_sign returns the
    // signature's size, or 0 on failure.
    check(X509_sign(certificate.get(), issuer_key, EVP_sha256()) > 0, "signing");
    return certificate;
}

void write_certificate(std::filesystem::path const& path, X509* certificate)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    check(file != nullptr, "open");
    PEM_write_X509(file, certificate);
    std::fclose(file);
}

void write_key(std::filesystem::path const& path, EVP_PKEY* key)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    check(file != nullptr, "open");
    // Without a cipher or passphrase the key is written unencrypted, so a server can load it
    // without a prompt.
    PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
}

}

TestCertificates::TestCertificates()
{
    auto base = std::filesystem::temp_directory_path();
    std::random_device random;
    // Two random numbers in the name keep test processes that run at the same time out of each
    // other's folder.
    m_folder = base / ("vanto-test-ca-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(m_folder);

    auto ca_key = make_key();
    auto ca = make_certificate(ca_key.get(), "Vanto Test CA", nullptr, ca_key.get(), true);
    auto server_key = make_key();
    auto server = make_certificate(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false);
    auto other_key = make_key();
    auto other = make_certificate(other_key.get(), "Unrelated Test CA", nullptr, other_key.get(), true);

    write_certificate(m_folder / "ca.pem", ca.get());
    write_certificate(m_folder / "server-cert.pem", server.get());
    write_key(m_folder / "server-key.pem", server_key.get());
    write_certificate(m_folder / "other-ca.pem", other.get());
}

TestCertificates::~TestCertificates()
{
    // The error_code overload reports failures here instead of throwing, as an exception must not
    // leave a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
}

}
