#include "Common/XmlDom.h"

#include <cstring>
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

pugi::xml_node FindFirstChildOfParent(pugi::xml_node root, const char* parent, const char* child)
{
    pugi::xml_node node = root.first_child();
    while (node) {
        if (node.type() == pugi::node_element && std::strcmp(node.name(), child) == 0 &&
            node.parent().type() == pugi::node_element && std::strcmp(node.parent().name(), parent) == 0)
            return node;
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node && !node.next_sibling() && node != root)
            node = node.parent();
        if (!node || node == root)
            break;
        node = node.next_sibling();
    }
    return pugi::xml_node();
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
    std::string path = pugi::as_utf8(xpath);
    std::string parent, child;
    if (SplitParentChildPath(path, parent, child))
        return CXmlNode(FindFirstChildOfParent(m_document, parent.c_str(), child.c_str()));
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
