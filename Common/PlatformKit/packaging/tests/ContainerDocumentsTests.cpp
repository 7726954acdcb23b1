// The container's three XML parts read in one event pass each, checked against the earlier reading of the
// same parts through the pull reader (kept here as the reference): the same verdict (exception type and
// text) or the same result for every document, except where the event pass deliberately differs.
#include "Common/PlatformKit/packaging/ContainerDocuments.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/packaging/OpcException.h"
#include "SvcTestSupport.h"
#include "tests/support/ContainerDocumentsReference.h"
#include "tests/support/TempDir.h"

namespace {

using namespace pk;
using namespace pk::packaging;
using namespace svcdocs;
using svctest::ToBytes;
using svctest::ToText;

// The attribute is spelled hashAlogrithm because the readers look it up by that spelling: the
// cases that give it another value expect "Unsupported hash algorithm". Correcting the spelling
// here would turn documents meant to be read into refused ones.
constexpr const char* kRoot = "<signatureManifest hashAlogrithm=\"http://www.w3.org/2001/04/xmlenc#sha256\">";
constexpr const char* kEnd = "</signatureManifest>";
// Left without its closing ">" or "/>", so that each case chooses whether the element is closed at
// once, has content or stays open.
constexpr const char* kProperties = "<properties createdOn=\"2026-01-31T12:00:00Z\" version=\"1.2\"";

// Shares one real certificate among the tests. The manifest cases need Base64 text that decodes to
// a certificate, and making a signed container for it once per suite is enough, since the tests
// read the text without changing it.
class ContainerDocumentsTest : public ::testing::Test {
protected:
    // Builds a signed container with one small part, takes its manifest and cuts out the text
    // between the x509Cert tags. The text is copied into a string of its own, so it outlives the
    // temporary folder, which goes at the end of this function.
    static void SetUpTestSuite() {
        bxtest::TempDir dir{"svcdocs"};
        svctest::Container container(dir.path(), {{"a.xml", ToBytes("<a/>")}});
        const std::string manifest = ToText(container.Entry(bxpackage::svcpart::kManifest));
        // find gives the position of the opening tag, so its length is added to start at the first
        // character of the Base64 text.
        const size_t start = manifest.find("<x509Cert>") + std::strlen("<x509Cert>");
        certificate = new std::string(manifest.substr(start, manifest.find("</x509Cert>") - start));
    }
    // Clears the pointer after freeing it, so that a repeated run of the suite in the same process
    // starts from the same state as the first.
    static void TearDownTestSuite() {
        delete certificate;
        certificate = nullptr;
    }
    // Owned by the suite: set before the first test body runs and freed after the last.
    static std::string* certificate;
};

std::string* ContainerDocumentsTest::certificate = nullptr;

// The verdict for a document that is not well-formed XML. A verdict is one string: here the kind
// of exception, a colon and the exception's text, so comparing two strings compares both.
const char* const kUnreadable = "invalid operation: Failed to read";

// Compares the two readers with each other and spells out no expected text, so a change that
// alters both alike passes here. The next test pins the event pass's own verdicts for the rules
// that are easiest to break.
TEST_F(ContainerDocumentsTest, EveryDocumentGetsThePullReadersVerdict) {
    const std::string cert = *certificate;
    // The halves joined give the whole certificate again. The split cases put a CDATA boundary or
    // a comment between them, to show how each reader treats text that arrives in more than one
    // node.
    const std::string half1 = cert.substr(0, cert.size() / 2), half2 = cert.substr(cert.size() / 2);
    // AAEC is the Base64 form of the bytes 00 01 02, which a verdict shows as 000102.
    const std::string entry = "<entry name=\"a.xml\" hash=\"AAEC\"/>";
    struct Case {
        const char* what;
        Kind kind;
        std::string document;
    };
    // Each document starts from, or soon meets, a std::string operand, because two const char*
    // values such as kRoot and a literal cannot be added. Cases with a nul byte build it with
    // std::string(1, '\0'), since a literal would end at the nul.
    const std::vector<Case> cases = {
        // Read as before.
        {"manifest", Kind::Manifest, kRoot + entry + "<x509Cert>" + cert + "</x509Cert>" + kEnd},
        {"references in values", Kind::Manifest,
         std::string(kRoot) + "<entry name=\"a&amp;b&#38;c&lt;d&#x26;e&#38;#38;f\" hash=\"AAEC\"/>" + kEnd},
        {"white space in values", Kind::Manifest,
         std::string(kRoot) + "<entry name=\"a\tb\nc&#10;d \" hash=\"AAEC\"/>" + kEnd},
        {"names in a namespace", Kind::Manifest,
         "<m:signatureManifest xmlns:m=\"urn:m\" hashAlogrithm=\"http://www.w3.org/2001/04/xmlenc#sha256\">"
         "<m:entry name=\"a\" hash=\"AA==\"/></m:signatureManifest>"},
        {"prefixed attribute", Kind::Manifest,
         std::string(kRoot) + "<entry xmlns:p=\"urn:p\" p:name=\"a\" hash=\"AA==\"/>" + kEnd},
        {"entries at any depth", Kind::Manifest, std::string(kRoot) + "<x><y>" + entry + "</y></x>" + kEnd},
        {"names twice, case ignored", Kind::Manifest,
         std::string(kRoot) + "<entry name=\"A\" hash=\"AA==\"/><entry name=\"a\" hash=\"AAEC\"/>" + kEnd},
        {"certificate as CDATA", Kind::Manifest,
         kRoot + std::string("<x509Cert><![CDATA[") + cert + "]]></x509Cert>" + kEnd},
        {"certificate in two CDATA sections", Kind::Manifest,
         kRoot + std::string("<x509Cert><![CDATA[") + half1 + "]]><![CDATA[" + half2 + "]]></x509Cert>" + kEnd},
        {"certificate text then CDATA", Kind::Manifest,
         kRoot + std::string("<x509Cert>") + cert + "<![CDATA[x]]></x509Cert>" + kEnd},
        {"certificate split by a comment", Kind::Manifest,
         kRoot + std::string("<x509Cert>") + half1 + "<!--c-->" + half2 + "</x509Cert>" + kEnd},
        {"certificate with references", Kind::Manifest,
         kRoot + std::string("<x509Cert>&#x20;") + cert + "&#10;</x509Cert>" + kEnd},
        {"certificate blank", Kind::Manifest, std::string(kRoot) + "<x509Cert> \n\t</x509Cert>" + kEnd},
        {"certificate blank, xml:space default", Kind::Manifest,
         std::string(kRoot) + "<x509Cert xml:space=\"default\"> </x509Cert>" + kEnd},
        {"certificate empty", Kind::Manifest, std::string(kRoot) + "<x509Cert></x509Cert>" + kEnd},
        {"certificate closed at once, then an element", Kind::Manifest,
         std::string(kRoot) + "<x509Cert/>" + entry + kEnd},
        {"certificate closed at once, then space", Kind::Manifest, std::string(kRoot) + "<x509Cert/> " + kEnd},
        {"certificate closed at once, last", Kind::Manifest, std::string(kRoot) + "<x509Cert/>" + kEnd},
        {"certificate after a comment", Kind::Manifest,
         kRoot + std::string("<x509Cert><!--c-->") + cert + "</x509Cert>" + kEnd},
        {"certificate after an instruction", Kind::Manifest,
         kRoot + std::string("<x509Cert><?pi data?>") + cert + "</x509Cert>" + kEnd},
        {"certificate not Base64", Kind::Manifest, std::string(kRoot) + "<x509Cert>**</x509Cert>" + kEnd},
        {"walk ends at an inner root end", Kind::Manifest,
         std::string(kRoot) + entry + "<x><signatureManifest></signatureManifest></x><entry name=\"late\"/>" + kEnd},
        {"an inner root closed at once does not end it", Kind::Manifest,
         std::string(kRoot) + "<signatureManifest/><entry name=\"b\" hash=\"AA==\"/>" + kEnd},
        {"root closed at once", Kind::Manifest,
         "<signatureManifest hashAlogrithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>"},
        {"another root", Kind::Manifest, "<manifest/>"},
        {"other digest algorithm", Kind::Manifest,
         "<signatureManifest hashAlogrithm=\"http://www.w3.org/2000/09/xmldsig#sha1\">" + entry + kEnd},
        {"no digest algorithm", Kind::Manifest, "<signatureManifest>" + entry + kEnd},
        {"entry without a name", Kind::Manifest, std::string(kRoot) + "<entry hash=\"AA==\"/>" + kEnd},
        {"entry without a digest", Kind::Manifest, std::string(kRoot) + "<entry name=\"a\"/>" + kEnd},
        {"digest not Base64", Kind::Manifest, std::string(kRoot) + "<entry name=\"a\" hash=\"*\"/>" + kEnd},
        {"prolog, comments and instructions", Kind::Manifest,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!--c--><?pi?>" + std::string(kRoot) + entry + kEnd +
             "<!--c-->\n"},
        {"declared Latin-1", Kind::Manifest,
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + std::string(kRoot) +
             "<entry name=\"\xe9\" hash=\"AA==\"/>" + kEnd},
        {"UTF-8 byte order mark", Kind::Manifest, "\xef\xbb\xbf" + std::string(kRoot) + entry + kEnd},
        // Not well-formed: refused by both.
        {"empty", Kind::Manifest, ""},
        {"blank", Kind::Manifest, "  \n"},
        {"comment only", Kind::Manifest, "<!-- c -->"},
        {"root not closed", Kind::Manifest, std::string(kRoot) + entry},
        {"tags crossed", Kind::Manifest, std::string(kRoot) + "<x><y></x></y>" + kEnd},
        {"text after the root", Kind::Manifest, std::string(kRoot) + entry + kEnd + "text"},
        {"text far after the root", Kind::Manifest,
         std::string(kRoot) + entry + kEnd + std::string(5000, ' ') + "text"},
        {"second root", Kind::Manifest, std::string(kRoot) + kEnd + "<signatureManifest/>"},
        {"attribute twice", Kind::Manifest, std::string(kRoot) + "<entry name=\"a\" name=\"b\" hash=\"AA==\"/>" + kEnd},
        {"undeclared entity", Kind::Manifest, std::string(kRoot) + "<entry name=\"&x;\" hash=\"AA==\"/>" + kEnd},
        {"bare ampersand", Kind::Manifest, std::string(kRoot) + "<entry name=\"a&b\" hash=\"AA==\"/>" + kEnd},
        {"not UTF-8", Kind::Manifest, std::string(kRoot) + "<entry name=\"\xe9\" hash=\"AA==\"/>" + kEnd},
        {"nul byte", Kind::Manifest, std::string(kRoot) + std::string(1, '\0') + kEnd},
        {"nul byte after the root", Kind::Properties,
         std::string(kProperties) + "/>" + std::string(1, '\0') + "<contentTypes>"},
        {"nul byte at the end", Kind::ContentTypes, "<contentTypes/>" + std::string(1, '\0')},
        {"UTF-16 with its byte order mark", Kind::Properties,
         [] {
             // Plain ASCII text, which is what makes the simple widening below correct.
             const std::string text = std::string(kProperties) + "/>";
             std::string utf16 = "\xff\xfe";
             // Little-endian UTF-16: after the mark FF FE each character is its own byte followed
             // by a zero byte, so "<" becomes 3C 00. A character outside ASCII would need a real
             // conversion.
             for (char c : text) utf16 += std::string(1, c) + std::string(1, '\0');
             return utf16;
         }()},
        {"unbound prefix", Kind::Manifest, std::string(kRoot) + "<p:entry name=\"a\" hash=\"AA==\"/>" + kEnd},
        {"nested past libxml2's depth limit", Kind::Manifest,
         std::string(kRoot) +
             [] {
                 // 300 nested elements exceed the 256 levels libxml2 allows by default. They are
                 // all closed again, so the depth is the one thing a reader can object to.
                 std::string deep;
                 for (int i = 0; i < 300; ++i) deep += "<d>";
                 for (int i = 0; i < 300; ++i) deep += "</d>";
                 return deep;
             }() +
             kEnd},
        {"content types", Kind::ContentTypes,
         "<contentTypes><entry name=\"a\" contentType=\"text/xml\"/><x><entry name=\"b\" "
         "contentType=\"\"/></x></contentTypes>"},
        {"content types, entry without its type", Kind::ContentTypes,
         "<contentTypes><entry name=\"a\"/></contentTypes>"},
        {"content types, entry without its name", Kind::ContentTypes,
         "<contentTypes><entry contentType=\"t\"/></contentTypes>"},
        {"content types, root closed at once", Kind::ContentTypes, "<contentTypes/>"},
        {"content types of another root", Kind::ContentTypes, "<types></types>"},
        {"content types, faults after an inner root end", Kind::ContentTypes,
         "<contentTypes><contentTypes></contentTypes><entry/></contentTypes>"},
        {"content types not closed", Kind::ContentTypes, "<contentTypes><entry name=\"a\" contentType=\"t\"/>"},
        {"properties", Kind::Properties, std::string(kProperties) + "/>"},
        {"properties with content", Kind::Properties, std::string(kProperties) + "><x><y/></x></properties>"},
        {"properties without a version", Kind::Properties,
         "<properties createdOn=\"2026-01-31T12:00:00Z\"></properties>"},
        {"properties without a time", Kind::Properties, "<properties version=\"1\"/>"},
        {"properties, time not a time", Kind::Properties, "<properties createdOn=\"yesterday\" version=\"1\"/>"},
        {"properties of another root", Kind::Properties, "<props/>"},
        {"properties, a fault after the root", Kind::Properties, std::string(kProperties) + "><x></properties>"},
        {"properties empty", Kind::Properties, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A verdict holds either what was read or the exception's kind and text, so one comparison
        // covers success and failure. A document that one reader accepts and the other refuses
        // fails here too.
        EXPECT_EQ(Verdict(kEventPass, k.kind, k.document), Verdict(kPullReader, k.kind, k.document));
    }
}

// What the event pass makes of the cases that show the reader's node rules, spelled out.
TEST_F(ContainerDocumentsTest, NodeRulesOfThePullReaderAreKept) {
    const std::string entry = "<entry name=\"a.xml\" hash=\"AAEC\"/>";
    struct Case {
        const char* what;
        Kind kind;
        std::string document;
        // The full expected text: "read" followed by what was found, such as [a.xml]=000102 for a
        // part name and its digest in hex, or the kind of exception and its message.
        std::string verdict;
    };
    // References are resolved once: &#38;#38; becomes &#38; and stays so. The node type numbers
    // are those of libxml2's reader for the node after the x509Cert start tag: 1 an element, 8 a
    // comment, 14 white space, 15 an end tag. An element closed at once has no end node, so
    // <x509Cert/> followed by an entry reports 1, while <x509Cert></x509Cert> reports 15.
    const std::vector<Case> cases = {
        {"references resolve to their characters", Kind::Manifest,
         std::string(kRoot) + "<entry name=\"a&amp;b&#38;c&lt;d&#38;#38;\" hash=\"AAEC\"/>" + kEnd,
         "read [a&b&c<d&#38;]=000102"},
        {"white space in values is normalised, references to it are not", Kind::Manifest,
         std::string(kRoot) + "<entry name=\"a\tb\nc&#10;d\" hash=\"AAEC\"/>" + kEnd, "read [a b c\nd]=000102"},
        {"a prefix bound to nothing is part of the name", Kind::Manifest,
         std::string(kRoot) + "<p:entry name=\"a\" hash=\"AA==\"/>" + kEnd, "read"},
        {"blank certificate text", Kind::Manifest, std::string(kRoot) + "<x509Cert> </x509Cert>" + kEnd,
         "container: Invalid certificate data node type 14"},
        {"no certificate text", Kind::Manifest, std::string(kRoot) + "<x509Cert></x509Cert>" + kEnd,
         "container: Invalid certificate data node type 15"},
        {"certificate closed at once", Kind::Manifest, std::string(kRoot) + "<x509Cert/>" + entry + kEnd,
         "container: Invalid certificate data node type 1"},
        {"comment before the certificate", Kind::Manifest, std::string(kRoot) + "<x509Cert><!--c-->A</x509Cert>" + kEnd,
         "container: Invalid certificate data node type 8"},
        {"root closed at once", Kind::ContentTypes, "<contentTypes/>", "container: Invalid document format"},
        {"walk ends at an inner root end", Kind::ContentTypes,
         "<contentTypes><contentTypes></contentTypes><entry/></contentTypes>", "read"},
        {"missing attribute", Kind::ContentTypes, "<contentTypes><entry name=\"a\"/></contentTypes>",
         "argument: 'Attribute 'contentType' not found': parameter name: 'name'"},
        {"tags crossed", Kind::ContentTypes, "<contentTypes><x><y></x></y></contentTypes>", kUnreadable},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The inner-root case shows why the exact text matters: its last entry lacks both
        // attributes, yet the verdict is a plain "read", because the walk has stopped at the inner
        // end tag before reaching it.
        EXPECT_EQ(Verdict(kEventPass, k.kind, k.document), k.verdict);
    }
    const std::string good =
        Verdict(kEventPass, Kind::Manifest, kRoot + entry + "<x509Cert>" + *certificate + "</x509Cert>" + kEnd);
    // rfind from position 0 matches at the start alone, which makes this a prefix test. What
    // follows "cert " depends on the certificate made for this suite, so it is not compared.
    EXPECT_EQ(good.rfind("read [a.xml]=000102 cert ", 0), 0u) << good;
}

// Where the pull reader's verdict depended on how far libxml2 had parsed (its 512-byte chunks) or read a
// document type, the event pass refuses what is not well-formed XML wherever the fault lies.
TEST_F(ContainerDocumentsTest, DeliberateDifferencesFromThePullReader) {
    const std::string entry = "<entry name=\"a.xml\" hash=\"AAEC\"/>";
    // 5000 spaces fill more than nine chunks of 512 bytes, so the pull reader has given its
    // verdict before libxml2 reaches the faulty tag behind them.
    const std::string padding(5000, ' ');
    struct Case {
        const char* what;
        Kind kind;
        std::string document;
        // Both verdicts are written out, because here the readers are meant to disagree and
        // comparing them with each other would prove nothing.
        std::string pullReader;
        std::string eventPass;
    };
    // In the sha1 cases the pull reader stops at the root's attribute and reports the format,
    // while the event pass also sees the broken markup that follows and reports that instead. In
    // the properties cases the pull reader is satisfied by the root's attributes: createdOn
    // 2026-01-31T12:00:00Z comes back as 2026-01-31T12:00:00.0000000Z, with seven fractional
    // digits, beside version 1.2.
    const std::vector<Case> cases = {
        {"document type", Kind::Manifest, "<!DOCTYPE signatureManifest>" + std::string(kRoot) + entry + kEnd,
         "read [a.xml]=000102", kUnreadable},
        {"entity of a document type", Kind::Manifest,
         "<!DOCTYPE signatureManifest [<!ENTITY n \"b.xml\">]>" + std::string(kRoot) +
             "<entry name=\"&n;\" hash=\"AAEC\"/>" + kEnd,
         "read [b.xml]=000102", kUnreadable},
        {"truncated after a fault of the format", Kind::Manifest, "<signatureManifest hashAlogrithm=\"sha1\"><entry",
         "container: Unsupported hash algorithm", kUnreadable},
        {"fault far after a fault of the format", Kind::Manifest,
         "<signatureManifest hashAlogrithm=\"sha1\">" + padding + "<x></y>" + kEnd,
         "container: Unsupported hash algorithm", kUnreadable},
        {"properties not closed", Kind::Properties, std::string(kProperties) + "><x/>",
         "read 2026-01-31T12:00:00.0000000Z [1.2]", kUnreadable},
        {"properties, a fault far after the root", Kind::Properties,
         std::string(kProperties) + ">" + padding + "<x></y></properties>", "read 2026-01-31T12:00:00.0000000Z [1.2]",
         kUnreadable},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Pinning the reference as well tells a change in how libxml2 delivers nodes, which moves
        // this verdict, from a change in the event pass, which moves the next.
        EXPECT_EQ(Verdict(kPullReader, k.kind, k.document), k.pullReader);
        EXPECT_EQ(Verdict(kEventPass, k.kind, k.document), k.eventPass);
    }
}

}  // namespace
