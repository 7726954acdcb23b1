// The file downloader base in process: its properties, its default result and the digest check.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>

#include "Common/PlatformKit/core/Exception.h"
#include "Mac/Common/Download/FileDownloader.h"
#include "Mac/Common/Logging/BXLog.h"
#include "tests/support/FixedLog.h"
#include "tests/support/TempDir.h"
#include "tests/support/TraceLines.h"

namespace {

namespace fs = std::filesystem;

const std::string kBytes = "the downloaded bytes";

std::vector<uint8_t> Sha256(const std::string& bytes) {
    std::vector<uint8_t> digest(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    return digest;
}

pk::CDownloadRequest Request(const fs::path& folder, const std::string& name,
                             qvstd::optional<pk::crypto::CDigest> digest) {
    return pk::CDownloadRequest(name, pk::CUrl("https://files.example.com/dir/f.bin?sig=x"), folder.string(),
                                std::move(digest), qvstd::zeromemory_string("u"), qvstd::zeromemory_string("p"));
}

class FileDownloaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { bxtest::useFixedLog(std::string("com.example.download"), 4, false); }
    void SetUp() override { std::ofstream(m_dir / "f.bin", std::ios::binary) << kBytes; }
    bxtest::TempDir m_dir;
};

TEST_F(FileDownloaderTest, DigestCheckKeepsSkipsOrDeletes) {
    std::vector<uint8_t> longer = Sha256(kBytes);
    longer.push_back(0);
    std::vector<uint8_t> prefix = Sha256(kBytes);
    prefix.pop_back();
    std::vector<uint8_t> flipped = Sha256(kBytes);
    flipped[31] ^= 1;
    struct Case {
        const char* name;
        qvstd::optional<pk::crypto::CDigest> digest;
        bool verified;
        const char* line;
    };
    const Case cases[] = {
        {"matching", pk::crypto::CDigest(pk::crypto::SHA256, Sha256(kBytes)), true, nullptr},
        {"none", qvstd::optional<pk::crypto::CDigest>(), true,
         "Skipping digest verification for file 'f.bin'. Digest not supplied."},
        {"zero bytes", pk::crypto::CDigest(pk::crypto::SHA256, {}), true,
         "Skipping digest verification for file 'f.bin'. Digest not supplied."},
        {"one bit off", pk::crypto::CDigest(pk::crypto::SHA256, flipped), false,
         "Downloaded file 'f.bin' failed digest verification."},
        {"equal prefix, shorter", pk::crypto::CDigest(pk::crypto::SHA256, prefix), false,
         "Downloaded file 'f.bin' failed digest verification."},
        {"equal prefix, longer", pk::crypto::CDigest(pk::crypto::SHA256, longer), false,
         "Downloaded file 'f.bin' failed digest verification."},
        {"SHA-256 bytes as SHA-1", pk::crypto::CDigest(pk::crypto::SHA1, Sha256(kBytes)), false,
         "Downloaded file 'f.bin' failed digest verification."},
    };
    for (const auto& c : cases) {
        std::ofstream(m_dir / "f.bin", std::ios::binary) << kBytes;
        bxtest::TraceLines lines;
        FileDownloader downloader(Request(m_dir.path(), "f.bin", c.digest));
        EXPECT_EQ(downloader.VerifyFileDigest(), c.verified) << c.name;
        EXPECT_EQ(fs::exists(m_dir / "f.bin"), c.verified) << c.name;
        const auto taken = lines.Take();
        if (c.line) {
            ASSERT_EQ(taken.size(), 1u) << c.name;
            EXPECT_NE(taken[0].find(c.line), std::string::npos) << c.name << ": " << taken[0];
        } else {
            EXPECT_TRUE(taken.empty()) << c.name;
        }
    }
}

TEST_F(FileDownloaderTest, DigestCheckThrowsForAnUnknownAlgorithmOrAnUnopenableFile) {
    FileDownloader seven(
        Request(m_dir.path(), "f.bin", pk::crypto::CDigest(static_cast<pk::crypto::SignatureHashAlgorithm>(7), {1})));
    EXPECT_THROW(seven.VerifyFileDigest(), pk::CArgumentOutOfRangeException);
    EXPECT_TRUE(fs::exists(m_dir / "f.bin"));  // the caller decides what happens to the file

    FileDownloader missing(Request(m_dir.path(), "gone.bin", pk::crypto::CDigest(pk::crypto::SHA256, {1})));
    try {
        missing.VerifyFileDigest();
        ADD_FAILURE() << "no exception";
    } catch (const pk::CArgumentException& e) {
        EXPECT_EQ(e.GetParameterName(), "filepath");
        EXPECT_EQ(e.GetMessage(),
                  "Could not open file '" + (m_dir / "gone.bin").string() + "'. Error was 'No such file or directory'");
    }
}

TEST_F(FileDownloaderTest, PropertiesAndTheBaseResult) {
    FileDownloader downloader(Request(m_dir.path(), "f.bin", pk::crypto::CDigest(pk::crypto::SHA512, {9, 8})));
    ASSERT_TRUE(downloader.downloadUrl());
    EXPECT_EQ(downloader.downloadUrl()->absoluteString(), "https://files.example.com/dir/f.bin?sig=x");
    EXPECT_EQ(downloader.expectedDigest(), (std::vector<uint8_t>{9, 8}));
    EXPECT_EQ(downloader.algorithm(), 3);
    EXPECT_EQ(downloader.downloadLocation(), m_dir.path().string());
    EXPECT_EQ(downloader.localFileName(), "f.bin");
    EXPECT_EQ(std::string(downloader.username().begin(), downloader.username().end()), "u");
    EXPECT_EQ(std::string(downloader.password().begin(), downloader.password().end()), "p");
    const pk::CDownloadResult result = downloader.download();
    EXPECT_EQ(result.errorCode, 0x80004005u);
    EXPECT_EQ(result.requestedFilename, "f.bin");
    EXPECT_EQ(result.downloadedFile, m_dir.path().string());
    EXPECT_EQ(result.downloadSourceIndex, 0u);

    // Text that is not UTF-8 is absent, and there is no digest without one in the request.
    FileDownloader bad(Request(std::string("/tmp/\xff"), std::string("\xc3("), qvstd::optional<pk::crypto::CDigest>()));
    EXPECT_FALSE(bad.downloadLocation());
    EXPECT_FALSE(bad.localFileName());
    EXPECT_TRUE(bad.expectedDigest().empty());
    EXPECT_EQ(bad.algorithm(), 0);
}

}  // namespace
