#include "Common/XmlDom.h"

#include <cwctype>
#include <sstream>

namespace {

bool IsXmlSpace(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

wchar_t AsciiLower(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

void AppendDescendantText(pugi::xml_node node, std::string& out)
{
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        switch (child.type()) {
        case pugi::node_pcdata:
        case pugi::node_cdata:
            out += child.value();
            break;
        case pugi::node_element:
            AppendDescendantText(child, out);
            break;
        default:
            break;
        }
    }
}

}  // namespace

bool XmlNameEquals(const char* utf8Name, std::wstring_view name)
{
    const auto* p = reinterpret_cast<const unsigned char*>(utf8Name);
    size_t i = 0;
    for (; p[i] != 0 && i < name.size(); ++i) {
        wchar_t wanted = name[i];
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
    return pugi::as_wide(m_attribute.value());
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
    pugi::xml_parse_result result = m_document.load_buffer(
        text.data(), length * sizeof(wchar_t), pugi::parse_default, pugi::encoding_wchar);
    if (result)
        return true;
    m_document.reset();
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
    try {
        pugi::xpath_node found = m_document.select_node(pugi::as_utf8(xpath).c_str());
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
