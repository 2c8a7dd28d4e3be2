#pragma once
// Shared machinery of the policy parser's source files.

#include "policy/ParseXMLBase.h"
#include "policy/PolicyText.h"
#include "foundation/DebugLog.h"
#include "foundation/TextHelpers.h"

#include <cstdint>
#include <string>

inline constexpr const wchar_t* kParserSource = L"Common\\ParseXMLBase";

#define PARSER_LOG(level, function, ...) WriteLog(LogSite{level, kParserSource, function, __LINE__}, __VA_ARGS__)
// The line that ends a method with a failure: the code and the error text.
#define PARSER_LOG_FAILURE(function, code, text) \
    PARSER_LOG(LOG_ERROR, function, L"错误码：0x%X，错误信息：%ls", static_cast<unsigned>(code), (text).c_str())
// Runs a method body inside its handler; the body receives the result by reference.
#define PARSER_GUARDED(function, body) RunParserGuarded(function, __LINE__, body)

[[noreturn]] inline void ThrowPolicyCode(uint32_t code)
{
    throw code;
}

template <typename Body>
uint32_t RunParserGuarded(const wchar_t* function, int line, Body&& body)
{
    uint32_t result = 0;
    try {
        body(result);
    } catch (uint32_t code) {
        result = code;
    } catch (...) {
        WriteLog(LogSite{LOG_ERROR, kParserSource, function, line}, L"未定义的错误");
    }
    return result;
}

template <typename Target, size_t N>
void CParseXMLBase::ReadChildren(CXmlNode parent, Target& target, const ParseChildReader<Target> (&table)[N],
                                 const wchar_t* function, int line)
{
    for (CXmlNode child : parent.ChildNodes()) {
        if (!child.IsElement())
            continue;
        for (const auto& entry : table) {
            if (!child.NameEquals(entry.name))
                continue;
            uint32_t code = (this->*entry.read)(child, target);
            if (code != 0)
                LogChildFailure(function, line, code, entry.description);
            break;
        }
    }
}

template <typename Element>
void CParseXMLBase::AppendChildren(CXmlNode parent, std::vector<Element>& list, const ParseChildReader<Element>& reader,
                                   const wchar_t* function, int line)
{
    for (CXmlNode child : parent.ChildNodes()) {
        if (!child.IsElement() || !child.NameEquals(reader.name))
            continue;
        Element element;
        uint32_t code = (this->*reader.read)(child, element);
        if (code != 0)
            LogChildFailure(function, line, code, reader.description);
        list.push_back(std::move(element));
    }
}

// Decimal value of an attribute or element text, kept in the member's width.
template <typename Member>
void StoreDecimal(Member& member, std::wstring_view text)
{
    member = static_cast<Member>(PolicyDecimal(text));
}

// The same for an attribute's value, read from its UTF-8 form (the digits, signs and
// white space that count are all ASCII).
template <typename Member>
void StoreDecimal(Member& member, const CXmlAttribute& attribute)
{
    member = static_cast<Member>(PolicyDecimal(std::string_view(attribute.ValueUtf8())));
}

// Every attribute of the node named `name` in turn (so the last one stays), into a text or
// decimal member.
inline void StoreTextAttribute(CXmlNode node, std::wstring_view name, std::wstring& member)
{
    for (CXmlAttribute attribute : node.Attributes()) {
        if (attribute.NameEquals(name))
            attribute.ValueInto(member);
    }
}

template <typename Member>
void StoreDecimalAttribute(CXmlNode node, std::wstring_view name, Member& member)
{
    for (CXmlAttribute attribute : node.Attributes()) {
        if (attribute.NameEquals(name))
            StoreDecimal(member, attribute);
    }
}

// An attribute in Base64 whose bytes are UTF-8 text; empty when it does not decode.
inline std::wstring DecodeBase64Utf8(const std::wstring& value)
{
    auto bytes = Base64Decode(value);
    if (!bytes || bytes->empty())
        return {};
    return Utf8BytesToWide(bytes->data(), bytes->size());
}
