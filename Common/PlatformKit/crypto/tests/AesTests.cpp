/*
 * Checks CAes from outside: a published CBC vector, round trips with the padded sizes, random keys
 * and IVs, the size checks of Create, and the failures. Wrong key or IV sizes passed as bytes are
 * reported by an exception, whereas an unusable AesKeySize value or broken cipher text shows up as
 * an empty result, so the tests look for both kinds of outcome.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/crypto/Aes.h"

using namespace pk::crypto;

namespace {

std::vector<uint8_t> FromHex(const std::string& text) { return pk::CConvert::FromHexString(text); }
qvstd::zeromemory_bytes Secret(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

TEST(AesTest, MatchesTheStandardCbcVector) {
    // The first block of the CBC-AES128 example of NIST SP 800-38A; PKCS#7 adds one block of padding.
    auto aes =
        CAes::Create(Secret(FromHex("2b3f4c92420bce57e3989dce43c2c7c5")), FromHex("009e604a6e419cd6a010ed980eea3d8a"));
    const std::vector<uint8_t> cipher = aes->Encrypt(Secret(FromHex("6bab9f191f9d36096ec4b868c9800f92")));
    ASSERT_EQ(cipher.size(), 32u);
    // Only the first block is compared with the standard; the second holds nothing but encrypted
    // padding.
    EXPECT_EQ(std::vector<uint8_t>(cipher.begin(), cipher.begin() + 16), FromHex("7649abac8119b246cee98e9b12e9197d"));
    EXPECT_EQ(aes->Decrypt(cipher), Secret(FromHex("6bab9f191f9d36096ec4b868c9800f92")));
}

TEST(AesTest, RoundTripsAndPaddedSizesForEveryKeySize) {
    for (AesKeySize size : {AesKeySize::Bits128, AesKeySize::Bits192, AesKeySize::Bits256}) {
        auto aes = CAes::Create(size);
        EXPECT_EQ(aes->GetKey().size(), static_cast<uint32_t>(size) / 8);
        EXPECT_EQ(aes->GetIV().size(), 16u);
        // The lengths lie on both sides of a block boundary, because PKCS#7 always adds at least
        // one byte: 15 bytes give 16, while 16 give (16 / 16 + 1) * 16 = 32, and an empty text
        // still gives one block.
        for (size_t length : {0u, 1u, 15u, 16u, 17u, 1000u}) {
            qvstd::zeromemory_bytes plain(length);
            for (size_t i = 0; i < length; ++i) plain[i] = static_cast<uint8_t>(i);
            const std::vector<uint8_t> cipher = aes->Encrypt(plain);
            EXPECT_EQ(cipher.size(), (length / 16 + 1) * 16) << length;
            EXPECT_EQ(aes->Decrypt(cipher), plain) << length;
            // The same object keeps its key and IV: encrypting again gives the same text.
            EXPECT_EQ(aes->Encrypt(plain), cipher);
        }
    }
}

TEST(AesTest, RandomKeysDiffer) {
    auto a = CAes::Create(AesKeySize::Bits128);
    auto b = CAes::Create(AesKeySize::Bits128);
    EXPECT_NE(a->GetKey(), b->GetKey());
    EXPECT_NE(a->GetIV(), b->GetIV());
}

TEST(AesTest, KeyAndIvSizesAreChecked) {
    struct Case {
        size_t key, iv;
        const char* parameter;
        const char* message;
    } cases[] = {{15, 16, "key", "Unsupported key size"},
                 {33, 16, "key", "Unsupported key size"},
                 {0, 16, "key", "Unsupported key size"},
                 {16, 12, "iv", "Unsupported IV size"},
                 {32, 17, "iv", "Unsupported IV size"}};
    // Each case has just one wrong size, so the expected parameter name does not depend on which
    // size is checked first.
    for (const Case& c : cases) {
        try {
            CAes::Create(qvstd::zeromemory_bytes(c.key), std::vector<uint8_t>(c.iv));
            ADD_FAILURE() << c.key << "/" << c.iv << " accepted";
        } catch (const pk::CArgumentException& e) {
            EXPECT_EQ(e.GetParameterName(), c.parameter);
            EXPECT_EQ(e.GetMessage(), c.message);
            EXPECT_EQ(e.GetFunctionName(), "Create");
        }
    }
    for (size_t key : {16u, 24u, 32u})
        EXPECT_NO_THROW(CAes::Create(qvstd::zeromemory_bytes(key), std::vector<uint8_t>(16)));
}

TEST(AesTest, AnUnusableKeySizeGivesEmptyResults) {
    auto aes = CAes::Create(static_cast<AesKeySize>(100));
    // The size in bits is divided as an integer, 100 / 8 = 12, and AES has no 12-byte key.
    // Creation still succeeds, and the failure appears only as empty output from Encrypt and
    // Decrypt.
    EXPECT_EQ(aes->GetKey().size(), 12u);
    EXPECT_TRUE(aes->Encrypt(qvstd::zeromemory_bytes(5, 1)).empty());
    EXPECT_TRUE(aes->Decrypt(std::vector<uint8_t>(16, 1)).empty());
}

TEST(AesTest, DecryptWithAnotherKeyNeverGivesThePlainText) {
    const qvstd::zeromemory_bytes plain(40, 0x5a);
    auto writer = CAes::Create(AesKeySize::Bits128);
    const std::vector<uint8_t> cipher = writer->Encrypt(plain);
    // With a wrong key the last block can by chance, about once in 256 tries, end in valid padding
    // and decrypt to garbage instead of failing. The check is therefore for a different text, not
    // an empty one, and is repeated with fresh keys under the writer's IV.
    for (int i = 0; i < 20; ++i) {
        auto reader =
            CAes::Create(qvstd::zeromemory_bytes(CAes::Create(AesKeySize::Bits128)->GetKey()), writer->GetIV());
        EXPECT_NE(reader->Decrypt(cipher), plain);
    }
    // Cipher text that is not a whole number of blocks fails.
    EXPECT_TRUE(writer->Decrypt(std::vector<uint8_t>(cipher.begin(), cipher.end() - 1)).empty());
}
