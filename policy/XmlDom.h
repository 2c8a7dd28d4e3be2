#pragma once
// A small DOM over pugixml with what the policy parser uses: load from text (with the
// parse error's reason), selectSingleNode, element children and attributes in document
// order, node names, the node text and the document's xml. Wide text in and out.
//
// External entities are never resolved: a DOCTYPE is skipped and an entity reference
// that is not one of the five predefined ones stays in the text as written.
//
// Node and attribute handles are valid while their document lives and is not reloaded.

#include <pugixml.hpp>

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

// `out` = the UTF-8 text as pugi::as_wide decodes it, reusing out's storage.
void AssignUtf8AsWide(const char* utf8, std::wstring& out);

// wcsicmp over ASCII letters: the names the parser knows are ASCII, and a non-ASCII
// character only ever equals itself.
bool XmlNameEquals(const char* utf8Name, std::wstring_view name);

class CXmlAttribute {
public:
    CXmlAttribute() = default;
    explicit CXmlAttribute(pugi::xml_attribute attribute) : m_attribute(attribute) {}

    explicit operator bool() const { return static_cast<bool>(m_attribute); }
    std::wstring Name() const;
    const char* NameUtf8() const { return m_attribute.name(); }
    // Case-insensitive comparison of the attribute's name.
    bool NameEquals(std::wstring_view name) const { return XmlNameEquals(m_attribute.name(), name); }
    std::wstring Value() const;
    // Value() into `out`, reusing its storage.
    void ValueInto(std::wstring& out) const { AssignUtf8AsWide(m_attribute.value(), out); }
    const char* ValueUtf8() const { return m_attribute.value(); }
    bool ValueIsEmpty() const { return *m_attribute.value() == 0; }
    // Case-insensitive comparison of the value, as NameEquals compares names.
    bool ValueEquals(std::wstring_view text) const { return XmlNameEquals(m_attribute.value(), text); }
    CXmlAttribute Next() const { return CXmlAttribute(m_attribute.next_attribute()); }
    bool operator==(const CXmlAttribute& other) const { return m_attribute == other.m_attribute; }

private:
    pugi::xml_attribute m_attribute;
};

enum class XmlNodeType { Null, Element, Text, CData, Other };

class CXmlNode {
public:
    CXmlNode() = default;
    explicit CXmlNode(pugi::xml_node node) : m_node(node) {}

    explicit operator bool() const { return static_cast<bool>(m_node); }
    XmlNodeType Type() const;
    bool IsElement() const { return m_node.type() == pugi::node_element; }
    std::wstring Name() const;
    const char* NameUtf8() const { return m_node.name(); }
    // Case-insensitive comparison of the node's name.
    bool NameEquals(std::wstring_view name) const { return XmlNameEquals(m_node.name(), name); }
    // Exact comparison of the node's name.
    bool NameIs(std::wstring_view name) const;
    // All descendant text and CDATA, concatenated, white space at both ends removed.
    std::wstring Text() const;

    CXmlNode FirstChild() const { return CXmlNode(m_node.first_child()); }
    CXmlNode NextSibling() const { return CXmlNode(m_node.next_sibling()); }
    CXmlNode Next() const { return NextSibling(); }
    bool operator==(const CXmlNode& other) const { return m_node == other.m_node; }
    CXmlAttribute FirstAttribute() const { return CXmlAttribute(m_node.first_attribute()); }

    // Range-for over child nodes (every type) or attributes, in document order.
    template <typename Item>
    class Range {
    public:
        class iterator {
        public:
            using value_type = Item;
            using difference_type = std::ptrdiff_t;
            iterator() = default;
            explicit iterator(Item item) : m_item(item) {}
            Item operator*() const { return m_item; }
            iterator& operator++() { m_item = m_item.Next(); return *this; }
            iterator operator++(int) { iterator before = *this; ++*this; return before; }
            bool operator==(const iterator& other) const { return m_item == other.m_item; }

        private:
            Item m_item;
        };
        explicit Range(Item first) : m_first(first) {}
        iterator begin() const { return iterator(m_first); }
        iterator end() const { return iterator(); }

    private:
        Item m_first;
    };
    Range<CXmlNode> ChildNodes() const { return Range<CXmlNode>(FirstChild()); }
    Range<CXmlAttribute> Attributes() const { return Range<CXmlAttribute>(FirstAttribute()); }

    pugi::xml_node Native() const { return m_node; }

private:
    pugi::xml_node m_node;
};

class CXmlDocument {
public:
    CXmlDocument() = default;
    CXmlDocument(const CXmlDocument&) = delete;
    CXmlDocument& operator=(const CXmlDocument&) = delete;

    // Parses the text up to its first NUL character. On failure the document is empty,
    // *reason (when given) describes the error and false is returned.
    bool LoadXml(const std::wstring& text, std::wstring* reason = nullptr);
    // The first node the XPath expression selects; a null node when there is none or the
    // expression is not valid.
    CXmlNode SelectSingleNode(const wchar_t* xpath) const;
    // The document serialised as text, without added white space.
    std::wstring Xml() const;
    CXmlNode DocumentElement() const { return CXmlNode(m_document.document_element()); }

private:
    pugi::xml_document m_document;
    // The UTF-8 text the document was parsed from in place: names and values point into it.
    std::string m_text;
    // No other element has the document element's name (checked on the text at load).
    bool m_topNameIsUnique = false;
};
