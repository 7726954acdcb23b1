/*
 * Answers a request for a place to upload a result: checks the bearer token, picks a fresh blob
 * name, has the container made and returns the blob's URL with a write signature for it. The
 * settings stored by one call steer the answers of later ones, including deliberately wrong ones.
 * The mutex guards the settings, the counter and the list of issued URLs; it is not held while the
 * container is made.
 */
#include "tools/console/core/BlobWrites.h"

#include <chrono>

#include "tools/console/core/BlobSas.h"
#include "tools/console/core/ConsolePki.h"

namespace console {

namespace {

constexpr const char* kResultScope = "agent_support";
constexpr size_t kMaxIssued = 1000;
// Another key than the account's: a signature the storage refuses.
constexpr const char* kWrongKey = "d3Jvbmcga2V5IG9mIG5vIGFjY291bnQ=";

// The casts matter where char is signed: a byte from 0x80 up would otherwise give a negative index
// into the digits.
std::string hexOf(const std::string& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += kHex[static_cast<unsigned char>(c) >> 4];
        out += kHex[static_cast<unsigned char>(c) & 0x0F];
    }
    return out;
}

// The same reason goes to the client, as {"error": why}, and to the log, so it must not hold a
// token or signature.
BlobWriteAnswer refuseWrite(int status, const std::string& why) { return {status, {{"error", why}}, why}; }

}  // namespace

// The token service is kept by reference and must outlive this object.
BlobWriteService::BlobWriteService(const TokenService& tokens, MakeContainer makeContainer)
    : m_tokens(tokens), m_makeContainer(std::move(makeContainer)) {}

bool BlobWriteService::IsContainerName(const std::string& name) {
    if (name.size() < 3 || name.size() > 63) return false;
    const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alnum(name.front()) || !alnum(name.back())) return false;
    // The first character is known to be a letter or digit, so name[i - 1] is never read at index
    // 0. "a-b" passes; "a--b" stops at the second hyphen.
    for (size_t i = 0; i < name.size(); ++i) {
        if (alnum(name[i])) continue;
        if (name[i] != '-' || name[i - 1] == '-') return false;
    }
    return true;
}

// Settings are read into a local copy first, so a refused body leaves the current ones as they
// were. A member of the wrong type is refused with the JSON library's message, and an accepted
// body is echoed in `result`.
std::string BlobWriteService::configure(const std::string& body, nlohmann::json& result) {
    const nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_object()) return "the body is not a JSON object";
    BlobWriteSettings settings;
    try {
        settings.storage = json.value("storage", std::string());
        settings.caFile = json.value("caFile", std::string());
        settings.leadingQuestionMark = json.value("leadingQuestionMark", false);
        settings.badSignature = json.value("badSignature", false);
        settings.http = json.value("http", false);
        settings.sink = json.value("sink", false);
    } catch (const nlohmann::json::exception& e) {
        return e.what();
    }
    // Empty storage is accepted; handle() then answers 503 unless the sink is on.
    if (!settings.storage.empty() && settings.storage.rfind("https://", 0) != 0) return "storage must be an https URL";
    std::lock_guard lock(m_mutex);
    m_settings = settings;
    result = json;
    return {};
}

// The checks run from the caller to the surroundings: 401 for the token, 400 for the container
// name, 503 without storage, 502 when the container cannot be made. No URL is recorded for a
// refused call.
BlobWriteAnswer BlobWriteService::handle(const std::string& container, const std::string& authorization,
                                         const std::string& consoleBase, int64_t now) {
    const std::string bearer = "Bearer ";
    if (authorization.compare(0, bearer.size(), bearer) != 0) return refuseWrite(401, "no bearer token");
    const auto claims = m_tokens.verify(authorization.substr(bearer.size()), now);
    if (!claims) return refuseWrite(401, "token not valid");
    if (claims->scope != kResultScope) return refuseWrite(401, "token of another scope");
    if (!IsContainerName(container)) return refuseWrite(400, "no container name");

    BlobWriteSettings settings;
    uint64_t number = 0;
    {
        // Copying the settings gives the whole call one consistent set even if configure() runs
        // meanwhile. The number is used up even when the call is refused later, so blob numbers
        // can have gaps.
        std::lock_guard lock(m_mutex);
        settings = m_settings;
        number = ++m_counter;
    }
    if (settings.storage.empty() && !settings.sink) return refuseWrite(503, "no blob storage set");
    // The counter starts again with each new service object; the 12 random hex digits keep names
    // from repeating those of an earlier run.
    const std::string blob = "result-" + std::to_string(number) + "-" + hexOf(RandomBytes(6));
    std::string base = settings.sink ? consoleBase + "/sink" : settings.storage;
    if (settings.http) base.replace(0, base.find("://"), "http");
    if (!settings.sink) {
        if (const std::string error = m_makeContainer(settings, container); !error.empty())
            return refuseWrite(502, "container not made: " + error);
    }
    // The emulator takes the account as the first path segment. Container and blob must be the
    // names signed below.
    const std::string blobUri = base + "/" + kBlobDevAccount + "/" + container + "/" + blob;
    // The lifetime runs from the system clock; `now` serves to judge the token.
    const std::string expiry = SasTime(std::chrono::system_clock::now() + std::chrono::minutes(10));
    const std::string credentials = BlobServiceSas(
        kBlobDevAccount, settings.badSignature ? kWrongKey : kBlobDevAccountKey, container, blob, "cw", expiry);
    {
        std::lock_guard lock(m_mutex);
        m_issued.push_back(blobUri);
        // Trimmed after adding, so the list never stays above the limit and the oldest URL goes
        // first.
        if (m_issued.size() > kMaxIssued) m_issued.pop_front();
    }
    return {200,
            {{"blobUri", blobUri}, {"credentials", (settings.leadingQuestionMark ? "?" : "") + credentials}},
            "write signature for " + container + "/" + blob};
}

nlohmann::json BlobWriteService::issued() const {
    std::lock_guard lock(m_mutex);
    return nlohmann::json(m_issued);
}

}  // namespace console
