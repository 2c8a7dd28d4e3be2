// The envelope loader: each field is read only within the envelope's length, and the
// failures come with their codes and messages.

#include "policy/AuthEnvelope.h"
#include "policy/PolicyManager.h"
#include "tests/policy/StoreTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using namespace storetest;

// Tests the binary auth envelope: CPolicyManager's loader that turns an envelope into a policy
// record, and the AuthEnvelope encoder, decoder and head-only reader. The storetest helpers build
// each envelope as two 32-bit words, then a 16-bit byte size and text at two bytes per character
// for the gateway address, the same again for the local address, and finally the document text.
// Copies shortened by Cut probe each bounds check. Loader cases check the returned code, the error
// text and, on success, the filled record. Codec cases check that encoding matches the helper's
// bytes and that the head can be read once the gateway address is complete.
const std::wstring kDocument = PolicyXml(L"tok-env", L"alice");
// Any non-zero code (the document parser's own codes are its tests' business).
constexpr uint32_t kAnyFailure = 0xFFFFFFFF;
// This is the error text expected for each truncated envelope that the loader reports as
// POLICY_E_ENVELOPE.
const std::wstring kDamaged = L"加载本地策略文件失败，策略文件可能已经损坏";

Bytes Cut(Bytes bytes, size_t length)
{
    // resize pads with zero bytes if length exceeds the size, but every call here shortens the
    // envelope.
    bytes.resize(length);
    return bytes;
}

// The envelope up to and including the size of the local address ("10.20.30.40" is 22 bytes).
Bytes UpToLocalSize()
{
    // Layout: word1 at offset 0, word2 at 4, the size 22 at offsets 8 and 9, then the address text
    // starting at offset 10.
    Bytes out;
    PutU32(out, 1);
    PutU32(out, 2);
    PutU16(out, 22);
    PutText(out, L"10.20.30.40");
    return out;
}

TEST(EnvelopeLoader, Cases)
{
    const Bytes valid = Envelope(0x11223344, 0x55667788, L"10.20.30.40", L"192.168.1.5", kDocument);
    Bytes oddGateway = UpToLocalSize();
    // Byte 8 is the first byte of the size field. The extra 0x7A pushed next fills out the 23
    // declared bytes, so the local size and text that follow still line up.
    oddGateway[8] = 23;  // one byte more than the text: the address loses it, the offsets keep it
    oddGateway.push_back(0x7A);
    PutU16(oddGateway, 2);
    PutText(oddGateway, L"9");
    PutText(oddGateway, kDocument);
    // A gateway size of 0 followed by a valid local address is refused as a format error, not as
    // damage.
    Bytes noGateway;
    PutU32(noGateway, 1);
    PutU32(noGateway, 2);
    PutU16(noGateway, 0);
    PutU16(noGateway, 2);
    PutText(noGateway, L"1");

    // A null check means the case tests only the code and the message.
    struct Case {
        const char* name;
        Bytes envelope;
        uint32_t result;
        std::wstring error;
        std::function<void(const stGatewayPolicy&)> check;
    } cases[] = {
        {"length 0", {}, POLICY_E_EMPTY, L"加载用户策略，策略为空", nullptr},
        {"shorter than the words and L1", Cut(valid, 9), POLICY_E_ENVELOPE, kDamaged, nullptr},
        {"L1 = 0", noGateway, POLICY_E_ENVELOPE, L"策略文件格式错误", nullptr},
        {"cut inside the gateway address", Cut(valid, 20), POLICY_E_ENVELOPE, kDamaged, nullptr},
        {"cut before the local address size", Cut(valid, 33), POLICY_E_ENVELOPE, kDamaged, nullptr},
        {"cut inside the local address", Cut(valid, 40), POLICY_E_ENVELOPE, kDamaged, nullptr},
        {"local address 0.0.0.0", Envelope(1, 2, L"10.20.30.40", L"0.0.0.0", kDocument), POLICY_E_NO_LOCAL_IP,
         L"没有获取本机的IP，无法进行正向代理服务", nullptr},
        {"malformed document", Envelope(1, 2, L"10.20.30.40", L"192.168.1.5", L"<gateway><result"), kAnyFailure,
         L"", nullptr},
        {"valid", valid, 0, L"",
         [](const stGatewayPolicy& p) {
             // Both words are stored exactly as read. The gateway address and IP text are equal
             // because the address is already numeric, and the NC server takes the envelope's
             // gateway address.
             EXPECT_EQ(p.dwEnvWord1, 0x11223344u);
             EXPECT_EQ(p.dwEnvWord2, 0x55667788u);
             EXPECT_EQ(p.strGatewayAddr, L"10.20.30.40");
             EXPECT_EQ(p.strGatewayIp, L"10.20.30.40");
             const uint8_t ip[4] = {10, 20, 30, 40};
             EXPECT_EQ(std::memcmp(&p.dwGatewayIp, ip, 4), 0) << "network byte order";
             EXPECT_EQ(p.strLocalIp, L"192.168.1.5");
             EXPECT_EQ(p.strPolicyXml, kDocument);
             EXPECT_EQ(p.strToken, L"tok-env");
             EXPECT_EQ(p.ncProxy.strNcUser, L"alice");
             EXPECT_EQ(p.ncProxy.strNcServer, L"10.20.30.40");
         }},
        {"odd byte cut off the document", Cut(Envelope(1, 2, L"10.20.30.40", L"192.168.1.5", kDocument + L"\n"),
                                              valid.size() + 1),
         0, L"", [](const stGatewayPolicy& p) { EXPECT_EQ(p.strPolicyXml, kDocument); }},
        {"odd gateway address size", oddGateway, 0, L"",
         [](const stGatewayPolicy& p) {
             // The local address is read after all 23 declared bytes, so the odd byte keeps the
             // later offsets intact while the decoded gateway text drops it.
             EXPECT_EQ(p.strGatewayAddr, L"10.20.30.40");
             EXPECT_EQ(p.strLocalIp, L"9");
             EXPECT_EQ(p.strToken, L"tok-env");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a freshly reset record and an error string holding "stale", so an
        // error the call never touches can be seen.
        stGatewayPolicy policy;
        policy.ResetToDefaults();
        std::wstring error = L"stale";
        CPolicyManager manager;
        // An empty vector passes nullptr. A non-null pointer with length zero is covered by its
        // own test below.
        uint32_t result = manager.ParseClientAuthInfo_AuthEnvInfo(c.envelope.empty() ? nullptr : c.envelope.data(),
                                                                  static_cast<uint32_t>(c.envelope.size()), policy,
                                                                  error);
        if (c.result == kAnyFailure) {
            EXPECT_NE(result, 0u);
            EXPECT_FALSE(error.empty());
        } else {
            EXPECT_EQ(result, c.result);
            // The error text is compared only on failure, and success cases leave it unchecked.
            if (c.result != 0) {
                EXPECT_EQ(error, c.error);
            }
        }
        if (c.check)
            c.check(policy);
    }
}

TEST(EnvelopeLoader, NonNullEnvelopeOfLengthZeroIsEmpty)
{
    // A valid pointer with length 0 must still report an empty policy, so emptiness is judged by
    // the length and not only by the pointer.
    const uint8_t byte = 0;
    stGatewayPolicy policy;
    std::wstring error;
    CPolicyManager manager;
    EXPECT_EQ(manager.ParseClientAuthInfo_AuthEnvInfo(&byte, 0, policy, error), POLICY_E_EMPTY);
    EXPECT_EQ(error, L"加载用户策略，策略为空");
}

TEST(AuthEnvelopeCodec, RoundTripMatchesTheSendersBytes)
{
    AuthEnvelope envelope;
    envelope.head = AuthEnvelopeHead{4242, 7, L"网关.example"};
    envelope.localIp = L"192.168.1.5";
    envelope.document = kDocument;
    const std::vector<uint8_t> bytes = EncodeAuthEnvelope(envelope);
    // Encoding with a non-ASCII gateway address must give exactly the helper's bytes, so both
    // agree on text encoding and field order.
    EXPECT_EQ(bytes, Envelope(4242, 7, L"网关.example", L"192.168.1.5", kDocument));

    AuthEnvelope decoded;
    // ASSERT keeps the field checks from reading a decode that failed.
    ASSERT_EQ(DecodeAuthEnvelope(bytes.data(), static_cast<uint32_t>(bytes.size()), decoded), AuthEnvelopeFault::None);
    EXPECT_EQ(decoded.head.word1, 4242u);
    EXPECT_EQ(decoded.head.word2, 7u);
    EXPECT_EQ(decoded.head.gatewayAddr, L"网关.example");
    EXPECT_EQ(decoded.localIp, L"192.168.1.5");
    EXPECT_EQ(decoded.document, kDocument);
}

// The head (sender and gateway) is readable as soon as the gateway address is complete,
// even when the rest of the envelope is not.
TEST(AuthEnvelopeCodec, HeadNeedsOnlyTheGatewayAddress)
{
    const Bytes valid = Envelope(9, 3, L"10.20.30.40", L"192.168.1.5", kDocument);
    // Offsets: the words and the size take 10 bytes and the gateway text 22. 12 + 22 adds the
    // local size field, so 12 + 22 + 22 ends exactly after the local address.
    struct Case {
        const char* name;
        Bytes bytes;
        bool headRead;
        AuthEnvelopeFault fault;
    } cases[] = {
        {"whole", valid, true, AuthEnvelopeFault::None},
        {"ends right after the gateway address", Cut(valid, 10 + 22), true, AuthEnvelopeFault::Damaged},
        {"one byte short of the gateway address", Cut(valid, 10 + 21), false, AuthEnvelopeFault::Damaged},
        {"only the numbers", Cut(valid, 10), false, AuthEnvelopeFault::Damaged},
        {"shorter than the numbers", Cut(valid, 9), false, AuthEnvelopeFault::Damaged},
        {"local address one byte short", Cut(valid, 12 + 22 + 21), true, AuthEnvelopeFault::Damaged},
        {"no document", Cut(valid, 12 + 22 + 22), true, AuthEnvelopeFault::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto length = static_cast<uint32_t>(c.bytes.size());
        // The head reader needs only 10 + 22 bytes and returns nothing at 10 + 21. A full decode
        // reports Damaged for anything that stops short of the end of the local address.
        auto head = ReadAuthEnvelopeHead(c.bytes.data(), length);
        ASSERT_EQ(head.has_value(), c.headRead);
        if (head) {
            EXPECT_EQ(head->word1, 9u);
            EXPECT_EQ(head->gatewayAddr, L"10.20.30.40");
        }
        AuthEnvelope decoded;
        // An envelope that ends right after the local address decodes as None, so an empty
        // document is not a decoding fault.
        EXPECT_EQ(DecodeAuthEnvelope(c.bytes.data(), length, decoded), c.fault);
    }
}

TEST(PolicyManagerFolders, FollowTheStateRoot)
{
    std::wstring install, config;
    // Both folders are derived from the state root and end in these fixed suffixes, and a new
    // manager holds the same two values in its members.
    EXPECT_EQ(CPolicyManager::GetInstallDir(install), 0u);
    EXPECT_EQ(CPolicyManager::GetConfigDir(config), 0u);
    EXPECT_TRUE(install.ends_with(L"/opt/OAK/RIZOD")) << WideToUtf8(install);
    EXPECT_TRUE(config.ends_with(L"/var/lib/OAK/RIZOD")) << WideToUtf8(config);
    CPolicyManager manager;
    EXPECT_EQ(manager.strInstallDir, install);
    EXPECT_EQ(manager.strConfigDir, config);
}

}  // namespace
