#pragma once
// The certificate and key of the HTTPS endpoint: a PKCS#12 bundle made at build time (a fresh
// key per build), compiled in as one line of Base64, and its password.

// Generated into the build tree.
extern const wchar_t g_embeddedCertBase64[];
inline constexpr const wchar_t* EMBEDDED_CERT_PASSWORD = L"86420864";
