// What the console serves as vendor and distribution server: files published under a path (each with a
// strong ETag, optionally behind Basic credentials or the console's bearer token) and package manifests built
// into signed versioned containers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/console/core/ConsolePki.h"

namespace console {

class DownloadPublisher {
public:
    explicit DownloadPublisher(const ConsolePki& pki) : m_pki(pki) {}

    // {"path", "content" (text) or "base64", "user" and "password" (Basic over https), "bearer" (a token of
    // this console)}: serves the bytes under the path. Answers {"path", "etag", "sha512"} or an error text.
    std::string publish(const std::string& json, nlohmann::json& result);
    // The same for bytes at hand (a whole agent's image need not go through base64 and JSON).
    std::string publishBytes(const std::string& path, std::string content, nlohmann::json& result);
    // {"path", "items": [{"key", "name", "version", "uri", "type", "size", "file" (a published path: its SHA-512),
    // "digests": [{"algorithm", "value"}]}], "commonName", "otherAuthority"}: the manifest of the items as the
    // agent reads it, in a signed versioned container named by the path's last part, signed by an identity of
    // that common name issued by the console's authority (or by an authority of its own), published under
    // the path. Answers {"path", "etag", "part"} or an error text.
    std::string publishManifest(const std::string& json, nlohmann::json& result);

    struct Answer {
        int status = 404;
        // The published bytes themselves, shared: an agent's image is 150 MB, and two copies of it per GET
        // cost the sanitized console seconds of CPU. Set with status 200 only.
        std::shared_ptr<const std::string> content;
        std::string_view body() const { return content ? std::string_view(*content) : std::string_view(); }
        std::vector<std::pair<std::string, std::string>> headers;
        std::string outcome;  // for the log line; never a credential
    };
    // A GET of the path. `bearerValid` checks a bearer token of this console.
    Answer get(const std::string& path, const std::string& authorization, const std::string& ifNoneMatch,
               const std::function<bool(const std::string&)>& bearerValid) const;

private:
    struct File {
        std::shared_ptr<const std::string> content;
        std::string etag;
        std::string sha512;  // Base64, for the manifests that name the file
        std::string user;
        std::string password;
        bool bearer = false;
    };
    std::string publishFile(const std::string& path, std::string content, File file, nlohmann::json& result);

    // A manifest's signer and its issuer, made once per common name and authority: a new RSA key per
    // publication cost more than the rest of it. Every manifest is still signed, by a valid signer.
    struct ManifestSigner {
        Identity authority;
        Identity signer;
    };
    std::shared_ptr<const ManifestSigner> manifestSigner(const std::string& commonName, bool otherAuthority);

    const ConsolePki& m_pki;
    mutable std::mutex m_mutex;
    std::map<std::string, File> m_files;
    std::mutex m_signersMutex;
    std::map<std::pair<std::string, bool>, std::shared_ptr<const ManifestSigner>> m_signers;
};

// The published path's text is one or more plain parts ("a/b.zip"): no empty, "." or ".." part.
bool IsPublishablePath(const std::string& path);

}  // namespace console
