// The DOM adapter: loading, navigation, names, text and serialisation.
#include "policy/XmlDom.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Any child that is not an element is listed as #text, so the expected list of four in the test
// below shows that ChildNodes does not yield the comment at all.
std::vector<std::wstring> ChildNames(CXmlNode node)
{
    std::vector<std::wstring> names;
    for (CXmlNode child : node.ChildNodes())
        names.push_back(child.IsElement() ? child.Name() : L"#text");
    return names;
}

// Attributes come back in source order z, y, x, not sorted by name.
TEST(XmlDom, ChildrenAndAttributesInDocumentOrder)
{
    CXmlDocument document;
    ASSERT_TRUE(document.LoadXml(L"<r><b/>text<a z=\"1\" y=\"2\" x=\"3\"/><c/><!-- note --></r>"));
    CXmlNode root = document.DocumentElement();
    EXPECT_EQ(ChildNames(root), (std::vector<std::wstring>{L"b", L"#text", L"a", L"c"}));
    CXmlNode a = document.SelectSingleNode(L"/r/a");
    ASSERT_TRUE(a);
    std::vector<std::wstring> attributes;
    for (CXmlAttribute attribute : a.Attributes())
        attributes.push_back(attribute.Name() + L"=" + attribute.Value());
    EXPECT_EQ(attributes, (std::vector<std::wstring>{L"z=1", L"y=2", L"x=3"}));
}

// Only ASCII letters fold case and other characters must match exactly. A name equal only to a
// prefix of the other is not equal, in either direction.
TEST(XmlDom, NamesCompareWithoutCaseOverAsciiOnly)
{
    struct Case {
        const char* name;
        const wchar_t* wanted;
        bool equal;
    } cases[] = {
        {"client_settings", L"CLIENT_SETTINGS", true},
        {"DnsList", L"dnslist", true},
        {"dns", L"dnsList", false},
        {"dnsList", L"dns", false},
        {"", L"", true},
        {"\xC3\x84x", L"\u00C4X", true},        // non-ASCII equal only to itself
        {"\xC3\xA4x", L"\u00C4x", false},       // no case folding beyond ASCII
        {"a\xE4\xB8\xAD", L"A\u4E2D", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(XmlNameEquals(c.name, c.wanted), c.equal);
    }
}

// Text joins all descendant text, CDATA and decoded references in order, and trims only the outer
// white space, keeping the single spaces inside.
TEST(XmlDom, TextIsAllDescendantTextTrimmed)
{
    CXmlDocument document;
    ASSERT_TRUE(document.LoadXml(L"<r>  one <b>two<![CDATA[<three>]]></b> &amp;four&#x4E2D;\n</r>"));
    EXPECT_EQ(document.DocumentElement().Text(), L"one two<three> &four\u4E2D");
    CXmlNode empty = document.SelectSingleNode(L"/r/b");
    // The inner element's text is its own plain text and CDATA, with nothing taken from the
    // parent.
    EXPECT_EQ(empty.Text(), L"two<three>");
}

// Each document first loads successfully, so the failed load must also discard the earlier root.
TEST(XmlDom, LoadErrorsHaveAReasonAndLeaveAnEmptyDocument)
{
    const wchar_t* texts[] = {L"", L"<a>", L"<a></b>", L"<a x=1/>", L"just text"};
    for (const wchar_t* text : texts) {
        SCOPED_TRACE(testing::Message() << text);
        CXmlDocument document;
        ASSERT_TRUE(document.LoadXml(L"<ok/>"));
        std::wstring reason;
        EXPECT_FALSE(document.LoadXml(text, &reason));
        EXPECT_FALSE(reason.empty());
        EXPECT_FALSE(document.DocumentElement());
    }
}

TEST(XmlDom, SelectSingleNode)
{
    CXmlDocument document;
    ASSERT_TRUE(document.LoadXml(L"<outer><gateway><result n=\"1\"/><result n=\"2\"/></gateway></outer>"));
    // The first match in document order is returned, which is the result with n="1".
    CXmlNode found = document.SelectSingleNode(L"//gateway/result");
    ASSERT_TRUE(found);
    EXPECT_EQ(found.FirstAttribute().Value(), L"1");
    EXPECT_FALSE(document.SelectSingleNode(L"//gateway/missing"));
    // A malformed expression and a null one both give an empty node rather than an exception.
    EXPECT_FALSE(document.SelectSingleNode(L"//[invalid"));
    EXPECT_FALSE(document.SelectSingleNode(nullptr));
}

// The cases cover nesting, a result after other children, case-sensitive names, markup-like text
// inside comments, entities and CDATA, a name sharing a prefix, and a newline inside a start tag.
TEST(XmlDom, ParentChildPathsSelectWhatXPathSelects)
{
    // "//a/b" takes a walk of its own; "(//a/b)[1]" is evaluated by the XPath engine.
    const wchar_t* documents[] = {
        L"<x><result n=\"stray\"/><a><gateway><result n=\"inner\"/></gateway></a><gateway><result n=\"outer\"/></gateway></x>",
        L"<gateway><client_settings/><result n=\"late\"/></gateway>",
        L"<gateway><Result n=\"case\"/></gateway>",
        L"<gateway><deep><gateway><other/></gateway></deep><result n=\"after\"/></gateway>",
        L"<gateway/>",
        // Texts that look like a second start tag, and names that only begin alike.
        L"<gateway><!-- <gateway> --><result n=\"comment\"/></gateway>",
        L"<gateway><t>&lt;gateway x</t><result n=\"entity\"/></gateway>",
        L"<gateway><![CDATA[<gateway>]]><result n=\"cdata\"/></gateway>",
        L"<gatewayX><result n=\"prefix\"/></gatewayX>",
        L"<gateway\n a=\"1\"><result n=\"newline\"/></gateway>",
        L"<x><gateway><result n=\"nested\"/></gateway></x>",
        L"<gateway><gateway><result n=\"inner\"/></gateway><result n=\"outer\"/></gateway>",
    };
    for (const wchar_t* text : documents) {
        SCOPED_TRACE(testing::Message() << text);
        CXmlDocument document;
        ASSERT_TRUE(document.LoadXml(text));
        CXmlNode walked = document.SelectSingleNode(L"//gateway/result");
        CXmlNode evaluated = document.SelectSingleNode(L"(//gateway/result)[1]");
        // When neither lookup finds a match, the two empty nodes must still compare equal.
        EXPECT_TRUE(walked == evaluated);
        if (walked) {
            EXPECT_EQ(walked.FirstAttribute().Value(), evaluated.FirstAttribute().Value());
        }
    }
}

TEST(XmlDom, XmlOfTheDocumentRoundTrips)
{
    CXmlDocument document;
    ASSERT_TRUE(document.LoadXml(L"<a x=\"&quot;\u4E2D\"><b>t&lt;</b></a>"));
    std::wstring xml = document.Xml();
    // Only the element markup has to appear in the output. The non-ASCII character stays literal,
    // and the quote and less-than come back as references.
    EXPECT_NE(xml.find(L"<a x=\"&quot;\u4E2D\"><b>t&lt;</b></a>"), std::wstring::npos) << xml.size();
    CXmlDocument again;
    EXPECT_TRUE(again.LoadXml(xml));
}

// The adapter converts the wide text itself and parses it in place; what it reads must be
// what pugixml reads from the same wide text, character for character, for any wchar_t
// value and for malformed text too.
TEST(XmlDom, ReadsWhatPugixmlReadsFromTheWideText)
{
    // Builds a document with the same code units in an attribute value and in element text, cast
    // straight to wchar_t so that values past Unicode and negative ones get in unchanged.
    auto wide = [](std::initializer_list<uint32_t> codes) {
        std::wstring text = L"<a v=\"";
        for (uint32_t code : codes)
            text += static_cast<wchar_t>(code);
        text += L"\">t";
        for (uint32_t code : codes)
            text += static_cast<wchar_t>(code);
        return text + L"</a>";
    };
    const std::wstring texts[] = {
        L"<a v=\"plain\">text</a>",
        L"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a v=\"\u7F51\u5173\">\u5E94\u7528 &amp; &#x4E2D;</a>",
        wide({0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF}),
        wide({0xD800}),                // a lone surrogate
        wide({0xDC00, 0xD83D}),
        wide({0x110000, 0x7FFFFFFF}),  // beyond Unicode
        wide({0xFFFFFFFF}),            // a negative wchar_t
        std::wstring(L"\uFEFF<a v=\"bom\"/>"),
        std::wstring(L"<a v=\"x\">before</a>\0<b>after the NUL</b>", 39),
        L"<a v=\"\u4E2D\">\u4E2D<b></a>",  // malformed after non-ASCII text
        L"<a v=\"\U0001F600\" \U0001F600/>",
    };
    for (const std::wstring& text : texts) {
        SCOPED_TRACE(testing::Message() << "text of " << text.size() << " characters: " << testing::PrintToString(text));
        // The reference reads only up to the first NUL, so the adapter must also stop there and
        // ignore the element after it.
        size_t length = text.find(L'\0');
        if (length == std::wstring::npos)
            length = text.size();
        pugi::xml_document reference;
        pugi::xml_parse_result expected = reference.load_buffer(text.data(), length * sizeof(wchar_t),
                                                                pugi::parse_default, pugi::encoding_wchar);
        CXmlDocument document;
        // A longer earlier document ensures that nothing left in its buffer can show through after
        // the next load.
        ASSERT_TRUE(document.LoadXml(L"<previous document=\"longer than the next\"/>"));
        std::wstring reason;
        bool loaded = document.LoadXml(text, &reason);
        ASSERT_EQ(loaded, static_cast<bool>(expected));
        if (!loaded) {
            std::wostringstream expectedReason;
            // A failure reason is the pugixml description followed by the offset in parentheses.
            expectedReason << pugi::as_wide(expected.description()) << L" (offset " << expected.offset << L")";
            EXPECT_EQ(reason, expectedReason.str());
            continue;
        }
        std::ostringstream xml;
        // Raw UTF-8 without a declaration, once widened, is what Xml() must return.
        reference.save(xml, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
        EXPECT_EQ(document.Xml(), pugi::as_wide(xml.str()));
        CXmlNode root = document.DocumentElement();
        EXPECT_EQ(root.Text(), CXmlNode(reference.document_element()).Text());
        // The string starts longer than any expected value, so ValueInto must replace all of it
        // and leave no tail.
        std::wstring value = L"a value longer than any of the table's values";
        root.FirstAttribute().ValueInto(value);
        EXPECT_EQ(value, pugi::as_wide(reference.document_element().first_attribute().value()));
        // Value() must agree with what ValueInto wrote.
        EXPECT_EQ(root.FirstAttribute().Value(), value);
    }
}

}  // namespace
