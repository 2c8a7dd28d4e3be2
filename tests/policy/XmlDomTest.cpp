// The DOM adapter: loading, navigation, names, text and serialisation.
#include "Common/XmlDom.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<std::wstring> ChildNames(CXmlNode node)
{
    std::vector<std::wstring> names;
    for (CXmlNode child : node.ChildNodes())
        names.push_back(child.IsElement() ? child.Name() : L"#text");
    return names;
}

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

TEST(XmlDom, TextIsAllDescendantTextTrimmed)
{
    CXmlDocument document;
    ASSERT_TRUE(document.LoadXml(L"<r>  one <b>two<![CDATA[<three>]]></b> &amp;four&#x4E2D;\n</r>"));
    EXPECT_EQ(document.DocumentElement().Text(), L"one two<three> &four\u4E2D");
    CXmlNode empty = document.SelectSingleNode(L"/r/b");
    EXPECT_EQ(empty.Text(), L"two<three>");
}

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
    CXmlNode found = document.SelectSingleNode(L"//gateway/result");
    ASSERT_TRUE(found);
    EXPECT_EQ(found.FirstAttribute().Value(), L"1");
    EXPECT_FALSE(document.SelectSingleNode(L"//gateway/missing"));
    EXPECT_FALSE(document.SelectSingleNode(L"//[invalid"));
    EXPECT_FALSE(document.SelectSingleNode(nullptr));
}

TEST(XmlDom, ParentChildPathsSelectWhatXPathSelects)
{
    // "//a/b" takes a walk of its own; "(//a/b)[1]" is evaluated by the XPath engine.
    const wchar_t* documents[] = {
        L"<x><result n=\"stray\"/><a><gateway><result n=\"inner\"/></gateway></a><gateway><result n=\"outer\"/></gateway></x>",
        L"<gateway><client_settings/><result n=\"late\"/></gateway>",
        L"<gateway><Result n=\"case\"/></gateway>",
        L"<gateway><deep><gateway><other/></gateway></deep><result n=\"after\"/></gateway>",
        L"<gateway/>",
    };
    for (const wchar_t* text : documents) {
        SCOPED_TRACE(testing::Message() << text);
        CXmlDocument document;
        ASSERT_TRUE(document.LoadXml(text));
        CXmlNode walked = document.SelectSingleNode(L"//gateway/result");
        CXmlNode evaluated = document.SelectSingleNode(L"(//gateway/result)[1]");
        EXPECT_TRUE(walked == evaluated);
    }
}

TEST(XmlDom, XmlOfTheDocumentRoundTrips)
{
    CXmlDocument document;
    ASSERT_TRUE(document.LoadXml(L"<a x=\"&quot;\u4E2D\"><b>t&lt;</b></a>"));
    std::wstring xml = document.Xml();
    EXPECT_NE(xml.find(L"<a x=\"&quot;\u4E2D\"><b>t&lt;</b></a>"), std::wstring::npos) << xml.size();
    CXmlDocument again;
    EXPECT_TRUE(again.LoadXml(xml));
}

}  // namespace
