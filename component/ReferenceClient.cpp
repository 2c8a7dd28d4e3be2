/*
 * Implements the automation object behind the exported IIVYClient methods, each of which ends in
 * one of the wrappers Apply, Finish, Produce, Answer or AnswerNumber: these take `lock`, set or
 * read the per-thread last error and append to the call queue. Signing runs from the P1/P7 methods
 * through Sign, which reads settings under `lock`, then FindSigner lists and filters certificates,
 * SignerPin or ObtainPin supplies the PIN, and UsePrivateKey makes the signature whose details
 * later getters report. PINs live in `pins` behind the separate `pinLock`, and neither lock is
 * held while pinentry or the chooser waits. The last error is kept in a thread_local map keyed by
 * the object's serial, with `latestError` as the fallback for threads that have made no call yet.
 */
#include "component/ReferenceClient.h"

#include "component/ComponentLog.h"
#include "component/Signing.h"
#include "foundation/TextHelpers.h"
#include "platform/ChildPipe.h"
#include "platform/Process.h"
#include "platform/Route.h"

#include <cwchar>
#include <unordered_map>

#ifndef IVY_PROJECT_VERSION
#error "IVY_PROJECT_VERSION must name the project version"
#endif

namespace {

// Two macro levels are needed so IVY_PROJECT_VERSION is expanded before L## pastes the wide
// prefix; with one level the paste would apply to the macro's name; a version "1.2.3" becomes
// L"1.2.3".
#define IVY_WIDEN_TEXT(text) L##text
#define IVY_WIDEN(text) IVY_WIDEN_TEXT(text)
constexpr const wchar_t* VERSION_TEXT = IVY_WIDEN(IVY_PROJECT_VERSION);
// NavigateUrl rejects any target longer than this many UTF-8 bytes as an invalid argument.
constexpr size_t MAX_URL_LENGTH = 8192;

// Allocates by explicit length, so embedded null characters survive; a failed allocation leaves
// *out null and answers E_OUTOFMEMORY.
HRESULT SetText(BSTR* out, const std::wstring& text)
{
    *out = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

// A null BSTR reads as empty text; SysStringLen rather than a terminator scan keeps embedded
// nulls.
std::wstring TextOf(BSTR text)
{
    return text ? std::wstring(text, SysStringLen(text)) : std::wstring();
}

std::string Utf8Of(BSTR text)
{
    return WideToUtf8(TextOf(text));
}

// The success value; the `if (error)` checks throughout treat it as no failure.
const ClientError OK{};

// A failure with the given code and an empty detail.
ClientError Code(uint32_t code)
{
    return {code, {}};
}

// Every object's last error per thread, by the object's serial number.
thread_local std::unordered_map<uint64_t, ClientError> lastErrors;
// Starts at 1 and only grows, so no two objects share a serial and a new object never inherits a
// dead object's entry in any thread's lastErrors map.
std::atomic<uint64_t> nextSerial{1};

// The data of a "...Sign" call: Base64-decoded bytes. Only the Base64 alphabet, padding and
// white space are taken.
bool DecodeData(BSTR base64, std::string& data)
{
    // Every character is checked before decoding, so text containing anything outside the Base64
    // alphabet, '=' and white space fails as bad data instead of being skipped.
    std::wstring text = TextOf(base64);
    size_t digits = 0;
    for (wchar_t c : text) {
        bool digit = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'+' ||
                     c == L'/';
        if (!digit && c != L'=' && c != L' ' && c != L'\r' && c != L'\n' && c != L'\t')
            return false;
        digits += digit;
    }
    // One Base64 digit carries only six bits, less than a byte, so at least two are required:
    // "QQ==" (two digits) passes, while "=" or empty input fails.
    if (digits < 2)
        return false;
    std::optional<std::vector<uint8_t>> bytes = Base64Decode(TextOf(base64));
    if (!bytes)
        return false;
    data.assign(bytes->begin(), bytes->end());
    return true;
}

// The outcomes after which a kept PIN is dropped, in Sign and ChangePinCode.
bool IsPinProblem(uint32_t code)
{
    return code == IVYREF_E_PIN_INCORRECT || code == IVYREF_E_PIN_FEW_TRIES || code == IVYREF_E_PIN_FINAL_TRY ||
           code == IVYREF_E_PIN_LOCKED;
}

}  // namespace

// New objects default to English messages and SHA256 until SetLanguage or SetDigestAlg change
// them.
CReferenceClient::CReferenceClient() : serial(nextSerial.fetch_add(1))
{
    state.language = L"en";
    state.digestAlg = L"SHA256";
}

CReferenceClient::~CReferenceClient()
{
    // Keys are copied under pinLock and the lock is released before logging out; ForgetAllPins
    // takes pinLock again, and std::mutex cannot be locked twice by one thread.
    std::vector<std::string> keys;
    {
        std::lock_guard<std::mutex> hold(pinLock);
        for (const auto& [key, pin] : pins)
            keys.push_back(key);
    }
    // Token logins made with this object's PINs end with it.
    LogOutOfTokens(keys);
    ForgetAllPins();
}

CReferenceClient::State CReferenceClient::Snapshot() const
{
    std::lock_guard<std::mutex> hold(lock);
    State copy = state;
    // Taken under `lock` like every LastError read; the code comes from the calling thread's
    // entry, or latestError if this thread has none.
    copy.lastErrorCode = LastError().code;
    return copy;
}

HRESULT CReferenceClient::QueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    // All three interface IDs answer the same IIVYClient pointer, with one added reference the
    // caller must Release.
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IIVYClient) {
        *object = static_cast<IIVYClient*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

uint32_t CReferenceClient::AddRef()
{
    // Relaxed ordering suffices for taking a reference; Release uses acq_rel so every holder's
    // writes are visible before the object deletes itself.
    return references.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t CReferenceClient::Release()
{
    uint32_t left = references.fetch_sub(1, std::memory_order_acq_rel) - 1;
    // Dropping from 1 to 0 deletes the object; the value returned is then only a number and the
    // object must not be touched.
    if (left == 0)
        delete this;
    return left;
}

void CReferenceClient::SetLastError(const ClientError& error)
{
    // Writes both the calling thread's entry and latestError, which LastError falls back to for
    // threads without an entry.
    lastErrors[serial] = error;
    latestError = error;
}

ClientError CReferenceClient::LastError() const
{
    auto found = lastErrors.find(serial);
    return found == lastErrors.end() ? latestError : found->second;
}

bool CReferenceClient::Chinese() const
{
    // Prefix match in two cases only: "zh-CN" and "ZH" select Chinese, "Zh" does not.
    return state.language.rfind(L"zh", 0) == 0 || state.language.rfind(L"ZH", 0) == 0;
}

void CReferenceClient::Record(const wchar_t* method, uint32_t code)
{
    // With the queue disabled, nothing is recorded and callSequence does not advance.
    if (!state.callQueueEnabled)
        return;
    ++callSequence;
    std::wstring entry;
    if (state.headInfoEnabled) {
        wchar_t head[64];
        // With head info, sequence 5, method P1Sign and code 0, the entry reads "5 P1Sign
        // 0x00000000".
        swprintf(head, sizeof head / sizeof head[0], L"%llu %ls 0x%08X", static_cast<unsigned long long>(callSequence),
                 method, code);
        entry = head;
    } else {
        entry = method;
    }
    // Drops the oldest entry first, so the queue never exceeds MAX_QUEUED_CALLS.
    if (callQueue.size() >= MAX_QUEUED_CALLS)
        callQueue.pop_front();
    callQueue.push_back(std::move(entry));
}

HRESULT CReferenceClient::SetTextResult(BSTR* out, const std::string& utf8)
{
    return SetText(out, Utf8ToWide(utf8.c_str()));
}

HRESULT CReferenceClient::Finish(const wchar_t* method, const ClientError& error, int32_t* result)
{
    // Goes through Apply so a known outcome gets the same null check, locking, last-error update
    // and queue entry as a state change.
    return Apply(method, result, [&] { return error; });
}

HRESULT CReferenceClient::Answer(const wchar_t* method, const std::wstring& text, BSTR* out)
{
    if (!out)
        return E_POINTER;
    std::lock_guard<std::mutex> hold(lock);
    // Records the current last error without changing it.
    Record(method, LastError().code);
    return SetText(out, text);
}

// ---------------------------------------------------------------------------------------
// PINs.

std::optional<SecretText> CReferenceClient::CachedPin(const std::string& key) const
{
    // Returns a copy, so the caller's PIN outlives a later ForgetPin of the same key.
    std::lock_guard<std::mutex> hold(pinLock);
    auto found = pins.find(key);
    if (found == pins.end())
        return std::nullopt;
    return found->second;
}

void CReferenceClient::KeepPin(const std::string& key, const SecretText& pin)
{
    std::lock_guard<std::mutex> hold(pinLock);
    // Replaces any PIN already kept under the same key.
    pins[key] = pin;
}

void CReferenceClient::ForgetPin(const std::string& key)
{
    std::lock_guard<std::mutex> hold(pinLock);
    pins.erase(key);  // SecretText wipes itself
}

void CReferenceClient::ForgetAllPins()
{
    std::lock_guard<std::mutex> hold(pinLock);
    pins.clear();
}

ClientError CReferenceClient::ObtainPin(const CertRecord& cert, const ClientConfig& config, bool force, SecretText& pin,
                                        bool& asked)
{
    asked = false;
    // A certificate that needs no PIN succeeds with `pin` untouched and `asked` false.
    if (!cert.needsPin)
        return OK;
    // With force set (SetForcePinDialog), the kept PIN is ignored and the dialog always appears.
    if (!force) {
        if (std::optional<SecretText> cached = CachedPin(cert.PinKey())) {
            pin = *cached;
            return OK;
        }
    }
    PinRequest request;
    bool chinese;
    {
        std::lock_guard<std::mutex> hold(lock);
        // The language is read under `lock`, and the lock is released before the dialog blocks.
        chinese = Chinese();
    }
    if (cert.source == CertSourceKind::Pkcs11) {
        request.title = chinese ? "输入口令" : "PIN required";
        request.description = (chinese ? "请输入证书介质 “" + cert.token + "” 的口令，以使用证书签名：\n"
                                       : "Enter the PIN of the token \"" + cert.token + "\" to sign with\n") +
                              cert.subject;
        request.prompt = "PIN:";
    } else {
        request.title = chinese ? "输入口令" : "Password required";
        request.description = (chinese ? "请输入证书文件 “" + cert.token + "” 的口令，以使用证书签名：\n"
                                       : "Enter the password of the certificate file \"" + cert.token +
                                             "\" to sign with\n") +
                              cert.subject;
        request.prompt = chinese ? "口令:" : "Password:";
    }
    // No lock is held while the user answers.
    PinentryResult result = Pinentry(config.pinentry).GetPin(request, pin);
    // Cancelling maps to IVYREF_E_CANCELLED; any other non-Ok pinentry outcome maps to
    // IVYREF_E_NO_PINENTRY.
    if (result == PinentryResult::Cancelled)
        return Code(IVYREF_E_CANCELLED);
    if (result != PinentryResult::Ok)
        return Code(IVYREF_E_NO_PINENTRY);
    // The PIN is not kept here; Sign keeps it only after it has signed successfully.
    asked = true;
    return OK;
}

FilePasswordSource CReferenceClient::FilePasswords(const ClientConfig& config)
{
    // ListCertificates calls this for each password-protected file; wrongBefore means the previous
    // answer failed, so the kept password is dropped and the dialog shows an error line.
    return [this, config](const CertRecord& file, bool wrongBefore) -> std::optional<SecretText> {
        const std::string key = file.PinKey();
        if (!wrongBefore) {
            if (std::optional<SecretText> cached = CachedPin(key))
                return cached;
        } else {
            ForgetPin(key);
        }
        bool chinese;
        {
            std::lock_guard<std::mutex> hold(lock);
            chinese = Chinese();
        }
        PinRequest request;
        request.title = chinese ? "输入口令" : "Password required";
        request.description = chinese ? "请输入证书文件 “" + file.token + "” 的口令，以读取其中的证书"
                                       : "Enter the password of the certificate file \"" + file.token +
                                             "\" to read its certificates";
        request.prompt = chinese ? "口令:" : "Password:";
        if (wrongBefore)
            request.error = chinese ? "口令错误" : "Wrong password";
        SecretText password;
        if (Pinentry(config.pinentry).GetPin(request, password) != PinentryResult::Ok)
            return std::nullopt;
        // Kept before the password is known to open the file; if it is wrong, the next call with
        // wrongBefore forgets it.
        KeepPin(key, password);
        return password;
    };
}

// ---------------------------------------------------------------------------------------
// Signing.

ClientError CReferenceClient::FindSigner(const SignerRequest& request, const ClientConfig& config,
                                         TokenObjectReading reading, CertRecord& signer)
{
    std::vector<std::pair<uint32_t, std::wstring>> filters;
    bool firstOfSeveral;
    {
        std::lock_guard<std::mutex> hold(lock);
        // Filters and the choice setting are copied under `lock` so the listing, which may ask for
        // file passwords, runs unlocked.
        filters = state.filters;
        firstOfSeveral = state.chooseSingleCert != 0;
    }
    CertListing listing = ListCertificates(config, FilePasswords(config), reading);
    std::vector<CertRecord> candidates;
    for (CertRecord& cert : listing.certs) {
        // Certificates not valid at this moment are never candidates.
        if (!cert.validNow)
            continue;
        bool meets = true;
        // A serial-based request ignores the filters; otherwise every filter must hold, and with
        // no filters every valid certificate is a candidate.
        if (request.withPin) {
            meets = cert.serial == request.serial;
        } else {
            for (const auto& [type, value] : filters)
                meets = meets && MeetsFilter(cert, type, value);
        }
        if (meets)
            candidates.push_back(std::move(cert));
    }
    if (candidates.empty())
        return listing.problems.empty() ? Code(IVYREF_E_NO_MATCHING_CERT) : listing.problems.front();
    size_t chosen = 0;
    // Example: three candidates with SetChooseSingleCert(0) and no configured chooser fails with
    // IVYREF_E_SEVERAL_CERTS; with SetChooseSingleCert(1) the first is taken.
    if (candidates.size() > 1 && !firstOfSeveral) {
        if (config.chooser.empty())
            return Code(IVYREF_E_SEVERAL_CERTS);
        if (ClientError error = RunChooser(config.chooser, candidates, chosen))
            return error;
    }
    signer = std::move(candidates[chosen]);
    return OK;
}

// The PIN to sign with: with a request that carries one, the PIN given, else the one kept
// for that token or file, and never a dialog; otherwise the kept one or the user's answer.
ClientError CReferenceClient::SignerPin(const SignerRequest& request, const CertRecord& signer,
                                        const ClientConfig& config, bool force, SecretText& pin, bool& asked)
{
    pin = SecretText();
    asked = false;
    // Without a serial-based request, the normal path applies: kept PIN or dialog, subject to
    // force.
    if (!request.withPin)
        return ObtainPin(signer, config, force, pin, asked);
    // A PIN given in the call wins over a kept one; `asked` stays false here, so Sign never keeps
    // a PIN that arrived as an argument.
    if (!request.pin.Empty()) {
        pin = request.pin;
    } else if (std::optional<SecretText> kept = CachedPin(signer.PinKey())) {
        pin = *kept;
    } else if (signer.needsPin) {
        // A certificate that needs a PIN, when the call gives none and none is kept, fails without
        // a dialog; one that needs no PIN succeeds with an empty PIN.
        return Code(IVYREF_E_INVALID_ARGUMENT);
    }
    return OK;
}

ClientError CReferenceClient::Sign(const std::string& data, SignatureKind kind, bool detach, bool includeCert,
                                   const SignerRequest& request, std::string& base64)
{
    std::wstring digestName;
    bool force;
    {
        std::lock_guard<std::mutex> hold(lock);
        digestName = state.digestAlg;
        force = state.forcePinDialog != 0;
    }
    // An unknown digest fails before any certificate or token is touched.
    const EVP_MD* digest = DigestNamed(digestName);
    if (!digest)
        return Code(IVYREF_E_UNKNOWN_DIGEST);
    // The configuration is read afresh for each signature.
    ClientConfig config = LoadClientConfig();
    // Tokens are first taken as read before (each token is still asked whether it is there);
    // when no certificate matches that way, or the signer's key turns out to be gone from its
    // token, they are read afresh and the signer is looked for once more.
    CertRecord signer;
    SignedResult result;
    SecretText pin;
    std::string pinKey;  // whose PIN `pin` is, once obtained in this call
    bool asked = false;
    // The loop always ends through a return or the break: `continue` needs mayReadAgain, which
    // holds only on the first pass.
    for (TokenObjectReading reading : {TokenObjectReading::WhenTokenChanged, TokenObjectReading::Always}) {
        const bool mayReadAgain = reading == TokenObjectReading::WhenTokenChanged;
        ClientError error = FindSigner(request, config, reading, signer);
        if (error.code == IVYREF_E_NO_MATCHING_CERT && mayReadAgain)
            continue;
        if (error)
            return error;
        // A locked PIN is reported with the token as detail before any PIN is asked for.
        if (signer.pinLocked)
            return {IVYREF_E_PIN_LOCKED, signer.token};
        // On the second pass, the same signer (same PinKey) reuses the PIN already obtained, so
        // the user is not asked twice.
        if (pinKey != signer.PinKey()) {
            if (ClientError pinError = SignerPin(request, signer, config, force, pin, asked))
                return pinError;
            pinKey = signer.PinKey();
        }
        // True for a PIN from the dialog or from the call, false for a kept one; passed so
        // UsePrivateKey can tell the two apart.
        const bool freshPin = asked || (request.withPin && !request.pin.Empty());
        error = UsePrivateKey(signer, pin, freshPin, [&](EVP_PKEY* key, X509* cert) {
            return kind == SignatureKind::Raw
                       ? SignRaw(key, digest, data, signer.token, result)
                       : SignCms(key, cert, digest, data, detach, includeCert, signer.token, result);
        });
        // After a PIN problem, the kept PIN is dropped and the call ends without a retry.
        if (IsPinProblem(error.code)) {
            ForgetPin(signer.PinKey());
            return error;
        }
        // A token failure on a PKCS#11 signer during the first pass triggers a fresh read and a
        // second attempt.
        if (error.code == IVYREF_E_TOKEN_FAILED && signer.source == CertSourceKind::Pkcs11 && mayReadAgain)
            continue;
        if (error)
            return error;
        break;
    }
    // Reached only after a successful signature, so a dialog PIN is kept only once the token has
    // accepted it.
    if (asked)
        KeepPin(signer.PinKey(), pin);
    base64 = Base64Text(result.signature);
    // The signer's details are stored under `lock` for GetSignCert, GetSignCertType and
    // GetSignHash; a failed signature leaves the previous ones in place.
    std::lock_guard<std::mutex> hold(lock);
    signedOnce = true;
    signerCertBase64 = Base64Text(signer.der);
    signerKeyType = signer.keyType;
    signedHash = result.hashHex;
    return OK;
}

// ---------------------------------------------------------------------------------------
// The methods.

HRESULT CReferenceClient::GetClientVersion(BSTR* version)
{
    return Answer(L"GetClientVersion", VERSION_TEXT, version);
}

// Arguments are ignored; the call succeeds and sets the last error to 0.
HRESULT CReferenceClient::SetupClient(BSTR, BSTR, int32_t, int32_t, int32_t* result)
{
    return Finish(L"SetupClient", OK, result);
}

HRESULT CReferenceClient::GetFinger(uint32_t, BSTR, BSTR* finger)
{
    // Produce turns the failure into an empty text result and sets the last error.
    return Produce(L"GetFinger", finger, [](std::string&) { return Code(IVYREF_E_NOT_SUPPORTED); });
}

// Neither records the call nor touches the last error; a null `result` is tolerated here.
HRESULT CReferenceClient::Reserved10(int32_t* result)
{
    if (result)
        *result = 0;
    return E_NOTIMPL;
}

HRESULT CReferenceClient::GetAuthToken(BSTR, BSTR, BSTR* token)
{
    return Produce(L"GetAuthToken", token, [](std::string&) { return Code(IVYREF_E_NOT_SUPPORTED); });
}

HRESULT CReferenceClient::NavigateUrl(BSTR url, int32_t* result)
{
    if (!result)
        return E_POINTER;
    ClientError error;
    std::string target = Utf8Of(url);
    // The lowered copy is used only for the scheme check; xdg-open receives the text as given.
    std::string lower = target;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool webUrl = (lower.rfind("http://", 0) == 0 && lower.size() > 7) ||
                  (lower.rfind("https://", 0) == 0 && lower.size() > 8);
    bool clean = target.size() <= MAX_URL_LENGTH &&
                 target.find_first_of(std::string("\0\r\n\t ", 5)) == std::string::npos;
    if (!webUrl || !clean) {
        error = Code(IVYREF_E_INVALID_ARGUMENT);
    } else {
        LaunchRequest launch;
        launch.path = FindProgram("xdg-open");
        launch.args = {target};
        // A missing xdg-open and a failed start both report IVYREF_E_LAUNCH_FAILED.
        if (launch.path.empty() || !StartProcess(launch))
            error = Code(IVYREF_E_LAUNCH_FAILED);
    }
    return Finish(L"NavigateUrl", error, result);
}

HRESULT CReferenceClient::ExecuteCS(BSTR, BSTR, BSTR, int32_t* result)
{
    return Finish(L"ExecuteCS", Code(IVYREF_E_NOT_SUPPORTED), result);
}

HRESULT CReferenceClient::SetUpdatePolicy(BSTR, uint16_t, BSTR, uint32_t, int32_t* result)
{
    return Finish(L"SetUpdatePolicy", OK, result);
}

HRESULT CReferenceClient::GetClientIP(BSTR gatewayIp, BSTR* clientIp)
{
    return Produce(L"GetClientIP", clientIp, [&](std::string& text) {
        std::string gateway = Utf8Of(gatewayIp);
        if (gateway.empty())
            return Code(IVYREF_E_INVALID_ARGUMENT);
        // Runs without `lock`; an empty answer means no local address was found and maps to
        // IVYREF_E_NO_ROUTE.
        text = LocalAddressTowards(gateway);
        return text.empty() ? Code(IVYREF_E_NO_ROUTE) : OK;
    });
}

HRESULT CReferenceClient::GWLogout(BSTR, int32_t* result)
{
    return Finish(L"GWLogout", OK, result);
}

HRESULT CReferenceClient::RunSetup(int32_t, int32_t, int32_t* result)
{
    return Finish(L"RunSetup", OK, result);
}

HRESULT CReferenceClient::GetDownloadProgress(int32_t* progress)
{
    // Always 100, recorded without changing the last error.
    return AnswerNumber(L"GetDownloadProgress", progress, [] { return 100; });
}

HRESULT CReferenceClient::IsInstallComplete(int32_t* complete)
{
    return AnswerNumber(L"IsInstallComplete", complete, [] { return 1; });
}

HRESULT CReferenceClient::Initialize(BSTR algType, BSTR auxParam, int32_t* result)
{
    // Always succeeds; null BSTRs store empty texts.
    return Apply(L"Initialize", result, [&] {
        state.initialized = true;
        state.algType = TextOf(algType);
        state.auxParam = TextOf(auxParam);
        return OK;
    });
}

HRESULT CReferenceClient::SetDigestAlg(BSTR digestAlg, int32_t* result)
{
    return Apply(L"SetDigestAlg", result, [&] {
        if (SysStringLen(digestAlg) == 0)
            return Code(IVYREF_E_INVALID_ARGUMENT);
        std::string canonical;
        // Stores the canonical name DigestNamed reports, not the text given; an unknown name
        // leaves the previous digest in place.
        if (!DigestNamed(TextOf(digestAlg), &canonical))
            return Code(IVYREF_E_UNKNOWN_DIGEST);
        state.digestAlg = Utf8ToWide(canonical.c_str());
        return OK;
    });
}

HRESULT CReferenceClient::SetChooseSingleCert(uint32_t choose, int32_t* result)
{
    return Apply(L"SetChooseSingleCert", result, [&] {
        // Any nonzero value makes FindSigner take the first of several candidates.
        state.chooseSingleCert = choose;
        return OK;
    });
}

HRESULT CReferenceClient::AddFilter(uint32_t filterType, BSTR filterValue, int32_t* result)
{
    return Apply(L"AddFilter", result, [&] {
        // The type must lie within the FILTER_FIRST_TYPE..FILTER_LAST_TYPE range and the value
        // must not be empty; duplicates are accepted and all are combined by AND.
        if (filterType < FILTER_FIRST_TYPE || filterType > FILTER_LAST_TYPE || SysStringLen(filterValue) == 0)
            return Code(IVYREF_E_UNKNOWN_FILTER);
        // Once MAX_FILTERS (256) are held, further additions fail until ClearFilter.
        if (state.filters.size() >= MAX_FILTERS)
            return Code(IVYREF_E_INVALID_ARGUMENT);
        state.filters.emplace_back(filterType, TextOf(filterValue));
        return OK;
    });
}

HRESULT CReferenceClient::ClearFilter(int32_t* result)
{
    return Apply(L"ClearFilter", result, [&] {
        state.filters.clear();
        return OK;
    });
}

HRESULT CReferenceClient::P1Sign(BSTR dataBase64, BSTR* signature)
{
    return Produce(L"P1Sign", signature, [&](std::string& text) {
        std::string data;
        if (!DecodeData(dataBase64, data))
            return Code(IVYREF_E_BAD_DATA);
        // The empty request selects the filter-based path.
        return Sign(data, SignatureKind::Raw, false, false, {}, text);
    });
}

HRESULT CReferenceClient::P1SignString(BSTR text, BSTR* signature)
{
    return Produce(L"P1SignString", signature, [&](std::string& out) {
        // Signs the UTF-8 bytes of the text directly, with no Base64 step.
        return Sign(Utf8Of(text), SignatureKind::Raw, false, false, {}, out);
    });
}

HRESULT CReferenceClient::P7Sign(BSTR dataBase64, int32_t detach, int32_t includeCert, BSTR* signature)
{
    return Produce(L"P7Sign", signature, [&](std::string& text) {
        std::string data;
        if (!DecodeData(dataBase64, data))
            return Code(IVYREF_E_BAD_DATA);
        // Any nonzero integer counts as true for detach and includeCert.
        return Sign(data, SignatureKind::Cms, detach != 0, includeCert != 0, {}, text);
    });
}

HRESULT CReferenceClient::P7SignString(BSTR text, int32_t detach, int32_t includeCert, BSTR* signature)
{
    return Produce(L"P7SignString", signature, [&](std::string& out) {
        return Sign(Utf8Of(text), SignatureKind::Cms, detach != 0, includeCert != 0, {}, out);
    });
}

HRESULT CReferenceClient::Finalize(int32_t* result)
{
    // The clean-up runs before Apply takes `lock`; language, digest, filters and the last
    // signature survive Finalize.
    LogOutOfAllTokens();
    ForgetOpenedKeys();
    ForgetAllPins();
    return Apply(L"Finalize", result, [&] {
        state.initialized = false;
        state.algType.clear();
        state.auxParam.clear();
        return OK;
    });
}

HRESULT CReferenceClient::GetSignVersion(BSTR* version)
{
    return Answer(L"GetSignVersion", VERSION_TEXT, version);
}

HRESULT CReferenceClient::GetSignCert(BSTR* certificate)
{
    // Before the first successful signature, this fails with IVYREF_E_NO_SIGNATURE, and Produce
    // then answers empty text.
    return Produce(L"GetSignCert", certificate, [&](std::string& text) {
        std::lock_guard<std::mutex> hold(lock);
        text = signerCertBase64;
        return signedOnce ? OK : Code(IVYREF_E_NO_SIGNATURE);
    });
}

HRESULT CReferenceClient::GetLastErrorCode(int32_t* code)
{
    // Read under the lock that AnswerNumber holds, as LastError requires.
    return AnswerNumber(L"GetLastErrorCode", code, [this] { return static_cast<int32_t>(LastError().code); });
}

HRESULT CReferenceClient::GetLastErrorMessage(BSTR* message)
{
    if (!message)
        return E_POINTER;
    std::lock_guard<std::mutex> hold(lock);
    ClientError error = LastError();
    // Records the call with the current code without changing it, so the message still describes
    // the previous call.
    Record(L"GetLastErrorMessage", error.code);
    return SetText(message, ClientErrorMessage(error.code, error.detail, Chinese()));
}

HRESULT CReferenceClient::DestoryAuth(int32_t* result)
{
    // The same clean-up as Finalize, but the initialized state and its texts are kept.
    LogOutOfAllTokens();
    ForgetOpenedKeys();
    ForgetAllPins();
    return Finish(L"DestoryAuth", OK, result);
}

HRESULT CReferenceClient::GetSignCertType(BSTR* certType)
{
    return Produce(L"GetSignCertType", certType, [&](std::string& text) {
        std::lock_guard<std::mutex> hold(lock);
        text = signerKeyType;
        return signedOnce ? OK : Code(IVYREF_E_NO_SIGNATURE);
    });
}

HRESULT CReferenceClient::GetSignHash(BSTR* hash)
{
    return Produce(L"GetSignHash", hash, [&](std::string& text) {
        std::lock_guard<std::mutex> hold(lock);
        text = signedHash;
        return signedOnce ? OK : Code(IVYREF_E_NO_SIGNATURE);
    });
}

HRESULT CReferenceClient::CallQueueEnable(int32_t queueEnable, int32_t headInfoEnable, int32_t* result)
{
    if (!result)
        return E_POINTER;
    std::lock_guard<std::mutex> hold(lock);
    state.callQueueEnabled = queueEnable != 0;
    state.headInfoEnabled = headInfoEnable != 0;
    // Sets the last error to success but does not record itself in the queue.
    SetLastError(OK);
    *result = 0;
    return S_OK;
}

HRESULT CReferenceClient::CallQueueClear(int32_t* result)
{
    if (!result)
        return E_POINTER;
    std::lock_guard<std::mutex> hold(lock);
    // callSequence is not reset, so numbering in new entries continues from before.
    callQueue.clear();
    SetLastError(OK);
    *result = 0;
    return S_OK;
}

HRESULT CReferenceClient::CallQueueGet(BSTR* queue)
{
    if (!queue)
        return E_POINTER;
    std::lock_guard<std::mutex> hold(lock);
    std::wstring text;
    // Entries are joined with '\n' and no trailing newline; an empty queue answers empty text. The
    // call is not recorded and the last error is unchanged.
    for (const std::wstring& entry : callQueue) {
        if (!text.empty())
            text += L'\n';
        text += entry;
    }
    return SetText(queue, text);
}

HRESULT CReferenceClient::DoClientSecurityCheck(BSTR, uint16_t, BSTR, int32_t* result)
{
    return Finish(L"DoClientSecurityCheck", OK, result);
}

HRESULT CReferenceClient::GetProtocolVersion(BSTR* version)
{
    return Answer(L"GetProtocolVersion", VERSION_TEXT, version);
}

HRESULT CReferenceClient::ChangePinCode(BSTR certSn, int32_t pinCodeType, BSTR currentPin, BSTR newPin, int32_t* result)
{
    if (!result)
        return E_POINTER;
    ClientError error;
    SecretText current(Utf8Of(currentPin));
    SecretText next(Utf8Of(newPin));
    // The PIN type must be 0, 1 or 2, the serial must be given and the new PIN must not be empty;
    // the current PIN may be empty.
    if (pinCodeType < 0 || pinCodeType > 2 || SysStringLen(certSn) == 0 || next.Empty()) {
        error = Code(IVYREF_E_INVALID_ARGUMENT);
    } else {
        SignerRequest request;
        request.withPin = true;
        request.serial = NormalizeSerial(Utf8Of(certSn));
        ClientConfig config = LoadClientConfig();
        CertRecord cert;
        // The serial-based request matches on serial only, ignoring filters, and tokens are always
        // read afresh.
        error = FindSigner(request, config, TokenObjectReading::Always, cert);
        if (!error) {
            error = ChangeCertPin(cert, pinCodeType, current, next);
            // A kept PIN is stale once the PIN changed, or shown wrong.
            if (!error || IsPinProblem(error.code))
                ForgetPin(cert.PinKey());
        }
    }
    // Recorded under the method name, with the outcome of the PIN change as the result.
    return Finish(L"ChangePinCode", error, result);
}

HRESULT CReferenceClient::WaitSetPolicyFinish(BSTR, int32_t* result)
{
    return Finish(L"WaitSetPolicyFinish", OK, result);
}

HRESULT CReferenceClient::Reserved44(int32_t* result)
{
    if (result)
        *result = 0;
    return E_NOTIMPL;
}

HRESULT CReferenceClient::GetVersion(BSTR* version)
{
    return Answer(L"GetVersion", VERSION_TEXT, version);
}

HRESULT CReferenceClient::SetLanguage(BSTR language, int32_t* result)
{
    // Any non-empty text is accepted; only its prefix matters, through Chinese().
    return Apply(L"SetLanguage", result, [&] {
        if (SysStringLen(language) == 0)
            return Code(IVYREF_E_INVALID_ARGUMENT);
        state.language = TextOf(language);
        return OK;
    });
}

HRESULT CReferenceClient::GetAttribute(BSTR, BSTR, BSTR, BSTR* value)
{
    return Produce(L"GetAttribute", value, [](std::string&) { return Code(IVYREF_E_NOT_SUPPORTED); });
}

// The handle is ignored, and the call is neither recorded nor allowed to change the last error.
HRESULT CReferenceClient::SetParentWindow(OLE_HANDLE, int32_t* result)
{
    if (!result)
        return E_POINTER;
    *result = 0;
    return S_OK;
}

HRESULT CReferenceClient::GetPinCode(BSTR* pinCode)
{
    // A PIN never goes to a page.
    return Produce(L"GetPinCode", pinCode, [](std::string&) { return Code(IVYREF_E_NOT_SUPPORTED); });
}

HRESULT CReferenceClient::SetPolicy(uint32_t, BSTR, BSTR, BSTR, int32_t* result)
{
    return Finish(L"SetPolicy", OK, result);
}

HRESULT CReferenceClient::GetSessionToken(uint32_t, BSTR, BSTR* token)
{
    return Produce(L"GetSessionToken", token, [](std::string&) { return Code(IVYREF_E_NOT_SUPPORTED); });
}

HRESULT CReferenceClient::SetForcePinDialog(uint32_t force, int32_t* result)
{
    // Any nonzero value makes ObtainPin skip the kept PIN.
    return Apply(L"SetForcePinDialog", result, [&] {
        state.forcePinDialog = force;
        return OK;
    });
}

HRESULT CReferenceClient::MessageAuth(BSTR, BSTR, BSTR, BSTR* reply)
{
    return Produce(L"MessageAuth", reply, [](std::string&) { return Code(IVYREF_E_NOT_SUPPORTED); });
}

HRESULT CReferenceClient::GetPhoto(BSTR, uint16_t, BSTR, BSTR* photo)
{
    return Produce(L"GetPhoto", photo, [](std::string&) { return Code(IVYREF_E_NOT_SUPPORTED); });
}

HRESULT CReferenceClient::GetCertList(BSTR* certList)
{
    return Produce(L"GetCertList", certList, [&](std::string& text) {
        ClientConfig config = LoadClientConfig();
        // No reading mode is passed, unlike FindSigner; listing problems are not reported, and the
        // call succeeds with whatever certificates were read.
        CertListing listing = ListCertificates(config, FilePasswords(config));
        text = CertListJson(listing.certs);
        return OK;
    });
}

HRESULT CReferenceClient::P1SignWithPin(BSTR serialNumber, BSTR pin, BSTR organisation, BSTR* signature)
{
    return Produce(L"P1SignWithPin", signature, [&](std::string& text) {
        // An empty serial fails before any token is read.
        if (SysStringLen(serialNumber) == 0)
            return Code(IVYREF_E_INVALID_ARGUMENT);
        // The call carries no other data: what is signed is the organisation text.
        SignerRequest request;
        request.withPin = true;
        request.serial = NormalizeSerial(Utf8Of(serialNumber));
        // An empty PIN here makes SignerPin fall back to the PIN kept for the signer.
        request.pin = SecretText(Utf8Of(pin));
        return Sign(Utf8Of(organisation), SignatureKind::Raw, false, false, request, text);
    });
}
