/*
 * Checks the XML reader, its attribute walk and the text converters against small documents held
 * in memory. A document goes from string to bytes to a reader, which has one cursor that moves
 * forward through the nodes. Skips, searches and attribute lookups move that same cursor, so the
 * order of calls inside a test matters and many checks depend on where the previous call stopped.
 * Attribute text is then turned into typed values by the converters, either through the reader or
 * through the walk. Expected errors are caught and compared as a class name plus message text.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/XmlReader.h"

using pk::CXmlAttribute;
using pk::CXmlAttributeRange;
using pk::CXmlConvert;
using pk::CXmlReader;
using pk::XmlNodeType;
using pk::XmlReaderSkipType;

namespace {

// Copies the characters one to one, without a terminating zero. The tests keep the result in a
// variable declared before the reader, so the buffer outlives it.
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The exception's class name and error text, or "" when nothing was thrown.
template <typename F>
std::pair<std::string, std::string> Failure(F&& f) {
    // Handlers are tried from top to bottom, so the narrower types must stay above the wider ones.
    // With CException first, an error derived from it would be reported under the general name and
    // the class checks would fail. An exception of an unlisted type leaves this function and fails
    // the test.
    try {
        f();
    } catch (const pk::CArgumentOutOfRangeException& e) {
        return {"CArgumentOutOfRangeException", e.GetErrorMessage()};
    } catch (const pk::CArgumentException& e) {
        return {"CArgumentException", e.GetErrorMessage()};
    } catch (const pk::CInvalidOperationException& e) {
        return {"CInvalidOperationException", e.GetErrorMessage()};
    } catch (const pk::CException& e) {
        return {"CException", e.GetErrorMessage()};
    }
    return {};
}

}  // namespace

TEST(XmlReader, WalkOfASmallDocument) {
    auto doc = Bytes("<a x='1'><b/>text</a>");
    CXmlReader reader(doc);
    EXPECT_EQ(reader.GetNodeType(), XmlNodeType::None);
    EXPECT_FALSE(reader.GetEof());
    EXPECT_EQ(reader.Read(), XmlNodeType::Element);
    EXPECT_STREQ(reader.GetLocalName(), "a");
    EXPECT_EQ(reader.GetDepth(), 0);
    EXPECT_TRUE(reader.HasChildren());
    EXPECT_TRUE(reader.ReadToDescendant());
    EXPECT_STREQ(reader.GetLocalName(), "b");
    EXPECT_EQ(reader.GetDepth(), 1);
    EXPECT_TRUE(reader.IsEmptyElement());
    EXPECT_FALSE(reader.HasChildren());
    // On the empty b, skipping the element means reading one node, which is the text after it.
    EXPECT_EQ(reader.Skip(XmlReaderSkipType::SkipElement), XmlNodeType::Text);
    EXPECT_STREQ(reader.GetLocalName(), "");
    EXPECT_STREQ(reader.GetValue(), "text");
    // Text already counts as content, so this call does not move.
    EXPECT_EQ(reader.MoveToContent(), XmlNodeType::Text);
    EXPECT_EQ(reader.Read(), XmlNodeType::EndElement);
    EXPECT_STREQ(reader.GetLocalName(), "a");
    // None is returned both before the first read and after the last node; GetEof tells the two
    // apart.
    EXPECT_EQ(reader.Read(), XmlNodeType::None);
    EXPECT_TRUE(reader.GetEof());
    EXPECT_EQ(reader.MoveToContent(), XmlNodeType::None);
}

TEST(XmlReader, SkipToEndTagAndPastIt) {
    auto doc = Bytes("<r><a><a/><c>t</c></a><d/></r>");
    CXmlReader reader(doc);
    ASSERT_TRUE(reader.MoveToElementNamed("a"));
    EXPECT_EQ(reader.Skip(XmlReaderSkipType::ToEndElement), XmlNodeType::EndElement);
    EXPECT_STREQ(reader.GetLocalName(), "a");
    EXPECT_EQ(reader.GetDepth(), 1);  // the outer a's end tag, not the nested empty a
    // From an end tag the skip just moves on to the next node, here d.
    EXPECT_EQ(reader.Skip(XmlReaderSkipType::SkipElement), XmlNodeType::Element);
    EXPECT_STREQ(reader.GetLocalName(), "d");
    // On an empty element: ToEndElement stays, SkipElement reads one node.
    EXPECT_EQ(reader.Skip(XmlReaderSkipType::ToEndElement), XmlNodeType::Element);
    EXPECT_STREQ(reader.GetLocalName(), "d");
    EXPECT_EQ(reader.Skip(XmlReaderSkipType::SkipElement), XmlNodeType::EndElement);
    EXPECT_EQ(reader.Skip(XmlReaderSkipType::ToEndOfDocument), XmlNodeType::None);
    EXPECT_TRUE(reader.GetEof());
}

TEST(XmlReader, SkipFromAnAttributeSkipsItsElement) {
    auto doc = Bytes("<r><a k='v'><b/></a><c/></r>");
    CXmlReader reader(doc);
    ASSERT_TRUE(reader.MoveToElementNamed("a"));
    ASSERT_TRUE(reader.MoveToAttributeByName("k"));
    // The skip starts from a, the owner of k, and takes b with it. Landing on b would mean that
    // only the attribute had been left.
    EXPECT_EQ(reader.Skip(XmlReaderSkipType::SkipElement), XmlNodeType::Element);
    EXPECT_STREQ(reader.GetLocalName(), "c");
}

TEST(XmlReader, ReadToDescendant) {
    auto doc = Bytes("<r><t>only text</t><e/><p><!--c--><k/></p></r>");
    CXmlReader reader(doc);
    ASSERT_TRUE(reader.MoveToElementNamed("t"));
    // With only text inside t, the search runs up to t's own end tag and stops there, so a false
    // result can still have moved the reader.
    EXPECT_FALSE(reader.ReadToDescendant());
    EXPECT_EQ(reader.GetNodeType(), XmlNodeType::EndElement);
    EXPECT_STREQ(reader.GetLocalName(), "t");
    ASSERT_TRUE(reader.MoveToElementNamed("e"));
    EXPECT_FALSE(reader.ReadToDescendant());  // empty element: no move
    EXPECT_STREQ(reader.GetLocalName(), "e");
    ASSERT_TRUE(reader.MoveToElementNamed("p"));
    EXPECT_TRUE(reader.ReadToDescendant());
    EXPECT_STREQ(reader.GetLocalName(), "k");
    // k is empty, so the next node is the end tag of p.
    reader.Read();
    EXPECT_FALSE(reader.ReadToDescendant());  // an end tag is not an element
}

TEST(XmlReader, MoveToElementNamed) {
    auto doc = Bytes("<r><x><y/></x><y id='2'/></r>");
    CXmlReader reader(doc);
    EXPECT_TRUE(reader.MoveToElementNamed("y"));
    EXPECT_EQ(reader.GetDepth(), 2);
    EXPECT_TRUE(reader.MoveToElementNamed("y"));  // the current node counts
    EXPECT_EQ(reader.GetDepth(), 2);
    // Stepping off the first y is required, since the search would otherwise match it again. This
    // read lands on the end tag of x, and the search then finds the second y outside x.
    reader.Read();
    EXPECT_TRUE(reader.MoveToElementNamed("y"));  // not limited to a subtree
    EXPECT_EQ(reader.GetAttributeAs<std::string>("id"), "2");
    // A failed search uses up the rest of the document, because the reader cannot go back.
    EXPECT_FALSE(reader.MoveToElementNamed("missing"));
    EXPECT_TRUE(reader.GetEof());

    // The name is checked even though the reader is at its end: an empty or null name throws
    // instead of returning false.
    auto empty = Failure([&] { reader.MoveToElementNamed(""); });
    EXPECT_EQ(empty.first, "CArgumentException");
    EXPECT_EQ(empty.second, "'Name cannot be null or empty.': parameter name: 'name'");
    EXPECT_EQ(Failure([&] { reader.MoveToElementNamed(nullptr); }).first, "CArgumentException");
}

TEST(XmlReader, MoveToContentPassesOverProlog) {
    auto doc = Bytes("<?xml version='1.0'?>\n<!-- c --><?pi x?>\n<root>  <!--in--><![CDATA[d]]></root>");
    CXmlReader reader(doc);
    EXPECT_EQ(reader.MoveToContent(), XmlNodeType::Element);
    EXPECT_STREQ(reader.GetLocalName(), "root");
    // This read lands on the two spaces inside root; the next call passes over them and the
    // comment to reach the CDATA node.
    reader.Read();
    EXPECT_EQ(reader.MoveToContent(), XmlNodeType::CDATA);
    EXPECT_STREQ(reader.GetValue(), "d");
}

TEST(XmlReader, MoveToElementText) {
    auto doc = Bytes("<r><a>  <!--c--> v</a><b><c/></b><e/><d><![CDATA[x]]></d></r>");
    CXmlReader reader(doc);
    ASSERT_TRUE(reader.MoveToElementNamed("a"));
    // The comment splits the character data in two. The first part is only white space and is
    // passed over; the second is " v", whose leading space is kept.
    EXPECT_TRUE(reader.MoveToElementText());
    EXPECT_STREQ(reader.GetValue(), " v");
    ASSERT_TRUE(reader.MoveToElementNamed("b"));
    // The first content in b is an element, so the call fails with the reader left on c, not back
    // on b.
    EXPECT_FALSE(reader.MoveToElementText());
    EXPECT_STREQ(reader.GetLocalName(), "c");
    ASSERT_TRUE(reader.MoveToElementNamed("e"));
    EXPECT_FALSE(reader.MoveToElementText());
    EXPECT_STREQ(reader.GetLocalName(), "e");
    ASSERT_TRUE(reader.MoveToElementNamed("d"));
    EXPECT_FALSE(reader.MoveToElementText());  // CDATA is not a text node
}

TEST(XmlReader, MalformedInput) {
    const char* documents[] = {"",        "<a>",      "<a><b></a>",        "<a x='1' x='2'/>",
                               "not xml", "<a/><b/>", "<a>&undefined;</a>"};
    for (const char* text : documents) {
        auto doc = Bytes(text);
        CXmlReader reader(doc);
        // The whole document is read because an error may come late: in "<a/><b/>" the first
        // element is well formed and only the second root breaks the rules. If no error came, the
        // loop would end at None and the empty result would fail both checks.
        auto failure = Failure([&] {
            while (reader.Read() != XmlNodeType::None) {
            }
        });
        EXPECT_EQ(failure.first, "CInvalidOperationException") << text;
        EXPECT_EQ(failure.second, "Failed to read") << text;
    }
}

// libxml2 reports a document cut off inside an element as a read error before the end of the input.
TEST(XmlReader, CutOffDocumentFailsWhileSkipping) {
    auto doc = Bytes("<a><b/>");
    CXmlReader reader(doc);
    reader.Read();
    // The skip looks for the end tag of a, which never comes. It must throw rather than return
    // None, or a cut-off document would look like a complete one.
    auto failure = Failure([&] { reader.Skip(XmlReaderSkipType::SkipElement); });
    EXPECT_EQ(failure.first, "CInvalidOperationException");
    EXPECT_EQ(failure.second, "Failed to read");
}

// Both entities, the internal e and the external x, must show up as reference nodes in the walk.
// Replacing e would produce a text node and trip the check inside the loop, and the exact list of
// types also rules out an extra or a lost node.
TEST(XmlReader, NothingIsFetchedAndNoEntityExpanded) {
    auto doc = Bytes(
        "<!DOCTYPE a SYSTEM 'http://127.0.0.1:9/a.dtd' [<!ENTITY e 'expanded'>"
        "<!ENTITY x SYSTEM 'file:///etc/passwd'>]><a>&e;&x;</a>");
    CXmlReader reader(doc);
    std::vector<XmlNodeType> types;
    for (auto t = reader.Read(); t != XmlNodeType::None; t = reader.Read()) {
        types.push_back(t);
        if (t == XmlNodeType::Text) ADD_FAILURE() << "entity text reached the document: " << reader.GetValue();
    }
    EXPECT_EQ(types,
              (std::vector<XmlNodeType>{XmlNodeType::DocumentType, XmlNodeType::Element, XmlNodeType::EntityReference,
                                        XmlNodeType::EntityReference, XmlNodeType::EndElement}));
}

TEST(XmlReader, Attributes) {
    auto doc = Bytes(
        "<a xmlns:p='urn:p' n='7' big='300' neg='-1' p:k='ns' t='2024-02-29T12:00:00Z' u='srv/x' b='true' "
        "g='0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3' d='YWJj'><c/></a>");
    CXmlReader reader(doc);
    reader.Read();
    // A successful lookup leaves the cursor on the attribute. MoveToElement returns true when it
    // moves back to the owner and false when the reader is already on an element.
    EXPECT_EQ(reader.GetAttributeAs<std::string>("n"), "7");
    EXPECT_EQ(reader.GetNodeType(), XmlNodeType::Attribute);
    EXPECT_STREQ(reader.GetLocalName(), "n");
    EXPECT_TRUE(reader.MoveToElement());
    EXPECT_FALSE(reader.MoveToElement());

    // A prefixed attribute is found by local name plus namespace URI, or by its full name with the
    // prefix. The right local name under another URI does not match.
    EXPECT_EQ(reader.GetAttributeAs<std::string>("k", "urn:p"), "ns");
    EXPECT_EQ(reader.GetAttributeAs<std::string>("p:k"), "ns");
    EXPECT_FALSE(reader.MoveToAttributeByName("k", "urn:other"));
    EXPECT_EQ(reader.GetAttributeAs<bool>("b", &CXmlConvert::To<bool>), true);
    EXPECT_EQ(reader.GetAttributeAs<pk::CGuid>("g", &CXmlConvert::To<pk::CGuid>).ToString('N'),
              "0A1B2C3D4E5F6A7B8C9DAEBFC0D1E2F3");
    EXPECT_EQ(reader.GetAttributeAs<std::vector<uint8_t>>("d", &CXmlConvert::To<std::vector<uint8_t>>), Bytes("abc"));
    // A URL text without a scheme gets https.
    EXPECT_EQ(reader.GetAttributeAs<pk::CUrl>("u", &CXmlConvert::To<pk::CUrl>).ToString(), "https://srv/x");

    auto missing = Failure([&] { reader.GetAttributeAs<std::string>("nope"); });
    EXPECT_EQ(missing.first, "CArgumentException");
    EXPECT_EQ(missing.second, "'Attribute 'nope' not found': parameter name: 'name'");

    reader.MoveToElement();
    EXPECT_EQ(reader.GetOptionalAttributeAs<unsigned int>("n", 5), 7u);
    reader.MoveToElement();
    EXPECT_EQ(reader.GetOptionalAttributeAs<unsigned int>("absent", 5), 5u);
    EXPECT_EQ(reader.GetNodeType(), XmlNodeType::Element);  // stayed where it was
    EXPECT_STREQ(reader.GetLocalName(), "a");
    // The default stands in only for an absent attribute. One that is present but does not fit the
    // type, here -1 as unsigned, still throws.
    EXPECT_EQ(Failure([&] { reader.GetOptionalAttributeAs<unsigned int>("neg", 5); }).first,
              "CArgumentOutOfRangeException");
}

TEST(XmlReader, AttributeWalkWithTypedValues) {
    auto doc = Bytes(
        "<a i='-4' u='4000000000' s='65535' l='18446744073709551615' c='300' "
        "t='2024-02-29T12:00:00.5Z' w='h:8443/p'/>");
    CXmlReader reader(doc);
    reader.Read();
    std::vector<std::string> names;
    for (const CXmlAttribute& attribute : CXmlAttributeRange(reader)) {
        names.push_back(attribute.GetLocalName());
        if (attribute.IsNamed("i")) {
            EXPECT_EQ(attribute.GetValueAs<int>(), -4);
        }
        if (attribute.IsNamed("u")) {
            EXPECT_EQ(attribute.GetValueAs<unsigned int>(), 4000000000u);
        }
        if (attribute.IsNamed("s")) {
            EXPECT_EQ(attribute.GetValueAs<unsigned short>(), 65535);
        }
        if (attribute.IsNamed("l")) {
            EXPECT_EQ(attribute.GetValueAs<unsigned long long>(), 18446744073709551615ULL);
        }
        if (attribute.IsNamed("c")) {
            // No range error here: 300 is cut to its low eight bits, 300 - 256 = 44.
            EXPECT_EQ(attribute.GetValueAs<unsigned char>(), 44);
        }
        if (attribute.IsNamed("t")) {
            EXPECT_EQ(attribute.GetValueAs<pk::CUtcDateTime>().ToDotNetRoundTripString(),
                      "2024-02-29T12:00:00.5000000Z");
        }
        if (attribute.IsNamed("w")) {
            EXPECT_EQ(attribute.GetValueAs<pk::CUrl>().GetPort(), 8443);
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"i", "u", "s", "l", "c", "t", "w"}));
    // The walk moves the reader's own cursor, which stays on an attribute afterwards. Call
    // MoveToElement to get back to the element.
    EXPECT_EQ(reader.GetNodeType(), XmlNodeType::Attribute);
}

TEST(XmlReader, AttributeValueConversionErrors) {
    auto doc = Bytes("<a c='-1' s='65536' i='x' t='2024-02-29'/>");
    CXmlReader reader(doc);
    reader.Read();
    std::vector<std::pair<std::string, std::string>> failures;
    for (const CXmlAttribute& attribute : CXmlAttributeRange(reader)) {
        if (attribute.IsNamed("c")) {
            failures.push_back(Failure([&] { attribute.GetValueAs<unsigned char>(); }));
        }
        if (attribute.IsNamed("s")) {
            failures.push_back(Failure([&] { attribute.GetValueAs<unsigned short>(); }));
        }
        if (attribute.IsNamed("i")) {
            failures.push_back(Failure([&] { attribute.GetValueAs<int>(); }));
        }
        if (attribute.IsNamed("t")) {
            failures.push_back(Failure([&] { attribute.GetValueAs<pk::CUtcDateTime>(); }));
        }
    }
    // Must stop the test on a mismatch, because the lines below index four entries. They follow
    // the attribute order c, s, i, t.
    ASSERT_EQ(failures.size(), 4u);
    EXPECT_EQ(failures[0].first, "CArgumentOutOfRangeException");
    // The unsigned char conversion goes through a 32-bit number, so -1 is refused at that step and
    // the message names uint32_t. For s, 65536 is one above the 16-bit maximum.
    EXPECT_NE(failures[0].second.find("Conversion out of range for uint32_t"), std::string::npos);
    EXPECT_NE(failures[1].second.find("Conversion out of range for uint16_t"), std::string::npos);
    EXPECT_NE(failures[2].second.find("Cannot convert to int32_t"), std::string::npos);
    EXPECT_NE(failures[3].second.find("Unsupported date-time format"), std::string::npos);
}

TEST(XmlReader, AttributeWalkNeedsAnElement) {
    auto doc = Bytes("<a>text</a>");
    CXmlReader reader(doc);
    reader.Read();
    int count = 0;
    for (const CXmlAttribute& attribute : CXmlAttributeRange(reader)) {
        (void)attribute;
        ++count;
    }
    EXPECT_EQ(count, 0);
    reader.Read();
    // On a text node the constructor itself throws, before any iteration. An element without
    // attributes, as above, gives an empty walk instead.
    auto failure = Failure([&] { CXmlAttributeRange range(reader); });
    EXPECT_EQ(failure.first, "CInvalidOperationException");
    EXPECT_EQ(failure.second, "Reader must be positioned on an element or attribute");
}

TEST(XmlReader, GetValueFailsOnAnElement) {
    auto doc = Bytes("<a/>");
    CXmlReader reader(doc);
    reader.Read();
    EXPECT_EQ(Failure([&] { reader.GetValue(); }).second, "Cannot get value");
}

TEST(XmlConvert, Bool) {
    EXPECT_TRUE(CXmlConvert::To<bool>("true"));
    EXPECT_TRUE(CXmlConvert::To<bool>("1"));
    EXPECT_FALSE(CXmlConvert::To<bool>("false"));
    EXPECT_FALSE(CXmlConvert::To<bool>("0"));
    // Matching is exact: case counts, spaces are not trimmed, and other numbers are not taken as
    // true.
    for (const char* text : {"True", " true", "yes", "", "2"}) {
        auto failure = Failure([&] { CXmlConvert::To<bool>(text); });
        EXPECT_EQ(failure.first, "CArgumentException") << text;
        EXPECT_EQ(failure.second, std::string("'Invalid argument for value: '") + text + "'': parameter name: 'value'");
    }
}

TEST(XmlConvert, OtherTypes) {
    EXPECT_EQ(CXmlConvert::To<unsigned int>("42"), 42u);
    EXPECT_EQ(Failure([&] { CXmlConvert::To<unsigned int>("x"); }).first, "CArgumentException");
    EXPECT_EQ(CXmlConvert::To<pk::CUtcDateTime>("2024-02-29T12:00:00Z").ToDotNetRoundTripString(),
              "2024-02-29T12:00:00.0000000Z");
    // Text that cannot be read as a URL gives a fixed placeholder instead of an exception, so
    // callers cannot rely on a throw to notice it.
    EXPECT_EQ(CXmlConvert::To<pk::CUrl>("not a url").ToString(), "https://invalid");
    // White space inside Base64 is skipped. A lone character carries six bits, less than one byte,
    // so the result is empty and nothing is thrown.
    EXPECT_EQ(CXmlConvert::To<std::vector<uint8_t>>("YW Jj"), Bytes("abc"));
    EXPECT_TRUE(CXmlConvert::To<std::vector<uint8_t>>("Y").empty());
    // Braces and lower-case digits are accepted on input; the 'D' form prints upper case with
    // dashes and no braces.
    EXPECT_EQ(CXmlConvert::To<pk::CGuid>("{0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3}").ToString('D'),
              "0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3");
    auto failure = Failure([&] { CXmlConvert::To<pk::CGuid>("nope"); });
    EXPECT_EQ(failure.first, "CArgumentException");
    EXPECT_EQ(failure.second, "'Invalid Guid format for argument value: 'nope'': parameter name: 'value'");
}
