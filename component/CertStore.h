#pragma once
// The certificates the component can sign with: read from PKCS#11 tokens (see
// TokenObjectReading; a token's certificates are read again when its objects changed), from
// PKCS#12 files whenever a file is another version than the one read before, and the
// operations that need a certificate's private key.

#include "component/ClientConfig.h"
#include "component/ClientErrors.h"
#include "foundation/Pinentry.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

enum class CertSourceKind { Pkcs11, Pkcs12 };

struct CertRecord {
    // What a listing shows.
    std::string id;  // SHA-256 of the DER certificate, lower-case hex
    std::string subject;
    std::string issuer;
    std::string serial;  // upper-case hex, no leading zeros
    std::string notBefore;
    std::string notAfter;
    std::string keyType;  // "RSA", "EC" or "SM2"
    int keyBits = 0;
    std::vector<std::string> keyUsage;  // empty when the certificate does not restrict it
    bool keyUsageRestricted = false;
    CertSourceKind source = CertSourceKind::Pkcs12;
    std::string token;  // token label or file name
    std::vector<unsigned char> der;
    bool validNow = false;
    // The certificate as parsed when it was listed, shared by the record's copies (parsing
    // it again costs more than some signatures).
    std::shared_ptr<X509> x509;

    // Where its private key is.
    std::string modulePath;                 // PKCS#11
    std::string tokenSerial;                // PKCS#11
    std::vector<unsigned char> objectId;    // PKCS#11 CKA_ID
    std::string filePath;                   // PKCS#12
    bool needsPin = true;
    bool pinLocked = false;  // the token says its user PIN is locked

    // The key under which the PIN of its token or file is kept.
    std::string PinKey() const;
};

struct CertListing {
    std::vector<CertRecord> certs;       // usable certificates in a stable order, each once
    std::vector<ClientError> problems;   // sources that could not be read
};

// The password of a PKCS#12 file whose certificates are encrypted: nullopt to skip the file.
// `wrongBefore` is true on a second ask after a wrong password.
using FilePasswordSource = std::function<std::optional<SecretText>(const CertRecord& file, bool wrongBefore)>;

// How tokens are read. `Always`: each token's information and objects are asked on every call
// (a listing). `WhenTokenChanged`: which slots hold a token is still asked on every call, but a
// token on which a session of ours stayed open since it was read (taking a token out closes
// its sessions) and that showed no trouble with its PIN is taken as read before, its
// certificates included (a signature, which reads afresh when what it used turns out gone).
enum class TokenObjectReading { Always, WhenTokenChanged };

CertListing ListCertificates(const ClientConfig& config, const FilePasswordSource& passwordFor,
                             TokenObjectReading reading = TokenObjectReading::Always);

// The listing as a JSON array (UTF-8).
std::string CertListJson(const std::vector<CertRecord>& certs);

// Filter conditions. Types: 1 subject contains, 2 issuer contains (both case-insensitive),
// 3 serial equals (hex; case and leading zeros ignored), 4 id equals, 5 key usage includes,
// 6 key type equals.
inline constexpr uint32_t FILTER_FIRST_TYPE = 1;
inline constexpr uint32_t FILTER_LAST_TYPE = 6;
bool MeetsFilter(const CertRecord& cert, uint32_t type, const std::wstring& value);
std::string NormalizeSerial(const std::string& serial);

// The private key of a certificate, held open for one operation.
using KeyUse = std::function<ClientError(EVP_PKEY* key, X509* cert)>;

// Opens the private key of `cert` with `pin` (logging in to its token, or decrypting its
// file) and runs `use`. Calls on one token are serialised. A wrong or locked PIN comes back
// as such; nothing is retried.
// A token's login is kept after the call with the PIN it was made with, and used again by
// a later call with the same PIN unless `freshPin` (a PIN just entered or given, which the
// token checks again). A kept login that went away is made once more with the same PIN.
ClientError UsePrivateKey(const CertRecord& cert, const SecretText& pin, bool freshPin, const KeyUse& use);

// pinType 0 or 1: the user PIN (the file's password), 2: the token's SO PIN.
ClientError ChangeCertPin(const CertRecord& cert, int pinType, const SecretText& current, const SecretText& next);

// Logs out of every token the process has opened.
void LogOutOfAllTokens();

// Logs out of the tokens whose PINs are kept under these keys (CertRecord::PinKey).
void LogOutOfTokens(const std::vector<std::string>& pinKeys);

// Frees the PKCS#12 keys kept open with the passwords that opened them.
void ForgetOpenedKeys();
