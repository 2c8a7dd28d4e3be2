#include "policy/XmlDom.h"

#include <cstdint>
#include <cwchar>
#include <cstring>
#include <sstream>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

bool IsXmlSpace(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

wchar_t AsciiLower(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

// Iterative, so a deeply nested document cannot exhaust the stack.
void AppendDescendantText(pugi::xml_node root, std::string& out)
{
    pugi::xml_node node = root.first_child();
    while (node) {
        if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata)
            out += node.value();
        if (node.type() == pugi::node_element && node.first_child()) {
            node = node.first_child();
            continue;
        }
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
    if (xpath.size() < 5 || xpath.compare(0, 2, "//") != 0)
        return false;
    size_t slash = xpath.find('/', 2);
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
        return !name.empty() && !(name[0] >= '0' && name[0] <= '9') && name[0] != '-' && name[0] != '.';
    };
    return plain(parent) && plain(child);
}

// At least the number of elements named `name` in a document parsed in place from `text`:
// the "<name" of an element's start tag stays where it was (only the byte after the name
// may become a NUL), while decoded text and comments can only add false matches.
size_t CountElementOpenings(std::string_view text, const std::string& name)
{
    std::string needle = "<" + name;
    size_t count = 0;
    const char* at = text.data();
    const char* end = text.data() + text.size();
    while (at < end) {
        const void* found = memmem(at, static_cast<size_t>(end - at), needle.data(), needle.size());
        if (!found)
            break;
        const char* after = static_cast<const char*>(found) + needle.size();
        if (after == end || *after == '\0' || *after == ' ' || *after == '\t' || *after == '\r' || *after == '\n' ||
            *after == '>' || *after == '/')
            ++count;
        at = after;
    }
    return count;
}

pugi::xml_node FindFirstChildOfParent(pugi::xml_node root, const char* parent, const char* child)
{
    return root.find_node([&](pugi::xml_node node) {
        return node.type() == pugi::node_element && std::strcmp(node.name(), child) == 0 &&
               node.parent().type() == pugi::node_element && std::strcmp(node.parent().name(), parent) == 0;
    });
}

// Text is converted in blocks of this many characters; a block of ASCII (the usual case
// for a policy) is checked and narrowed sixteen characters at a time.
constexpr size_t kAsciiBlock = 16;

#if defined(__SSE2__) && WCHAR_MAX > 0xFFFF
static_assert(sizeof(wchar_t) == 4);

// Every character of the block is ASCII (wchar_t is signed: a negative one is not); the
// four vectors of the block are passed in.
inline bool BlockIsAscii(const __m128i (&v)[4])
{
    __m128i any = _mm_or_si128(_mm_or_si128(v[0], v[1]), _mm_or_si128(v[2], v[3]));
    __m128i high = _mm_and_si128(any, _mm_set1_epi32(~0x7F));
    return _mm_movemask_epi8(_mm_cmpeq_epi32(high, _mm_setzero_si128())) == 0xFFFF;
}

inline void LoadBlock(const wchar_t* text, __m128i (&v)[4])
{
    for (int k = 0; k < 4; ++k)
        v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text) + k);
}

inline bool BlockIsAscii(const wchar_t* text)
{
    __m128i v[4];
    LoadBlock(text, v);
    return BlockIsAscii(v);
}

// Narrows an ASCII block: the values fit every saturating pack on the way to bytes.
inline bool NarrowAsciiBlock(const wchar_t* text, unsigned char* out)
{
    __m128i v[4];
    LoadBlock(text, v);
    if (!BlockIsAscii(v))
        return false;
    __m128i low = _mm_packs_epi32(v[0], v[1]);
    __m128i high = _mm_packs_epi32(v[2], v[3]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(low, high));
    return true;
}
#else
inline bool BlockIsAscii(const wchar_t* text)
{
    uint32_t any = 0;
    for (size_t k = 0; k < kAsciiBlock; ++k)
        any |= static_cast<uint32_t>(text[k]);
    return any < 0x80;
}

inline bool NarrowAsciiBlock(const wchar_t* text, unsigned char* out)
{
    if (!BlockIsAscii(text))
        return false;
    for (size_t k = 0; k < kAsciiBlock; ++k)
        out[k] = static_cast<unsigned char>(text[k]);
    return true;
}
#endif

inline size_t Utf8Length(uint32_t c)
{
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// The wide text up to `length` characters as UTF-8, appended to `out`, byte for byte as
// pugixml converts wide text (a surrogate is written as its own three bytes).
void AppendWideAsXmlUtf8(const wchar_t* text, size_t length, std::string& out)
{
    // Sized exactly first, then written through a pointer.
    size_t bytes = 0;
    size_t i = 0;
    while (i < length) {
        if (i + kAsciiBlock <= length && BlockIsAscii(text + i)) {
            bytes += kAsciiBlock;
            i += kAsciiBlock;
        } else {
            bytes += Utf8Length(static_cast<uint32_t>(text[i++]));
        }
    }
    size_t at = out.size();
    out.resize(at + bytes);
    auto* p = reinterpret_cast<unsigned char*>(out.data() + at);
    i = 0;
    while (i < length) {
        if (i + kAsciiBlock <= length && NarrowAsciiBlock(text + i, p)) {
            p += kAsciiBlock;
            i += kAsciiBlock;
            continue;
        }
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

}  // namespace


void AssignUtf8AsWide(const char* utf8, std::wstring& out)
{
    size_t length = 0;
    while (utf8[length] != 0) {
        if (static_cast<unsigned char>(utf8[length]) >= 0x80) {
            out = pugi::as_wide(utf8);
            return;
        }
        ++length;
    }
    if (length > out.capacity()) {
        out = std::wstring(utf8, utf8 + length);  // one allocation, no fill
        return;
    }
    out.resize(length);
    wchar_t* p = out.data();
    for (size_t i = 0; i < length; ++i)
        p[i] = static_cast<wchar_t>(utf8[i]);
}

bool XmlNameEquals(const char* utf8Name, std::wstring_view name)
{
    const auto* p = reinterpret_cast<const unsigned char*>(utf8Name);
    size_t i = 0;
    for (; p[i] != 0 && i < name.size(); ++i) {
        wchar_t wanted = name[i];
        if (static_cast<wchar_t>(p[i]) == wanted && wanted < 0x80)
            continue;  // the same ASCII character
        if (wanted >= 0x80 || p[i] >= 0x80)
            break;  // non-ASCII from here: compare the decoded texts
        if (AsciiLower(static_cast<wchar_t>(p[i])) != AsciiLower(wanted))
            return false;
    }
    if (p[i] == 0 || i == name.size())
        return p[i] == 0 && i == name.size();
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
    AssignUtf8AsWide(m_attribute.value(), value);
    return value;
}

XmlNodeType CXmlNode::Type() const
{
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
    return pugi::as_wide(m_node.name()) == name;
}

std::wstring CXmlNode::Text() const
{
    std::string utf8;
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
    return text.substr(first, last - first);
}

bool CXmlDocument::LoadXml(const std::wstring& text, std::wstring* reason)
{
    size_t length = text.find(L'\0');
    if (length == std::wstring::npos)
        length = text.size();
    // Converted once here and parsed in place: the document's names and values point into
    // m_text, so the old document goes before its text is replaced.
    m_document.reset();
    m_text.clear();
    m_topNameIsUnique = false;
    AppendWideAsXmlUtf8(text.data(), length, m_text);
    pugi::xml_parse_result result =
        m_document.load_buffer_inplace(m_text.data(), m_text.size(), pugi::parse_default, pugi::encoding_utf8);
    if (result) {
        pugi::xml_node top = m_document.document_element();
        m_topNameIsUnique = top && CountElementOpenings(m_text, top.name()) == 1;
        return true;
    }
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
    if (!xpath)
        return CXmlNode();
    std::string path = pugi::as_utf8(xpath);
    std::string parent, child;
    if (SplitParentChildPath(path, parent, child)) {
        // A policy names its document element once: when `parent` is that name, the answer
        // is among the document element's children and the walk over the tree is not needed.
        pugi::xml_node top = m_document.document_element();
        if (m_topNameIsUnique && std::strcmp(top.name(), parent.c_str()) == 0)
            return CXmlNode(top.child(child.c_str()));
        return CXmlNode(FindFirstChildOfParent(m_document, parent.c_str(), child.c_str()));
    }
    try {
        pugi::xpath_node found = m_document.select_node(path.c_str());
        return CXmlNode(found.node());
    } catch (const pugi::xpath_exception&) {
        return CXmlNode();
    }
}

std::wstring CXmlDocument::Xml() const
{
    std::ostringstream out;
    m_document.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return pugi::as_wide(out.str());
}
