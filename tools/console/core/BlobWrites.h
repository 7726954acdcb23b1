// The SAS service's write mode: a bearer token of the result service's scope buys a new blob name in a
// container of the blob storage emulator and a service signature that lets its holder create and write that
// one blob (sr=b, sp=cw, https only, ten minutes). The container is made when missing. Settings script the
// answers a client must survive: a "?" before the credentials, a bad signature, an http blob URL, or a blob
// URL on the console's own sink (which records the upload's header fields).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/console/core/TokenService.h"

namespace console {

struct BlobWriteAnswer {
    int status = 200;
    nlohmann::json body;
    std::string outcome;  // for the console's log: never the signature
};

struct BlobWriteSettings {
    std::string storage;  // "https://127.0.0.1:<port>": the emulator's blob endpoint
    std::string caFile;   // the authority of its certificate, for making containers
    bool leadingQuestionMark = false;
    bool badSignature = false;
    bool http = false;  // an http blob URL
    bool sink = false;  // the blob URL on the console's sink
};

class BlobWriteService {
public:
    // Makes the container when missing (an existing one is no error); "" or why it failed.
    using MakeContainer = std::function<std::string(const BlobWriteSettings&, const std::string& container)>;

    BlobWriteService(const TokenService& tokens, MakeContainer makeContainer);

    // {"storage", "caFile", "leadingQuestionMark", "badSignature", "http", "sink"}: every member optional, the
    // whole settings replaced. "" or why the body was refused.
    std::string configure(const std::string& body, nlohmann::json& result);
    // `consoleBase` is "https://127.0.0.1:<port>" of the console (the sink's blob URLs).
    BlobWriteAnswer handle(const std::string& container, const std::string& authorization,
                           const std::string& consoleBase, int64_t now);
    // The blob URLs handed out, oldest first (at most 1,000).
    nlohmann::json issued() const;

    // Container names as the blob service takes them: 3 to 63 lower-case letters, digits and single
    // hyphens, starting and ending with a letter or digit.
    static bool IsContainerName(const std::string& name);

private:
    const TokenService& m_tokens;
    MakeContainer m_makeContainer;
    mutable std::mutex m_mutex;
    BlobWriteSettings m_settings;
    uint64_t m_counter = 0;
    std::deque<std::string> m_issued;
};

}  // namespace console
