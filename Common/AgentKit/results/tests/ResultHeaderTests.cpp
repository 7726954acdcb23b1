// The upload document byte for byte with a fixed seam, its rules for each sender fact, and an outside
// judge (openssl and Python's zlib) that reads the result back; the error document through libxml2.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "Common/AgentKit/BinaryHeader.h"
#include "Common/AgentKit/results/ResultHeader.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPki.h"

namespace ak::results {
namespace {

using Bytes = std::vector<uint8_t>;

// The GUIDs are made of unequal bytes or groups where order matters, so a swapped field or a wrong
// byte order shows up in the expected documents. Their tags are 2004, -10, 2001 and 2003, in the
// order declared here.
const pk::CGuid kEngine("00112233-4455-6677-8899-AABBCCDDEEFF");
const pk::CGuid kType("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
const pk::CGuid kDocument("DEADBEEF-0001-0002-0003-000400050006");
const pk::CGuid kConsole("11111111-2222-3333-4444-555555555555");
// Sixteen bytes fit AES-128, and the IV has the length of one cipher block. Both are fixed so that
// the payload can be computed again outside the class under test.
const Bytes kKey{0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
const Bytes kIv{0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87, 0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F};
const pk::CUtcDateTime kNow = pk::CUtcDateTime::FromRoundTripString("2026-05-01T12:00:00.1234560Z");

// Built once per process and then shared. Sender() passes on the certificate while RsaDecrypt uses
// the private key, so both must come from the same object; a fresh certificate per call would
// leave the encrypted key unreadable.
testpki::Cert& ConsoleCert() {
    static testpki::Cert cert =
        testpki::makeCert(testpki::specFor("11111111-2222-3333-4444-555555555555"), testpki::rsaKey(2048));
    return cert;
}

// Returns a complete sender by value, so a test can change one fact without touching the others.
// With these facts the host name and FQDN are not "local", which makes the account kind "domain",
// and no distribution property is set, so tag 2018 stays out.
CResultSender Sender() {
    CResultSender sender;
    sender.consoleCertificate = pk::crypto::CCertificate(ConsoleCert().der);
    sender.consoleId = kConsole;
    sender.agentId = "0A1B2C3D";
    sender.listeningPort = 0x1F90;
    sender.processOwnerName = "root";
    sender.processOwnerId = 0;
    sender.hostName = "mac";
    sender.fqdn = "mac.corp.example";
    sender.dnsDomain = "corp.example";
    sender.netbiosDomain = "CORP";
    sender.ipAddresses = {"10.0.0.5", "fe80::1"};
    sender.platform.osFamily = pk::OSType::Mac;
    sender.platform.architecture = 3;
    sender.platform.version = "14.2.1";
    return sender;
}

// The three callables are matched by position: cipher, document id, clock. The cipher is created
// anew on each call, so a repeated upload starts from the same key and IV.
CUploadSeam FixedSeam() {
    return {[] { return pk::crypto::CAes::Create(qvstd::zeromemory_bytes(kKey.begin(), kKey.end()), kIv); },
            [] { return kDocument; }, [] { return kNow; }};
}

// Lowest byte first: Le(3, 4) gives 03 00 00 00. The size may be at most 8, because a shift by 64
// bits or more is undefined for a 64-bit value.
Bytes Le(uint64_t value, size_t size) {
    Bytes bytes;
    for (size_t i = 0; i < size; ++i) bytes.push_back(uint8_t(value >> (8 * i)));
    return bytes;
}
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }
// Reverses the first three GUID fields (4, 2 and 2 bytes) and keeps the last eight bytes as they
// are. 00112233-4455-6677-... therefore becomes 33 22 11 00 55 44 77 66 and so on.
Bytes DotNet(const pk::CGuid& guid) {
    const auto& b = guid.GetBytes();
    return {b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]};
}

struct Parsed {
    std::vector<std::pair<int16_t, Bytes>> entries;  // in document order
    size_t headerEnd = 0;                            // after the terminator
    Bytes payload;
    // A null result means the entry is absent, while a pointer to an empty vector means it is
    // present with length zero; the optional-entry test depends on that difference. The pointer
    // refers into entries and is valid only as long as this object is.
    const Bytes* Find(int16_t tag) const {
        for (const auto& [t, v] : entries)
            if (t == tag) return &v;
        return nullptr;
    }
};

// An independent reading of the layout: magic, entries, four zero bytes, the rest.
Parsed Parse(const Bytes& document) {
    Parsed parsed;
    // EXPECT is used in this helper because the ASSERT macros return without a value, which does
    // not compile in a function that returns Parsed.
    EXPECT_GE(document.size(), 12u);
    EXPECT_EQ(std::string(document.begin(), document.begin() + 8), "QVBHDR01");
    size_t at = 8;
    while (at + 4 <= document.size()) {
        // The cast restores the sign: bytes F5 FF read as 0xFFF5, which is -11. The shift binds
        // tighter than the OR, so D0 07 gives 0x07D0, or 2000.
        const auto tag = int16_t(document[at] | document[at + 1] << 8);
        const size_t length = document[at + 2] | document[at + 3] << 8;
        // Moved on before the terminator check, so that headerEnd falls behind the four zero bytes
        // and not in front of them.
        at += 4;
        // Both halves must be zero. An entry with an empty value, such as tag 2013 with length 0,
        // does not end the header.
        if (tag == 0 && length == 0) break;
        EXPECT_LE(at + length, document.size());
        parsed.entries.emplace_back(tag, Bytes(document.begin() + at, document.begin() + at + length));
        at += length;
    }
    parsed.headerEnd = at;
    parsed.payload.assign(document.begin() + at, document.end());
    return parsed;
}

// Encodes one entry as tag, length and value, with two little-endian bytes each for tag and
// length. Entry(-10, Text("a")) gives F6 FF 01 00 61.
Bytes Entry(int16_t tag, const Bytes& value) {
    Bytes bytes = Le(uint16_t(tag), 2);
    const Bytes length = Le(value.size(), 2);
    bytes.insert(bytes.end(), length.begin(), length.end());
    bytes.insert(bytes.end(), value.begin(), value.end());
    return bytes;
}

// Undoes the PKCS#1 v1.5 encryption of the AES key. A failure at any step gives an empty vector,
// which cannot equal the 16-byte key it is compared with.
Bytes RsaDecrypt(EVP_PKEY* key, const Bytes& cipher) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t size = 0;
    Bytes plain;
    // The first decrypt call has no output buffer and reports only an upper bound for the size.
    // The second call stores the true length, so the buffer is cut down afterwards, for instance
    // from 256 bytes to 16.
    if (EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_decrypt(ctx, nullptr, &size, cipher.data(), cipher.size()) == 1) {
        plain.resize(size);
        if (EVP_PKEY_decrypt(ctx, plain.data(), &size, cipher.data(), cipher.size()) == 1)
            plain.resize(size);
        else
            plain.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    return plain;
}

// Runs either direction through OpenSSL with its default PKCS#7 padding. Encryption adds 1 to 16
// bytes, hence the 16 spare bytes in the buffer. An error, including bad padding on decryption,
// gives an empty result.
Bytes AesCbc(const Bytes& key, const Bytes& iv, const Bytes& input, bool encrypt) {
    Bytes output(input.size() + 16);
    int size = 0, last = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Final writes behind what Update produced, so its output starts at size and the total length
    // is the sum of both.
    const bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
                    EVP_CipherUpdate(ctx, output.data(), &size, input.data(), int(input.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx, output.data() + size, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    output.resize(ok ? size_t(size + last) : 0);
    return output;
}

Bytes Zlib9(const Bytes& input) {
    // size goes in as the capacity of the buffer and comes back as the length of the stream, so
    // the vector is trimmed after the call.
    uLongf size = compressBound(uLong(input.size()));
    Bytes output(size);
    EXPECT_EQ(compress2(output.data(), &size, input.data(), uLong(input.size()), 9), Z_OK);
    output.resize(size);
    return output;
}

// Copies the bytes, because the get0 call returns a pointer the certificate still owns. A
// certificate without the extension gives an empty vector.
Bytes SubjectKeyIdentifier() {
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(ConsoleCert().x509.get());
    return ski ? Bytes(ski->data, ski->data + ski->length) : Bytes();
}

TEST(CBinaryHeaderTest, ValuesGuidOrderAndLengthLimit) {
    const pk::CGuid guid("00112233-4455-6677-8899-AABBCCDDEEFF");
    // With true the first three GUID fields are written little-endian; with false the bytes follow
    // the text of the GUID.
    EXPECT_EQ(CBinaryHeaderValue(guid, true).GetBytes(),
              (Bytes{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
    EXPECT_EQ(CBinaryHeaderValue(guid, false).GetBytes(),
              (Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
    EXPECT_TRUE(CBinaryHeaderValue(std::string()).GetBytes().empty());
    EXPECT_EQ(CBinaryHeaderValue(std::string("h\xc3\xa9")).GetBytes(), (Bytes{'h', 0xC3, 0xA9}));
    // 65,535 is the largest length the two-byte length field can hold, so this size must be
    // accepted for bytes and text alike.
    EXPECT_EQ(CBinaryHeaderValue(Bytes(65535, 7)).GetBytes().size(), 65535u);
    EXPECT_EQ(CBinaryHeaderValue(std::string(65535, 'x')).GetBytes().size(), 65535u);
    // 65,536 is the first size over the limit and would wrap to 0 in a 16-bit field. The larger
    // size would wrap to 0 as well, so both must be refused by their full length.
    for (const size_t size : {size_t(65536), size_t(1) << 20}) {
        try {
            CBinaryHeaderValue value(std::string(size, 'x'));
            ADD_FAILURE() << size;
        } catch (const pk::CArgumentException& e) {
            EXPECT_EQ(e.GetMessage(), "Length too long");
            // The parameter name carries its own double quotes inside the single ones; this exact
            // text is part of the check.
            EXPECT_EQ(e.GetErrorMessage(), "'Length too long': parameter name: '\"value\"'");
            EXPECT_EQ(e.GetFunctionName(), "CBinaryHeaderValue");
        }
        EXPECT_THROW(CBinaryHeaderValue(Bytes(size)), pk::CArgumentException);
    }
}

// Puts the tags out of order. Compared as signed numbers they come out as -11, -10, 100, 2000;
// compared as unsigned ones, the two negative tags would land at the end. The second Put for 2000
// must leave "b" in place.
TEST(CBinaryHeaderTest, WritesSignedOrderKeepsTheFirstValueAndAppends) {
    CBinaryHeader header;
    header.Put(2000, CBinaryHeaderValue(std::string("b")));
    header.Put(int16_t(-10), CBinaryHeaderValue(std::string("a")));
    header.Put(100, CBinaryHeaderValue(Bytes()));
    header.Put(2000, CBinaryHeaderValue(std::string("later")));
    header.Put(int16_t(-11), CBinaryHeaderValue::FromUInt32(3));
    // The byte already in the buffer must survive, which shows that Write appends and does not
    // replace.
    Bytes output{0xAB};
    CBinaryHeader::Write(header, output);
    const Bytes expected{0xAB, 'Q', 'V', 'B', 'H',  'D', 'R', '0', '1',  0xF5, 0xFF, 4, 0,   3, 0, 0, 0, 0xF6,
                         0xFF, 1,   0,   'a', 0x64, 0,   0,   0,   0xD0, 0x07, 1,    0, 'b', 0, 0, 0, 0};
    EXPECT_EQ(output, expected);
    // A header without entries is the magic and the terminator, 12 bytes, which is also the
    // minimum Parse expects.
    Bytes empty;
    CBinaryHeader::Write(CBinaryHeader(), empty);
    EXPECT_EQ(empty, (Bytes{'Q', 'V', 'B', 'H', 'D', 'R', '0', '1', 0, 0, 0, 0}));
}

TEST(CResultHeaderTest, WholeDocumentWithAFixedSeam) {
    const Bytes result = Text("<result>the engine's findings</result>");
    const Bytes document = CResultHeader::AddHeaderForUpload(Sender(), FixedSeam(), kEngine, kType, "inst-1", result);
    const Parsed parsed = Parse(document);
    // The encrypted key has random padding and cannot be predicted. It is checked by decrypting
    // it, and its bytes are then copied into the expected document.
    const Bytes* encryptedKey = parsed.Find(102);
    ASSERT_NE(encryptedKey, nullptr);
    ASSERT_EQ(encryptedKey->size(), 256u);  // as long as the modulus
    EXPECT_EQ(RsaDecrypt(ConsoleCert().key.get(), *encryptedKey), kKey);

    Bytes expected = Text("QVBHDR01");
    // Listed by ascending tag, as the document must have them. Tag 2000 holds .NET ticks: the
    // constant is the count of 100 ns units from year 1 to 1970. The agent id goes in as the bytes
    // its hex text stands for, the port 0x1F90 as 90 1F, but the owner id as decimal text.
    const std::vector<Bytes> entries{
        Entry(-11, Le(3, 4)),
        Entry(-10, DotNet(kType)),
        Entry(100, Le(1, 2)),
        Entry(101, Le(2, 2)),
        Entry(102, *encryptedKey),
        Entry(103, kIv),
        Entry(151, SubjectKeyIdentifier()),
        Entry(2000, Le(uint64_t(kNow.GetTicks() + 621355968000000000), 8)),
        Entry(2001, DotNet(kDocument)),
        Entry(2003, DotNet(kConsole)),
        Entry(2004, DotNet(kEngine)),
        Entry(2005, Text("root")),
        Entry(2006, Text("0")),
        Entry(2007, Text("domain")),
        Entry(2008, Text("local")),
        Entry(2009, Bytes{0x0A, 0x1B, 0x2C, 0x3D}),
        Entry(2010, Bytes{0x90, 0x1F}),
        Entry(2011, Text("mac")),
        Entry(2012, Text("mac.corp.example")),
        Entry(2013, Text("corp.example")),
        Entry(2014, Text("CORP")),
        Entry(2015, Text("10.0.0.5,fe80::1")),
        Entry(2016, Le(4, 4)),
        Entry(2017, Le(3, 4)),
        Entry(2019, Text("14.2.1")),
        Entry(2020, Text("inst-1")),
    };
    for (const auto& entry : entries) expected.insert(expected.end(), entry.begin(), entry.end());
    expected.insert(expected.end(), 4, 0);
    // Without an identifier the expected entry 151 would be empty too, and a document that left
    // the value blank would match.
    ASSERT_FALSE(SubjectKeyIdentifier().empty());
    // Must come before the comparison, which builds an iterator range of expected.size() bytes
    // from the document.
    ASSERT_GE(document.size(), expected.size());
    EXPECT_EQ(Bytes(document.begin(), document.begin() + std::ptrdiff_t(expected.size())), expected);
    // The payload: the zlib stream (level 9) of the result under AES-128-CBC with the seam's key and IV.
    EXPECT_EQ(parsed.payload, AesCbc(kKey, kIv, Zlib9(result), true));
    EXPECT_EQ(parsed.headerEnd, expected.size());

    // The same seam and sender give the same document, the key's RSA block apart (random padding).
    const Parsed again =
        Parse(CResultHeader::AddHeaderForUpload(Sender(), FixedSeam(), kEngine, kType, "inst-1", result));
    EXPECT_EQ(again.payload, parsed.payload);
}

// Checks which facts are written although empty and which are dropped. An empty DNS domain keeps
// its entry with length 0, while empty addresses and an empty instance id leave none. A single
// empty address counts as no addresses, since the joined text is empty.
TEST(CResultHeaderTest, OptionalAndEmptyEntries) {
    struct Case {
        const char* name;
        std::string dnsDomain;
        std::vector<std::string> addresses;
        std::string instanceId;
        const char* distribution;                        // null: no such property
        std::map<int16_t, std::optional<Bytes>> expect;  // nullopt: absent
    };
    const std::vector<Case> cases{
        {"all empty",
         "",
         {},
         "",
         nullptr,
         {{2013, Bytes()}, {2015, std::nullopt}, {2020, std::nullopt}, {2018, std::nullopt}}},
        {"one address",
         "d",
         {"10.1.2.3"},
         "x",
         nullptr,
         {{2013, Text("d")}, {2015, Text("10.1.2.3")}, {2020, Text("x")}}},
        {"empty address text", "", {""}, "", nullptr, {{2015, std::nullopt}}},
        {"distribution", "", {}, "", "Ubuntu", {{2018, Text("Ubuntu")}}},
        {"empty distribution", "", {}, "", "", {{2018, Bytes()}}},
    };
    for (const auto& c : cases) {
        CResultSender sender = Sender();
        sender.dnsDomain = c.dnsDomain;
        sender.ipAddresses = c.addresses;
        // A null pointer leaves the property out, while "" sets it to an empty text. Tag 2018
        // follows the presence of the property and not its content, so the second case expects an
        // empty entry.
        if (c.distribution) sender.platform.platformProperties["distribution"] = c.distribution;
        const Parsed parsed =
            Parse(CResultHeader::AddHeaderForUpload(sender, FixedSeam(), kEngine, kType, c.instanceId, Bytes{1}));
        // Only the tags a case lists are compared; the checks after this loop hold for the whole
        // document.
        for (const auto& [tag, value] : c.expect) {
            const Bytes* found = parsed.Find(tag);
            if (!value) {
                EXPECT_EQ(found, nullptr) << c.name << " " << tag;
            } else {
                ASSERT_NE(found, nullptr) << c.name << " " << tag;
                EXPECT_EQ(*found, *value) << c.name << " " << tag;
            }
        }
        EXPECT_EQ(parsed.Find(2002), nullptr);
        // Starts below the tags in use so that the first entry passes. The strict comparison rules
        // out duplicates as well as a wrong order.
        int16_t previous = INT16_MIN;
        for (const auto& [tag, value] : parsed.entries) {
            EXPECT_GT(tag, previous) << c.name;
            previous = tag;
        }
        EXPECT_EQ(parsed.entries.front().first, -11);
    }
}

// A non-empty FQDN decides alone: "local" in any letter case gives "machine", anything else
// "domain". The host name counts only when the FQDN is empty, so "host.local" with host "local" is
// still "domain". Nothing is trimmed, as "local " with its trailing space shows.
TEST(CResultHeaderTest, AccountKind) {
    struct Case {
        const char* fqdn;
        const char* host;
        const char* kind;
    };
    const Case cases[] = {
        {"local", "mac", "machine"}, {"LOCAL", "mac", "machine"},
        {"LoCaL", "", "machine"},    {"host.local", "local", "domain"},
        {"", "local", "machine"},    {"", "Local", "machine"},
        {"", "mac", "domain"},       {"", "", "domain"},
        {"local ", "mac", "domain"},
    };
    for (const auto& c : cases) {
        CResultSender sender = Sender();
        sender.fqdn = c.fqdn;
        sender.hostName = c.host;
        const Parsed parsed = Parse(CResultHeader::AddHeaderForUpload(sender, FixedSeam(), kEngine, kType, "", {}));
        ASSERT_NE(parsed.Find(2007), nullptr);
        EXPECT_EQ(*parsed.Find(2007), Text(c.kind)) << "'" << c.fqdn << "' '" << c.host << "'";
        EXPECT_EQ(*parsed.Find(2008), Text("local"));
    }
}

TEST(CResultHeaderTest, RefusalsProduceNothing) {
    {
        CResultSender sender = Sender();
        // One byte over the entry limit. The exception comes from the value's constructor and must
        // reach the caller unchanged, function name included.
        sender.hostName = std::string(65536, 'h');
        try {
            CResultHeader::AddHeaderForUpload(sender, FixedSeam(), kEngine, kType, "", {});
            ADD_FAILURE() << "a host name of 65,536 bytes was taken";
        } catch (const pk::CArgumentException& e) {
            EXPECT_EQ(e.GetErrorMessage(), "'Length too long': parameter name: '\"value\"'");
            EXPECT_EQ(e.GetFunctionName(), "CBinaryHeaderValue");
        }
    }
    // The five bytes are well-formed DER, a sequence holding the integer 1, but not a certificate.
    // They must end in the same refusal as a missing certificate.
    for (const bool withBytes : {false, true}) {
        CResultSender sender = Sender();
        // No certificate, and bytes that are no certificate.
        sender.consoleCertificate =
            withBytes ? pk::crypto::CCertificate(Bytes{0x30, 0x03, 0x02, 0x01, 0x01}) : pk::crypto::CCertificate();
        try {
            CResultHeader::AddHeaderForUpload(sender, FixedSeam(), kEngine, kType, "", {});
            ADD_FAILURE() << "no console certificate was taken";
        } catch (const pk::CInvalidOperationException& e) {
            EXPECT_EQ(e.GetMessage(), "Cannot encrypt result because the console certificate cannot be found");
            EXPECT_EQ(e.GetFunctionName(), "MakeAgentResultHeader");
        }
    }
    CResultSender sender = Sender();
    // An agent id that is no hex text: the conversion's failure passes through.
    for (const char* agentId : {"0A1", "5c0ffee0-1d2e-4f30-8a41-b2c3d4e5f607"}) {
        sender.agentId = agentId;
        EXPECT_ANY_THROW(CResultHeader::AddHeaderForUpload(sender, FixedSeam(), kEngine, kType, "", {})) << agentId;
    }
    // The loop above already requires this id to throw; here only the message is compared, so a
    // call that returns is not reported again.
    sender.agentId = "0A1";
    try {
        CResultHeader::AddHeaderForUpload(sender, FixedSeam(), kEngine, kType, "", {});
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Base 16 strings cannot be odd length");
    }
}

// An empty result still goes through compression and encryption. Its zlib stream is 8 bytes long,
// and padding fills that up to one block of 16.
TEST(CResultHeaderTest, ZeroByteResultIsOneCipherBlock) {
    const Bytes document = CResultHeader::AddHeaderForUpload(Sender(), FixedSeam(), kEngine, kType, "", {});
    const Parsed parsed = Parse(document);
    ASSERT_EQ(parsed.payload.size(), 16u);
    // The payload is the last 16 bytes, so the four bytes before it must be the terminator, with
    // nothing in between.
    EXPECT_EQ(Bytes(document.end() - 20, document.end() - 16), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(AesCbc(kKey, kIv, parsed.payload, false), Zlib9({}));
}

std::string Hex(const Bytes& bytes) { return pk::CConvert::ToHexString(bytes.data(), bytes.size()); }

// The stream is a temporary that closes at the end of the statement, so the bytes are on file
// before the next shell command reads them.
void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A file that cannot be opened gives an empty vector. Callers therefore check the exit status of
// the command that writes it first, or an empty result would match a missing file.
Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int Shell(const std::string& command) { return std::system(command.c_str()); }

// The system's seam, sizes around the cipher block and the deflate window, read back by tools that share
// no code with the agent.
TEST(CResultHeaderTest, OutsideJudgeReadsTheResultBack) {
    bxtest::TempDir dir("result-judge");
    const auto key = dir.path() / "console-key.pem";
    {
        // Written without a passphrase so that openssl can read it unattended. The file is closed
        // before the first command runs, which flushes the key to disk.
        FILE* file = std::fopen(key.c_str(), "w");
        ASSERT_NE(file, nullptr);
        PEM_write_PrivateKey(file, ConsoleCert().key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(file);
    }
    for (const size_t size : {size_t(0), size_t(15), size_t(16), size_t(1000), size_t(70000)}) {
        Bytes result(size);
        // A repeatable pattern that needs no seed: index 1 gives 7919 >> 3 = 989, stored as 0xDD.
        // It repeats every 2,048 bytes, so the long inputs give the compressor matches to find.
        for (size_t i = 0; i < size; ++i) result[i] = uint8_t((i * 7919) >> 3);
        const Parsed parsed =
            Parse(CResultHeader::AddHeaderForUpload(Sender(), CUploadSeam::System(), kEngine, kType, "", result));
        ASSERT_NE(parsed.Find(102), nullptr);
        ASSERT_NE(parsed.Find(103), nullptr);
        WriteFile(dir.path() / "key.enc", *parsed.Find(102));
        WriteFile(dir.path() / "payload", parsed.payload);
        // The steps undo the upload from the outside in: RSA gives the AES key, the key and the IV
        // from tag 103 give the zlib stream, and that gives the result. The files are reused for
        // every size, so a failed command must stop the test before an older file is read.
        ASSERT_EQ(Shell("openssl pkeyutl -decrypt -pkeyopt rsa_padding_mode:pkcs1 -inkey " + key.string() + " -in " +
                        (dir.path() / "key.enc").string() + " -out " + (dir.path() / "key.bin").string()),
                  0);
        const Bytes aesKey = ReadFile(dir.path() / "key.bin");
        ASSERT_EQ(aesKey.size(), 16u);
        // -K and -iv take the raw values as hex, so openssl derives nothing from a password and
        // expects no salt in front of the data.
        ASSERT_EQ(Shell("openssl enc -d -aes-128-cbc -K " + Hex(aesKey) + " -iv " + Hex(*parsed.Find(103)) + " -in " +
                        (dir.path() / "payload").string() + " -out " + (dir.path() / "zlib").string()),
                  0);
        // The system's Python by its path: one found on PATH may be a version manager's shim, a second of CPU a start.
        ASSERT_EQ(
            Shell("/usr/bin/python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1], "
                  "\"rb\").read()))' " +
                  (dir.path() / "zlib").string() + " > " + (dir.path() / "plain").string()),
            0);
        EXPECT_EQ(ReadFile(dir.path() / "plain"), result) << size;
    }
}

TEST(CResultHeaderTest, SystemSeamIsNewForEveryDocument) {
    const Parsed a = Parse(CResultHeader::AddHeaderForUpload(Sender(), CUploadSeam::System(), kEngine, kType, "", {1}));
    const Parsed b = Parse(CResultHeader::AddHeaderForUpload(Sender(), CUploadSeam::System(), kEngine, kType, "", {1}));
    // Tag 102 would differ through its random padding even with a repeated key. The IV in tag 103
    // and the document id in 2001 have no such padding and must be new themselves.
    for (const int16_t tag : {102, 103, 2001}) EXPECT_NE(*a.Find(tag), *b.Find(tag)) << tag;
    // Taken before the call, so that this time and a second reading afterwards enclose the
    // timestamp in the document.
    const pk::CUtcDateTime before = pk::CUtcDateTime::Now();
    const Parsed c = Parse(CResultHeader::AddHeaderForUpload(Sender(), CUploadSeam::System(), kEngine, kType, "", {1}));
    int64_t ticks = 0;
    // Puts the eight little-endian bytes of tag 2000 back together, the first one as the lowest.
    for (size_t i = 0; i < 8; ++i) ticks |= int64_t(c.Find(2000)->at(i)) << (8 * i);
    EXPECT_GE(ticks, before.ToDotNetTicks());
    EXPECT_LE(ticks, pk::CUtcDateTime::Now().ToDotNetTicks());
    EXPECT_EQ(ticks % 10, 0);  // microseconds times ten
}

// Returns the description and stores the error number in the second argument. The two marker texts
// keep a broken document and a missing element apart from a description that is really empty,
// which is one of the cases tested.
std::string DescriptionOf(const Bytes& document, std::string& number) {
    xmlDocPtr doc = xmlReadMemory(reinterpret_cast<const char*>(document.data()), int(document.size()), nullptr,
                                  nullptr, XML_PARSE_NONET);
    if (!doc) return "<no document>";
    std::string text = "<no description>";
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root && xmlStrEqual(root->name, BAD_CAST "error")) {
        // libxml2 hands out a copy here, as it does for the node content below, so both are
        // released with xmlFree after their text is copied.
        xmlChar* value = xmlGetProp(root, BAD_CAST "number");
        number = value ? reinterpret_cast<const char*>(value) : "";
        xmlFree(value);
        for (xmlNodePtr child = root->children; child; child = child->next)
            if (child->type == XML_ELEMENT_NODE && xmlStrEqual(child->name, BAD_CAST "description")) {
                // The content of neighbouring CDATA sections is joined, so a description that was
                // split for escaping comes back in one piece.
                xmlChar* content = xmlNodeGetContent(child);
                text = content ? reinterpret_cast<const char*>(content) : "";
                xmlFree(content);
            }
    }
    xmlFreeDoc(doc);
    return text;
}

// "]]>" would end a CDATA section early, so it is split across two: "a]]>b" becomes one section
// with "a]]" and a second with ">b".
TEST(CResultHeaderTest, WrapErrorText) {
    const Bytes document = CResultHeader::WrapError(5, "a]]>b");
    EXPECT_EQ(
        std::string(document.begin(), document.end()),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<error number=\"5\"><description><![CDATA[a]]]]><![CDATA[>b]]>"
        "</description></error>\n");
    // The largest 64-bit number would show a signed or narrowed conversion. The last text mixes
    // markup characters, quotes, a "]]>" inside longer runs and a two-byte UTF-8 character, all of
    // which must come back unchanged.
    const std::pair<uint64_t, std::string> cases[] = {
        {5, "a]]>b"},
        {0, ""},
        {18446744073709551615u, "<x> & \"y\" ]]]]>> \xc3\xa9"},
    };
    for (const auto& [errorNumber, description] : cases) {
        std::string number;
        EXPECT_EQ(DescriptionOf(CResultHeader::WrapError(errorNumber, description), number), description);
        EXPECT_EQ(number, std::to_string(errorNumber));
    }
}

}  // namespace
}  // namespace ak::results
