// Any bytes as the bodies of POST /downloads/files and /downloads/manifests and as the path, credentials and
// entity tag of a GET /downloads/<path>: a publication is served or refused with a reason, an answer is 200,
// 304, 401 or 404, and a file is served only under a publishable path. Each input gets a publisher of its own.

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/console/core/ConsolePki.h"
#include "tools/console/core/DownloadPublisher.h"
#include "tools/console/core/StateFolder.h"
#include "tools/console/core/fuzz/ConsoleFuzz.h"

namespace {

struct Fixture {
    Fixture() : folder(consolefuzz::NewStateFolder("console-download-publisher-fuzz")), pki(folder) {}
    console::StateFolder folder;
    console::ConsolePki pki;
};

Fixture& Shared() {
    static Fixture* fixture = new Fixture();
    return *fixture;
}

void CheckAnswer(const console::DownloadPublisher::Answer& answer) {
    if (answer.status != 200 && answer.status != 304 && answer.status != 401 && answer.status != 404) std::abort();
    if (answer.outcome.empty()) std::abort();
    if (answer.status != 200 && !answer.body().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fixture& fixture = Shared();
    const std::string text(reinterpret_cast<const char*>(data), size);
    console::DownloadPublisher downloads(fixture.pki);
    const auto bearer = [&](const std::string& token) { return token == text; };

    nlohmann::json published;
    if (const std::string error = downloads.publish(text, published); error.empty()) {
        const std::string path = published.at("path").get<std::string>();
        if (!console::IsPublishablePath(path)) std::abort();
        const auto answer = downloads.get(path, "", "", [](const std::string&) { return true; });
        CheckAnswer(answer);
        const auto spec = nlohmann::json::parse(text);
        // Without credentials a file is served as published; with them, it is not served to nobody.
        const bool guarded = !spec.value("user", std::string()).empty() || spec.value("bearer", false);
        if (guarded != (answer.status == 401)) std::abort();
        CheckAnswer(downloads.get(path, text, published.at("etag").get<std::string>(), bearer));
    } else if (!published.is_null()) {
        std::abort();
    }

    nlohmann::json manifest;
    if (const std::string error = downloads.publishManifest(text, manifest); error.empty()) {
        const std::string path = manifest.at("path").get<std::string>();
        if (downloads.get(path, "", "", bearer).status != 200) std::abort();
    } else if (!manifest.is_null()) {
        std::abort();
    }

    // The bytes as a path, credentials and entity tag, halves as path and the rest.
    const size_t half = size / 2;
    CheckAnswer(downloads.get(text, text, text, bearer));
    CheckAnswer(downloads.get(text.substr(0, half), text.substr(half), text.substr(half), bearer));
    // Any publishable path (JSON text is UTF-8 only) is served as it was published.
    std::string request;
    try {
        request = nlohmann::json{{"path", text}, {"content", "x"}}.dump();
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    nlohmann::json plain;
    const std::string error = downloads.publish(request, plain);
    if (error.empty() != console::IsPublishablePath(text)) std::abort();
    if (error.empty() && downloads.get(text, "", "", bearer).body() != "x") std::abort();
    return 0;
}
