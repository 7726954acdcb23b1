// The archive written entry by entry is the archive written whole, byte for byte; a writer that is not
// committed leaves nothing at the path.
#include "tools/bxpackage/ZipWriter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tools/bxpackage/SigningIdentity.h"

namespace {

namespace fs = std::filesystem;
using bxpackage::Bytes;

// Reads in binary mode, so the comparison with BuildZip is byte for byte.
Bytes fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ZipStreamWriter, WritesTheSameArchiveAsTheWholeWriter) {
    // The size is 7 bytes past a whole 3 MiB, so the data does not end on a round block boundary.
    // In the fill, i * 31 alone repeats every 256 bytes; i >> 12 adds one more per 4096 bytes, so
    // byte 0 is 0 and byte 4096 is 1.
    Bytes large(3 * 1024 * 1024 + 7);
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
    const std::vector<bxpackage::ZipEntry> entries = {
        {"[Content_Types].xml", bxpackage::ToBytes("<Types/>"), false},
        {"stored/large", large, true},
        {"deflated/large", large, false},
        {"empty-stored", {}, true},
        {"empty-deflated", {}, false},
        {"n%C3%A4me", bxpackage::ToBytes("text"), true},
    };
    bxtest::TempDir dir{"zip-stream"};
    bxpackage::ZipStreamWriter writer((dir.path() / "streamed.zip").string());
    for (const auto& entry : entries) writer.add(entry.name, entry.data.data(), entry.data.size(), entry.store);
    EXPECT_FALSE(fs::exists(dir.path() / "streamed.zip")) << "renamed into place only by commit";
    writer.commit();
    EXPECT_EQ(fileBytes(dir.path() / "streamed.zip"), bxpackage::BuildZip(entries));
    EXPECT_EQ(fs::status(dir.path() / "streamed.zip").permissions(), fs::perms(0644));
    // A committed writer takes no further entry: it throws rather than touching the finished
    // archive.
    EXPECT_THROW(writer.add("late", large.data(), 1, true), std::runtime_error);
}

TEST(ZipStreamWriter, AnArchiveNotCommittedLeavesNothing) {
    bxtest::TempDir dir{"zip-stream"};
    {
        // The inner block ends the writer's life without a commit, so the check below sees the
        // folder after its destructor ran.
        bxpackage::ZipStreamWriter writer((dir.path() / "abandoned.zip").string());
        const Bytes data = bxpackage::ToBytes("data");
        writer.add("part", data.data(), data.size(), true);
    }
    // An empty folder rules out a leftover temporary file as well as the archive itself.
    EXPECT_TRUE(fs::is_empty(dir.path()));
    // The parent folder does not exist, so the constructor already throws, before any entry is
    // added.
    EXPECT_THROW(bxpackage::ZipStreamWriter((dir.path() / "missing/folder.zip").string()), std::runtime_error);
}

}  // namespace
