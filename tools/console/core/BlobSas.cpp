/*
 * Builds the query strings that grant access to blob storage for a limited time. Each public
 * builder writes the granted fields twice: as plain text joined by line feeds, which is signed,
 * and as percent-encoded query parameters. The storage rebuilds the text from the query and the
 * URL and compares signatures, so the two must agree. The account key comes in as Base64, is
 * decoded for HMAC-SHA256, and the result goes back through Base64 and percent-encoding. No state
 * is kept between calls.
 */
#include "tools/console/core/BlobSas.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>
#include <stdexcept>
#include <vector>

namespace console {

namespace {

// Goes into the signed text and into "sv", which tells the storage which field layout to rebuild.
// Later versions sign more fields, so a change here needs both strings to sign adapted.
constexpr const char* kVersion = "2019-12-12";

// Throws std::invalid_argument when the text does not decode. For "QUI=" the decoder reports 3
// bytes; the one "=" takes that down to 2.
std::vector<unsigned char> FromBase64(const std::string& text) {
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    const int n =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) throw std::invalid_argument("the account key is no base64 text");
    size_t size = static_cast<size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
    out.resize(size);
    return out;
}

std::string ToBase64(const unsigned char* bytes, size_t size) {
    // One byte more than the text, for the NUL that EVP_EncodeBlock writes. A 32-byte MAC needs 4
    // * 11 + 1 = 45 bytes, and the resize leaves 44 characters.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string Sign(const std::string& base64Key, const std::string& stringToSign) {
    const std::vector<unsigned char> key = FromBase64(base64Key);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(stringToSign.data()), stringToSign.size(), mac, &size))
        throw std::runtime_error("HMAC failed");
    return ToBase64(mac, size);
}

// Base64 signatures may hold "+", "/" and "=", which have a meaning of their own in a query: a
// bare "+" can be read as a space. They become "%2B", "%2F" and "%3D".
std::string Encode(const std::string& text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace

// UTC to the second, as the "Z" promises; the same text is signed and sent as the expiry.
std::string SasTime(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string BlobAccountSas(const std::string& account, const std::string& base64Key, const std::string& expiry) {
    const std::string permissions = "rwdlac", services = "b", resourceTypes = "sco", protocol = "https";
    // The order is fixed, and an unused field keeps its line feed: the empty line before the
    // expiry is the start time, the one after it the IP range. This layout also ends with a line
    // feed, unlike the one for a single blob. The expiry is signed unencoded.
    const std::string stringToSign = account + "\n" + permissions + "\n" + services + "\n" + resourceTypes + "\n" +
                                     "\n" + expiry + "\n" + "\n" + protocol + "\n" + kVersion + "\n";
    return std::string("sv=") + kVersion + "&ss=" + services + "&srt=" + resourceTypes + "&sp=" + permissions +
           "&se=" + Encode(expiry) + "&spr=" + protocol + "&sig=" + Encode(Sign(base64Key, stringToSign));
}

std::string BlobReadSas(const std::string& account, const std::string& base64Key, const std::string& container,
                        const std::string& blob, const std::string& expiry) {
    return BlobServiceSas(account, base64Key, container, blob, "r", expiry);
}

// The account, container and blob names are signed but not part of the query, so the signature
// fits only a URL that names the same blob.
std::string BlobServiceSas(const std::string& account, const std::string& base64Key, const std::string& container,
                           const std::string& blob, const std::string& permissions, const std::string& expiry) {
    const std::string protocol = "https", resource = "b";
    // Permissions, start, expiry, resource, identifier, IP range, protocol, version, resource kind,
    // snapshot, then the five response header overrides.
    const std::string stringToSign = permissions + "\n\n" + expiry + "\n/blob/" + account + "/" + container + "/" +
                                     blob + "\n\n\n" + protocol + "\n" + kVersion + "\n" + resource + "\n\n\n\n\n\n";
    return std::string("sv=") + kVersion + "&sr=" + resource + "&sp=" + permissions + "&se=" + Encode(expiry) +
           "&spr=" + protocol + "&sig=" + Encode(Sign(base64Key, stringToSign));
}

}  // namespace console
