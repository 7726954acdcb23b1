/*
 * Checks the digest, hex and text-keyed encryption helpers against fixed answers. Round trips show
 * that encryptData and decryptData undo each other, but they would still pass if both sides
 * changed their key derivation together. A separate test therefore rebuilds the key by hand,
 * encrypts with the platform kit's AES class and compares the bytes. The remaining tests cover
 * damaged data, a wrong key and the error object built for a certificate that is not trusted.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/crypto/Aes.h"
#include "Common/PlatformKit/crypto/Hash.h"
#include "Mac/Common/Utility/CryptoUtilities.h"

TEST(CryptoUtilitiesTest, HexAndFingerprints) {
    EXPECT_EQ(base16(ns::Data{0x00, 0xAB}), "00ab");
    EXPECT_EQ(base16(ns::Data{}), "");
    EXPECT_EQ(sha1Base16String("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(CryptoUtilities::sha1Base16String("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // SHA-256 of "abc" in Base64.
    EXPECT_EQ(sha256Base64String("abc"), std::optional<std::string>("ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="));
    // A SHA-256 digest is 32 bytes whatever the input, which Base64 writes as 11 groups of 4
    // characters, 44 in all.
    EXPECT_EQ(sha256Base64String("")->size(), 44u);
    EXPECT_EQ(sha256Base64String(std::string("\xff\xfe", 2)), std::nullopt);
}

TEST(CryptoUtilitiesTest, TextKeyedDataRoundTrips) {
    const ns::Data plain = {'s', 'e', 'c', 'r', 'e', 't', 0, 1, 2};
    // Lengths 31 and 32 sit on either side of the point where the key rule changes from padding
    // the text to hashing it.
    for (const std::string& key : std::vector<std::string>{"", "short key", std::string(31, 'k'), std::string(32, 'k'),
                                                           "6F9619FF-8B86-D011-B42D-00CF4FC964FF"}) {
        const std::optional<ns::Data> cipher = encryptData(plain, key);
        ASSERT_TRUE(cipher) << key;
        EXPECT_EQ(cipher->size(), 16u);
        EXPECT_EQ(decryptData(*cipher, key), plain) << key;
    }
    // Padding is added even when there is no data, so the result is still one whole 16-byte block.
    EXPECT_EQ(encryptData({}, "k")->size(), 16u);
    EXPECT_EQ(decryptData(*encryptData({}, "k"), "k"), ns::Data{});
}

TEST(CryptoUtilitiesTest, KeyRuleIsStable) {
    // Stored protected data stays readable only while the key rule holds: pin both forms.
    const ns::Data plain = {1, 2, 3};
    // The expected bytes are made with a zero IV, so the comparisons below pin the IV as well as
    // the key.
    const std::vector<uint8_t> iv(16, 0);
    // Up to 31 bytes: the text, a zero byte and zero fill.
    qvstd::zeromemory_bytes shortKey(32, 0);
    std::memcpy(shortKey.data(), "abc", 3);
    auto expectedShort =
        pk::crypto::CAes::Create(shortKey, iv)->Encrypt(qvstd::zeromemory_bytes(plain.begin(), plain.end()));
    EXPECT_EQ(encryptData(plain, "abc"), ns::Data(expectedShort.begin(), expectedShort.end()));
    // Longer: the SHA-256 of the text.
    const std::string uuid = "6F9619FF-8B86-D011-B42D-00CF4FC964FF";
    auto digest = pk::crypto::HashAlgorithm::Create(pk::crypto::SHA256);
    digest->Update(reinterpret_cast<const unsigned char*>(uuid.data()), uuid.size());
    const std::vector<unsigned char> hashed = digest->Finalize();
    auto expectedLong = pk::crypto::CAes::Create(qvstd::zeromemory_bytes(hashed.begin(), hashed.end()), iv)
                            ->Encrypt(qvstd::zeromemory_bytes(plain.begin(), plain.end()));
    EXPECT_EQ(encryptData(plain, uuid), ns::Data(expectedLong.begin(), expectedLong.end()));
    // Two long keys that share their first 32 bytes are different keys.
    EXPECT_NE(encryptData(plain, uuid), encryptData(plain, uuid.substr(0, 35) + "0"));
}

TEST(CryptoUtilitiesTest, WrongKeyOrDamagedDataGivesNothingOrOtherBytes) {
    const ns::Data plain(50, 7);
    const ns::Data cipher = *encryptData(plain, "right");
    const std::optional<ns::Data> other = decryptData(cipher, "wrong");
    // A wrong key can by chance decrypt to acceptable padding, so either no result or different
    // bytes will do.
    EXPECT_TRUE(!other || *other != plain);
    // 50 bytes encrypt to 64; cutting 3 leaves 61, which is not a multiple of the 16-byte block.
    EXPECT_EQ(decryptData(ns::Data(cipher.begin(), cipher.end() - 3), "right"), std::nullopt);
}

TEST(CryptoUtilitiesTest, UntrustedCertificateError) {
    ns::ErrorPtr error = formUntrustedCertificateError("MIIB");
    EXPECT_EQ(error->domain(), "com.brellix.qvagentd.registration");
    EXPECT_EQ(error->code(), -999);
    EXPECT_EQ(error->localizedDescription(), "The server certificate is not trusted");
    EXPECT_EQ(error->userInfo().at("Certificate"), ns::Value("MIIB"));
    EXPECT_EQ(formUntrustedCertificateError("")->userInfo().at("Certificate"), ns::Value("Certificate not available"));
}
