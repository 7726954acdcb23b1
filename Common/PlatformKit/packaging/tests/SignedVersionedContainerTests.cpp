/*
 * Exercises a reader for signed containers by building small archives in a temporary folder,
 * altering them and opening them. Each container starts as a set of in-memory entries that are
 * already signed, so an edit made before writing leaves the signatures or digests stale unless the
 * manifest is signed again. Opening does the main verification inside the constructor, and reading
 * a part checks its digest once more. Refusals are judged by exception type and text; where
 * several causes share one text, captured log lines tell them apart. The last test feeds the
 * reader with output of the packaging command instead.
 */
#include "Common/PlatformKit/packaging/SignedVersionedContainer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/crypto/CmsMessage.h"
#include "Common/PlatformKit/packaging/OpcException.h"
#include "SvcTestSupport.h"
#include "tests/support/TempDir.h"
#include "tools/bxpackage/Commands.h"

namespace {

using pk::packaging::CSignedVersionedContainer;
using svctest::Bytes;
using svctest::ChainKind;
using svctest::Container;
using svctest::ToBytes;
using svctest::ToText;
namespace part = bxpackage::svcpart;

// Digest, signature and chain refusals all carry this one text, so a test that needs the cause
// must also look at the trace lines.
constexpr const char* kValidationFailed = "Container validation failed";

// Builds a new map on each call, so tests can index the temporary or extend their own copy. The
// map sorts by byte value: "Policy/A.xml" comes before "a/b/y.xml" because 'P' is 0x50 and 'a' is
// 0x61, which is not the case-insensitive order the reader lists in. A misspelled key in
// Parts()[...] yields empty bytes, not an error.
std::map<std::string, Bytes> Parts() {
    return {{"Policy/A.xml", ToBytes("<policy>A</policy>")},
            {"a/x.xml", ToBytes("<x/>")},
            {"a/b/y.xml", ToBytes("<y/>")},
            {"c.xml", ToBytes("<c>the payload of c</c>")}};
}

// With this validator a refusal cannot come from the caller, only from the reader's own checks.
bool AcceptAll(const std::vector<pk::crypto::CCertificate>&) { return true; }

// Changes the first occurrence only. The assertion makes the test fail if the text is absent, so a
// case cannot go on unnoticed with an unedited container; it returns from this helper alone, and
// the calling test continues.
void Replace(std::string& text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

std::string ManifestOf(Container& c) { return ToText(c.Entry(part::kManifest)); }

// GoogleTest makes a new fixture for each test, so folder and recorder start fresh. Members are
// destroyed in reverse order: the recorder lets go of the log before the folder object ends.
class SvcTest : public ::testing::Test {
protected:
    // Writes the entries as they stand at this moment, so edits to the container must come first.
    // The file name is the same each time, which means containers opened in one test share one
    // path. Whatever the constructor throws reaches the test unchanged.
    std::unique_ptr<CSignedVersionedContainer> Open(const Container& c,
                                                    CSignedVersionedContainer::ChainValidator validator = AcceptAll) {
        return std::make_unique<CSignedVersionedContainer>(c.Write(), std::move(validator));
    }

    bool HasErrorLine() const {
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test: "E " inside a message does not count.
        for (const std::string& line : traces.Lines())
            if (line.rfind("E ", 0) == 0) return true;
        return false;
    }

    bxtest::TempDir dir{"svc"};
    svctest::TraceRecorder traces;
};

TEST_F(SvcTest, GoodContainerServesEveryListedPartWithEitherSignatureForm) {
    for (const bool cms : {false, true}) {
        SCOPED_TRACE(cms ? "CMS signature" : "RSA signature");
        Container c(dir.path(), Parts(), cms);
        size_t validatorCalls = 0;
        // The validator must see the signing certificate first and its issuer after it. EXPECT_EQ
        // does not stop the lambda, so at() is what turns a chain that is too short into an
        // exception instead of a read past the end.
        const auto svc = Open(c, [&](const std::vector<pk::crypto::CCertificate>& chain) {
            ++validatorCalls;
            EXPECT_EQ(chain.size(), 2u);
            EXPECT_EQ(chain.at(0).GetSubjectName(), "Test Leaf");
            EXPECT_EQ(chain.at(1).GetSubjectName(), "Test Root");
            return true;
        });
        // Opening asks the caller exactly once, with either signature form.
        EXPECT_EQ(validatorCalls, 1u);
        for (const auto& [name, data] : Parts()) {
            EXPECT_TRUE(svc->PartExists(name));
            EXPECT_EQ(svc->GetPartBytes(name), data) << name;
            // The hash is the raw SHA-256 digest of the part's content, not the Base64 text that
            // the manifest holds.
            EXPECT_EQ(svc->GetPartHash(name), bxpackage::Sha256(data)) << name;
        }
        EXPECT_TRUE(traces.Has("Verifying container with signing certificate 'Test Leaf'."));
        EXPECT_FALSE(HasErrorLine());
    }
}

TEST_F(SvcTest, OnlyTheCmsFormIsVerifiedWhenBothArePresent) {
    Container c(dir.path(), Parts(), true);
    // The RSA entry is ruined but still present. It has to exist even in the CMS form, as the "CMS
    // signature without the RSA one" case shows, yet its content plays no part in the result.
    c.Entry(part::kBinSignature) = ToBytes("not a signature");
    const auto svc = Open(c);
    EXPECT_EQ(svc->GetPartBytes("c.xml"), Parts()["c.xml"]);
}

// Entries added after signing are in the archive but not in the manifest, and the manifest decides
// what exists. The container's own manifest and content types get the same answer as a stranger's
// file, so callers cannot read them as parts.
TEST_F(SvcTest, UnlistedPartsAreInvisible) {
    Container c(dir.path(), Parts());
    c.Add("extra.xml", ToBytes("<unsigned/>"));
    c.Add("a/z.xml", ToBytes("<unsigned/>"));
    c.Add("d/w.xml", ToBytes("<unsigned/>"));
    const auto svc = Open(c);
    for (const char* name : {"extra.xml", "a/z.xml", "d/w.xml", part::kManifest, part::kContentTypes}) {
        EXPECT_FALSE(svc->PartExists(name)) << name;
        try {
            (void)svc->GetPartBytes(name);
            ADD_FAILURE() << name << " was served";
        } catch (const pk::COpcException& e) {
            // The text quotes the name just as the caller gave it.
            EXPECT_EQ(e.GetErrorMessage(), "Part '" + std::string(name) + "' does not exist");
        }
        EXPECT_THROW((void)svc->GetPartHash(name), pk::COpcException);
    }
    // The listings must hide the additions too: "a/z.xml" does not join "x.xml", and "d", whose
    // one part is unlisted, does not appear as a section.
    EXPECT_EQ(svc->GetSectionPartNames("a"), std::vector<std::string>{"x.xml"});
    EXPECT_EQ(svc->GetSectionNames(""), (std::vector<std::string>{"a", "Policy"}));
}

// Exactly one leading slash is removed before the case-insensitive match. "/policy/a.XML" becomes
// "policy/a.XML" and finds "Policy/A.xml", while "//policy/a.xml" still begins with a slash and
// finds nothing.
TEST_F(SvcTest, LookupsDropOneSlashAndIgnoreCase) {
    Container c(dir.path(), Parts());
    const auto svc = Open(c);
    EXPECT_TRUE(svc->PartExists("/policy/a.XML"));
    EXPECT_EQ(svc->GetPartBytes("/policy/a.XML"), Parts()["Policy/A.xml"]);
    EXPECT_EQ(svc->GetPartHash("POLICY/A.XML"), bxpackage::Sha256(Parts()["Policy/A.xml"]));
    EXPECT_FALSE(svc->PartExists("//policy/a.xml"));
    EXPECT_THROW((void)svc->GetPartBytes("//policy/a.xml"), pk::COpcException);

    // An empty name is an argument error and not a missing part, so it has another exception type,
    // which names the parameter at fault.
    struct EmptyCase {
        std::function<void()> call;
        const char* parameter;
    };
    // The last row expects "partName", not "partPath": an empty name is refused as such, even
    // though the section "a" in front of it is not empty.
    const EmptyCase empties[] = {
        {[&] { (void)svc->GetPartBytes(""); }, "partPath"},
        {[&] { (void)svc->GetPartHash(""); }, "partPath"},
        {[&] { (void)svc->PartExists(""); }, "partPath"},
        {[&] { (void)svc->GetSectionPartBytes("a", ""); }, "partName"},
    };
    for (const auto& e : empties) {
        try {
            e.call();
            ADD_FAILURE() << "no failure for an empty " << e.parameter;
        } catch (const pk::CArgumentException& ex) {
            EXPECT_EQ(ex.GetParameterName(), e.parameter);
            EXPECT_EQ(ex.GetMessage(), "");
        }
    }
}

// A listing holds direct children only, by their last name segment and in the case the container
// uses: "policy" gives "A.xml". A trailing slash on the section makes no difference, and an
// unknown section gives an empty list, not an exception.
TEST_F(SvcTest, SectionListings) {
    Container c(dir.path(), Parts());
    const auto svc = Open(c);
    using Names = std::vector<std::string>;
    EXPECT_EQ(svc->GetSectionPartNames("a"), Names{"x.xml"});
    EXPECT_EQ(svc->GetSectionPartNames("a/"), Names{"x.xml"});
    EXPECT_EQ(svc->GetSectionPartNames("A"), Names{"x.xml"});
    EXPECT_EQ(svc->GetSectionPartNames(""), Names{"c.xml"});
    EXPECT_EQ(svc->GetSectionPartNames("a/b"), Names{"y.xml"});
    EXPECT_EQ(svc->GetSectionPartNames("policy"), Names{"A.xml"});
    EXPECT_EQ(svc->GetSectionPartNames("missing"), Names{});
    // The path of a part is not a section, so it lists nothing although it exists.
    EXPECT_EQ(svc->GetSectionPartNames("a/x.xml"), Names{});
    // "a" comes before "Policy" because case is ignored in sorting; by byte value it would be the
    // other way round.
    EXPECT_EQ(svc->GetSectionNames(""), (Names{"a", "Policy"}));
    EXPECT_EQ(svc->GetSectionNames("a"), Names{"b"});
    EXPECT_EQ(svc->GetSectionNames("a/"), Names{"b"});
    EXPECT_EQ(svc->GetSectionNames("a/b"), Names{});
}

TEST_F(SvcTest, SectionsAreListedOnceInFirstSeenOrder) {
    // The map's byte order would put "s/B/4.xml" first, so the expected result cannot come from
    // simply following that order. The part numbers settle ties between "b" and "B": 1 and 3 come
    // before 4, hence "b" is seen first, and its second part adds nothing.
    Container c(dir.path(), {{"s/b/1.xml", ToBytes("1")},
                             {"s/a/2.xml", ToBytes("2")},
                             {"s/b/3.xml", ToBytes("3")},
                             {"s/B/4.xml", ToBytes("4")}});
    const auto svc = Open(c);
    // Case-insensitive name order: s/a/2, s/b/1, s/b/3, s/B/4; "B" and "b" differ byte-wise.
    EXPECT_EQ(svc->GetSectionNames("s"), (std::vector<std::string>{"a", "b", "B"}));
}

// Section and name meet at one slash whether neither, one or both of them bring it: "a/" with
// "/x.xml" and "a" with "x.xml" both give "a/x.xml".
TEST_F(SvcTest, SectionAndPartNameJoins) {
    Container c(dir.path(), Parts());
    const auto svc = Open(c);
    struct Case {
        const char* section;
        const char* name;
        const char* part;  // null: not found
    };
    // The last row shows the limits. An empty section does not absorb the slash of "/c.xml",
    // although a direct lookup drops one; of the two slashes in "a//" only one goes; and "a" with
    // "b" names a section, not a part.
    const Case cases[] = {
        {"a/", "/x.xml", "a/x.xml"}, {"a", "/x.xml", "a/x.xml"}, {"a/", "x.xml", "a/x.xml"},
        {"a", "x.xml", "a/x.xml"},   {"", "c.xml", "c.xml"},     {"A/B", "Y.XML", "a/b/y.xml"},
        {"", "/c.xml", nullptr},     {"a//", "x.xml", nullptr},  {"a", "b", nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.section) + " + " + k.name);
        if (k.part) {
            EXPECT_EQ(svc->GetSectionPartBytes(k.section, k.name), Parts()[k.part]);
        } else {
            EXPECT_THROW((void)svc->GetSectionPartBytes(k.section, k.name), pk::COpcException);
        }
    }
}

TEST_F(SvcTest, NamesCollidingByCaseKeepTheFirstEntry) {
    // Byte order puts "Policy/A.xml" first in the manifest; its twin's digest is wrong and never checked.
    auto parts = Parts();
    parts["policy/a.xml"] = ToBytes("<twin/>");
    Container c(dir.path(), parts);
    // The manifest is already signed, so the twin's listed digest no longer fits. Opening succeeds
    // only because the twin is passed over; hashing it would refuse the whole container.
    c.Entry("policy/a.xml") = ToBytes("<changed twin/>");
    // This unlisted entry matches the name asked for below byte for byte. A read that took the
    // caller's spelling to the archive would return these bytes instead of the signed ones.
    c.Add("POLICY/A.XML", ToBytes("<unsigned/>"));
    const auto svc = Open(c);
    EXPECT_EQ(svc->GetPartBytes("policy/a.xml"), Parts()["Policy/A.xml"]);
    EXPECT_EQ(svc->GetPartBytes("POLICY/A.XML"), Parts()["Policy/A.xml"]);
    EXPECT_EQ(svc->GetSectionPartNames("policy"), std::vector<std::string>{"A.xml"});
}

TEST_F(SvcTest, PartChangedInTheArchiveAfterOpeningIsRefused) {
    // Stored, so that the bytes can be changed in place; the forged tail keeps the archive's CRC valid.
    // A large part stored before it keeps the changed bytes out of the block the archive reader holds.
    auto parts = Parts();
    Bytes big(256 * 1024);
    // The filler is the same on each run and takes bits 24 to 31 of the product, so neighbouring
    // bytes differ: 1 gives 0x9E and 2 gives 0x3C.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
    // The name sorts between "a/x.xml" and "c.xml", which puts the filler directly in front of the
    // part to be changed.
    parts["b/big.bin"] = big;
    Container c(dir.path(), parts);
    for (auto& e : c.Entries()) e.store = true;
    const std::string path = c.Write();
    // The reader has to be open before the file is patched. Its opening checks pass on the
    // original bytes, so only a check made at the time of reading can notice the change.
    pk::packaging::CSignedVersionedContainer svc(path, AcceptAll);
    const Bytes original = parts["c.xml"];
    Bytes evil = ToBytes("<c>the payload of X</c>");
    // Both texts have 23 bytes, as patching in place requires. The forged CRC costs the last four,
    // so bytes 19 to 22, once "</c>", become arbitrary values.
    evil = svctest::WithSameCrc(original, evil);
    svctest::PatchFileInPlace(path, original, evil);
    try {
        (void)svc.GetPartBytes("c.xml");
        ADD_FAILURE() << "a changed part was served";
    } catch (const pk::COpcException& e) {
        EXPECT_EQ(e.GetErrorMessage(), kValidationFailed);
    }
    // The refusal is not a one-time event: a second read, this time through the section lookup,
    // fails as well.
    EXPECT_THROW((void)svc.GetSectionPartBytes("", "c.xml"), pk::COpcException);
    EXPECT_TRUE(traces.Has("Hash evaluation failed for 'c.xml'."));
    // One bad part does not spoil the open container; parts whose digests still fit are served.
    EXPECT_EQ(svc.GetPartBytes("a/x.xml"), parts["a/x.xml"]);
    // The same bytes fail a fresh opening too.
    EXPECT_THROW(pk::packaging::CSignedVersionedContainer(path, AcceptAll), pk::COpcException);
}

// Listed parts are not CRC-checked (their SHA-256 is): a part changed with its CRC-32 left stale is still
// refused, by its digest, as a container that fails validation.
TEST_F(SvcTest, APartChangedWithoutItsCrcIsRefusedByItsDigest) {
    Container c(dir.path(), Parts());
    for (auto& e : c.Entries()) e.store = true;
    const std::string path = c.Write();
    const Bytes original = Parts()["c.xml"];
    Bytes changed = original;
    // Flips the lowest bit of the second byte, turning 'c' (0x63) into 'b' (0x62). The length
    // stays the same, so the archive's structure is untouched.
    changed[1] ^= 0x01;
    svctest::PatchFileInPlace(path, original, changed);
    try {
        // Here the patch comes before the opening, so the constructor itself refuses: it hashes
        // the listed parts without waiting for a read.
        pk::packaging::CSignedVersionedContainer svc(path, AcceptAll);
        ADD_FAILURE() << "a changed part was accepted";
    } catch (const pk::COpcException& e) {
        EXPECT_EQ(e.GetErrorMessage(), kValidationFailed);
    }
    EXPECT_TRUE(traces.Has("Hash evaluation failed for 'c.xml'."));
}

// Containers that are well formed but must not be trusted: each refusal is the same failure and the
// trace line tells them apart.
TEST_F(SvcTest, TamperedContainersFailValidation) {
    struct Case {
        const char* what;
        // Runs on the signed container before it is written. Null leaves the container as built,
        // when the chain or the caller's answer alone makes the case.
        std::function<void(Container&)> edit;
        bool cms = false;
        ChainKind chain = ChainKind::LeafAndRoot;
        // The answer the caller's chain validator gives.
        bool accept = true;
        // Each text must end some recorded line. An empty list is a check of its own: no error
        // line may have been recorded.
        std::vector<std::string> traceLines;
    };
    const std::vector<Case> cases = {
        {"part changed",
         [](Container& c) { c.Entry("c.xml") = ToBytes("<c>other</c>"); },
         false,
         ChainKind::LeafAndRoot,
         true,
         {"Hash evaluation failed for 'c.xml'."}},
        {"manifest changed with its part, not signed again",
         [](Container& c) {
             std::string m = ManifestOf(c);
             // Part and manifest are changed to agree, so the digest comparison would pass. Only
             // the signature over the manifest can reveal the edit.
             Replace(m, bxpackage::Base64(bxpackage::Sha256(Parts()["c.xml"])),
                     bxpackage::Base64(bxpackage::Sha256(ToBytes("<c>other</c>"))));
             c.Entry(part::kManifest) = ToBytes(m);
             c.Entry("c.xml") = ToBytes("<c>other</c>");
         },
         false,
         ChainKind::LeafAndRoot,
         true,
         {"Container manifest signature failed.", "Container manifest signature validation failed."}},
        {"signature bytes changed",
         [](Container& c) { c.Entry(part::kBinSignature).back() ^= 1; },
         false,
         ChainKind::LeafAndRoot,
         true,
         {"Container manifest signature failed.", "Container manifest signature validation failed."}},
        {"CMS signed by another certificate than the chain's first",
         [this](Container& c) {
             // The other identity goes to files of its own, because the file names depend on the
             // chain kind; the container's key and chain stay as they are.
             const svctest::IdentityFiles files = svctest::WriteIdentity(dir.path(), ChainKind::OtherLeaf);
             const bxpackage::SigningIdentity other(files.key, files.chain);
             // The message is proper CMS over the right content, the manifest's SHA-256 digest,
             // and just the signer differs from the first certificate in the manifest. The next
             // case keeps the signer and puts the whole manifest in place of that digest.
             c.Entry(part::kCmsSignature) = other.CmsSign(bxpackage::Sha256(c.Entry(part::kManifest)));
         },
         true,
         ChainKind::LeafAndRoot,
         true,
         {"Verifying container with signing certificate 'Other Leaf'.",
          "Container manifest signature validation failed."}},
        {"CMS content is the manifest itself",
         [](Container& c) { c.Entry(part::kCmsSignature) = c.Identity().CmsSign(c.Entry(part::kManifest)); },
         true,
         ChainKind::LeafAndRoot,
         true,
         {"Container manifest signature validation failed."}},
        {"CMS of an unchanged manifest, manifest changed",
         [](Container& c) { c.Entry(part::kManifest).push_back('\n'); },
         true,
         ChainKind::LeafAndRoot,
         true,
         {"Container manifest signature validation failed."}},
        {"no certificate in the manifest",
         [](Container& c) {
             std::string m = ManifestOf(c);
             // Each pass removes one element with both its tags, so the loop ends when none is
             // left. The length runs from the opening tag to the end of the closing one: with tags
             // found at 100 and 900, 900 + 11 - 100 = 811 characters go.
             while (m.find("<x509Cert>") != std::string::npos) {
                 const size_t from = m.find("<x509Cert>");
                 m.erase(from, m.find("</x509Cert>") + std::string("</x509Cert>").size() - from);
             }
             // Signing again keeps the signature valid, which leaves the absent chain as the sole
             // reason to refuse.
             c.ResignManifest(m);
         },
         false,
         ChainKind::LeafAndRoot,
         true,
         {"Cannot validate container. Missing certificate chain."}},
        {"chain without its issuer",
         nullptr,
         false,
         ChainKind::LeafOnly,
         true,
         {"Included signature certificate chain is invalid."}},
        {"expired signing certificate",
         nullptr,
         true,
         ChainKind::ExpiredLeaf,
         true,
         {"Included signature certificate chain is invalid."}},
        {"caller refuses the chain", nullptr, false, ChainKind::LeafAndRoot, false, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A new recorder empties the line list that all recorders share, so lines of an earlier
        // case cannot satisfy this one. HasErrorLine asks the fixture's recorder but reads the
        // same list.
        svctest::TraceRecorder recorder;
        Container c(dir.path(), Parts(), k.cms, k.chain);
        if (k.edit) k.edit(c);
        try {
            Open(c, [&](const std::vector<pk::crypto::CCertificate>&) { return k.accept; });
            ADD_FAILURE() << "opened";
        } catch (const pk::COpcException& e) {
            EXPECT_EQ(e.GetErrorMessage(), kValidationFailed);
        }
        for (const std::string& line : k.traceLines) EXPECT_TRUE(recorder.Has(line)) << line;
        // A refusal by the caller gives the usual exception, but the reader logs no error for it.
        if (k.traceLines.empty()) {
            EXPECT_FALSE(HasErrorLine());
        }
    }
}

// Containers whose structure is wrong fail before any signature is looked at, each with its own text.
TEST_F(SvcTest, MalformedStructureIsRefusedWithItsOwnText) {
    // Both helpers return an edit that runs later, in the loop below, so the inner lambdas must
    // capture by value; the outer parameters are gone by then.
    auto setText = [](const char* name, const char* text) {
        return [=](Container& c) { c.Entry(name) = ToBytes(text); };
    };
    auto editManifest = [](std::function<void(std::string&)> change) {
        return [=](Container& c) {
            std::string m = ManifestOf(c);
            change(m);
            // The changed manifest is signed again, so its structure is the only thing wrong with
            // it.
            c.ResignManifest(m);
        };
    };
    struct Case {
        const char* what;
        std::function<void(Container&)> edit;
        std::string message;
        bool cms = false;
    };
    const std::vector<Case> cases = {
        {"no content types", [](Container& c) { c.Remove(part::kContentTypes); },
         "Part 'package/contentTypes.xml' does not exist"},
        {"no manifest", [](Container& c) { c.Remove(part::kManifest); },
         "Part 'package/signature/manifest.xml' does not exist"},
        {"no properties", [](Container& c) { c.Remove(part::kProperties); },
         "Part 'package/properties.xml' does not exist"},
        {"CMS signature without the RSA one", [](Container& c) { c.Remove(part::kBinSignature); },
         "Part 'package/signature/signature.bin' does not exist", true},
        {"content types of another root", setText(part::kContentTypes, "<types></types>"),
         "Unexpected document element"},
        {"content types root closed at once", setText(part::kContentTypes, "<contentTypes/>"),
         "Invalid document format"},
        {"manifest of another root", editManifest([](std::string& m) {
             // Opening and closing tag change together. With just one of them renamed the XML
             // would not be well formed, and the failure would come from the XML reader instead.
             Replace(m, "<signatureManifest ", "<manifest ");
             Replace(m, "</signatureManifest>", "</manifest>");
         }),
         "Unexpected document element"},
        {"manifest digest algorithm SHA-1", editManifest([](std::string& m) {
             // Only the declared algorithm changes; the digests stay SHA-256. The refusal
             // therefore rests on the name alone.
             Replace(m, "http://www.w3.org/2001/04/xmlenc#sha256", "http://www.w3.org/2000/09/xmldsig#sha1");
         }),
         "Unsupported hash algorithm"},
        {"certificate element closed at once", editManifest([](std::string& m) {
             // Cutting at the last certificate keeps the one before it intact, so the reader gets
             // past a good element before it meets the empty one.
             m = m.substr(0, m.rfind("<x509Cert>")) + "<x509Cert/></signatureManifest>";
         }),
         "Invalid certificate data node type 15"},
        {"certificate element holding an element",
         editManifest([](std::string& m) { Replace(m, "<x509Cert>", "<x509Cert><b/>"); }),
         "Invalid certificate data node type 1"},
        {"manifest root closed at once", editManifest([](std::string& m) {
             // The attribute is kept, so the refusal is due to the root having no content and not
             // to a missing attribute.
             m = "<signatureManifest hashAlogrithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>";
         }),
         "Invalid document format"},
        {"properties of another root",
         setText(part::kProperties, "<props createdOn=\"2026-01-31T12:00:00Z\" version=\"1\"/>"),
         "Unexpected document element"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Container c(dir.path(), Parts(), k.cms);
        k.edit(c);
        try {
            Open(c);
            ADD_FAILURE() << "opened";
        } catch (const pk::COpcException& e) {
            EXPECT_EQ(e.GetErrorMessage(), k.message);
        } catch (const pk::CException& e) {
            // Any other library failure is reported under this case's name, and the loop goes on
            // to the remaining cases instead of ending the test.
            ADD_FAILURE() << e.what();
        }
    }
}

// Renaming an attribute makes it missing while the XML stays well formed. The patterns that begin
// with a quote match only an attribute that follows another one's value.
TEST_F(SvcTest, MissingAttributesAreTheReadersFailure) {
    struct Case {
        const char* part;
        const char* from;
        const char* to;
        const char* attribute;
    };
    const Case cases[] = {
        // The attribute keeps the format's own spelling; the usual one is not accepted instead.
        {part::kManifest, "hashAlogrithm=", "hashAlgorithm=", "hashAlogrithm"},
        {part::kManifest, "<entry name=", "<entry nom=", "name"},
        {part::kManifest, "\" hash=", "\" digest=", "hash"},
        {part::kContentTypes, "\" contentType=", "\" type=", "contentType"},
        {part::kContentTypes, "<entry name=", "<entry nom=", "name"},
        {part::kProperties, "createdOn=", "created=", "createdOn"},
        {part::kProperties, "\" version=", "\" release=", "version"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.part) + ": " + k.attribute);
        Container c(dir.path(), Parts());
        std::string text = ToText(c.Entry(k.part));
        Replace(text, k.from, k.to);
        // Compared as strings, because two character pointers would compare addresses. Signatures
        // are made over the manifest's bytes, so only an edit there calls for new ones.
        if (std::string(k.part) == part::kManifest)
            c.ResignManifest(text);
        else
            c.Entry(k.part) = ToBytes(text);
        try {
            Open(c);
            ADD_FAILURE() << "opened";
        } catch (const pk::CArgumentException& e) {
            // "name" is the parameter of the attribute lookup, the same in each row; the attribute
            // that was not found appears in the message.
            EXPECT_EQ(e.GetParameterName(), "name");
            EXPECT_EQ(e.GetMessage(), "Attribute '" + std::string(k.attribute) + "' not found");
        } catch (const pk::CException& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// Failures of the layers below keep their own types, so a caller that falls back to the other package
// format on the container's own failure does not do so for them.
TEST_F(SvcTest, FailuresBelowPassThroughWithTheirOwnType) {
    {
        SCOPED_TRACE("listed part missing from the archive");
        Container c(dir.path(), Parts());
        // The manifest still lists the part, so the reader asks the archive for an entry that is
        // not there.
        c.Remove("c.xml");
        try {
            Open(c);
            ADD_FAILURE() << "opened";
        } catch (const pk::COpcException&) {
            ADD_FAILURE() << "a missing part is the archive's failure";
        } catch (const pk::CArgumentException& e) {
            EXPECT_EQ(e.GetParameterName(), "path");
        }
    }
    {
        // The XML reader refuses a part without an element before the container could look at it.
        SCOPED_TRACE("empty properties");
        Container c(dir.path(), Parts());
        // The entry stays in the archive with no bytes. Removing it would instead give the "does
        // not exist" failure tested above.
        c.Entry(part::kProperties).clear();
        EXPECT_THROW(Open(c), pk::CInvalidOperationException);
    }
    {
        SCOPED_TRACE("CMS message that does not decode");
        Container c(dir.path(), Parts(), true);
        c.Entry(part::kCmsSignature) = ToBytes("not CMS");
        EXPECT_THROW(Open(c), pk::CInvalidOperationException);
    }
    {
        SCOPED_TRACE("no chain validator");
        Container c(dir.path(), Parts());
        // A null pointer becomes an empty std::function, and calling that throws
        // std::bad_function_call. The container is otherwise good, so opening gets as far as the
        // validator.
        EXPECT_THROW(Open(c, nullptr), std::bad_function_call);
    }
    {
        SCOPED_TRACE("not an archive");
        const std::string path = (dir.path() / "plain.svc").string();
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("plain text", f);
        std::fclose(f);
        EXPECT_THROW(CSignedVersionedContainer(path, AcceptAll), pk::CArgumentException);
    }
}

// The package tool's command line writes the same containers, with the CMS signature when asked.
TEST_F(SvcTest, PackageToolWritesAContainerThatOpens) {
    const auto folder = dir.path() / "parts";
    for (const auto& [name, data] : Parts()) {
        // The part names double as relative paths, and their folders must exist before the files
        // can be opened. For "c.xml" the parent is the parts folder itself.
        std::filesystem::create_directories((folder / name).parent_path());
        // The stream is a temporary, closed at the end of the statement, so the bytes are in the
        // file before the tool reads it.
        std::ofstream(folder / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    const auto files = svctest::WriteIdentity(dir.path(), ChainKind::LeafAndRoot);
    // The arguments are taken by value because argv needs writable characters, and the pointers
    // stay valid until the tool returns. The list starts with the first option; there is no
    // program name in front.
    const auto runTool = [](std::vector<std::string> arguments) {
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        return bxpackage::RunSvc(static_cast<int>(argv.size()), argv.data());
    };
    for (const bool cms : {false, true}) {
        SCOPED_TRACE(cms ? "CMS signature" : "RSA signature");
        const std::string out = (dir.path() / (cms ? "cms.svc" : "rsa.svc")).string();
        std::vector<std::string> arguments = {"--parts",   folder.string(), "--key",        files.key,
                                              "--chain",   files.chain,     "--output",     out,
                                              "--version", "2.0.0.0",       "--created-on", "2026-02-01T08:00:00Z"};
        // Position 2 lies just behind "--parts" and its value, so the flag does not separate an
        // option from its value.
        if (cms) arguments.insert(arguments.begin() + 2, "--cms");
        ASSERT_EQ(runTool(arguments), 0);
        const CSignedVersionedContainer svc(out, AcceptAll);
        for (const auto& [name, data] : Parts()) EXPECT_EQ(svc.GetPartBytes(name), data) << name;
        // An archive names its entries in plain text.
        std::ifstream in(out, std::ios::binary);
        const std::string archive{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // The CMS entry must be there when asked for and absent otherwise; both directions are
        // checked by comparing with the flag.
        EXPECT_EQ(archive.find(part::kCmsSignature) != std::string::npos, cms);
    }
    // Key, chain and output are left out here, and the tool answers with 2 instead of the 0 it
    // gives on success.
    EXPECT_EQ(runTool({"--parts", folder.string(), "--cms"}), 2);
}

}  // namespace
