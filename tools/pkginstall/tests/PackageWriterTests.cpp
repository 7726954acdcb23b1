// The package written part by part: it opens under its signature and holds exactly the parts the whole
// writer makes (a file of several chunks, empty files, links, given bytes with a Bom the caller set, scripts);
// the OPC writer's refusals; a failed write leaves no package.
#include "tools/pkginstall/PackageWriter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/PlatformKit/crypto/Certificate.h"
#include "Common/PlatformKit/packaging/Opc.h"
#include "tests/support/TempDir.h"
#include "tools/bxpackage/OpcWriter.h"
#include "tools/codesign/CodeSigner.h"

namespace {

namespace fs = std::filesystem;
using namespace pkginstall;

// Reads the key and certificate chain from the paths that codesign names for BUILD_IDENTITY. Both
// the fixture's tests and the OpcStreamWriter test sign with this one identity.
bxpackage::SigningIdentity buildIdentity() {
    const auto paths = codesign::identityPaths(BUILD_IDENTITY);
    return bxpackage::SigningIdentity(paths.key, paths.chain);
}

class PackageWriter : public ::testing::Test {
protected:
    // Builds two components: one read from a folder on disk, one given as a Bom with its bytes in
    // memory. Together they take writePackage through both kinds of input.
    void SetUp() override {
        const fs::path tree = dir_.path() / "tree";
        fs::create_directories(tree / "bin/sub");
        // Two chunks and a tail: a sparse file reads as zeros, with one marked byte in each chunk.
        {
            // The inner scope closes the stream, so the file has its full length on disk before
            // componentFromFolder looks at it.
            std::ofstream big(tree / "bin/big", std::ios::binary);
            // The last offset makes the file 2 * kChunkSize + 17 bytes long. The two middle
            // offsets are the last byte of the first chunk and the first byte of the second, so a
            // split that is off by one changes a part. The value at % 251 + 1 lies between 1 and
            // 251 and so never looks like the zeros of a hole.
            for (const uint64_t at : {uint64_t{0}, kChunkSize - 1, kChunkSize, 2 * kChunkSize + 16}) {
                big.seekp(static_cast<std::streamoff>(at));
                big.put(static_cast<char>(at % 251 + 1));
            }
        }
        std::ofstream(tree / "bin/sub/small") << "small";
        std::ofstream(tree / "bin/empty");
        fs::create_symlink("sub/small", tree / "bin/link");
        Component folder = componentFromFolder(tree, {"com.example.tree", "1.2.3", "/opt/example"});
        folder.scripts[kPostinstall] = "#!/bin/sh\nexit 0\n";

        Component given;
        given.info = {"com.example.given", "1.2.3", "/opt/example"};
        given.bom.push_back({EntryKind::file, "given", 0600, 0, "", ""});
        // The contents are keyed by the position of their entry in the Bom: 0 for "given", 1 for
        // "mismatched".
        given.contents[0] = bxpackage::ToBytes("given bytes");
        // The size 99 and the digest of 64 letters deliberately disagree with the 11 bytes given
        // below, which shows whether the writer keeps the caller's values.
        given.bom.push_back({EntryKind::file, "mismatched", 0644, 99, std::string(64, 'a'), ""});
        given.contents[1] = bxpackage::ToBytes("other bytes");
        // The folder component must stay first: the failure test replaces a source in
        // components_[0].
        components_ = {folder, given};
    }

    bxtest::TempDir dir_{"package-writer"};
    std::vector<Component> components_;
};

TEST_F(PackageWriter, StreamedPackageHoldsThePartsOfTheWholeWriter) {
    const fs::path output = dir_.path() / "streamed.pkg";
    writePackage(components_, buildIdentity(), output);
    // The callback accepts any certificate, so opening the package does not depend on the machine
    // trusting the build identity.
    const auto package = pk::COpc::OpenRead(output.string(), [](const pk::crypto::CCertificate&) { return true; });
    ASSERT_TRUE(package);
    const auto expected = packageParts(components_);
    // Chunks count from 0, so index 2 is the third one, the tail of 17 bytes.
    EXPECT_EQ(expected.count(payloadPart("com.example.tree", 1, 2)), 1u) << "the big file has three chunks";
    for (const auto& [name, bytes] : expected) {
        ASSERT_TRUE(package->PartExists(name)) << name;
        EXPECT_TRUE(package->GetPartBytes(name) == bytes) << name;
    }
    const auto bom = package->GetPartBytes(componentPart("com.example.given", kBomPart));
    EXPECT_NE(std::string(bom.begin(), bom.end()).find("\t99\t" + std::string(64, 'a') + "\tmismatched"),
              std::string::npos)
        << "a digest and size the caller set stay";
}

// A source that grows after its size was taken (a proc file says 0 bytes) fails the write half way.
TEST_F(PackageWriter, AFileThatChangedFailsTheWriteAndLeavesNoPackage) {
    // Only the path of the last source changes; the component's Bom stays as SetUp made it.
    components_[0].sources.rbegin()->second = "/proc/self/status";
    const fs::path output = dir_.path() / "failed.pkg";
    try {
        writePackage(components_, buildIdentity(), output);
        ADD_FAILURE() << "written";
    } catch (const std::runtime_error& e) {
        // The exact text is compared so that a failure for some other reason, such as a missing
        // key, does not pass for this one.
        EXPECT_EQ(std::string(e.what()), "cannot read /proc/self/status (did it change?)");
    }
    EXPECT_FALSE(fs::exists(output));
    for (const auto& entry : fs::directory_iterator(dir_.path()))
        EXPECT_EQ(entry.path().filename(), "tree") << "no sibling left";
}

TEST(OpcStreamWriter, PartsMustBeNamedFirstAndWrittenOnce) {
    bxtest::TempDir dir{"opc-stream"};
    const auto identity = buildIdentity();
    const fs::path output = dir.path() / "parts.pkg";
    const uint8_t byte = 'x';
    EXPECT_THROW(bxpackage::OpcStreamWriter(output.string(), identity, {"a", "a"}), std::runtime_error);
    // Names that differ only in case count as the same part.
    EXPECT_THROW(bxpackage::OpcStreamWriter(output.string(), identity, {"A", "a"}), std::runtime_error);
    EXPECT_THROW(bxpackage::OpcStreamWriter(output.string(), identity, {"_rels/.rels"}), std::runtime_error);
    {
        // The scope destroys the writer without a successful commit before the folder is checked
        // below.
        bxpackage::OpcStreamWriter writer(output.string(), identity, {"a", "b"});
        EXPECT_THROW(writer.addPart("c", &byte, 1, false), std::runtime_error);
        EXPECT_THROW(writer.addPart("[Content_Types].xml", &byte, 1, false), std::runtime_error);
        // An empty part is refused without using up its name: the next line still writes "a".
        EXPECT_THROW(writer.addPart("a", &byte, 0, false), std::runtime_error);
        writer.addPart("a", &byte, 1, false);
        EXPECT_THROW(writer.addPart("a", &byte, 1, false), std::runtime_error);
        EXPECT_THROW(writer.commit(), std::runtime_error) << "b never written";
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
