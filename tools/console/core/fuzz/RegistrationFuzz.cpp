// Any bytes as a registration body and as an agent's certificate request: a request is answered 200, 400
// or 401, every refusal says why, and issuing either gives a certificate or a reason.

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/console/core/RegistrationService.h"
#include "tools/console/core/TokenRequest.h"
#include "tools/console/core/fuzz/ConsoleFuzz.h"

namespace {

struct Fixture {
    Fixture() : folder(consolefuzz::NewStateFolder("console-registration-fuzz")), pki(folder), service(pki) {
        if (!service.configure(R"({"cookies":["c"],"passphrases":{"p":{"policies":["P"]}}})").empty()) std::abort();
    }
    console::StateFolder folder;
    console::ConsolePki pki;
    console::RegistrationService service;
};

Fixture& Shared() {
    static Fixture* fixture = new Fixture();
    return *fixture;
}

void Check(const console::RegistrationAnswer& answer) {
    if (answer.status == 200) {
        if (answer.agentId.empty() || answer.agentKey.empty()) std::abort();
        return;
    }
    consolefuzz::CheckRefusal(answer.status, answer.outcome, answer.body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Fixture& fixture = Shared();
    Check(fixture.service.registerAgent(text, "https://localhost:1", 1'800'000'000));
    // The bytes as the request of an otherwise good body.
    const std::string request = console::EncodeBase64(std::vector<uint8_t>(data, data + size));
    Check(fixture.service.registerAgent(
        nlohmann::json{{"agentId", "a"}, {"certRequest", request}, {"authorizationCookie", "c"}}.dump(),
        "https://localhost:1", 1'800'000'000));
    std::string commonName, why;
    if (!console::IssueFromRequest(request, fixture.pki.authority(), 1'800'000'000, 0, 60, commonName, why) &&
        why.empty())
        std::abort();
    return 0;
}
