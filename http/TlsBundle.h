#pragma once
// The HTTPS endpoint's identity: an ECDSA P-256 key and a leaf certificate for 127.0.0.1 and
// localhost, made at run time (nothing secret is built into the program). The text forms
// are PEM; the web server takes it as a PKCS#12 bundle under a password made per process.

#include <cstdint>
#include <optional>
#include <string>

class CHttpServer;

struct TlsIdentity {
    std::string certificatePem;
    std::string privateKeyPem;
};

inline constexpr int TLS_CERTIFICATE_VALID_DAYS = 730;

// A fresh key and a self-signed leaf (CA:FALSE, server authentication, SAN IP:127.0.0.1 and
// DNS:localhost) valid from now for `validDays`. nullopt when OpenSSL fails.
std::optional<TlsIdentity> MakeTlsIdentity(int validDays = TLS_CERTIFICATE_VALID_DAYS);
// Both parts parse and the key is the certificate's.
bool IsMatchingTlsIdentity(const TlsIdentity& identity);
// Seconds from now until the certificate expires (negative once it has); nullopt when the
// text is no certificate.
std::optional<int64_t> SecondsUntilExpiry(const std::string& certificatePem);
// The certificate's public part alone, re-encoded as PEM; empty when it does not parse.
std::string NormalizeCertificatePem(const std::string& certificatePem);

// One text for passing the identity to another process: the certificate's PEM, then the
// key's PEM. Parsing it back needs both blocks and a key that matches the certificate.
std::string SerializeTlsIdentity(const TlsIdentity& identity);
std::optional<TlsIdentity> ParseTlsIdentity(const std::string& text);

// The identity as the one-line Base64 PKCS#12 bundle CHttpServer::certBase64 takes, under
// `password`. Empty when packing fails.
std::wstring TlsIdentityToPkcs12Base64(const TlsIdentity& identity, const std::string& password);
// Hands the identity to an HTTPS server (certBase64 and a random certPassword). False when
// packing fails; the server's bundle is then left empty, so it will not listen.
bool UseTlsIdentity(CHttpServer& server, const TlsIdentity& identity);
