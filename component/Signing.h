#pragma once
// Signatures made with an open private key, and the certificate chooser.

#include "component/Bytes.h"
#include "component/CertStore.h"
#include "component/ClientErrors.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

// The digest of a name given to SetDigestAlg (SHA1, SHA256, SHA384, SHA512 or SM3, any case)
// and its canonical upper-case name; null for any other name.
const EVP_MD* DigestNamed(const std::wstring& name, std::string* canonical = nullptr);

struct SignedResult {
    std::vector<unsigned char> signature;  // raw signature or DER CMS
    std::string hashHex;                   // digest of the data, lower-case hex
};

// The raw signature of `data`: RSA PKCS#1 v1.5 over the DigestInfo, ECDSA as DER, SM2 with the
// default identity.
ClientError SignRaw(EVP_PKEY* key, const EVP_MD* digest, const std::string& data, const std::string& keyName,
                    SignedResult& out);

// CMS SignedData (DER) with content type, message digest and signing time as signed
// attributes; the content inside unless `detach`, the signer's certificate unless !includeCert.
ClientError SignCms(EVP_PKEY* key, X509* cert, const EVP_MD* digest, const std::string& data, bool detach,
                    bool includeCert, const std::string& keyName, SignedResult& out);

// Asks the chooser program which of `candidates` to use: their listing JSON on its input,
// the chosen id on its output. CANCELLED when it exits non-zero.
ClientError RunChooser(const std::string& program, const std::vector<CertRecord>& candidates, size_t& chosen);
