/*
 * Takes a posted upload document from token check to stored JSON. The path runs from handle to
 * accept, which parses the tagged header, picks the identity whose certificate carries the key
 * identifier in tag 151, unwraps the AES key, decrypts and inflates the payload, and queues a
 * description with the Base64 result. Parsing and opening signal failure by an empty optional and
 * put the reason in `why`, which accept turns into a 400 answer. The result queue is the state
 * that calls change; its mutex is held only around queue operations, so cryptography and inflating
 * run outside the lock.
 */
#include "tools/console/core/ResultService.h"

#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "tools/console/core/TokenRequest.h"

namespace console {

namespace {

constexpr const char* kSupportScope = "agent_support";
constexpr char kMagic[] = "QVBHDR01";
// The array holds nine bytes with its terminating zero; only the eight visible ones are compared.
constexpr size_t kMagicLength = 8;

// The reason goes both to the client as JSON and to the log as the outcome, so it must not quote a
// token, key or result.
ResultAnswer refuseResult(int status, const std::string& why) {
    return {status, nlohmann::json{{"error", why}}.dump(), why};
}

std::string lowercase(std::string text) {
    // The cast to unsigned char matters because std::tolower is undefined for negative char
    // values.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::string hex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (const uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// A GUID written in the .NET byte order, as text ("D" form, upper case).
std::string dotNetGuid(const std::vector<uint8_t>& b) {
    if (b.size() != 16) return {};
    // The first three fields are stored little-endian and are turned round; the last eight bytes
    // keep their order. Bytes 00 01 02 ... 0F become "03020100-0504-0706-0809-0A0B0C0D0E0F".
    const std::vector<uint8_t> ordered{b[3], b[2], b[1],  b[0],  b[5],  b[4],  b[7],  b[6],
                                       b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]};
    const std::string digits = hex(ordered);
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
           "-" + digits.substr(20);
}

// Reads at most the first eight bytes and takes shorter input as is, with empty input giving 0.
// The length is not judged here, so callers test size() as well. The cast comes before the shift
// because shifts reach 56 bits.
uint64_t littleEndian(const std::vector<uint8_t>& bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes.size() && i < 8; ++i) value |= uint64_t(bytes[i]) << (8 * i);
    return value;
}

// The first decrypt call has no output buffer and only reports an upper bound for the size; the
// second writes the plaintext and sets the real length, to which the buffer is cut. An OpenSSL
// error gives an empty vector, which the caller's length check turns down.
std::vector<uint8_t> rsaDecrypt(EVP_PKEY* key, const std::vector<uint8_t>& cipher) {
    std::vector<uint8_t> plain;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t size = 0;
    if (ctx && EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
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

// The key and IV must each be 16 bytes: OpenSSL gets bare pointers and cannot check their length.
// OpenResultDocument tests both beforehand.
std::optional<std::vector<uint8_t>> aesDecrypt(const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv,
                                               const std::vector<uint8_t>& cipher) {
    std::vector<uint8_t> plain(cipher.size() + 16);
    int size = 0, last = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The final step checks and strips the padding. For 32 cipher bytes ending in 5 bytes of
    // padding, the update yields 16 bytes and the final step 11, so 27 remain.
    const bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) == 1 &&
                    EVP_DecryptUpdate(ctx, plain.data(), &size, cipher.data(), int(cipher.size())) == 1 &&
                    EVP_DecryptFinal_ex(ctx, plain.data() + size, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    plain.resize(size_t(size + last));
    return plain;
}

// One whole zlib stream, nothing after it, at most kMaxResultBytes out.
std::optional<std::vector<uint8_t>> inflateAll(const std::vector<uint8_t>& input, std::string& why) {
    // The zeroed structure selects zlib's default allocators and must be set up before inflateInit
    // reads it.
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        why = "inflate could not start";
        return std::nullopt;
    }
    std::vector<uint8_t> output;
    std::vector<uint8_t> chunk(64 * 1024);
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = uInt(input.size());
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = chunk.data();
        stream.avail_out = uInt(chunk.size());
        result = inflate(&stream, Z_NO_FLUSH);
        output.insert(output.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(chunk.size() - stream.avail_out));
        // Tested after each chunk, so a tiny input that expands enormously is stopped at most one
        // 64 KiB chunk past the limit.
        if (output.size() > kMaxResultBytes) {
            inflateEnd(&stream);
            why = "the result is larger than " + std::to_string(kMaxResultBytes) + " bytes";
            return std::nullopt;
        }
        if (result == Z_BUF_ERROR && stream.avail_in == 0) break;  // the stream ends early
    }
    // Both conditions are needed: the end marker proves the stream is complete, and no input left
    // proves nothing follows it. The reason below tells the two cases apart.
    const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    if (!whole) {
        why = result == Z_STREAM_END ? "bytes after the zlib stream" : "the payload is no whole zlib stream";
        return std::nullopt;
    }
    return output;
}

// Empty when there is no certificate or it has no such extension. The identifier belongs to the
// certificate, so its bytes are copied.
std::vector<uint8_t> subjectKeyIdentifier(X509* certificate) {
    const ASN1_OCTET_STRING* ski = certificate ? X509_get0_subject_key_id(certificate) : nullptr;
    return ski ? std::vector<uint8_t>(ski->data, ski->data + ski->length) : std::vector<uint8_t>();
}

}  // namespace

// The pointer leads into `entries` and holds only while the document lives and its entries are
// unchanged; null means the tag is absent.
const std::vector<uint8_t>* ResultDocument::find(int16_t tag) const {
    for (const auto& [t, value] : entries)
        if (t == tag) return &value;
    return nullptr;
}

std::optional<ResultDocument> ParseResultDocument(const std::string& body, std::string& why) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
    if (body.size() < kMagicLength || std::memcmp(bytes, kMagic, kMagicLength) != 0) {
        why = "no upload document magic";
        return std::nullopt;
    }
    ResultDocument document;
    size_t at = kMagicLength;
    // One below the smallest 16-bit tag, held as int, so even a first tag of -32768 passes the
    // order test.
    int previous = INT16_MIN - 1;
    for (;;) {
        // `at` never passes the end of the body, so this subtraction cannot wrap. Comparing
        // against what remains also avoids adding an unchecked length to `at`.
        if (body.size() - at < 4) {
            why = "the header has no terminator";
            return std::nullopt;
        }
        // Both fields are little-endian, and the tag is signed: bytes F5 FF read as 0xFFF5, which
        // is -11.
        const auto tag = int16_t(uint16_t(bytes[at] | bytes[at + 1] << 8));
        const size_t length = size_t(bytes[at + 2] | bytes[at + 3] << 8);
        at += 4;
        // Must come before the order test, since a zero tag after positive ones would be refused
        // there. Tag 0 with a non-zero length is treated as an ordinary entry.
        if (tag == 0 && length == 0) break;
        if (tag <= previous) {
            why = "tag " + std::to_string(tag) + " out of order";
            return std::nullopt;
        }
        if (document.entries.size() == kMaxResultEntries) {
            why = "more than " + std::to_string(kMaxResultEntries) + " header entries";
            return std::nullopt;
        }
        if (body.size() - at < length) {
            why = "entry " + std::to_string(tag) + " runs past the end";
            return std::nullopt;
        }
        document.entries.emplace_back(tag, std::vector<uint8_t>(bytes + at, bytes + at + length));
        previous = tag;
        at += length;
    }
    document.payload.assign(bytes + at, bytes + body.size());
    // Padded CBC output has at least one block, so an empty payload is refused along with a
    // partial block.
    if (document.payload.empty() || document.payload.size() % 16 != 0) {
        why = "the payload is no whole number of cipher blocks";
        return std::nullopt;
    }
    return document;
}

std::optional<std::vector<uint8_t>> OpenResultDocument(const ResultDocument& document, EVP_PKEY* key,
                                                       std::string& why) {
    const auto* version = document.find(-11);
    const auto* header = document.find(100);
    const auto* encryption = document.find(101);
    // The size test pins the field to exactly four bytes; littleEndian alone would also accept a
    // single byte 03.
    if (!version || littleEndian(*version) != 3 || version->size() != 4) {
        why = "no document version 3";
        return std::nullopt;
    }
    if (!header || header->size() != 2 || littleEndian(*header) != 1 || !encryption || encryption->size() != 2 ||
        littleEndian(*encryption) != 2) {
        why = "no header version 1 with encryption 2";
        return std::nullopt;
    }
    const auto* wrapped = document.find(102);
    const auto* iv = document.find(103);
    if (!wrapped || !iv || iv->size() != 16) {
        why = "no wrapped key or no 16-byte IV";
        return std::nullopt;
    }
    const std::vector<uint8_t> aesKey = rsaDecrypt(key, *wrapped);
    // Covers a failed unwrap, which comes back empty, as well as a key of the wrong length for
    // AES-128.
    if (aesKey.size() != 16) {
        why = "the key does not unwrap to 16 bytes";
        return std::nullopt;
    }
    const auto compressed = aesDecrypt(aesKey, *iv, document.payload);
    if (!compressed) {
        why = "the payload does not decrypt";
        return std::nullopt;
    }
    return inflateAll(*compressed, why);
}

nlohmann::json DescribeResultHeader(const ResultDocument& document) {
    nlohmann::json tags = nlohmann::json::object();
    // Every entry appears here in hex under its decimal tag, such as "-11", so a value left out of
    // the named fields below can still be seen.
    for (const auto& [tag, value] : document.entries) tags[std::to_string(tag)] = hex(value);
    nlohmann::json described{{"tags", tags}};
    const auto text = [&](int16_t tag, const char* name) {
        const auto* value = document.find(tag);
        if (!value) return;
        // Text values are the agent's UTF-8; what is not stays hex (a JSON text must be UTF-8).
        const std::string content(value->begin(), value->end());
        // Building the JSON string does not check its encoding, but dump throws on invalid UTF-8.
        // The trial dump keeps one bad value from making the whole entry fail when it is
        // serialized later.
        try {
            (void)nlohmann::json(content).dump();
            described[name] = content;
        } catch (const nlohmann::json::exception&) {
            described[name] = hex(*value);
        }
    };
    const auto guid = [&](int16_t tag, const char* name) {
        if (const auto* value = document.find(tag); value && value->size() == 16) described[name] = dotNetGuid(*value);
    };
    guid(-10, "resultType");
    guid(2001, "documentId");
    guid(2003, "consoleId");
    guid(2004, "engineId");
    text(2005, "ownerName");
    text(2006, "ownerId");
    text(2007, "accountKind");
    text(2008, "accountDomain");
    text(2011, "hostName");
    text(2012, "fqdn");
    text(2013, "dnsDomain");
    text(2014, "netbiosDomain");
    text(2015, "ipAddresses");
    text(2018, "distribution");
    text(2019, "osVersion");
    text(2020, "instanceId");
    if (const auto* ticks = document.find(2000); ticks && ticks->size() == 8)
        described["createdTicks"] = int64_t(littleEndian(*ticks));
    if (const auto* agent = document.find(2009)) described["agentId"] = hex(*agent);
    return described;
}

ResultAnswer ResultService::handle(const std::string& consoleId, const std::string& agentId,
                                   const std::string& authorization, const std::string& body, int64_t now) {
    const std::string bearer = "Bearer ";
    // For a header shorter than the prefix, compare reports a difference instead of throwing, so
    // the substr below starts within the string.
    if (authorization.compare(0, bearer.size(), bearer) != 0) return refuseResult(401, "no bearer token");
    const auto claims = m_tokens.verify(authorization.substr(bearer.size()), now);
    if (!claims) return refuseResult(401, "token not valid");
    if (claims->scope != kSupportScope) return refuseResult(401, "token of another scope");
    if (claims->agentId != agentId) return refuseResult(401, "token of another agent");
    // The path may give the id as 32 plain digits or hyphenated 8-4-4-4-12, in either case. The
    // second form is built only if the first does not match, and substr then throws if
    // m_consoleIdN has fewer than 20 characters.
    if (lowercase(consoleId) != lowercase(m_consoleIdN) &&
        lowercase(consoleId) !=
            lowercase(m_consoleIdN.substr(0, 8) + "-" + m_consoleIdN.substr(8, 4) + "-" + m_consoleIdN.substr(12, 4) +
                      "-" + m_consoleIdN.substr(16, 4) + "-" + m_consoleIdN.substr(20)))
        return refuseResult(404, "another console");
    return accept(agentId, body);
}

// Does no token check of its own; a caller other than handle must have accepted the agent already.
ResultAnswer ResultService::accept(const std::string& agentId, const std::string& body) {
    std::string why;
    const auto document = ParseResultDocument(body, why);
    if (!document) return refuseResult(400, why);
    const auto* keyId = document->find(151);
    if (!keyId) return refuseResult(400, "no console key identifier");
    // Shares ownership, because the list returned by m_identities is gone after the loop while the
    // key is still needed for decryption.
    std::shared_ptr<const Identity> identity;
    for (const auto& candidate : m_identities())
        if (candidate && subjectKeyIdentifier(candidate->certificate.get()) == *keyId) {
            identity = candidate;
            break;
        }
    if (!identity) return refuseResult(400, "the document names no key of this console");
    const auto result = OpenResultDocument(*document, identity->key.get(), why);
    if (!result) return refuseResult(400, why);
    nlohmann::json entry = DescribeResultHeader(*document);
    entry["agent"] = agentId;
    entry["size"] = result->size();
    // The result may be any bytes, and Base64 makes them fit a JSON string.
    entry["result"] = EncodeBase64(*result);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_results.push_back(std::move(entry));
        // Each call adds one entry, so removing one from the front is enough to hold the limit:
        // the 1001st result pushes out the oldest.
        if (m_results.size() > kMaxKept) m_results.pop_front();
    }
    return {200, nlohmann::json::object().dump(), "result of " + std::to_string(result->size()) + " bytes"};
}

nlohmann::json ResultService::results() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return nlohmann::json(m_results);
}

void ResultService::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_results.clear();
}

}  // namespace console
