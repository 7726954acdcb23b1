/*
 * Checks the digests against known answers and then the ways in which hashing and name parsing
 * refuse input. The same vectors go through an incremental digest object, a stream and a file, so
 * the three routes must agree with one table. The failure tests pin down the exception's type and
 * mostly its parameter name, offending value, text and reporting function as well, which makes
 * those details part of the behaviour to preserve.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/crypto/Hash.h"
#include "tests/support/TempDir.h"

// Named so that the file compiles with the other files of its test program in one unit.
namespace hash_tests {

using namespace pk::crypto;
// OpenSSL's functions of these names are global.
using pk::crypto::SHA1;
using pk::crypto::SHA256;
using pk::crypto::SHA384;
using pk::crypto::SHA512;

namespace {

// Two lower-case digits per byte, with the leading zero kept: 0x0a becomes "0a". The bytes are
// unsigned, so two digits and the terminator fit the three-character buffer.
std::string Hex(const std::vector<unsigned char>& bytes) {
    std::string text;
    char pair[3];
    for (unsigned char b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

// The digest is lower-case hex, because it is compared as text with the output of Hex.
struct Vector {
    SignatureHashAlgorithm algorithm;
    std::string input;
    const char* digest;
};

// 56 bytes. SHA-1 and SHA-256 append at least 9 more (a marker byte and an 8-byte length), which
// makes 65 and spills past one 64-byte block.
const std::string kTwoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string kMillionA(1000000, 'a');

// Copies the two strings above while it is initialised, so it has to stay below them in this file.
const std::vector<Vector> kVectors = {
    {SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {SHA1, kTwoBlocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {SHA1, kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {SHA256, kTwoBlocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {SHA256, kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {SHA384, "", "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
    {SHA384, "abc", "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {SHA512, "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd4741"
     "7a81a538327af927da3e"},
    {SHA512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643c"
     "e80e2a9ac94fa54ca49f"},
};

using TempFolder = bxtest::TempDir;

}  // namespace

TEST(HashTest, KnownVectorsThroughEveryEntryPoint) {
    TempFolder folder;
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(std::to_string(v.algorithm) + " of " + std::to_string(v.input.size()) + " bytes");
        // Whole buffer in one call.
        auto digest = HashAlgorithm::Create(v.algorithm);
        digest->Update(reinterpret_cast<const unsigned char*>(v.input.data()), v.input.size());
        EXPECT_EQ(Hex(digest->Finalize()), v.digest);
        // One byte at a time after a Reset (short inputs only).
        if (v.input.size() < 100) {
            // The object has already been finalised once, so this also shows that it can be used
            // again after a Reset.
            digest->Reset();
            for (char c : v.input) digest->Update(reinterpret_cast<const unsigned char*>(&c), 1);
            EXPECT_EQ(Hex(digest->Finalize()), v.digest);
        }
        // A stream.
        std::istringstream stream(v.input);
        EXPECT_EQ(Hex(Hash::Compute(stream, v.algorithm)), v.digest);
        // A file.
        const std::string path = folder.path().string() + "/input.bin";
        // The same path is rewritten for each vector. The temporary stream closes at the end of
        // the statement, so the bytes are in the file before it is hashed.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << v.input;
        EXPECT_EQ(Hex(Hash::ComputeFromFile(path, v.algorithm)), v.digest);
    }
}

TEST(HashTest, StreamsAroundTheBlockSizeMatchTheWholeDigest) {
    // 8191 stops one byte short of a block, 8192 fills it and 8193 leaves one byte over; 16384 and
    // 16385 do the same for two blocks.
    for (size_t size : {8191u, 8192u, 8193u, 16384u, 16385u}) {
        std::string data(size, '\0');
        // Neighbouring bytes differ (7, 38, 69 and so on, modulo 256), so a shifted or overwritten
        // piece changes the digest, which a run of equal bytes could hide.
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31 + 7);
        auto whole = HashAlgorithm::Create(SHA256);
        whole->Update(reinterpret_cast<const unsigned char*>(data.data()), data.size());
        std::istringstream stream(data);
        EXPECT_EQ(Hash::Compute(stream, SHA256), whole->Finalize()) << size;
    }
}

TEST(HashTest, FinalizeLeavesTheDigestReadyForTheNextInput) {
    auto digest = HashAlgorithm::Create(SHA256);
    digest->Update(reinterpret_cast<const unsigned char*>("xyz"), 3);
    digest->Finalize();
    digest->Reset();
    // Nothing was added since the Reset, so this has to be the digest of empty input; a trace of
    // "xyz" would change it.
    EXPECT_EQ(Hex(digest->Finalize()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Without Reset the next digest starts clean as well.
    digest->Update(reinterpret_cast<const unsigned char*>("abc"), 3);
    // The Finalize just above is what cleared the state for this input.
    EXPECT_EQ(Hex(digest->Finalize()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HashTest, UnknownAlgorithmValueIsRefused) {
    try {
        HashAlgorithm::Create(static_cast<SignatureHashAlgorithm>(7));
        FAIL() << "no exception";
    } catch (const pk::CArgumentOutOfRangeException& e) {
        EXPECT_EQ(e.GetParameterName(), "mAlgo");
        EXPECT_EQ(e.GetActualValue(), "7");
        // A search from the end limited to position 0 finds the text only at the start, so this is
        // a prefix test and the rest of the message stays open.
        EXPECT_EQ(e.GetMessage().rfind("Unknown algorithm value", 0), 0u) << e.GetMessage();
        EXPECT_EQ(e.GetFunctionName(), "MacHashAlgorithmImpl");
    }
    // A negative value has to be refused too, which a check against the upper bound alone would
    // miss.
    EXPECT_THROW(HashAlgorithm::Create(static_cast<SignatureHashAlgorithm>(-1)), pk::CArgumentOutOfRangeException);
}

TEST(HashTest, MissingFileNamesThePathAndTheSystemError) {
    TempFolder folder;
    const std::string path = folder.path().string() + "/missing.bin";
    try {
        Hash::ComputeFromFile(path, SHA256);
        FAIL() << "no exception";
    } catch (const pk::CArgumentException& e) {
        EXPECT_EQ(e.GetParameterName(), "filepath");
        // The path and the system's error text are both part of the message, so the error has to
        // be captured before another call can replace it.
        EXPECT_EQ(e.GetMessage(), "Could not open file '" + path + "'. Error was 'No such file or directory'");
        EXPECT_EQ(e.GetFunctionName(), "ComputeFromFile");
    }
}

TEST(HashTest, UnreadableStreamThrows) {
    TempFolder folder;
    // A folder opens as a file stream but cannot be read.
    try {
        Hash::ComputeFromFile(folder.path().string(), SHA256);
        FAIL() << "no exception";
    } catch (const pk::CInvalidOperationException& e) {
        EXPECT_EQ(e.GetMessage(), "Error reading from stream.");
        // Compute, not ComputeFromFile, is the reporter: opening succeeded and the failure came
        // from reading.
        EXPECT_EQ(e.GetFunctionName(), "Compute");
    }
}

TEST(HashTest, ParsesShortNamesWithoutRegardToCase) {
    struct Case {
        const char* text;
        // The accepted values are compared as plain numbers, so this table also fixes the numeric
        // values of the enum.
        int expected;  // -1: refused
    } cases[] = {{"sha1", 0},     {"SHA256", 1}, {"Sha384", 2},   {"sha512", 3},
                 {"sha-256", -1}, {"", -1},      {"sha2566", -1}, {"md5", -1}};
    for (const Case& c : cases) {
        if (c.expected >= 0) {
            EXPECT_EQ(SignatureHashAlgorithmExt::Parse(c.text), c.expected) << c.text;
            continue;
        }
        try {
            // The whole name has to match: "sha2566" begins with a valid name and is still
            // refused.
            SignatureHashAlgorithmExt::Parse(c.text);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const pk::CArgumentOutOfRangeException& e) {
            EXPECT_EQ(e.GetParameterName(), "value");
            EXPECT_EQ(e.GetActualValue(), c.text);
            EXPECT_EQ(e.GetFunctionName(), "Parse");
        }
    }
    // Null gives the same exception type as an unknown name.
    EXPECT_THROW(SignatureHashAlgorithmExt::Parse(nullptr), pk::CArgumentOutOfRangeException);
}

TEST(HashTest, ParsesXmlEncryptionUris) {
    // Upper case throughout, to show that letter case is ignored here as well.
    EXPECT_EQ(SignatureHashAlgorithmExt::ParseW3CName("HTTP://WWW.W3.ORG/2001/04/XMLENC#SHA256"), SHA256);
    EXPECT_EQ(SignatureHashAlgorithmExt::ParseW3CName("http://www.w3.org/2001/04/xmlenc#sha384"), SHA384);
    EXPECT_EQ(SignatureHashAlgorithmExt::ParseW3CName("http://www.w3.org/2001/04/xmlenc#sha512"), SHA512);
    // The SHA-1 identifier belongs to another namespace and is refused although the algorithm
    // itself is supported; a short name is no substitute for the URI.
    for (const char* refused : {"http://www.w3.org/2000/09/xmldsig#sha1", "sha256", ""}) {
        try {
            SignatureHashAlgorithmExt::ParseW3CName(refused);
            ADD_FAILURE() << "accepted " << refused;
        } catch (const pk::CArgumentOutOfRangeException& e) {
            EXPECT_EQ(e.GetParameterName(), "algorithm");
            EXPECT_EQ(e.GetActualValue(), refused);
            EXPECT_EQ(e.GetFunctionName(), "ParseW3CName");
        }
    }
}

}  // namespace hash_tests
