/*
 * Checks the file that holds the keychain password: where it lies, how it is encrypted, which mode
 * it has, and what happens when it is missing, damaged or not a regular file. The expected bytes
 * are worked out here with OpenSSL, from seed to key to AES, so a change of format fails a test
 * even if the service can still read its own files. KeychainManagerCore works on a temporary
 * folder with a fake platform UUID file, and the tests then look at the files, the stored seed,
 * the collected errors and the log. That log is shared, so it is emptied before lines are counted.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "Frameworks/Foundation/PropertyList.h"
#include "Keyhold/Service/KeyValueManager.h"
#include "Keyhold/Service/KeychainManagerCore.h"
#include "Keyhold/Service/tests/ServiceTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using keyholdtest::modeOf;
using keyholdtest::readFile;
using keyholdtest::writeFile;

constexpr const char* kPassword = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";  // 36 characters, as made

// High nibble first and in upper case, so the byte 0x4c becomes "4C". The case matters because the
// resulting text is itself hashed as a seed.
std::string hex(const unsigned char* bytes, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}

// The key-file key by the rule, computed here with OpenSSL alone: the first 32 bytes of the Base64 text of
// the seed's SHA-256.
std::string keyOfSeed(const std::string& seed) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
    unsigned char base64[64];
    // 32 digest bytes make 44 Base64 characters (11 groups of 4), and OpenSSL adds a terminating
    // zero, so 64 bytes are enough room. The text is cut to 32 characters and used as the key
    // without decoding, which is just the length AES-256 needs.
    const int n = EVP_EncodeBlock(base64, digest, sizeof digest);
    EXPECT_EQ(n, 44);
    return std::string(reinterpret_cast<char*>(base64), 32);
}

// AES-256-CBC with PKCS#7 and a zero IV; nullopt when it fails.
std::optional<std::string> aes(const std::string& input, const std::string& key, bool encrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    const unsigned char iv[16] = {};
    // One spare block, because PKCS#7 adds 1 to 16 bytes when encrypting: 36 bytes of input become
    // 48, and 52 are reserved.
    std::string out(input.size() + 16, '\0');
    int a = 0, b = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    // OpenSSL reads 32 key bytes without asking for the length, so the caller must pass a key at
    // least that long. When decrypting, the final step is the one that fails on bad padding or on
    // input that is not a whole number of blocks.
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv,
                          encrypt ? 1 : 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), o, &a, reinterpret_cast<const unsigned char*>(input.data()), int(input.size())) !=
            1 ||
        EVP_CipherFinal_ex(ctx.get(), o + a, &b) != 1)
        return std::nullopt;
    // The update and final steps each report their own count. For a 48-byte key file with a
    // 36-character password the sum is 36, so the padding is dropped here.
    out.resize(size_t(a + b));
    return out;
}

// Fixture in which each test has its own folder, so no key file or seed carries over. The log
// capture is the one thing shared with other tests, and SetUp empties it.
class KeyFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        keyholdtest::LogCapture::shared().take();
        writeFile(productUUID_, "4c4c4544-0042-3510-8052-b4c04f334d32\n");
    }
    // Builds the settings that point a core at the temporary folder. The machine ID path names a
    // file that is not created, so the fake platform UUID is the one host identity available, and
    // a test that deletes it leaves none.
    KeychainManagerCore::Environment environment(std::optional<std::string> manufacturerID = std::nullopt) {
        KeychainManagerCore::Environment e;
        e.keychainPath = (data_ / "agent.keychain").string();
        e.settingsFile = ns::URL::fileURLWithPath((data_ / "agent.settings.plist").string());
        e.manufacturerID = std::move(manufacturerID);
        e.host.productUUID = productUUID_;
        e.host.machineID = dir_.path() / "no-machine-id";
        return e;
    }
    // The seed the rule gives for the fake platform UUID: SHA-1 of its upper-case text, in upper-case hex.
    static std::string expectedSeed() {
        // The file holds this UUID in lower case with a newline after it, so the service has to
        // trim and upper-case the text before hashing. The 20 digest bytes give a seed of 40
        // characters.
        const std::string uuid = "4C4C4544-0042-3510-8052-B4C04F334D32";
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(uuid.data()), uuid.size(), digest);
        return hex(digest, sizeof digest);
    }
    // Reads the settings through a manager of its own, apart from the core under test.
    std::optional<ns::Value> stored(const std::string& key) {
        return KeyValueManager(ns::URL::fileURLWithPath((data_ / "agent.settings.plist").string())).valueForKey(key);
    }

    // Must stay the first member: the paths below are initialized from it in declaration order,
    // and it is destroyed after them.
    bxtest::TempDir dir_{"keyhold-keyfile"};
    fs::path data_ = dir_.path() / "Data";
    fs::path keyFile_ = data_ / "agent.KeyFile";
    fs::path productUUID_ = dir_.path() / "product_uuid";
};

TEST_F(KeyFileTest, PasswordFilesLieBesideTheKeychain) {
    // Turns a missing path into the word "none", so that all three cases compare as plain strings.
    const auto path = [](PasswordLocation location, std::optional<std::string> keychain) {
        auto p = KeychainManagerCore::formPasswordPath(location, keychain);
        return p ? p->string() : std::string("none");
    };
    EXPECT_EQ(path(PasswordLocation::active, "/a/Data/agent.keychain"), "/a/Data/agent.KeyFile");
    EXPECT_EQ(path(PasswordLocation::pending, "/a/Data/agent.keychain"), "/a/Data/agent.pending");
    EXPECT_EQ(path(PasswordLocation::active, std::nullopt), "none");
    EXPECT_FALSE(keyholdtest::LogCapture::shared().matching("No keychain path from AgentConfiguration").empty());
}

TEST_F(KeyFileTest, SavedKeyFileIs48PrivateBytesThatOpenSslDecryptsByTheKeyRule) {
    const mode_t oldMask = ::umask(0);  // the mode must not come from the umask
    KeychainManagerCore core(environment());
    // The result is kept and asserted only after the old umask is back. A failed ASSERT returns
    // from the test at once and would otherwise leave umask 0 for the tests that follow.
    const bool saved = core.savePassword(kPassword, PasswordLocation::active);
    ::umask(oldMask);
    ASSERT_TRUE(saved);
    EXPECT_EQ(modeOf(keyFile_), 0600u);
    // Private from the first byte: there was nothing to adjust afterwards.
    EXPECT_TRUE(keyholdtest::LogCapture::shared().matching("Adjusting permissions").empty());

    // First use stores the seed; the key derives from it.
    ASSERT_EQ(stored("keyholdid"), ns::Value(expectedSeed()));
    // The 36 password bytes get 12 bytes of padding, which makes three AES blocks. Exactly 48
    // bytes therefore also means that no header, IV or checksum is stored with them.
    const std::string bytes = readFile(keyFile_);
    ASSERT_EQ(bytes.size(), 48u);
    EXPECT_EQ(aes(bytes, keyOfSeed(expectedSeed()), false), std::string(kPassword));

    auto fetched = core.fetchPassword();
    ASSERT_TRUE(fetched);
    EXPECT_EQ(std::string(fetched->begin(), fetched->end()), kPassword);
    EXPECT_TRUE(core.underlyingErrors().empty());
    // Nothing secret in any line.
    for (const auto& line : keyholdtest::LogCapture::shared().take()) {
        EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
        EXPECT_EQ(line.find(keyOfSeed(expectedSeed())), std::string::npos) << line;
    }
    // No temporary sibling is left beside it.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(data_)) ++entries;
    EXPECT_EQ(entries, 2u);  // the key file and the settings file
}

TEST_F(KeyFileTest, StoredSeedWinsOverThePlatformUuid) {
    // The platform UUID file is still present here, so a core that derived the seed afresh would
    // produce another key and the decryption below would fail.
    KeyValueManager(environment().settingsFile).setValue(ns::Value("ABCDEF"), "keyholdid");
    KeychainManagerCore core(environment());
    ASSERT_TRUE(core.savePassword(kPassword, PasswordLocation::active));
    EXPECT_EQ(aes(readFile(keyFile_), keyOfSeed("ABCDEF"), false), std::string(kPassword));
}

TEST_F(KeyFileTest, RandomSeedOnlyWhenItIsKept) {
    fs::remove(productUUID_);  // no platform UUID
    {
        KeychainManagerCore core(environment());
        ASSERT_TRUE(core.savePassword(kPassword, PasswordLocation::active));
        EXPECT_FALSE(
            keyholdtest::LogCapture::shared().matching("Could not retrieve device Id, falling back to UUID.").empty());
        const auto seed = stored("keyholdid");
        ASSERT_TRUE(seed && seed->string());
        // A random seed has the same length as the hex SHA-1 of a platform UUID.
        EXPECT_EQ(seed->string()->size(), 40u);
        EXPECT_EQ(aes(readFile(keyFile_), keyOfSeed(*seed->string()), false), std::string(kPassword));
        ASSERT_TRUE(core.fetchPassword());  // the kept seed reads it back
    }
    // A random seed that cannot be kept is no seed: another start would derive another key.
    auto e = environment();
    // The parent of this settings path is created below as a regular file, so no settings file can
    // be written under it and the seed cannot be kept.
    e.settingsFile = ns::URL::fileURLWithPath((dir_.path() / "missing-file-parent" / "x").string());
    writeFile(dir_.path() / "missing-file-parent", "a file, not a folder");
    KeychainManagerCore core(e);
    EXPECT_EQ(core.fetchSeed(), std::nullopt);
    EXPECT_FALSE(core.savePassword(kPassword, PasswordLocation::pending));
    // The cause comes first and the failed save second. There are just these two entries, although
    // the seed was asked for twice, once directly and once by the save.
    EXPECT_EQ(ns::Value(core.returnErrors()),
              ns::Value(ns::Array{
                  ns::Value(ns::Dictionary{{"errEncryptionKey", ns::Value(" Could not retrieve keyholdId")}}),
                  ns::Value(ns::Dictionary{{"errSavePassword", ns::Value(" Error encrypting password data")}})}));
    auto lines = keyholdtest::LogCapture::shared().take();
    bool critical = false;
    for (const auto& line : lines)
        critical |= line.find("Could not retrieve keyholdId\nBacktrace:") != std::string::npos;
    EXPECT_TRUE(critical);
    EXPECT_FALSE(fs::exists(data_ / "agent.pending"));
}

TEST_F(KeyFileTest, BadKeyFilesFailWithThePartsMessagesAndDetailErrors) {
    const std::string key = keyOfSeed(expectedSeed());
    // Each case stops at a different step. No bytes and 47 bytes are not a positive number of
    // whole blocks, and a key from another seed breaks the padding. The text starting with 0xff
    // 0xfe decrypts well but is not UTF-8. The 1 MiB file is a whole number of blocks, yet its
    // message is the one for reading, so its size is refused before decryption.
    struct Case {
        const char* name;
        std::optional<std::string> bytes;  // none: no key file
        const char* message;
    } cases[] = {
        {"missing", std::nullopt, "Cannot read encrypted password"},
        {"empty", std::string(), "Cannot decrypt password"},
        {"47 bytes", std::string(47, 'x'), "Cannot decrypt password"},
        {"another seed", aes(kPassword, keyOfSeed("ANOTHER"), true), "Cannot decrypt password"},
        {"not UTF-8", aes("\xff\xfe password", key, true), "Invalid password data"},
        {"too large", std::string(1 << 20, 'x'), "Cannot read encrypted password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(keyFile_);
        // Fixes the seed before the core starts, so the key is the one the "not UTF-8" case was
        // encrypted with.
        KeyValueManager(environment().settingsFile).setValue(ns::Value(expectedSeed()), "keyholdid");
        if (c.bytes) writeFile(keyFile_, *c.bytes);
        keyholdtest::LogCapture::shared().take();
        // A new core for each case, because errors collect in the object and the reply below must
        // hold exactly one.
        KeychainManagerCore core(environment());
        EXPECT_EQ(core.fetchPassword(), std::nullopt);
        EXPECT_EQ(ns::Value(core.replyResults()),
                  ns::Value(ns::Dictionary{
                      {"Errors", ns::Value(ns::Array{ns::Value(ns::Dictionary{
                                     {"errFetchPassword", ns::Value(std::string(" ") + c.message)}})})}}));
        EXPECT_FALSE(keyholdtest::LogCapture::shared().matching(c.message).empty());
    }
}

TEST_F(KeyFileTest, ChangedSeedMakesTheKeyFileUnreadable) {
    KeychainManagerCore(environment()).savePassword(kPassword, PasswordLocation::active);
    KeyValueManager(environment().settingsFile).setValue(ns::Value("CHANGED"), "keyholdid");
    KeychainManagerCore core(environment());
    EXPECT_EQ(core.fetchPassword(), std::nullopt);
    ASSERT_EQ(core.underlyingErrors().size(), 1u);
    const std::string text = core.underlyingErrors()[0]->localizedDescription();
    // Both messages are accepted because a wrong key still yields valid padding in about one of
    // 256 cases. The garbage that comes out is then caught by the UTF-8 check instead.
    EXPECT_TRUE(text == "errFetchPassword: Cannot decrypt password" ||
                text == "errFetchPassword: Invalid password data")
        << text;
}

TEST_F(KeyFileTest, StartUpPermissionStep) {
    const std::string keychain = (data_ / "agent.keychain").string();
    // No key file: nothing happens.
    KeychainManagerCore::adjustPasswordFilePermissions(keychain);
    EXPECT_FALSE(fs::exists(keyFile_));
    EXPECT_TRUE(keyholdtest::LogCapture::shared().take().empty());

    writeFile(keyFile_, std::string(48, 'k'), 0644);
    KeychainManagerCore::adjustPasswordFilePermissions(keychain);
    EXPECT_EQ(modeOf(keyFile_), 0600u);
    EXPECT_EQ(keyholdtest::LogCapture::shared().matching("Adjusting permissions of active keyfile: 644 -> 600").size(),
              1u);

    KeychainManagerCore::adjustPasswordFilePermissions(keychain);  // already 0600: left alone, silently
    // The line matched above must be gone from the capture by now, or it would be found again
    // here.
    EXPECT_TRUE(keyholdtest::LogCapture::shared().matching("Adjusting").empty());
}

TEST_F(KeyFileTest, LinkOrOtherFileAtTheKeyFileIsReportedNeverFollowed) {
    const std::string keychain = (data_ / "agent.keychain").string();
    const fs::path target = dir_.path() / "elsewhere";
    // Mode 0644 differs from the 0600 the service sets, so a change made through the link would
    // show.
    writeFile(target, "someone else's file", 0644);
    fs::create_directories(data_);
    fs::create_symlink(target, keyFile_);

    KeychainManagerCore::adjustPasswordFilePermissions(keychain);
    EXPECT_EQ(modeOf(target), 0644u);
    EXPECT_EQ(keyholdtest::LogCapture::shared().matching("Error adjusting permissions of keyfile: ").size(), 1u);
    // The same refusal, asked for directly: this call returns the error, while the start-up step
    // above only logs it.
    EXPECT_EQ(KeychainManagerCore::adjustPermissions(PasswordLocation::active, keychain)->localizedDescription(),
              keyFile_.string() + " is a symbolic link; it is not followed");

    KeychainManagerCore reader(environment());
    EXPECT_EQ(reader.fetchPassword(), std::nullopt);  // not read through the link
    EXPECT_EQ(reader.underlyingErrors().size(), 1u);

    // Saving replaces the link itself; the file it pointed at keeps its bytes.
    KeychainManagerCore writer(environment());
    ASSERT_TRUE(writer.savePassword(kPassword, PasswordLocation::active));
    EXPECT_FALSE(fs::is_symlink(keyFile_));
    EXPECT_EQ(readFile(target), "someone else's file");
    EXPECT_EQ(readFile(keyFile_).size(), 48u);

    fs::remove(keyFile_);
    // A FIFO without a writer blocks a plain open for reading, so this test would hang if the file
    // type were not settled first.
    ASSERT_EQ(::mkfifo(keyFile_.c_str(), 0644), 0);
    EXPECT_EQ(KeychainManagerCore::adjustPermissions(PasswordLocation::active, keychain)->localizedDescription(),
              keyFile_.string() + " is not a regular file");
    EXPECT_EQ(modeOf(keyFile_), 0644u);
}

TEST_F(KeyFileTest, PendingFileIsRemovedAndAMissingOneIsLogged) {
    KeychainManagerCore core(environment());
    ASSERT_TRUE(core.savePassword(kPassword, PasswordLocation::pending));
    EXPECT_EQ(readFile(data_ / "agent.pending").size(), 48u);
    core.removePendingFile();
    EXPECT_FALSE(fs::exists(data_ / "agent.pending"));
    // Drops the lines of the successful removal, so the count below covers the second call alone.
    // That call must log the failure and return without throwing.
    keyholdtest::LogCapture::shared().take();
    core.removePendingFile();
    EXPECT_EQ(keyholdtest::LogCapture::shared()
                  .matching("Deletion of file " + (data_ / "agent.pending").string() + " failed with error: ")
                  .size(),
              1u);
}

TEST_F(KeyFileTest, PasswordHashHookAnswersWithoutRevealingTheFile) {
    // The manufacturer ID decides first: with an ID that is not accepted, or none, even a good
    // file gets the refusal. The 48 'k' bytes are no encrypted password and still give "Success",
    // so the answer tells that the file could be read and was not empty, not that it decrypts.
    struct Case {
        std::optional<std::string> manufacturerID;
        std::optional<std::string> keyFile;
        const char* answer;
    } cases[] = {
        {"com.brellix.agentframework.debug", std::string(48, 'k'), "Success"},
        {"org.vozevi.marigold", std::string(48, 'k'), "Success"},
        {"com.brellix.agentframework.debug", std::string(), "Read Failed"},
        {"com.brellix.agentframework.debug", std::nullopt, "Read Failed"},
        {"com.brellix.agent", std::string(48, 'k'), "Not running in test environment"},
        {std::nullopt, std::string(48, 'k'), "Not running in test environment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manufacturerID.value_or("no id") + " / " + c.answer);
        fs::remove(keyFile_);
        if (c.keyFile) writeFile(keyFile_, *c.keyFile);
        EXPECT_EQ(KeychainManagerCore(environment(c.manufacturerID)).UNITTEST_FetchPassword(), c.answer);
    }
}

}  // namespace
