// Any bytes as the body of each agent support call, past the token check and with the bytes as the token, and
// as the settings, credentials and attachments a test assigns: every answer is 200, 400 or 401 and every
// refusal says why.

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "tools/console/core/AgentSupportService.h"
#include "tools/console/core/fuzz/ConsoleFuzz.h"

namespace {

struct Fixture {
    Fixture()
        : folder(consolefuzz::NewStateFolder("console-agent-support-fuzz")),
          pki(folder),
          tokens(pki.consoleIdN(), pki.tokenKey()),
          service(pki, tokens) {}
    console::StateFolder folder;
    console::ConsolePki pki;
    console::TokenService tokens;
    console::AgentSupportService service;
};

Fixture& Shared() {
    static Fixture* fixture = new Fixture();
    return *fixture;
}

void Check(const console::SupportAnswer& answer) {
    if (answer.status == 200) {
        if (!nlohmann::json::parse(answer.body).is_object()) std::abort();
        return;
    }
    consolefuzz::CheckRefusal(answer.status, answer.outcome, answer.body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Fixture& fixture = Shared();
    const std::string consoleId = fixture.pki.consoleIdN();
    for (const auto call : {console::SupportCall::Synchronize, console::SupportCall::UpdateCertificate,
                            console::SupportCall::RequestCertificate}) {
        Check(fixture.service.handle(call, consoleId, "a", "Bearer " + text, "{}", 1'800'000'000));
        Check(fixture.service.handle(call, consoleId, "a", text, text, 1'800'000'000));
        Check(fixture.service.answer(call, "a", text, 1'800'000'000));
    }
    // The settings and assignments a test would send; every refusal is a reason, never a crash.
    fixture.service.configure(text);
    nlohmann::json result;
    fixture.service.assignCredentials(text, result);
    fixture.service.addAttachments(text, 1'800'000'000, result);
    fixture.service.requestUninstall(text, result);
    // The policy's engines with their signer rules and its maintenance window (the container is not signed
    // here: the builders are what reads the input).
    if (const auto spec = nlohmann::json::parse(text, nullptr, false); spec.is_object()) {
        for (const char* member : {"engineList", "maintenanceWindow"}) {
            const auto given = spec.find(member);
            if (given == spec.end()) continue;
            try {
                if (std::string(member) == "engineList")
                    console::PolicyEngineElements(*given, "mac:*:14.2.1:x64");
                else
                    console::MaintenanceWindowPart(*given);
            } catch (const std::invalid_argument& e) {
                if (std::string(e.what()).empty()) std::abort();
            }
        }
    }
    Check(fixture.service.answer(console::SupportCall::Synchronize, "a", text, 1'800'000'000));
    return 0;
}
