#pragma once
// Builders for the store tests: policy documents, authentication envelopes and the IPC
// messages of the policy commands, byte by byte as an authentication program sends them.

#include "foundation/TextHelpers.h"

#include <cstdint>
#include <string>
#include <vector>

namespace storetest {

using Bytes = std::vector<uint8_t>;

inline void PutU16(Bytes& out, uint32_t value)
{
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

inline void PutU32(Bytes& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline void PutText(Bytes& out, const std::wstring& text)
{
    std::string bytes = WideToUtf16LE(text);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

inline Bytes Utf16(const std::wstring& text)
{
    Bytes out;
    PutText(out, text);
    return out;
}

struct Member {
    std::wstring ip;
    bool online;
};

// A policy document with a token, an NC block naming `ncUser` (when given) and a balance
// response listing `members` (when given; result 0, so the gateway is in a group).
inline std::wstring PolicyXml(const std::wstring& token, const std::wstring& ncUser = L"",
                              const std::vector<Member>& members = {}, const std::wstring& group = L"group-a")
{
    std::wstring xml = L"<?xml version=\"1.0\" encoding=\"UTF-8\"?><gateway><result errorcode=\"0\"></result>"
                       L"<oak_settings><token val=\"" + token + L"\"/>";
    if (!members.empty()) {
        xml += L"<client_balance_response><version>1.0</version><result errorcode=\"0\">ok</result><balance_name>" +
               group + L"</balance_name><gateway_list>";
        for (const Member& member : members)
            xml += L"<gateway ip=\"" + member.ip + L"\"><online>" + (member.online ? L"true" : L"false") +
                   L"</online></gateway>";
        xml += L"</gateway_list></client_balance_response>";
    }
    xml += L"</oak_settings><client_settings/>";
    if (!ncUser.empty()) {
        std::string user = WideToUtf8(ncUser);
        xml += L"<NCProxy><username>" + Base64Encode(user.data(), user.size()) + L"</username></NCProxy>";
    }
    xml += L"</gateway>";
    return xml;
}

// The envelope: word 1 (the sender's process id), word 2, sized gateway and local
// addresses, the document.
inline Bytes Envelope(uint32_t word1, uint32_t word2, const std::wstring& gateway, const std::wstring& localIp,
                      const std::wstring& document)
{
    Bytes out;
    PutU32(out, word1);
    PutU32(out, word2);
    PutU16(out, static_cast<uint32_t>(WideToUtf16LE(gateway).size()));
    PutText(out, gateway);
    PutU16(out, static_cast<uint32_t>(WideToUtf16LE(localIp).size()));
    PutText(out, localIp);
    PutText(out, document);
    return out;
}

// Body of 87: process id, address size in bytes, address.
inline Bytes TokenRequest(uint32_t processId, const std::wstring& gateway)
{
    Bytes out;
    PutU32(out, processId);
    Bytes text = Utf16(gateway);
    PutU32(out, static_cast<uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// A router message: the 12-byte command header and the body.
inline Bytes Message(uint32_t command, const Bytes& body)
{
    Bytes out;
    PutU32(out, command);
    PutU32(out, 0);
    PutU32(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A reply as the router sends it: header {0, result, body size} and the body.
inline Bytes Reply(uint32_t result, const Bytes& body = {})
{
    Bytes out;
    PutU32(out, 0);
    PutU32(out, result);
    PutU32(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace storetest
