/*
 * Signs data with an OpenSSL private key and lets an external program pick a certificate.
 * DigestNamed turns a user-given name into an EVP_MD, which the caller then passes to SignRaw or
 * SignCms. Both hash the data first to fill SignedResult.hashHex, then produce either a raw
 * signature or DER CMS SignedData. Failures while setting up the key or context report
 * IVYREF_E_KEY_UNSUPPORTED, and failures of the signing step itself report IVYREF_E_TOKEN_FAILED;
 * both carry the key name. RunChooser feeds the candidate list as JSON to a child process and maps
 * its trimmed answer back to an index.
 */
#include "component/Signing.h"

#include "component/Bytes.h"
#include "platform/ChildPipe.h"

#include <openssl/cms.h>
#include <openssl/err.h>

#include <cwctype>
#include <memory>

namespace {

// Five minutes, applied to each write and each read from the chooser separately.
constexpr uint32_t CHOOSER_TIMEOUT_MS = 5 * 60 * 1000;
// The read loop checks the cap before each chunk, so the answer can reach 4096 + 512 bytes before
// reading stops.
constexpr size_t MAX_CHOOSER_ANSWER = 4096;

// Sized to EVP_MAX_MD_SIZE first, then shrunk to the real length, e.g. 32 bytes for SHA-256.
bool Digest(const EVP_MD* digest, const std::string& data, std::vector<unsigned char>& hash)
{
    hash.resize(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), hash.data(), &size, digest, nullptr) != 1)
        return false;
    hash.resize(size);
    return true;
}

// Deleters that let unique_ptr free the OpenSSL objects on every return path.
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

// Strips space, tab, CR and LF from both ends; an answer made only of those becomes empty. " ab\n"
// gives "ab".
std::string Trim(const std::string& text)
{
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

const EVP_MD* DigestNamed(const std::wstring& name, std::string* canonical)
{
    std::string upper;
    for (wchar_t c : name) {
        // Anything outside ASCII is rejected before towupper, so a locale's case mapping can never
        // turn a non-ASCII character into a matching name.
        if (c > 0x7F)
            return nullptr;
        upper.push_back(static_cast<char>(std::towupper(static_cast<wint_t>(c))));
    }
    const EVP_MD* digest = nullptr;
    if (upper == "SHA1")
        digest = EVP_sha1();
    else if (upper == "SHA256")
        digest = EVP_sha256();
    else if (upper == "SHA384")
        digest = EVP_sha384();
    else if (upper == "SHA512")
        digest = EVP_sha512();
    else if (upper == "SM3")
        digest = EVP_sm3();
    // `canonical` is written only when the name is recognised, e.g. "sha256" gives "SHA256".
    if (digest && canonical)
        *canonical = upper;
    return digest;
}

ClientError SignRaw(EVP_PKEY* key, const EVP_MD* digest, const std::string& data, const std::string& keyName,
                    SignedResult& out)
{
    std::vector<unsigned char> hash;
    // The hash is computed on both paths; for SM2 it is only reported in hashHex, since the key
    // signs the message itself.
    if (!Digest(digest, data, hash))
        return {IVYREF_E_KEY_UNSUPPORTED, keyName};
    out.hashHex = HexLower(hash.data(), hash.size());
    size_t size = 0;
    if (EVP_PKEY_is_a(key, "SM2")) {
        // SM2 signs the message itself (its digest covers the signer's identity too).
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
        // The first EVP_DigestSign call passes a null buffer and only learns the largest possible
        // signature size.
        if (!context || EVP_DigestSignInit(context.get(), nullptr, digest, nullptr, key) != 1 ||
            EVP_DigestSign(context.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size()) != 1) {
            // Leaves the thread's OpenSSL error queue empty so later calls don't see stale errors.
            ERR_clear_error();
            return {IVYREF_E_KEY_UNSUPPORTED, keyName};
        }
        out.signature.resize(size);
        if (EVP_DigestSign(context.get(), out.signature.data(), &size,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
            ERR_clear_error();
            return {IVYREF_E_TOKEN_FAILED, keyName};
        }
        // DER-encoded signatures vary in length, so the buffer is shrunk to the size actually
        // written.
        out.signature.resize(size);
        return {};
    }
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> context(EVP_PKEY_CTX_new(key, nullptr));
    // PKCS#1 v1.5 padding is set only for RSA keys; the signature digest tells the key how to wrap
    // and size the precomputed hash.
    if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
        (EVP_PKEY_is_a(key, "RSA") && EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1) ||
        EVP_PKEY_CTX_set_signature_md(context.get(), digest) != 1 ||
        EVP_PKEY_sign(context.get(), nullptr, &size, hash.data(), hash.size()) != 1) {
        ERR_clear_error();
        return {IVYREF_E_KEY_UNSUPPORTED, keyName};
    }
    out.signature.resize(size);
    if (EVP_PKEY_sign(context.get(), out.signature.data(), &size, hash.data(), hash.size()) != 1) {
        ERR_clear_error();
        return {IVYREF_E_TOKEN_FAILED, keyName};
    }
    out.signature.resize(size);
    return {};
}

ClientError SignCms(EVP_PKEY* key, X509* cert, const EVP_MD* digest, const std::string& data, bool detach,
                    bool includeCert, const std::string& keyName, SignedResult& out)
{
    std::vector<unsigned char> hash;
    if (!Digest(digest, data, hash))
        return {IVYREF_E_KEY_UNSUPPORTED, keyName};
    out.hashHex = HexLower(hash.data(), hash.size());
    // CMS_BINARY keeps the bytes as given, with no MIME line-ending conversion; CMS_NOSMIMECAP
    // omits the capabilities attribute.
    unsigned int flags = CMS_BINARY | CMS_NOSMIMECAP | (detach ? CMS_DETACHED : 0u);
    // A read-only BIO over `data`'s own bytes, valid while `data` lives; the size is cast to int
    // for the OpenSSL API.
    std::unique_ptr<BIO, BioFree> content(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    std::unique_ptr<CMS_ContentInfo, CmsFree> cms(
        CMS_sign(nullptr, nullptr, nullptr, nullptr, flags | CMS_PARTIAL));
    if (!content || !cms ||
        !CMS_add1_signer(cms.get(), cert, key, digest, flags | (includeCert ? 0u : CMS_NOCERTS))) {
        ERR_clear_error();
        return {IVYREF_E_KEY_UNSUPPORTED, keyName};
    }
    // CMS_final reads the content through the BIO and computes the signature; with CMS_DETACHED
    // the content is not embedded.
    if (CMS_final(cms.get(), content.get(), nullptr, flags) != 1) {
        ERR_clear_error();
        return {IVYREF_E_TOKEN_FAILED, keyName};
    }
    // Two-pass DER encoding: the first call with null only measures, the second writes and
    // advances `cursor`.
    int size = i2d_CMS_ContentInfo(cms.get(), nullptr);
    if (size <= 0)
        return {IVYREF_E_TOKEN_FAILED, keyName};
    out.signature.resize(static_cast<size_t>(size));
    unsigned char* cursor = out.signature.data();
    i2d_CMS_ContentInfo(cms.get(), &cursor);
    return {};
}

ClientError RunChooser(const std::string& program, const std::vector<CertRecord>& candidates, size_t& chosen)
{
    std::string path = FindProgram(program);
    // An empty path means the program was not found; that and a failed start are both
    // CHOOSER_FAILED.
    std::unique_ptr<ChildPipe> child = path.empty() ? nullptr : ChildPipe::Start(path, {});
    if (!child)
        return {IVYREF_E_CHOOSER_FAILED, program};
    child->Write(CertListJson(candidates), CHOOSER_TIMEOUT_MS);
    // Closing the child's input gives the chooser end-of-file after the JSON.
    child->CloseInput();
    std::string answer;
    char chunk[512];
    long got;
    while (answer.size() <= MAX_CHOOSER_ANSWER && (got = child->Read(chunk, sizeof chunk, CHOOSER_TIMEOUT_MS)) > 0)
        answer.append(chunk, static_cast<size_t>(got));
    int exitCode = -1;
    // After the output ends the child gets one more second to exit before it is killed.
    if (!child->Wait(1000, &exitCode)) {
        child->Kill();
        return {IVYREF_E_CHOOSER_FAILED, program};
    }
    // A non-zero exit is taken as the user declining, so no program name is attached.
    if (exitCode != 0)
        return {IVYREF_E_CANCELLED, {}};
    std::string id = Trim(answer);
    for (size_t i = 0; i < candidates.size(); ++i) {
        // Exact, case-sensitive match against the record ids; an unknown id falls through to
        // CHOOSER_FAILED.
        if (candidates[i].id == id) {
            chosen = i;
            return {};
        }
    }
    return {IVYREF_E_CHOOSER_FAILED, program};
}
