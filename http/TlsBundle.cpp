#include "http/TlsBundle.h"

#include "foundation/TextHelpers.h"
#include "http/HttpServer.h"
#include "http/TlsStream.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <vector>

namespace {

struct Pkcs12Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct ExtensionFree {
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};

PkeyPtr MakeP256Key()
{
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_X9_62_prime256v1) != 1 ||
        EVP_PKEY_keygen(ctx.get(), &key) != 1)
        return nullptr;
    return PkeyPtr(key);
}

bool AddExtension(X509* cert, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtensionFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool SetRandomSerial(X509* cert)
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return false;
    bytes[0] &= 0x7F;  // a positive serial
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(bytes, sizeof bytes, nullptr), BN_free);
    return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

std::string BioText(BIO* bio)
{
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

X509Ptr ReadCertificate(const std::string& pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

PkeyPtr ReadPrivateKey(const std::string& pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return PkeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// The PEM block that starts with "-----BEGIN <label" and its END line; empty when absent.
std::string PemBlock(const std::string& text, const std::string& labelPart)
{
    const size_t begin = text.find("-----BEGIN " + labelPart);
    if (begin == std::string::npos)
        return std::string();
    const size_t end = text.find("-----END ", begin);
    if (end == std::string::npos)
        return std::string();
    const size_t lineEnd = text.find('\n', end);
    return text.substr(begin, (lineEnd == std::string::npos ? text.size() : lineEnd + 1) - begin);
}

}  // namespace

std::optional<TlsIdentity> MakeTlsIdentity(int validDays)
{
    PkeyPtr key = MakeP256Key();
    X509Ptr cert(X509_new());
    if (!key || !cert || X509_set_version(cert.get(), 2) != 1 || !SetRandomSerial(cert.get()))
        return std::nullopt;
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("IVYClientHost"), -1,
                               -1, 0);
    if (X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1)
        return std::nullopt;
    // A little back-dated, so that a clock a few minutes behind still accepts it.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
        !X509_time_adj_ex(X509_getm_notAfter(cert.get()), validDays, 0, nullptr))
        return std::nullopt;
    if (!AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature") ||
        !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
        !AddExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") ||
        !AddExtension(cert.get(), NID_subject_key_identifier, "hash"))
        return std::nullopt;
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        return std::nullopt;

    BioPtr certOut(BIO_new(BIO_s_mem()));
    BioPtr keyOut(BIO_new(BIO_s_mem()));
    if (!certOut || !keyOut || PEM_write_bio_X509(certOut.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return std::nullopt;
    return TlsIdentity{BioText(certOut.get()), BioText(keyOut.get())};
}

bool IsMatchingTlsIdentity(const TlsIdentity& identity)
{
    X509Ptr cert = ReadCertificate(identity.certificatePem);
    PkeyPtr key = ReadPrivateKey(identity.privateKeyPem);
    return cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
}

std::optional<int64_t> SecondsUntilExpiry(const std::string& certificatePem)
{
    X509Ptr cert = ReadCertificate(certificatePem);
    if (!cert)
        return std::nullopt;
    int days = 0;
    int seconds = 0;
    if (ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert.get())) != 1)
        return std::nullopt;
    return static_cast<int64_t>(days) * 86400 + seconds;
}

std::string NormalizeCertificatePem(const std::string& certificatePem)
{
    X509Ptr cert = ReadCertificate(certificatePem);
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!cert || !out || PEM_write_bio_X509(out.get(), cert.get()) != 1)
        return std::string();
    return BioText(out.get());
}

std::string SerializeTlsIdentity(const TlsIdentity& identity)
{
    return identity.certificatePem + identity.privateKeyPem;
}

std::optional<TlsIdentity> ParseTlsIdentity(const std::string& text)
{
    TlsIdentity identity{PemBlock(text, "CERTIFICATE"), PemBlock(text, "PRIVATE KEY")};
    if (identity.certificatePem.empty() || identity.privateKeyPem.empty() || !IsMatchingTlsIdentity(identity))
        return std::nullopt;
    return identity;
}

std::wstring TlsIdentityToPkcs12Base64(const TlsIdentity& identity, const std::string& password)
{
    X509Ptr cert = ReadCertificate(identity.certificatePem);
    PkeyPtr key = ReadPrivateKey(identity.privateKeyPem);
    if (!cert || !key)
        return std::wstring();
    std::unique_ptr<PKCS12, Pkcs12Free> bundle(
        PKCS12_create(password.c_str(), "IVYClientHost", key.get(), cert.get(), nullptr, 0, 0, 0, 0, 0));
    if (!bundle)
        return std::wstring();
    unsigned char* der = nullptr;
    const int length = i2d_PKCS12(bundle.get(), &der);
    if (length <= 0)
        return std::wstring();
    std::wstring base64 = Base64Encode(der, static_cast<size_t>(length));
    OPENSSL_clear_free(der, static_cast<size_t>(length));
    return base64;
}

bool UseTlsIdentity(CHttpServer& server, const TlsIdentity& identity)
{
    unsigned char secret[18];
    server.certBase64.clear();
    server.certPassword.clear();
    if (RAND_bytes(secret, sizeof secret) != 1)
        return false;
    const std::wstring password = Base64Encode(secret, sizeof secret);
    OPENSSL_cleanse(secret, sizeof secret);
    std::wstring bundle = TlsIdentityToPkcs12Base64(identity, WideToUtf8(password));
    if (bundle.empty())
        return false;
    server.certBase64 = std::move(bundle);
    server.certPassword = password;
    return true;
}
