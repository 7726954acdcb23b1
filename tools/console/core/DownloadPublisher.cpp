/*
 * Keeps published bytes in memory by path and answers GETs for them, and builds signed manifest
 * containers that are published the same way. Publishing by JSON, by bytes or by manifest ends in
 * publishFile, which checks the path, derives the ETag and SHA-512 and replaces the entry. A
 * manifest item that names a published file takes the digest stored with it, so that file has to
 * be published first. m_mutex guards the files and m_signersMutex the kept signers; neither is
 * held while a container is built, so downloads go on meanwhile.
 */
#include "tools/console/core/DownloadPublisher.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "tools/bxpackage/SigningIdentity.h"
#include "tools/bxpackage/SvcWriter.h"
#include "tools/bxpackage/ZipWriter.h"
#include "tools/console/core/TokenRequest.h"

namespace console {

namespace {

constexpr const char* kSha512Name = "http://www.w3.org/2001/04/xmlenc#sha512";

// The buffer has room for the largest digest and is cut to the size written: 32 bytes for SHA-256,
// 64 for SHA-512.
std::vector<uint8_t> Digest(const std::string& content, const EVP_MD* md) {
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_Digest(content.data(), content.size(), out.data(), &size, md, nullptr) != 1)
        throw std::runtime_error("cannot digest");
    out.resize(size);
    return out;
}

// Meant for attribute values in double quotes, as publishManifest writes them, so an apostrophe
// can pass unchanged. Working on the input one character at a time keeps the ampersands added here
// from being escaped again.
std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Differences are gathered over the whole common length instead of stopping at the first one, so
// the time does not tell how many leading characters matched. Unequal lengths start diff at 1 and
// bits are only added, so a mere prefix cannot compare equal.
bool ConstantTimeEqual(const std::string& a, const std::string& b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

// For "a/b.zip" the first round takes "a" and moves start to 2, and the second finds no slash,
// takes "b.zip" and accepts. A leading, doubled or trailing slash leaves an empty part and is
// refused.
bool IsPublishablePath(const std::string& path) {
    if (path.empty() || path.size() > 1024) return false;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

std::string DownloadPublisher::publish(const std::string& json, nlohmann::json& result) {
    // With exceptions off, text that does not parse gives a discarded value, which is not an
    // object either, so one test refuses both cases.
    const nlohmann::json spec = nlohmann::json::parse(json, nullptr, false);
    if (!spec.is_object()) return "the body is not a JSON object";
    File file;
    std::string path, content;
    try {
        path = spec.at("path").get<std::string>();
        // When both members are present, "base64" wins and "content" is ignored. A member of the
        // wrong type throws and comes back as the error text.
        if (const auto base64 = spec.find("base64"); base64 != spec.end()) {
            const auto bytes = DecodeBase64(base64->get<std::string>());
            if (!bytes) return "base64 does not decode";
            content.assign(bytes->begin(), bytes->end());
        } else {
            content = spec.value("content", std::string());
        }
        file.user = spec.value("user", std::string());
        file.password = spec.value("password", std::string());
        file.bearer = spec.value("bearer", false);
    } catch (const nlohmann::json::exception& e) {
        return e.what();
    }
    return publishFile(path, std::move(content), std::move(file), result);
}

std::string DownloadPublisher::publishBytes(const std::string& path, std::string content, nlohmann::json& result) {
    return publishFile(path, std::move(content), File{}, result);
}

std::string DownloadPublisher::publishFile(const std::string& path, std::string content, File file,
                                           nlohmann::json& result) {
    if (!IsPublishablePath(path)) return "path must be plain parts separated by \"/\"";
    // get asks for Basic credentials only when the user is not empty, so half a pair is refused
    // here.
    if (file.user.empty() != file.password.empty()) return "user and password go together";
    const std::vector<uint8_t> sha256 = Digest(content, EVP_sha256());
    // The tag depends on the bytes alone, so publishing the same content again keeps clients'
    // copies current. The quotes are part of the stored value, and get compares them too.
    file.etag = "\"" + EncodeBase64Url(std::string(sha256.begin(), sha256.end())) + "\"";
    file.sha512 = EncodeBase64(Digest(content, EVP_sha512()));
    // Moved only now, because both digests read the content. An answer that already shares the
    // older string keeps it alive after the entry is replaced.
    file.content = std::make_shared<const std::string>(std::move(content));
    result = {{"path", path}, {"etag", file.etag}, {"sha512", file.sha512}};
    // Hashing a large image is done by now, so the lock covers just the replacement of the entry.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_files[path] = std::move(file);
    return {};
}

std::string DownloadPublisher::publishManifest(const std::string& json, nlohmann::json& result) {
    const nlohmann::json spec = nlohmann::json::parse(json, nullptr, false);
    if (!spec.is_object()) return "the body is not a JSON object";
    std::string path, commonName, xml;
    bool otherAuthority = false;
    try {
        path = spec.at("path").get<std::string>();
        commonName = spec.value("commonName", std::string("Agent Manifest Signing"));
        otherAuthority = spec.value("otherAuthority", false);
        xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<protectManifest timestamp=\"" +
              Escape(spec.value("timestamp", std::string("2026-01-01T00:00:00.0000000Z"))) + "\"><files>";
        for (const auto& item : spec.value("items", nlohmann::json::array())) {
            xml += "<file key=\"" + Escape(item.at("key").get<std::string>()) + "\" name=\"" +
                   Escape(item.value("name", std::string())) + "\" version=\"" +
                   Escape(item.value("version", std::string("1.0"))) + "\" type=\"" +
                   Escape(item.value("type", std::string("Binary"))) + "\" downloadUri=\"" +
                   Escape(item.value("uri", std::string())) + "\"";
            if (const auto size = item.find("size"); size != item.end())
                xml += " size=\"" + std::to_string(size->get<uint64_t>()) + "\"";
            xml += ">";
            if (const auto published = item.find("file"); published != item.end()) {
                std::lock_guard<std::mutex> lock(m_mutex);
                // The digest is copied into the manifest at this moment. If the file is published
                // again with other bytes, the manifest keeps the old digest until it is built
                // again.
                const auto file = m_files.find(published->get<std::string>());
                if (file == m_files.end()) return "no published file " + published->get<std::string>();
                xml += "<digest algorithm=\"" + std::string(kSha512Name) + "\" value=\"" + file->second.sha512 + "\"/>";
            }
            // These follow the stored digest, if there is one, and are not compared with it.
            for (const auto& digest : item.value("digests", nlohmann::json::array()))
                xml += "<digest algorithm=\"" + Escape(digest.at("algorithm").get<std::string>()) + "\" value=\"" +
                       Escape(digest.at("value").get<std::string>()) + "\"/>";
            xml += "</file>";
        }
        xml += "</files></protectManifest>\n";
    } catch (const nlohmann::json::exception& e) {
        return e.what();
    }
    if (!IsPublishablePath(path)) return "path must be plain parts separated by \"/\"";
    // The agent reads the part named like the container with ".xml" for its extension.
    const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    // Only the last extension is replaced: "manifests/protect.manifest.zip" gives the part
    // "protect.manifest.xml", and a name without a dot just gains ".xml".
    const size_t dot = name.rfind('.');
    const std::string part = (dot == std::string::npos ? name : name.substr(0, dot)) + ".xml";
    std::vector<uint8_t> container;
    try {
        // This reference keeps the key and both certificates alive while the signing identity is
        // made from their raw pointers.
        const std::shared_ptr<const ManifestSigner> made = manifestSigner(commonName, otherAuthority);
        const bxpackage::SigningIdentity signing(made->signer.key.get(),
                                                 {made->signer.certificate.get(), made->authority.certificate.get()});
        container = bxpackage::BuildZip(bxpackage::BuildSvcEntries({{part, bxpackage::Bytes(xml.begin(), xml.end())}},
                                                                   signing, bxpackage::SvcOptions{}));
    } catch (const std::exception& e) {
        return e.what();
    }
    nlohmann::json published;
    // publish takes m_mutex itself, so it must not be held here. No credentials are passed on, so
    // the manifest is served without any.
    const std::string error =
        publish(nlohmann::json{{"path", path}, {"base64", EncodeBase64(container)}}.dump(), published);
    if (!error.empty()) return error;
    result = {{"path", path}, {"etag", published["etag"]}, {"part", part}};
    return {};
}

std::shared_ptr<const DownloadPublisher::ManifestSigner> DownloadPublisher::manifestSigner(
    const std::string& commonName, bool otherAuthority) {
    // Held while keys are made, so two requests for the same new signer end up with one. The
    // separate mutex lets GETs proceed during that time.
    std::lock_guard<std::mutex> lock(m_signersMutex);
    // If issuing throws, the slot stays null and the next call tries again.
    auto& kept = m_signers[{commonName, otherAuthority}];
    if (!kept) {
        auto made = std::make_shared<ManifestSigner>();
        made->authority = otherAuthority ? IssueAuthority("Another Vendor Root") : ShareIdentity(m_pki.authority());
        made->signer = IssueIdentity(commonName, made->authority);
        kept = std::move(made);
    }
    return kept;
}

// The order of the checks matters: credentials come before the ETag comparison, so a caller
// without them learns neither the tag nor whether its copy is current. An unknown path answers 404
// before any credentials are looked at.
DownloadPublisher::Answer DownloadPublisher::get(const std::string& path, const std::string& authorization,
                                                 const std::string& ifNoneMatch,
                                                 const std::function<bool(const std::string&)>& bearerValid) const {
    Answer answer;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_files.find(path);
    if (found == m_files.end()) {
        answer.outcome = "not published";
        return answer;
    }
    const File& file = found->second;
    if (!file.user.empty()) {
        const std::string pair = file.user + ":" + file.password;
        const std::string expected = "Basic " + EncodeBase64(std::vector<uint8_t>(pair.begin(), pair.end()));
        if (!ConstantTimeEqual(authorization, expected)) {
            answer.status = 401;
            answer.headers.emplace_back("WWW-Authenticate", "Basic realm=\"downloads\"");
            answer.outcome = "no valid credentials";
            return answer;
        }
    }
    // bearerValid runs under m_mutex, so it must not call back into this publisher. It gets the
    // text after the 7 characters of "Bearer ".
    if (file.bearer && (authorization.rfind("Bearer ", 0) != 0 || !bearerValid(authorization.substr(7)))) {
        answer.status = 401;
        answer.outcome = "no valid bearer token";
        return answer;
    }
    answer.headers.emplace_back("ETag", file.etag);
    // A 304 carries the ETag but leaves content null, so body() is empty.
    if (ifNoneMatch == file.etag) {
        answer.status = 304;
        answer.outcome = "not modified";
        return answer;
    }
    answer.status = 200;
    answer.content = file.content;
    answer.outcome = "served";
    return answer;
}

}  // namespace console
