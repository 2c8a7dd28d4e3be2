/*
 * Wraps pugixml for callers that work in wide strings. CXmlDocument converts the wide text to
 * UTF-8 once and parses that buffer in place. CXmlNode and CXmlAttribute then convert names and
 * values back to wide strings only when asked. Both conversions have ASCII fast paths and fall
 * back to pugi::as_wide for anything else. SelectSingleNode answers the plain "//parent/child"
 * form with a direct walk and passes every other path to pugixml's XPath engine.
 */
#include "Common/XmlDom.h"

#include <cstdint>
#include <cstring>
#include <sstream>

namespace {

bool IsXmlSpace(wchar_t c)
{
    // The four XML whitespace characters; Text trims only these.
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

wchar_t AsciiLower(wchar_t c)
{
    // Only A–Z are lowered, so names that differ in the case of a non-ASCII letter never compare
    // equal.
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

// Iterative, so a deeply nested document cannot exhaust the stack.
void AppendDescendantText(pugi::xml_node root, std::string& out)
{
    pugi::xml_node node = root.first_child();
    while (node) {
        if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata)
            out += node.value();
        // Only elements are entered, and text nodes are read before this test, so their values are
        // appended in document order.
        if (node.type() == pugi::node_element && node.first_child()) {
            node = node.first_child();
            continue;
        }
        // Climbs until a node has a next sibling, stopping at root so the walk never leaves the
        // subtree.
        while (node != root && !node.next_sibling())
            node = node.parent();
        if (node == root)
            break;
        node = node.next_sibling();
    }
}

// "//parent/child" with two plain names: the first element named `child` (document order)
// whose parent is an element named `parent`, found by a pre-order walk that stops there.
// The same node XPath selects, without building the descendant set first.
bool SplitParentChildPath(const std::string& xpath, std::string& parent, std::string& child)
{
    // "//a/b" is the shortest accepted form, five characters.
    if (xpath.size() < 5 || xpath.compare(0, 2, "//") != 0)
        return false;
    size_t slash = xpath.find('/', 2);
    // Rejects "///b" (empty parent) and "//a/" (empty child). "//a/b/c" passes here, but its child
    // "b/c" fails the name check below and goes to XPath.
    if (slash == std::string::npos || slash == 2 || slash + 1 == xpath.size())
        return false;
    parent = xpath.substr(2, slash - 2);
    child = xpath.substr(slash + 1);
    auto plain = [](const std::string& name) {
        for (char c : name) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '.';
            if (!ok)
                return false;
        }
        // Like an XML name, the first character is no digit, '-' or '.'; ':' is refused, so
        // prefixed names take the XPath route.
        return !name.empty() && !(name[0] >= '0' && name[0] <= '9') && name[0] != '-' && name[0] != '.';
    };
    return plain(parent) && plain(child);
}

pugi::xml_node FindFirstChildOfParent(pugi::xml_node root, const char* parent, const char* child)
{
    pugi::xml_node node = root.first_child();
    while (node) {
        // The parent must itself be an element. A top-level element's parent is the document node,
        // so it can never match here.
        if (node.type() == pugi::node_element && std::strcmp(node.name(), child) == 0 &&
            node.parent().type() == pugi::node_element && std::strcmp(node.parent().name(), parent) == 0)
            return node;
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node && !node.next_sibling() && node != root)
            node = node.parent();
        // Reaching root again means the whole tree was visited without a match.
        if (!node || node == root)
            break;
        node = node.next_sibling();
    }
    return pugi::xml_node();
}

}  // namespace

namespace {

// Four characters that are all ASCII (wchar_t is signed: a negative one is not).
inline bool FourAscii(const wchar_t* text)
{
    // OR keeps any high bit, so a single comparison tests all four characters.
    return ((static_cast<uint32_t>(text[0]) | static_cast<uint32_t>(text[1]) | static_cast<uint32_t>(text[2]) |
             static_cast<uint32_t>(text[3])) < 0x80);
}

inline size_t Utf8Length(uint32_t c)
{
    // Example: U+00E9 takes 2 bytes, U+4E2D takes 3 and U+1F600 takes 4.
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

}  // namespace

// Appends to `out` without clearing it. The sizing pass and the writing pass branch identically,
// which is what keeps the unchecked writes through `p` inside the resized area.
void AppendWideAsXmlUtf8(const wchar_t* text, size_t length, std::string& out)
{
    // Sized exactly first, then written through a pointer; runs of ASCII go four at a time.
    size_t bytes = 0;
    size_t i = 0;
    while (i < length) {
        if (i + 4 <= length && FourAscii(text + i)) {
            bytes += 4;
            i += 4;
        } else {
            bytes += Utf8Length(static_cast<uint32_t>(text[i++]));
        }
    }
    size_t at = out.size();
    out.resize(at + bytes);
    // Taken after the single resize; any later change to `out`'s size would leave it dangling.
    auto* p = reinterpret_cast<unsigned char*>(out.data() + at);
    i = 0;
    while (i < length) {
        if (i + 4 <= length && FourAscii(text + i)) {
            p[0] = static_cast<unsigned char>(text[i]);
            p[1] = static_cast<unsigned char>(text[i + 1]);
            p[2] = static_cast<unsigned char>(text[i + 2]);
            p[3] = static_cast<unsigned char>(text[i + 3]);
            p += 4;
            i += 4;
            continue;
        }
        // Example: U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
        auto c = static_cast<uint32_t>(text[i++]);
        if (c < 0x80) {
            *p++ = static_cast<unsigned char>(c);
        } else if (c < 0x800) {
            *p++ = static_cast<unsigned char>(0xC0 | (c >> 6));
            *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *p++ = static_cast<unsigned char>(0xE0 | (c >> 12));
            *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else {
            // Values beyond U+10FFFF keep only the low bits of the lead byte, as pugixml writes them.
            *p++ = static_cast<unsigned char>(0xF0 | (c >> 18));
            *p++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
            *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        }
    }
}

void AssignUtf8AsWide(const char* utf8, std::wstring& out)
{
    size_t length = 0;
    while (utf8[length] != 0) {
        // Any byte at or above 0x80 sends the whole string through pugi::as_wide instead of the
        // byte-by-byte widening.
        if (static_cast<unsigned char>(utf8[length]) >= 0x80) {
            out = pugi::as_wide(utf8);
            return;
        }
        ++length;
    }
    // When the capacity is too small a fresh string is built; otherwise the existing buffer is
    // reused.
    if (length > out.capacity()) {
        out = std::wstring(utf8, utf8 + length);  // one allocation, no fill
        return;
    }
    out.resize(length);
    wchar_t* p = out.data();
    for (size_t i = 0; i < length; ++i)
        p[i] = static_cast<wchar_t>(utf8[i]);
}

// Compares ASCII case-insensitively. The leading ASCII run is compared byte by byte, and only the
// remainder is decoded.
bool XmlNameEquals(const char* utf8Name, std::wstring_view name)
{
    const auto* p = reinterpret_cast<const unsigned char*>(utf8Name);
    size_t i = 0;
    for (; p[i] != 0 && i < name.size(); ++i) {
        wchar_t wanted = name[i];
        if (static_cast<wchar_t>(p[i]) == wanted && wanted < 0x80)
            continue;  // the same ASCII character
        // Leaves `i` at the first non-ASCII position on either side.
        if (wanted >= 0x80 || p[i] >= 0x80)
            break;  // non-ASCII from here: compare the decoded texts
        if (AsciiLower(static_cast<wchar_t>(p[i])) != AsciiLower(wanted))
            return false;
    }
    // One side ran out first; the names are equal only if both ended together.
    if (p[i] == 0 || i == name.size())
        return p[i] == 0 && i == name.size();
    // The prefix so far was one byte per character, so byte index `i` and wide index `i` refer to
    // the same character.
    std::wstring rest = pugi::as_wide(reinterpret_cast<const char*>(p + i));
    std::wstring_view wantedRest = name.substr(i);
    if (rest.size() != wantedRest.size())
        return false;
    for (size_t k = 0; k < rest.size(); ++k) {
        if (AsciiLower(rest[k]) != AsciiLower(wantedRest[k]))
            return false;
    }
    return true;
}

std::wstring CXmlAttribute::Name() const
{
    return pugi::as_wide(m_attribute.name());
}

std::wstring CXmlAttribute::Value() const
{
    std::wstring value;
    // Goes through the ASCII fast path, unlike Name, which always calls as_wide.
    AssignUtf8AsWide(m_attribute.value(), value);
    return value;
}

XmlNodeType CXmlNode::Type() const
{
    // Comments, processing instructions, the document node and all other kinds map to Other.
    switch (m_node.type()) {
    case pugi::node_null:
        return XmlNodeType::Null;
    case pugi::node_element:
        return XmlNodeType::Element;
    case pugi::node_pcdata:
        return XmlNodeType::Text;
    case pugi::node_cdata:
        return XmlNodeType::CData;
    default:
        return XmlNodeType::Other;
    }
}

std::wstring CXmlNode::Name() const
{
    return pugi::as_wide(m_node.name());
}

bool CXmlNode::NameIs(std::wstring_view name) const
{
    // Exact and case-sensitive, unlike XmlNameEquals.
    return pugi::as_wide(m_node.name()) == name;
}

std::wstring CXmlNode::Text() const
{
    std::string utf8;
    // A text or CDATA node gives its own value; any other node gives all descendant text
    // concatenated.
    if (m_node.type() == pugi::node_pcdata || m_node.type() == pugi::node_cdata)
        utf8 = m_node.value();
    else
        AppendDescendantText(m_node, utf8);
    std::wstring text = pugi::as_wide(utf8);
    size_t first = 0;
    while (first < text.size() && IsXmlSpace(text[first]))
        ++first;
    size_t last = text.size();
    while (last > first && IsXmlSpace(text[last - 1]))
        --last;
    // Trims only the ends. Example: "<a> x <b>y</b> </a>" collects " x y " and returns "x y".
    return text.substr(first, last - first);
}

bool CXmlDocument::LoadXml(const std::wstring& text, std::wstring* reason)
{
    // Everything from the first embedded NUL onward is ignored.
    size_t length = text.find(L'\0');
    if (length == std::wstring::npos)
        length = text.size();
    // Converted once here and parsed in place: the document's names and values point into
    // m_text, so the old document goes before its text is replaced.
    m_document.reset();
    // Cleared because AppendWideAsXmlUtf8 appends to it.
    m_text.clear();
    AppendWideAsXmlUtf8(text.data(), length, m_text);
    pugi::xml_parse_result result =
        m_document.load_buffer_inplace(m_text.data(), m_text.size(), pugi::parse_default, pugi::encoding_utf8);
    if (result)
        return true;
    // On failure no partial tree is kept. The reported offset counts UTF-8 bytes of m_text, so it
    // differs from the wide index once non-ASCII text comes before the error.
    m_document.reset();
    m_text.clear();
    if (reason) {
        std::wostringstream out;
        out << pugi::as_wide(result.description()) << L" (offset " << result.offset << L")";
        *reason = out.str();
    }
    return false;
}

CXmlNode CXmlDocument::SelectSingleNode(const wchar_t* xpath) const
{
    // A null path gives an empty node.
    if (!xpath)
        return CXmlNode();
    std::string path = pugi::as_utf8(xpath);
    std::string parent, child;
    if (SplitParentChildPath(path, parent, child))
        return CXmlNode(FindFirstChildOfParent(m_document, parent.c_str(), child.c_str()));
    try {
        // Yields the first match in document order. An attribute result has a null node(), so it
        // also gives an empty node.
        pugi::xpath_node found = m_document.select_node(path.c_str());
        return CXmlNode(found.node());
    } catch (const pugi::xpath_exception&) {
        return CXmlNode();
    }
}

std::wstring CXmlDocument::Xml() const
{
    std::ostringstream out;
    // Raw format with no declaration: no indentation or newlines are added.
    m_document.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return pugi::as_wide(out.str());
}
