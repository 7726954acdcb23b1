/*
 * Runs CXmlWriter over a byte vector and compares the exact bytes it leaves there. In the tests
 * that check output the writer lives in an inner block, because the text reaches the vector only
 * when the writer is destroyed; reading the vector earlier shows its old content. The CDATA
 * break-out case feeds the bytes to CXmlReader instead of comparing them. The failure cases go
 * through a helper that turns the expected exception into its message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/XmlReader.h"
#include "Common/PlatformKit/core/XmlWriter.h"

using pk::CXmlWriter;

namespace {

std::string Text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Runs f and returns the message of the CInvalidOperationException it throws. If nothing is
// thrown, the test is marked failed and an empty string comes back, so the caller's comparison
// still runs. An exception of another type passes through to the test framework.
template <typename F>
std::string InvalidOperation(F&& f) {
    try {
        f();
    } catch (const pk::CInvalidOperationException& e) {
        // The literal does not fit a signed 32-bit int, so the cast turns it into the negative
        // code, -2146233079.
        EXPECT_EQ(e.GetErrorCode(), static_cast<int32_t>(0x80131509u));
        return e.GetErrorMessage();
    }
    ADD_FAILURE() << "no CInvalidOperationException";
    return {};
}

const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

}  // namespace

TEST(XmlWriter, DocumentReachesTheVectorWhenTheWriterEnds) {
    std::vector<uint8_t> out;
    {
        CXmlWriter writer(out);
        writer.WriteStartDocument();
        writer.WriteStartElement("a");
        writer.WriteAttribute("x", "1");
        writer.WriteValue("<&>");
        writer.WriteEndElement();
        writer.WriteEndDocument();
        // Even WriteEndDocument leaves the vector untouched; only the end of this block fills it.
        EXPECT_TRUE(out.empty());
    }
    EXPECT_EQ(Text(out), std::string(kDeclaration) + "<a x=\"1\">&lt;&amp;&gt;</a>\n");
}

TEST(XmlWriter, ReplacesWhatTheVectorHeld) {
    // The 100 old bytes show that the output replaces the content: the size stays 100 while the
    // writer lives, then the vector holds just the four characters of the element.
    std::vector<uint8_t> out(100, 'z');
    {
        CXmlWriter writer(out);
        writer.WriteStartElement("e");
        writer.WriteEndElement();
        EXPECT_EQ(out.size(), 100u);
    }
    EXPECT_EQ(Text(out), "<e/>");
}

TEST(XmlWriter, EndDocumentClosesOpenElements) {
    std::vector<uint8_t> out;
    {
        CXmlWriter writer(out);
        writer.WriteStartDocument();
        writer.WriteStartElement("a");
        writer.WriteStartElement("b");
        writer.WriteStartElement("c");
        writer.WriteValue("t");
        // No WriteEndElement was called, so this one call has to close c, b and a in that order.
        writer.WriteEndDocument();
    }
    EXPECT_EQ(Text(out), std::string(kDeclaration) + "<a><b><c>t</c></b></a>\n");
}

TEST(XmlWriter, AttributesAndNamespaces) {
    std::vector<uint8_t> out;
    {
        CXmlWriter writer(out);
        writer.WriteStartElement("n", "urn:x", "p");
        writer.WriteAttribute("count", 42UL);
        writer.WriteAttribute("neg", -3);
        // Within the quoted value the double quote, the less-than sign and the line feed are
        // escaped, while the apostrophe stays as it is. A raw line feed would be read back as a
        // space, since XML parsers normalize white space in attributes.
        writer.WriteAttribute("s", std::string("a\"b'<\n"));
        writer.WriteAttribute("k", "v", "urn:y", "q");
        // A namespace without a prefix becomes the default xmlns of the element, whereas the
        // prefixed ones above are declared as xmlns:p and xmlns:q after the attributes that were
        // written.
        writer.WriteStartElement("plain", "urn:d");
        writer.WriteEndDocument();
    }
    EXPECT_EQ(Text(out),
              "<p:n count=\"42\" neg=\"-3\" s=\"a&quot;b'&lt;&#10;\" q:k=\"v\" xmlns:q=\"urn:y\" "
              "xmlns:p=\"urn:x\"><plain xmlns=\"urn:d\"/></p:n>\n");
}

TEST(XmlWriter, CData) {
    std::vector<uint8_t> out;
    {
        CXmlWriter writer(out);
        writer.WriteStartElement("a");
        writer.WriteCData("x < & y");
        writer.WriteEndElement();
    }
    EXPECT_EQ(Text(out), "<a><![CDATA[x < & y]]></a>");
}

// A "]]>" in CDATA text must not end the section: the text reads back whole and adds no markup.
TEST(XmlWriter, CDataCannotBreakOutOfItsSection) {
    // The terminator occurs three times: after a, after b and at the very end, with an element in
    // between that would show up if a section closed early.
    const std::string text = "a]]><injected/><![CDATA[b]]>]]>";
    std::vector<uint8_t> out;
    {
        CXmlWriter writer(out);
        writer.WriteStartElement("a");
        writer.WriteCData(text.c_str());
        writer.WriteEndElement();
    }
    pk::CXmlReader reader(out);
    std::string read;
    for (auto type = reader.Read(); type != pk::XmlNodeType::None; type = reader.Read()) {
        if (type == pk::XmlNodeType::Element) {
            EXPECT_STREQ(reader.GetLocalName(), "a");
        }
        // The pieces are joined because the writer may spread the text over several CDATA
        // sections.
        if (type == pk::XmlNodeType::CDATA) read += reader.GetValue();
    }
    EXPECT_EQ(read, text);
}

// One writer serves all the cases, so a refused call must leave it usable: after five failures,
// starting element a still has to work.
TEST(XmlWriter, Failures) {
    std::vector<uint8_t> out;
    CXmlWriter writer(out);
    EXPECT_EQ(InvalidOperation([&] { writer.WriteEndElement(); }), "cannot end element");
    EXPECT_EQ(InvalidOperation([&] { writer.WriteAttribute("k", "v"); }),
              "cannot write attribute named 'k' with value='v'");
    EXPECT_EQ(InvalidOperation([&] { writer.WriteStartElement(nullptr); }), "cannot write start element named ''.");
    EXPECT_EQ(InvalidOperation([&] { writer.WriteValue(nullptr); }), "cannot write value ''.");
    EXPECT_EQ(InvalidOperation([&] { writer.WriteCData(nullptr); }), "cannot write CDATA text=;'");
    writer.WriteStartElement("a");
    // A document can no longer be started once an element has been opened.
    EXPECT_EQ(InvalidOperation([&] { writer.WriteStartDocument(); }), "cannot start document");
}
