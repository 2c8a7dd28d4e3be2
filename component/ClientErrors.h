#pragma once
// The error codes of the client automation component (GetLastErrorCode) and their messages
// (GetLastErrorMessage). web/README.md carries the same table.

#include <cstdint>
#include <string>

inline constexpr uint32_t IVYREF_E_NOT_SUPPORTED = 0xE0020002;      // the component does not do this
inline constexpr uint32_t IVYREF_E_INVALID_ARGUMENT = 0xE0020003;   // an argument is empty or out of range
inline constexpr uint32_t IVYREF_E_NO_MATCHING_CERT = 0xE0020004;   // no usable, valid certificate meets the filters
inline constexpr uint32_t IVYREF_E_SEVERAL_CERTS = 0xE0020005;      // several match and there is no chooser
inline constexpr uint32_t IVYREF_E_CANCELLED = 0xE0020006;          // the user cancelled the PIN dialog or the chooser
inline constexpr uint32_t IVYREF_E_PIN_INCORRECT = 0xE0020007;      // wrong PIN (or PKCS#12 password)
inline constexpr uint32_t IVYREF_E_PIN_FEW_TRIES = 0xE0020008;      // wrong PIN, the token says few tries are left
inline constexpr uint32_t IVYREF_E_PIN_FINAL_TRY = 0xE0020009;      // wrong PIN, the token says one try is left
inline constexpr uint32_t IVYREF_E_PIN_LOCKED = 0xE002000A;         // the token's PIN is locked
inline constexpr uint32_t IVYREF_E_MODULE_LOAD = 0xE002000B;        // a configured PKCS#11 module cannot be loaded
inline constexpr uint32_t IVYREF_E_PKCS12_DAMAGED = 0xE002000C;     // a PKCS#12 file cannot be read
inline constexpr uint32_t IVYREF_E_PKCS12_PROTECTION = 0xE002000D;  // a PKCS#12 file's protection cannot be opened
inline constexpr uint32_t IVYREF_E_UNKNOWN_DIGEST = 0xE002000E;     // SetDigestAlg: not SHA1/SHA256/SHA384/SHA512/SM3
inline constexpr uint32_t IVYREF_E_UNKNOWN_FILTER = 0xE002000F;     // AddFilter: unknown type or empty value
inline constexpr uint32_t IVYREF_E_NO_PINENTRY = 0xE0020010;        // no PIN dialog program could be run
inline constexpr uint32_t IVYREF_E_TOKEN_FAILED = 0xE0020011;       // the token or key failed the operation
inline constexpr uint32_t IVYREF_E_NO_SIGNATURE = 0xE0020012;       // nothing has been signed yet
inline constexpr uint32_t IVYREF_E_BAD_DATA = 0xE0020013;           // the data is not Base64
inline constexpr uint32_t IVYREF_E_CHOOSER_FAILED = 0xE0020014;     // the chooser could not run or named no candidate
inline constexpr uint32_t IVYREF_E_PIN_REJECTED = 0xE0020015;       // the new PIN does not meet the token's rules
inline constexpr uint32_t IVYREF_E_LAUNCH_FAILED = 0xE0020016;      // the browser could not be started
inline constexpr uint32_t IVYREF_E_NO_ROUTE = 0xE0020017;           // no route to the gateway address
inline constexpr uint32_t IVYREF_E_KEY_UNSUPPORTED = 0xE0020018;    // the key cannot sign with this digest
inline constexpr uint32_t IVYREF_E_WRITE_FAILED = 0xE0020019;       // a PKCS#12 file could not be written again
inline constexpr uint32_t IVYREF_E_TOKEN_ABSENT = 0xE002001A;       // the token was removed

// The message of a code, in English or (chinese) Chinese; `detail` names the file, module or
// token concerned where the message has a place for it. Code 0: empty.
std::wstring ClientErrorMessage(uint32_t code, const std::string& detail, bool chinese);

// A failure: its code and what it concerns.
struct ClientError {
    uint32_t code = 0;
    std::string detail;
    explicit operator bool() const { return code != 0; }
};
