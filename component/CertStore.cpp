#include "component/CertStore.h"

#include "component/Bytes.h"
#include "component/ComponentLog.h"
#include "foundation/TextHelpers.h"
#include "platform/SharedLibrary.h"
#include "platform/WholeFile.h"

#include <libp11.h>
#include <p11-kit/pkcs11.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct P12Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct SafesFree {
    void operator()(STACK_OF(PKCS7) * s) const { sk_PKCS7_pop_free(s, PKCS7_free); }
};
struct BagsFree {
    void operator()(STACK_OF(PKCS12_SAFEBAG) * s) const { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }
};
struct CertStackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using P12Ptr = std::unique_ptr<PKCS12, P12Free>;
using SafesPtr = std::unique_ptr<STACK_OF(PKCS7), SafesFree>;
using BagsPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagsFree>;
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string TrimRight(std::string text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
        text.pop_back();
    return text;
}

std::string NameText(const X509_NAME* name)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    // RFC 2253 with UTF-8 kept as it is rather than escaped byte by byte.
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size > 0 ? size : 0));
}

std::string TimeText(const ASN1_TIME* time)
{
    struct tm parts {};
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1)
        return {};
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string SerialText(const ASN1_INTEGER* serial)
{
    std::unique_ptr<BIGNUM, decltype(&BN_free)> number(ASN1_INTEGER_to_BN(serial, nullptr), BN_free);
    if (!number)
        return {};
    char* hex = BN_bn2hex(number.get());
    std::string text = hex ? hex : "";
    OPENSSL_free(hex);
    return NormalizeSerial(text);
}

std::string KeyTypeOf(EVP_PKEY* key)
{
    if (!key)
        return {};
    if (EVP_PKEY_is_a(key, "RSA"))
        return "RSA";
    if (EVP_PKEY_is_a(key, "SM2"))
        return "SM2";
    if (EVP_PKEY_is_a(key, "EC")) {
        char group[64] = {};
        size_t length = 0;
        if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) == 1 && std::string(group) == "SM2")
            return "SM2";
        return "EC";
    }
    return {};
}

void DescribeUsage(X509* cert, CertRecord& record)
{
    static const std::pair<uint32_t, const char*> names[] = {
        {KU_DIGITAL_SIGNATURE, "digitalSignature"}, {KU_NON_REPUDIATION, "nonRepudiation"},
        {KU_KEY_ENCIPHERMENT, "keyEncipherment"},   {KU_DATA_ENCIPHERMENT, "dataEncipherment"},
        {KU_KEY_AGREEMENT, "keyAgreement"},         {KU_KEY_CERT_SIGN, "keyCertSign"},
        {KU_CRL_SIGN, "cRLSign"},                   {KU_ENCIPHER_ONLY, "encipherOnly"},
        {KU_DECIPHER_ONLY, "decipherOnly"},
    };
    uint32_t usage = X509_get_key_usage(cert);
    record.keyUsageRestricted = (X509_get_extension_flags(cert) & EXFLAG_KUSAGE) != 0;
    if (!record.keyUsageRestricted)
        return;
    for (const auto& [bit, name] : names) {
        if (usage & bit)
            record.keyUsage.emplace_back(name);
    }
}

// The listing fields of a certificate; false when it cannot be encoded.
bool Describe(X509* cert, CertRecord& record)
{
    int size = i2d_X509(cert, nullptr);
    if (size <= 0)
        return false;
    record.der.resize(static_cast<size_t>(size));
    unsigned char* cursor = record.der.data();
    i2d_X509(cert, &cursor);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    EVP_Digest(record.der.data(), record.der.size(), digest, &digestSize, EVP_sha256(), nullptr);
    record.id = HexLower(digest, digestSize);
    record.subject = NameText(X509_get_subject_name(cert));
    record.issuer = NameText(X509_get_issuer_name(cert));
    record.serial = SerialText(X509_get0_serialNumber(cert));
    record.notBefore = TimeText(X509_get0_notBefore(cert));
    record.notAfter = TimeText(X509_get0_notAfter(cert));
    EVP_PKEY* key = X509_get0_pubkey(cert);
    record.keyType = KeyTypeOf(key);
    record.keyBits = key ? EVP_PKEY_get_bits(key) : 0;
    DescribeUsage(cert, record);
    X509_up_ref(cert);
    record.x509.reset(cert, X509_free);
    return true;
}

// Whether the certificate is valid at this moment (listings are kept, so it is asked again
// on every call).
bool ValidNow(const CertRecord& record)
{
    X509* cert = record.x509.get();
    return cert && X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 &&
           X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
}

X509Ptr CertOf(const CertRecord& record)
{
    if (record.x509) {
        X509_up_ref(record.x509.get());
        return X509Ptr(record.x509.get());
    }
    const unsigned char* cursor = record.der.data();
    return X509Ptr(d2i_X509(nullptr, &cursor, static_cast<long>(record.der.size())));
}

std::string FileNameOf(const std::string& path)
{
    return std::filesystem::path(path).filename().string();
}

bool SamePassword(const std::optional<SecretText>& kept, const SecretText* given)
{
    if (!kept || !given)
        return !kept && !given;
    const std::string& a = kept->Text();
    const std::string& b = given->Text();
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool SameId(const unsigned char* a, size_t aSize, const unsigned char* b, size_t bSize)
{
    return aSize > 0 && aSize == bSize && std::equal(a, a + aSize, b);
}

// ---------------------------------------------------------------------------------------
// PKCS#11 modules: loaded once for the process (a module's state is process-wide, so it is
// never initialised twice or finalised under another caller).
//
// A module keeps one libp11 slot list while its sessions are wanted: releasing a slot list
// closes every session of its slots, and with them the token's login. Signing, logging in and
// changing a PIN go through libp11, which is not safe to call from two threads on one context:
// one caller at a time per module. Listing goes through the module's own function list and
// reading sessions of our own (modules are initialised for calls from several threads), so a
// listing does not wait for a signature, which may wait on a smart card for a while. The kept
// slot list is made again, by the next signature, when a token came, went or changed.

// A slot as the module shows it now.
struct TokenView {
    CK_SLOT_ID slot = 0;
    bool present = false;
    std::string label;
    std::string serial;
    CK_FLAGS flags = 0;
    bool asBefore = false;  // taken as read before: a session of ours stayed open on it

    bool Initialized() const { return present && (flags & CKF_TOKEN_INITIALIZED) != 0; }
    bool SameTokenAs(const TokenView& other) const
    {
        return slot == other.slot && present == other.present && label == other.label && serial == other.serial &&
               Initialized() == other.Initialized();
    }
    bool Is(const std::string& tokenLabel, const std::string& tokenSerial) const
    {
        return Initialized() && label == tokenLabel && serial == tokenSerial;
    }
    // The key of the token's kept listing.
    std::string ListingKey() const { return std::to_string(slot) + "\n" + label + "\n" + serial; }
};

std::string FixedText(const unsigned char* text, size_t size)
{
    return TrimRight(std::string(reinterpret_cast<const char*>(text), size));
}

// The handles of a token's certificates and keys (sorted): enough to tell that one was added,
// removed or replaced since the token was listed.
struct TokenObjects {
    std::vector<CK_OBJECT_HANDLE> certs;
    std::vector<CK_OBJECT_HANDLE> privateKeys;
    std::vector<CK_OBJECT_HANDLE> publicKeys;
    bool operator==(const TokenObjects&) const = default;
};

// A session of our own on a slot, for reading; closing it leaves the other sessions alone.
// It is kept open between calls: a module may number a token's objects anew once every
// session on it closed.
class ReadSession {
public:
    ReadSession(CK_FUNCTION_LIST_PTR functions, CK_SLOT_ID slot) : functions(functions)
    {
        if (functions->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle) != CKR_OK)
            handle = CK_INVALID_HANDLE;
    }
    ReadSession(const ReadSession&) = delete;
    ReadSession& operator=(const ReadSession&) = delete;
    ~ReadSession()
    {
        if (handle != CK_INVALID_HANDLE)
            functions->C_CloseSession(handle);
    }
    explicit operator bool() const { return handle != CK_INVALID_HANDLE; }

    // What the module says of the session; nullopt when it is closed.
    std::optional<CK_SESSION_INFO> Info() const
    {
        CK_SESSION_INFO info{};
        if (handle == CK_INVALID_HANDLE || functions->C_GetSessionInfo(handle, &info) != CKR_OK)
            return std::nullopt;
        return info;
    }
    bool Open() const { return Info().has_value(); }
    bool UserLoggedIn() const
    {
        const std::optional<CK_SESSION_INFO> info = Info();
        return info && (info->state == CKS_RO_USER_FUNCTIONS || info->state == CKS_RW_USER_FUNCTIONS);
    }
    bool Find(CK_ATTRIBUTE* pattern, CK_ULONG size, std::vector<CK_OBJECT_HANDLE>& found) const
    {
        found.clear();
        if (functions->C_FindObjectsInit(handle, pattern, size) != CKR_OK)
            return false;
        CK_OBJECT_HANDLE chunk[64];
        CK_ULONG count = 0;
        CK_RV rv;
        while ((rv = functions->C_FindObjects(handle, chunk, 64, &count)) == CKR_OK && count > 0)
            found.insert(found.end(), chunk, chunk + count);
        functions->C_FindObjectsFinal(handle);
        std::sort(found.begin(), found.end());
        return rv == CKR_OK;
    }
    bool FindClass(CK_OBJECT_CLASS objectClass, std::vector<CK_OBJECT_HANDLE>& found) const
    {
        CK_ATTRIBUTE pattern{CKA_CLASS, &objectClass, sizeof objectClass};
        return Find(&pattern, 1, found);
    }
    bool Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, std::vector<unsigned char>& value) const
    {
        CK_ATTRIBUTE attribute{type, nullptr, 0};
        if (functions->C_GetAttributeValue(handle, object, &attribute, 1) != CKR_OK ||
            attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return false;
        value.resize(attribute.ulValueLen);
        attribute.pValue = value.data();
        return functions->C_GetAttributeValue(handle, object, &attribute, 1) == CKR_OK;
    }

private:
    CK_FUNCTION_LIST_PTR functions;
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
};

class Pkcs11Module {
public:
    // Null when the module cannot be loaded and initialised.
    static std::unique_ptr<Pkcs11Module> Load(const std::string& path)
    {
        PKCS11_CTX* ctx = PKCS11_CTX_new();
        if (!ctx)
            return nullptr;
        if (PKCS11_CTX_load(ctx, path.c_str()) != 0) {
            PKCS11_CTX_free(ctx);
            ERR_clear_error();
            return nullptr;
        }
        // The library libp11 loaded and initialised: its function list, for the calls libp11
        // does not offer.
        void* symbol = FindLibrarySymbol(path, "C_GetFunctionList");
        CK_C_GetFunctionList getFunctions = nullptr;
        std::memcpy(&getFunctions, &symbol, sizeof getFunctions);
        CK_FUNCTION_LIST_PTR functions = nullptr;
        if (!getFunctions || getFunctions(&functions) != CKR_OK || !functions) {
            PKCS11_CTX_unload(ctx);
            PKCS11_CTX_free(ctx);
            return nullptr;
        }
        auto module = std::unique_ptr<Pkcs11Module>(new Pkcs11Module());
        module->ctx = ctx;
        module->functions = functions;
        return module;
    }

    // Every libp11 call, a whole signature or PIN change included; taken before `state`.
    std::mutex tokenCalls;
    // The reading sessions and what was read through them: held for a whole listing, and
    // briefly by the holder of `tokenCalls`.
    std::mutex state;

    // For the holder of `state`.

    // The slots that hold a token, with what each token says of itself. With
    // `WhenTokenChanged`, a token on which a reading session of ours is still open (taking a
    // token out closes its sessions) and that showed no trouble with its PIN is taken as it
    // was read before; the others are asked.
    std::vector<TokenView> ReadTokens(TokenObjectReading reading = TokenObjectReading::Always)
    {
        std::vector<TokenView> tokens;
        std::vector<CK_SLOT_ID> slots;
        CK_RV rv = CKR_BUFFER_TOO_SMALL;
        // The list may grow between asking its size and reading it.
        for (int attempt = 0; attempt < 3 && rv == CKR_BUFFER_TOO_SMALL; ++attempt) {
            CK_ULONG count = 0;
            if (functions->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0)
                return tokens;
            slots.resize(count);
            rv = functions->C_GetSlotList(CK_TRUE, slots.data(), &count);
            slots.resize(std::min<size_t>(count, slots.size()));
        }
        if (rv != CKR_OK)
            return tokens;
        for (CK_SLOT_ID slot : slots) {
            auto before = readBefore.find(slot);
            if (reading == TokenObjectReading::WhenTokenChanged && before != readBefore.end() &&
                !(before->second.flags & PIN_TROUBLE) && SessionStillOpen(slot)) {
                tokens.push_back(before->second);
                tokens.back().asBefore = true;
                continue;
            }
            TokenView view;
            view.slot = slot;
            CK_TOKEN_INFO tokenInfo{};
            view.present = functions->C_GetTokenInfo(slot, &tokenInfo) == CKR_OK;
            if (view.present) {
                view.label = FixedText(tokenInfo.label, sizeof tokenInfo.label);
                view.serial = FixedText(tokenInfo.serialNumber, sizeof tokenInfo.serialNumber);
                view.flags = tokenInfo.flags;
            }
            tokens.push_back(std::move(view));
        }
        readBefore.clear();
        for (const TokenView& view : tokens)
            readBefore.emplace(view.slot, view);
        return tokens;
    }

    // For the holder of `tokenCalls`.

    // Makes the kept slot list again when the tokens are not those it was made for.
    void Follow(const std::vector<TokenView>& tokens)
    {
        bool same = slots && tokens.size() == madeFor.size() &&
                    std::equal(tokens.begin(), tokens.end(), madeFor.begin(),
                               [](const TokenView& a, const TokenView& b) { return a.SameTokenAs(b); });
        if (same)
            return;
        DropSessions();
        if (PKCS11_enumerate_slots(ctx, &slots, &slotCount) != 0) {
            slots = nullptr;
            slotCount = 0;
        }
        ERR_clear_error();
        madeFor = tokens;
    }

    // Closes every session of the kept slot list (logging out of its tokens) and forgets it;
    // takes `state`: the release closes the reading sessions on those slots too.
    void DropSessions()
    {
        std::lock_guard<std::mutex> hold(state);
        keptKeys.clear();
        readSessions.clear();
        if (slots)
            PKCS11_release_all_slots(ctx, slots, slotCount);
        ERR_clear_error();
        slots = nullptr;
        slotCount = 0;
        madeFor.clear();
        logins.clear();
    }

    PKCS11_SLOT* SlotOf(CK_SLOT_ID id) const
    {
        for (unsigned i = 0; i < slotCount; ++i) {
            if (PKCS11_get_slotid_from_slot(&slots[i]) == id)
                return slots[i].token ? &slots[i] : nullptr;
        }
        return nullptr;
    }

    // For the holder of `state`.

    // The certificates of a token that have a key. The token's objects are looked at and its
    // certificates read again when they changed, unless the token is taken as read before.
    void AppendToken(const std::string& modulePath, const TokenView& view, CertListing& listing)
    {
        const std::string key = view.ListingKey();
        auto kept = listings.find(key);
        if (kept == listings.end() || !view.asBefore)
            kept = ReadListing(modulePath, view);
        if (kept == listings.end())
            return;
        for (const CertRecord& cert : kept->second.certs) {
            CertRecord record = cert;
            record.needsPin = (view.flags & CKF_LOGIN_REQUIRED) != 0;
            record.pinLocked = (view.flags & CKF_USER_PIN_LOCKED) != 0;
            listing.certs.push_back(std::move(record));
        }
    }

    // Forgets the listings of tokens that are not among `tokens`.
    void KeepListingsOf(const std::vector<TokenView>& tokens)
    {
        std::erase_if(listings, [&](const auto& item) {
            return std::none_of(tokens.begin(), tokens.end(), [&](const TokenView& view) {
                return view.Initialized() && item.first == view.ListingKey();
            });
        });
    }

    // Whether the user is logged in to the token of `slot`, asked of the token itself.
    bool UserLoggedIn(CK_SLOT_ID slot)
    {
        const ReadSession* session = SessionOn(slot, false);
        return session && session->UserLoggedIn();
    }

    // For the holder of `tokenCalls`.

    // The private key of object `id` made before under the kept login of `slot`; null if none.
    PkeyPtr KeptKey(CK_SLOT_ID slot, const std::vector<unsigned char>& id) const
    {
        for (const KeyOfLogin& kept : keptKeys) {
            if (kept.slot == slot && kept.id == id) {
                EVP_PKEY_up_ref(kept.key.get());
                return PkeyPtr(kept.key.get());
            }
        }
        return nullptr;
    }
    void KeepKey(CK_SLOT_ID slot, const std::vector<unsigned char>& id, EVP_PKEY* key)
    {
        EVP_PKEY_up_ref(key);
        keptKeys.push_back({slot, id, PkeyPtr(key)});
    }
    // Before libp11 lists a token's keys again, which may replace the key objects that the
    // kept private keys refer to.
    void ForgetKeysOf(CK_SLOT_ID slot)
    {
        std::erase_if(keptKeys, [&](const KeyOfLogin& kept) { return kept.slot == slot; });
    }

    PKCS11_CTX* ctx = nullptr;
    CK_FUNCTION_LIST_PTR functions = nullptr;
    // The PIN each kept login was made with, by slot (for the holder of `tokenCalls`).
    std::map<CK_SLOT_ID, SecretText> logins;

private:
    Pkcs11Module() = default;

    struct TokenListing {
        TokenObjects objects;
        std::vector<CertRecord> certs;
    };
    struct KeyOfLogin {
        CK_SLOT_ID slot = 0;
        std::vector<unsigned char> id;
        PkeyPtr key;
    };

    // Looks at the token's objects and reads its certificates again when they changed; the
    // end of `listings` when the token cannot be read.
    std::map<std::string, TokenListing>::iterator ReadListing(const std::string& modulePath, const TokenView& view)
    {
        TokenObjects objects;
        const ReadSession* session = nullptr;
        // A kept session that went away (its token taken out, its sessions closed) is opened
        // once more.
        for (int attempt = 0; attempt < 2 && !session; ++attempt) {
            session = SessionOn(view.slot, attempt > 0);
            if (session && !ReadObjects(*session, objects))
                session = nullptr;
        }
        if (!session) {
            listings.erase(view.ListingKey());
            return listings.end();
        }
        auto kept = listings.find(view.ListingKey());
        if (kept == listings.end() || kept->second.objects != objects) {
            TokenListing fresh{objects, ReadToken(*session, objects, modulePath, view)};
            kept = listings.insert_or_assign(view.ListingKey(), std::move(fresh)).first;
        }
        return kept;
    }

    static constexpr CK_FLAGS PIN_TROUBLE = CKF_USER_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW |
                                            CKF_SO_PIN_LOCKED | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_COUNT_LOW;

    bool SessionStillOpen(CK_SLOT_ID slot) const
    {
        auto found = readSessions.find(slot);
        return found != readSessions.end() && found->second && found->second->Open();
    }

    // The kept reading session on `slot` (a new one when `renew`); null when none opens.
    const ReadSession* SessionOn(CK_SLOT_ID slot, bool renew)
    {
        auto& session = readSessions[slot];
        if (renew || !session || !*session)
            session = std::make_unique<ReadSession>(functions, slot);
        return *session ? session.get() : nullptr;
    }

    static bool ReadObjects(const ReadSession& session, TokenObjects& objects)
    {
        CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE certType = CKC_X_509;
        CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &certClass, sizeof certClass},
                                  {CKA_CERTIFICATE_TYPE, &certType, sizeof certType}};
        return session.Find(pattern, 2, objects.certs) && session.FindClass(CKO_PRIVATE_KEY, objects.privateKeys) &&
               session.FindClass(CKO_PUBLIC_KEY, objects.publicKeys);
    }

    static std::vector<CertRecord> ReadToken(const ReadSession& session, const TokenObjects& objects,
                                             const std::string& modulePath, const TokenView& view)
    {
        std::vector<std::vector<unsigned char>> keyIds;
        for (const auto* keys : {&objects.privateKeys, &objects.publicKeys}) {
            for (CK_OBJECT_HANDLE key : *keys) {
                std::vector<unsigned char> id;
                if (session.Attribute(key, CKA_ID, id) && !id.empty())
                    keyIds.push_back(std::move(id));
            }
        }
        std::vector<CertRecord> certs;
        for (CK_OBJECT_HANDLE object : objects.certs) {
            std::vector<unsigned char> id;
            std::vector<unsigned char> der;
            if (!session.Attribute(object, CKA_ID, id) || id.empty() ||
                std::find(keyIds.begin(), keyIds.end(), id) == keyIds.end() ||
                !session.Attribute(object, CKA_VALUE, der))
                continue;
            const unsigned char* cursor = der.data();
            X509Ptr x509(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
            CertRecord record;
            if (!x509 || !Describe(x509.get(), record))
                continue;
            record.source = CertSourceKind::Pkcs11;
            record.token = view.label;
            record.modulePath = modulePath;
            record.tokenSerial = view.serial;
            record.objectId = std::move(id);
            certs.push_back(std::move(record));
        }
        ERR_clear_error();
        std::sort(certs.begin(), certs.end(), [](const CertRecord& a, const CertRecord& b) {
            return a.objectId != b.objectId ? a.objectId < b.objectId : a.id < b.id;
        });
        return certs;
    }

    // Under `tokenCalls`.
    PKCS11_SLOT* slots = nullptr;
    unsigned slotCount = 0;
    std::vector<TokenView> madeFor;  // the tokens the kept slot list was made for
    std::vector<KeyOfLogin> keptKeys;  // of the kept slot list
    // Under `state`.
    std::map<std::string, TokenListing> listings;  // by slot, label and serial
    std::map<CK_SLOT_ID, std::unique_ptr<ReadSession>> readSessions;
    std::map<CK_SLOT_ID, TokenView> readBefore;  // the tokens as last read
};

class ModuleRegistry {
public:
    Pkcs11Module* Get(const std::string& path)
    {
        std::lock_guard<std::mutex> hold(lock);
        auto found = modules.find(path);
        if (found != modules.end())
            return found->second.get();
        std::unique_ptr<Pkcs11Module> module = Pkcs11Module::Load(path);
        if (!module)
            return nullptr;
        return modules.emplace(path, std::move(module)).first->second.get();
    }
    std::vector<std::pair<std::string, Pkcs11Module*>> All()
    {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<std::pair<std::string, Pkcs11Module*>> all;
        for (auto& [path, module] : modules)
            all.emplace_back(path, module.get());
        return all;
    }

private:
    std::mutex lock;
    std::map<std::string, std::unique_ptr<Pkcs11Module>> modules;
};

// Kept for the life of the process: modules stay loaded while any thread may still use them.
ModuleRegistry& Modules()
{
    static ModuleRegistry* registry = new ModuleRegistry();
    return *registry;
}

// The module's tokens, for the holder of `tokenCalls` (takes `state`).
std::vector<TokenView> TokensOf(Pkcs11Module& module,
                                TokenObjectReading reading = TokenObjectReading::Always)
{
    std::lock_guard<std::mutex> hold(module.state);
    return module.ReadTokens(reading);
}

const TokenView* FindToken(const std::vector<TokenView>& tokens, const CertRecord& cert)
{
    auto found = std::find_if(tokens.begin(), tokens.end(),
                              [&](const TokenView& view) { return view.Is(cert.token, cert.tokenSerial); });
    return found == tokens.end() ? nullptr : &*found;
}

void ListModule(const std::string& path, bool configured, TokenObjectReading reading, CertListing& listing)
{
    Pkcs11Module* module = Modules().Get(path);
    if (!module) {
        ComponentLog("PKCS#11 module " + path + " cannot be loaded");
        if (configured)
            listing.problems.push_back({IVYREF_E_MODULE_LOAD, path});
        return;
    }
    std::lock_guard<std::mutex> hold(module->state);
    const std::vector<TokenView> tokens = module->ReadTokens(reading);
    module->KeepListingsOf(tokens);
    for (const TokenView& view : tokens) {
        if (view.Initialized())
            module->AppendToken(path, view, listing);
    }
}

// The PKCS#11 reason codes behind the failure just reported by libp11 (libp11 raises them
// as the reasons of its own error library), the error queue emptied.
unsigned long TakeTokenReason()
{
    unsigned long reason = 0;
    for (unsigned long error = ERR_get_error(); error != 0; error = ERR_get_error()) {
        if (ERR_GET_LIB(error) >= ERR_LIB_USER)
            reason = ERR_GET_REASON(error);
    }
    return reason;
}

// A failure that says the session or the token went away rather than anything about the key.
bool SessionGone(unsigned long reason)
{
    return reason == CKR_SESSION_HANDLE_INVALID || reason == CKR_SESSION_CLOSED || reason == CKR_TOKEN_NOT_PRESENT ||
           reason == CKR_USER_NOT_LOGGED_IN || reason == CKR_DEVICE_REMOVED || reason == CKR_OBJECT_HANDLE_INVALID ||
           reason == CKR_KEY_HANDLE_INVALID;
}

// A login or set-PIN failure, told apart by its reason and the token's flags read afresh.
ClientError PinFailure(unsigned long reason, Pkcs11Module& module, const CertRecord& cert, bool so)
{
    if (reason == CKR_PIN_LOCKED)
        return {IVYREF_E_PIN_LOCKED, cert.token};
    if (reason != CKR_PIN_INCORRECT)
        return {IVYREF_E_TOKEN_FAILED, cert.token};
    const std::vector<TokenView> tokens = TokensOf(module);
    if (const TokenView* view = FindToken(tokens, cert)) {
        const CK_FLAGS flags = view->flags;
        if (flags & (so ? CKF_SO_PIN_LOCKED : CKF_USER_PIN_LOCKED))
            return {IVYREF_E_PIN_LOCKED, cert.token};
        if (flags & (so ? CKF_SO_PIN_FINAL_TRY : CKF_USER_PIN_FINAL_TRY))
            return {IVYREF_E_PIN_FINAL_TRY, cert.token};
        if (flags & (so ? CKF_SO_PIN_COUNT_LOW : CKF_USER_PIN_COUNT_LOW))
            return {IVYREF_E_PIN_FEW_TRIES, cert.token};
    }
    return {IVYREF_E_PIN_INCORRECT, cert.token};
}

// One try at signing with a token's key, for the holder of the module's `tokenCalls`. `stale`
// tells that it failed because a kept session or login had gone, so that a try with a fresh
// login may do.
ClientError TryTokenKey(Pkcs11Module& module, const CertRecord& cert, const SecretText& pin, bool freshPin,
                        const KeyUse& use, bool& stale)
{
    stale = false;
    // The token was just listed in this call.
    const std::vector<TokenView> tokens = TokensOf(module, TokenObjectReading::WhenTokenChanged);
    module.Follow(tokens);
    const TokenView* view = FindToken(tokens, cert);
    if (!view)
        return {IVYREF_E_TOKEN_ABSENT, cert.token};
    if (view->flags & CKF_USER_PIN_LOCKED)
        return {IVYREF_E_PIN_LOCKED, cert.token};
    const CK_SLOT_ID slotId = view->slot;
    bool reused = false;
    if (view->flags & CKF_LOGIN_REQUIRED) {
        auto kept = module.logins.find(slotId);
        // A PIN just entered or given is always checked by the token itself.
        auto loggedIn = [&] {
            std::lock_guard<std::mutex> hold(module.state);
            return module.UserLoggedIn(slotId);
        };
        if (kept != module.logins.end() && !freshPin && SamePassword(kept->second, &pin) && loggedIn()) {
            reused = true;
        } else if (kept != module.logins.end()) {
            module.DropSessions();
            module.Follow(tokens);
        }
    }
    PKCS11_SLOT* slot = module.SlotOf(slotId);
    if (!slot)
        return {IVYREF_E_TOKEN_ABSENT, cert.token};
    ERR_clear_error();
    if ((view->flags & CKF_LOGIN_REQUIRED) && !reused) {
        if (PKCS11_login(slot, 0, pin.CStr()) != 0)
            return PinFailure(TakeTokenReason(), module, cert, false);
        module.logins.insert_or_assign(slotId, pin);
    }
    // Under a kept login the key found before is used again; a key that went from the token
    // fails the signature, which then goes once more with a fresh login.
    PkeyPtr privateKey = reused ? module.KeptKey(slotId, cert.objectId) : nullptr;
    if (!privateKey) {
        module.ForgetKeysOf(slotId);
        PKCS11_KEY* keys = nullptr;
        unsigned keyCount = 0;
        if (PKCS11_enumerate_keys(slot->token, &keys, &keyCount) != 0) {
            stale = reused || SessionGone(TakeTokenReason());
            return {IVYREF_E_TOKEN_FAILED, cert.token};
        }
        PKCS11_KEY* key = nullptr;
        for (unsigned k = 0; k < keyCount && !key; ++k) {
            if (SameId(keys[k].id, keys[k].id_len, cert.objectId.data(), cert.objectId.size()))
                key = &keys[k];
        }
        privateKey.reset(key ? PKCS11_get_private_key(key) : nullptr);
        if (privateKey && module.logins.contains(slotId))
            module.KeepKey(slotId, cert.objectId, privateKey.get());
    }
    X509Ptr x509 = CertOf(cert);
    if (!privateKey || !x509) {
        stale = reused;
        ERR_clear_error();
        return {IVYREF_E_TOKEN_FAILED, cert.token};
    }
    ClientError result = use(privateKey.get(), x509.get());
    stale = reused && result.code == IVYREF_E_TOKEN_FAILED;
    ERR_clear_error();
    return result;
}

ClientError UseTokenKey(const CertRecord& cert, const SecretText& pin, bool freshPin, const KeyUse& use)
{
    Pkcs11Module* module = Modules().Get(cert.modulePath);
    if (!module)
        return {IVYREF_E_MODULE_LOAD, cert.modulePath};
    std::lock_guard<std::mutex> hold(module->tokenCalls);
    bool stale = false;
    ClientError result = TryTokenKey(*module, cert, pin, freshPin, use, stale);
    if (stale) {
        // The kept session went away (the token was taken out, or its sessions closed): once
        // more with a fresh login, with the PIN the token accepted before.
        module->DropSessions();
        result = TryTokenKey(*module, cert, pin, freshPin, use, stale);
    }
    if (result && (stale || result.code == IVYREF_E_TOKEN_FAILED))
        module->DropSessions();
    return result;
}

ClientError ChangeTokenPin(const CertRecord& cert, bool so, const SecretText& current, const SecretText& next)
{
    Pkcs11Module* module = Modules().Get(cert.modulePath);
    if (!module)
        return {IVYREF_E_MODULE_LOAD, cert.modulePath};
    std::lock_guard<std::mutex> hold(module->tokenCalls);
    // Kept logins end here whatever the outcome: the PIN they were made with may be stale.
    module->DropSessions();
    const std::vector<TokenView> tokens = TokensOf(*module);
    module->Follow(tokens);
    const TokenView* view = FindToken(tokens, cert);
    PKCS11_SLOT* slot = view ? module->SlotOf(view->slot) : nullptr;
    if (!slot)
        return {IVYREF_E_TOKEN_ABSENT, cert.token};
    if (view->flags & (so ? CKF_SO_PIN_LOCKED : CKF_USER_PIN_LOCKED))
        return {IVYREF_E_PIN_LOCKED, cert.token};
    ERR_clear_error();
    ClientError result;
    // Setting a PIN takes a read/write session, and so does the security officer's login.
    if (PKCS11_open_session(slot, 1) != 0) {
        ERR_clear_error();
        result = {IVYREF_E_TOKEN_FAILED, cert.token};
    } else if (PKCS11_login(slot, so ? 1 : 0, current.CStr()) != 0) {
        result = PinFailure(TakeTokenReason(), *module, cert, so);
    } else if (PKCS11_change_pin(slot, current.CStr(), next.CStr()) != 0) {
        unsigned long reason = TakeTokenReason();
        if (reason == CKR_PIN_LEN_RANGE || reason == CKR_PIN_INVALID)
            result = {IVYREF_E_PIN_REJECTED, cert.token};
        else
            result = PinFailure(reason, *module, cert, so);
    }
    module->DropSessions();
    return result;
}

// ---------------------------------------------------------------------------------------
// PKCS#12 files.

bool ReadWholeFile(const std::string& path, std::string& bytes)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    std::ostringstream content;
    content << file.rdbuf();
    bytes = content.str();
    return true;
}

P12Ptr ParseP12(const std::string& bytes)
{
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
    return P12Ptr(d2i_PKCS12(nullptr, &cursor, static_cast<long>(bytes.size())));
}

// The password's bytes for OpenSSL: null and 0 for "no password".
bool MacVerifies(PKCS12* p12, const SecretText* password)
{
    if (!PKCS12_mac_present(p12))
        return true;
    bool verified = password ? PKCS12_verify_mac(p12, password->CStr(), static_cast<int>(password->Text().size())) == 1
                             : (PKCS12_verify_mac(p12, nullptr, 0) == 1 || PKCS12_verify_mac(p12, "", 0) == 1);
    ERR_clear_error();
    return verified;
}

struct P12Contents {
    std::vector<std::pair<X509Ptr, std::string>> certs;  // with their localKeyID (hex, may be empty)
    std::vector<std::string> keyIds;                     // localKeyID of every key bag
    bool encryptedSafes = false;                         // some certificates needed the password
    bool unreadable = false;                             // an encrypted part did not decrypt
};

std::string LocalKeyId(const PKCS12_SAFEBAG* bag)
{
    const ASN1_TYPE* attribute = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    if (!attribute || attribute->type != V_ASN1_OCTET_STRING)
        return {};
    const ASN1_OCTET_STRING* id = attribute->value.octet_string;
    return HexLower(ASN1_STRING_get0_data(id), static_cast<size_t>(ASN1_STRING_length(id)));
}

void CollectBags(STACK_OF(PKCS12_SAFEBAG) * bags, P12Contents& contents)
{
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_certBag:
            if (X509* cert = PKCS12_SAFEBAG_get1_cert(bag))
                contents.certs.emplace_back(X509Ptr(cert), LocalKeyId(bag));
            break;
        case NID_keyBag:
        case NID_pkcs8ShroudedKeyBag:
            contents.keyIds.push_back(LocalKeyId(bag));
            break;
        default:
            break;
        }
    }
}

// The bags of a file; encrypted parts need `password` (null: try without one).
P12Contents ReadBags(PKCS12* p12, const SecretText* password)
{
    P12Contents contents;
    SafesPtr safes(PKCS12_unpack_authsafes(p12));
    if (!safes) {
        contents.unreadable = true;
        return contents;
    }
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes.get(), i);
        int nid = OBJ_obj2nid(safe->type);
        BagsPtr bags;
        if (nid == NID_pkcs7_data) {
            bags.reset(PKCS12_unpack_p7data(safe));
        } else if (nid == NID_pkcs7_encrypted) {
            contents.encryptedSafes = true;
            if (password) {
                bags.reset(PKCS12_unpack_p7encdata(safe, password->CStr(), static_cast<int>(password->Text().size())));
            } else {
                // Without a password: the absent one, then the empty one.
                bags.reset(PKCS12_unpack_p7encdata(safe, nullptr, 0));
                if (!bags)
                    bags.reset(PKCS12_unpack_p7encdata(safe, "", 0));
            }
        }
        if (!bags) {
            contents.unreadable = true;
            continue;
        }
        CollectBags(bags.get(), contents);
    }
    ERR_clear_error();
    return contents;
}

// Reads a file's certificates; `askedPassword` tells whether the outcome depended on a
// password asked for.
void ReadFileListing(const std::string& path, const FilePasswordSource& passwordFor, CertListing& listing,
                     bool& askedPassword)
{
    const std::string name = FileNameOf(path);
    std::string bytes;
    P12Ptr p12;
    if (!ReadWholeFile(path, bytes) || !(p12 = ParseP12(bytes))) {
        ComponentLog("certificate file " + path + " cannot be read");
        listing.problems.push_back({IVYREF_E_PKCS12_DAMAGED, name});
        return;
    }
    CertRecord file;
    file.source = CertSourceKind::Pkcs12;
    file.token = name;
    file.filePath = path;
    file.needsPin = !MacVerifies(p12.get(), nullptr);
    P12Contents contents = ReadBags(p12.get(), nullptr);
    if (contents.unreadable && contents.encryptedSafes) {
        // The certificates are encrypted under the file's password.
        std::optional<SecretText> password;
        bool wrongBefore = false;
        askedPassword = true;
        for (int attempt = 0; attempt < 3; ++attempt) {
            password = passwordFor ? passwordFor(file, wrongBefore) : std::nullopt;
            if (!password || MacVerifies(p12.get(), &*password))
                break;
            wrongBefore = true;
            password.reset();
        }
        if (!password) {
            listing.problems.push_back({wrongBefore ? IVYREF_E_PIN_INCORRECT : IVYREF_E_CANCELLED, name});
            return;
        }
        contents = ReadBags(p12.get(), &*password);
    }
    if (contents.unreadable) {
        ComponentLog("certificate file " + path + " has parts that cannot be decrypted");
        listing.problems.push_back({IVYREF_E_PKCS12_PROTECTION, name});
        return;
    }
    bool keysHaveIds = std::any_of(contents.keyIds.begin(), contents.keyIds.end(),
                                   [](const std::string& id) { return !id.empty(); });
    for (size_t i = 0; i < contents.certs.size(); ++i) {
        const auto& [cert, keyId] = contents.certs[i];
        bool hasKey = keysHaveIds ? !keyId.empty() && std::find(contents.keyIds.begin(), contents.keyIds.end(),
                                                                keyId) != contents.keyIds.end()
                                  : !contents.keyIds.empty() && i == 0;
        CertRecord record = file;
        if (hasKey && Describe(cert.get(), record))
            listing.certs.push_back(std::move(record));
    }
}

// What was read from PKCS#12 files, kept while a file stays the same version: its listing
// (when no password was needed for it) and the private key opened with a password.
class FileCache {
public:
    bool AppendListing(const std::string& path, const FileIdentity& identity, CertListing& listing)
    {
        std::lock_guard<std::mutex> hold(lock);
        auto found = entries.find(path);
        if (found == entries.end() || found->second.identity != identity || !found->second.listed)
            return false;
        const Entry& entry = found->second;
        listing.certs.insert(listing.certs.end(), entry.certs.begin(), entry.certs.end());
        listing.problems.insert(listing.problems.end(), entry.problems.begin(), entry.problems.end());
        return true;
    }
    void KeepListing(const std::string& path, const FileIdentity& identity, const CertListing& part)
    {
        std::lock_guard<std::mutex> hold(lock);
        Entry& entry = EntryFor(path, identity);
        entry.listed = true;
        entry.certs = part.certs;
        entry.problems = part.problems;
    }
    // The key opened with this password (null: the file has none); null when not kept.
    PkeyPtr KeyFor(const std::string& path, const FileIdentity& identity, const SecretText* password)
    {
        std::lock_guard<std::mutex> hold(lock);
        auto found = entries.find(path);
        if (found == entries.end() || found->second.identity != identity || !found->second.key ||
            !SamePassword(found->second.password, password))
            return nullptr;
        EVP_PKEY_up_ref(found->second.key.get());
        return PkeyPtr(found->second.key.get());
    }
    void KeepKey(const std::string& path, const FileIdentity& identity, EVP_PKEY* key, const SecretText* password)
    {
        std::lock_guard<std::mutex> hold(lock);
        Entry& entry = EntryFor(path, identity);
        EVP_PKEY_up_ref(key);
        entry.key.reset(key);
        entry.password = password ? std::optional<SecretText>(*password) : std::nullopt;
    }
    void DropKeys()
    {
        std::lock_guard<std::mutex> hold(lock);
        for (auto& [path, entry] : entries) {
            entry.key.reset();
            entry.password.reset();
        }
    }
    // Forgets the files of `folder` that are no longer among `present`.
    void KeepOnly(const std::string& folder, const std::vector<std::string>& present)
    {
        std::lock_guard<std::mutex> hold(lock);
        std::erase_if(entries, [&](const auto& item) {
            return std::filesystem::path(item.first).parent_path() == std::filesystem::path(folder) &&
                   std::find(present.begin(), present.end(), item.first) == present.end();
        });
    }

private:
    struct Entry {
        FileIdentity identity;
        bool listed = false;
        std::vector<CertRecord> certs;
        std::vector<ClientError> problems;
        PkeyPtr key;
        std::optional<SecretText> password;
    };
    // The entry of `path`, emptied when the file is another version now.
    Entry& EntryFor(const std::string& path, const FileIdentity& identity)
    {
        Entry& entry = entries[path];
        if (entry.identity != identity) {
            entry = Entry{};
            entry.identity = identity;
        }
        return entry;
    }

    std::mutex lock;
    std::map<std::string, Entry> entries;
};

// Kept for the life of the process, like the modules.
FileCache& Files()
{
    static FileCache* cache = new FileCache();
    return *cache;
}

void ListFile(const std::string& path, const FilePasswordSource& passwordFor, CertListing& listing)
{
    // The identity is taken before the file is read: a change while it is read shows as
    // another version on the next call.
    const std::optional<FileIdentity> identity = IdentityOf(path);
    if (identity && Files().AppendListing(path, *identity, listing))
        return;
    CertListing part;
    bool askedPassword = false;
    ReadFileListing(path, passwordFor, part, askedPassword);
    if (identity && !askedPassword && !ChangedLately(*identity))
        Files().KeepListing(path, *identity, part);
    listing.certs.insert(listing.certs.end(), part.certs.begin(), part.certs.end());
    listing.problems.insert(listing.problems.end(), part.problems.begin(), part.problems.end());
}

void ListFolder(const std::string& folder, const FilePasswordSource& passwordFor, CertListing& listing)
{
    std::error_code error;
    std::vector<std::string> files;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::string extension = it->path().extension().string();
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if ((extension == ".p12" || extension == ".pfx") && it->is_regular_file(error))
            files.push_back(it->path().string());
    }
    std::sort(files.begin(), files.end());
    Files().KeepOnly(folder, files);
    for (const std::string& path : files)
        ListFile(path, passwordFor, listing);
}

// The key and certificates of a file opened with its password.
struct OpenedFile {
    P12Ptr p12;
    PkeyPtr key;
    X509Ptr cert;
    CertStackPtr others;
    bool encryptedSafes = false;
};

ClientError OpenFile(const CertRecord& cert, const SecretText& pin, OpenedFile& opened)
{
    std::string bytes;
    if (!ReadWholeFile(cert.filePath, bytes) || !(opened.p12 = ParseP12(bytes)))
        return {IVYREF_E_PKCS12_DAMAGED, cert.token};
    const SecretText* password = cert.needsPin ? &pin : nullptr;
    if (!MacVerifies(opened.p12.get(), password))
        return {IVYREF_E_PIN_INCORRECT, cert.token};
    opened.encryptedSafes = ReadBags(opened.p12.get(), password).encryptedSafes;
    EVP_PKEY* key = nullptr;
    X509* leaf = nullptr;
    STACK_OF(X509)* others = nullptr;
    const char* text = password ? password->CStr() : "";
    int parsed = PKCS12_parse(opened.p12.get(), text, &key, &leaf, &others);
    ERR_clear_error();
    opened.key.reset(key);
    opened.cert.reset(leaf);
    opened.others.reset(others);
    if (!parsed || !key)
        return {IVYREF_E_PKCS12_PROTECTION, cert.token};
    X509Ptr chosen = CertOf(cert);
    if (!chosen || X509_check_private_key(chosen.get(), key) != 1) {
        ERR_clear_error();
        return {IVYREF_E_TOKEN_FAILED, cert.token};
    }
    return {};
}

ClientError UseFileKey(const CertRecord& cert, const SecretText& pin, const KeyUse& use)
{
    const SecretText* password = cert.needsPin ? &pin : nullptr;
    const std::optional<FileIdentity> identity = IdentityOf(cert.filePath);
    PkeyPtr key = identity ? Files().KeyFor(cert.filePath, *identity, password) : nullptr;
    if (!key) {
        OpenedFile opened;
        if (ClientError error = OpenFile(cert, pin, opened))
            return error;
        key = std::move(opened.key);
        if (identity && !ChangedLately(*identity))
            Files().KeepKey(cert.filePath, *identity, key.get(), password);
    }
    X509Ptr chosen = CertOf(cert);
    if (!chosen || X509_check_private_key(chosen.get(), key.get()) != 1) {
        ERR_clear_error();
        return {IVYREF_E_TOKEN_FAILED, cert.token};
    }
    return use(key.get(), chosen.get());
}

ClientError RewriteFile(const CertRecord& cert, const SecretText& current, const SecretText& next)
{
    OpenedFile opened;
    if (ClientError error = OpenFile(cert, current, opened))
        return error;
    // Certificates stay readable without the password when they were before.
    int certProtection = opened.encryptedSafes ? 0 : -1;
    std::unique_ptr<PKCS12, P12Free> rewritten(PKCS12_create(next.CStr(), nullptr, opened.key.get(), opened.cert.get(),
                                                             opened.others.get(), 0, certProtection, 0, 0, 0));
    ERR_clear_error();
    if (!rewritten)
        return {IVYREF_E_TOKEN_FAILED, cert.token};
    unsigned char* der = nullptr;
    const int size = i2d_PKCS12(rewritten.get(), &der);
    if (size <= 0) {
        ERR_clear_error();
        return {IVYREF_E_WRITE_FAILED, cert.token};
    }
    std::error_code error;
    const auto permissions = std::filesystem::status(cert.filePath, error).permissions();
    const unsigned mode = error ? 0600u : static_cast<unsigned>(permissions & std::filesystem::perms::all);
    // Readers see the old file or the new one; the old stays whole on any failure.
    const int written = ReplaceWholeFile(cert.filePath, cert.filePath + ".tmp-XXXXXX", der, static_cast<size_t>(size), mode);
    OPENSSL_free(der);
    if (written != 0)
        return {IVYREF_E_WRITE_FAILED, cert.token};
    return {};
}

void AppendJsonString(std::string& out, const std::string& text)
{
    out.push_back('"');
    for (char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                out += escaped;
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
}

std::wstring Lower(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return text;
}

std::wstring Wide(const std::string& utf8)
{
    return Utf8ToWide(utf8.c_str());
}

}  // namespace

std::string CertRecord::PinKey() const
{
    if (source == CertSourceKind::Pkcs11)
        return "pkcs11\n" + modulePath + "\n" + token + "\n" + tokenSerial;
    return "pkcs12\n" + filePath;
}

CertListing ListCertificates(const ClientConfig& config, const FilePasswordSource& passwordFor,
                             TokenObjectReading reading)
{
    CertListing listing;
    for (const std::string& module : config.pkcs11Modules)
        ListModule(module, config.modulesConfigured, reading, listing);
    ListFolder(config.pkcs12Dir, passwordFor, listing);
    // The same certificate through two sources is listed once, where it was found first.
    std::vector<CertRecord> unique;
    for (CertRecord& cert : listing.certs) {
        if (std::none_of(unique.begin(), unique.end(), [&](const CertRecord& seen) { return seen.id == cert.id; }))
            unique.push_back(std::move(cert));
    }
    for (CertRecord& cert : unique)
        cert.validNow = ValidNow(cert);
    listing.certs = std::move(unique);
    return listing;
}

std::string CertListJson(const std::vector<CertRecord>& certs)
{
    std::string out = "[";
    for (const CertRecord& cert : certs) {
        if (out.size() > 1)
            out += ",";
        auto field = [&](const char* name, const std::string& value) {
            out += "\"";
            out += name;
            out += "\":";
            AppendJsonString(out, value);
            out += ",";
        };
        out += "{";
        field("id", cert.id);
        field("subject", cert.subject);
        field("issuer", cert.issuer);
        field("serial", cert.serial);
        field("notBefore", cert.notBefore);
        field("notAfter", cert.notAfter);
        field("keyType", cert.keyType);
        out += "\"keyBits\":" + std::to_string(cert.keyBits) + ",\"keyUsage\":[";
        for (size_t i = 0; i < cert.keyUsage.size(); ++i) {
            if (i)
                out += ",";
            AppendJsonString(out, cert.keyUsage[i]);
        }
        out += "],";
        field("source", cert.source == CertSourceKind::Pkcs11 ? "pkcs11" : "pkcs12");
        field("token", cert.token);
        out += "\"certificate\":";
        AppendJsonString(out, Base64Text(cert.der));
        out += "}";
    }
    out += "]";
    return out;
}

std::string NormalizeSerial(const std::string& serial)
{
    std::string out;
    for (char c : serial) {
        if (c == ':' || c == ' ')
            continue;
        out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    size_t first = out.find_first_not_of('0');
    return first == std::string::npos ? (out.empty() ? out : std::string("0")) : out.substr(first);
}


bool MeetsFilter(const CertRecord& cert, uint32_t type, const std::wstring& value)
{
    switch (type) {
    case 1:
        return Lower(Wide(cert.subject)).find(Lower(value)) != std::wstring::npos;
    case 2:
        return Lower(Wide(cert.issuer)).find(Lower(value)) != std::wstring::npos;
    case 3: {
        std::string narrow(value.begin(), value.end());
        return NormalizeSerial(narrow) == cert.serial;
    }
    case 4:
        return Lower(value) == Wide(cert.id);
    case 5:
        if (!cert.keyUsageRestricted)
            return true;
        return std::any_of(cert.keyUsage.begin(), cert.keyUsage.end(),
                           [&](const std::string& usage) { return Lower(Wide(usage)) == Lower(value); });
    case 6:
        return Lower(Wide(cert.keyType)) == Lower(value);
    default:
        return false;
    }
}

ClientError UsePrivateKey(const CertRecord& cert, const SecretText& pin, bool freshPin, const KeyUse& use)
{
    return cert.source == CertSourceKind::Pkcs11 ? UseTokenKey(cert, pin, freshPin, use) : UseFileKey(cert, pin, use);
}

ClientError ChangeCertPin(const CertRecord& cert, int pinType, const SecretText& current, const SecretText& next)
{
    if (pinType < 0 || pinType > 2 || next.Empty())
        return {IVYREF_E_INVALID_ARGUMENT, {}};
    if (cert.source == CertSourceKind::Pkcs11)
        return ChangeTokenPin(cert, pinType == 2, current, next);
    if (pinType == 2)
        return {IVYREF_E_INVALID_ARGUMENT, {}};
    ClientError result = RewriteFile(cert, current, next);
    Files().DropKeys();
    return result;
}

void LogOutOfAllTokens()
{
    for (const auto& [path, module] : Modules().All()) {
        std::lock_guard<std::mutex> hold(module->tokenCalls);
        module->DropSessions();
    }
}

void LogOutOfTokens(const std::vector<std::string>& pinKeys)
{
    for (const auto& [path, module] : Modules().All()) {
        std::lock_guard<std::mutex> hold(module->tokenCalls);
        if (module->logins.empty())
            continue;
        for (const TokenView& view : TokensOf(*module)) {
            CertRecord token;
            token.source = CertSourceKind::Pkcs11;
            token.modulePath = path;
            token.token = view.label;
            token.tokenSerial = view.serial;
            if (module->logins.contains(view.slot) &&
                std::find(pinKeys.begin(), pinKeys.end(), token.PinKey()) != pinKeys.end()) {
                // Sessions are closed per module: the other tokens log in again when next used.
                module->DropSessions();
                break;
            }
        }
    }
}

void ForgetOpenedKeys()
{
    Files().DropKeys();
}
