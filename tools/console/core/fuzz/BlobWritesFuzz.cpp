// Any bytes as the settings of the signature service's write mode (POST /settings/blob-writes) and as the
// container and authorization of a write request: settings are taken or refused with a reason, a request is
// answered 200, 400, 401, 502 or 503 with a reason, and a signature is handed out only for a valid token of
// the result scope and a container name the blob service takes.

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/console/core/BlobWrites.h"
#include "tools/console/core/TokenService.h"

namespace {

constexpr int64_t kNow = 1'800'000'000;

struct Fixture {
    Fixture()
        : tokens("00112233445566778899aabbccddeeff", std::string(32, 'k')),
          service(tokens, [this](const console::BlobWriteSettings&, const std::string&) { return containerError; }),
          token("Bearer " + tokens.issueFor("agent", "agent_support", kNow)),
          otherScope("Bearer " + tokens.issueFor("agent", "other", kNow)) {}
    console::TokenService tokens;
    std::string containerError;
    console::BlobWriteService service;
    std::string token;
    std::string otherScope;
};

Fixture& Shared() {
    static Fixture* fixture = new Fixture();
    return *fixture;
}

void Check(const console::BlobWriteAnswer& answer, const std::string& container, bool valid) {
    switch (answer.status) {
        case 200:
            if (!valid || !console::BlobWriteService::IsContainerName(container)) std::abort();
            if (!answer.body.at("blobUri").is_string() || !answer.body.at("credentials").is_string()) std::abort();
            break;
        case 400:
        case 401:
        case 502:
        case 503:
            if (answer.outcome.empty() || answer.body.value("error", "").empty()) std::abort();
            break;
        default:
            std::abort();
    }
    (void)answer.body.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fixture& fixture = Shared();
    const std::string text(reinterpret_cast<const char*>(data), size);
    nlohmann::json result;
    if (const std::string error = fixture.service.configure(text, result); error.empty()) {
        if (!result.is_object()) std::abort();
    } else if (!result.is_null()) {
        std::abort();
    }
    fixture.containerError = size % 2 ? "refused" : "";
    const std::string base = "https://127.0.0.1:1";
    Check(fixture.service.handle(text, fixture.token, base, kNow), text, true);
    Check(fixture.service.handle("results", fixture.token, base, kNow), "results", true);
    Check(fixture.service.handle(text, fixture.otherScope, base, kNow), text, false);
    Check(fixture.service.handle(text, text, base, kNow), text, text == fixture.token);
    Check(fixture.service.handle(text, "Bearer " + text, base, kNow), text, "Bearer " + text == fixture.token);
    if (fixture.service.issued().size() > 1000) std::abort();
    return 0;
}
