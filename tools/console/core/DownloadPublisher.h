// What the console serves as vendor and distribution server: files published under a path (each with a
// strong ETag, optionally behind Basic credentials or the console's bearer token) and package manifests built
// into signed versioned containers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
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
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string outcome;  // for the log line; never a credential
    };
    // A GET of the path. `bearerValid` checks a bearer token of this console.
    Answer get(const std::string& path, const std::string& authorization, const std::string& ifNoneMatch,
               const std::function<bool(const std::string&)>& bearerValid) const;

private:
    struct File {
        std::string content;
        std::string etag;
        std::string user;
        std::string password;
        bool bearer = false;
    };
    std::string publishFile(const std::string& path, File file, nlohmann::json& result);

    const ConsolePki& m_pki;
    mutable std::mutex m_mutex;
    std::map<std::string, File> m_files;
};

// The published path's text is one or more plain parts ("a/b.zip"): no empty, "." or ".." part.
bool IsPublishablePath(const std::string& path);

}  // namespace console
