// Any bytes as an upload document of the result service, with and without a valid token: the parser
// takes or refuses them with a reason, what it takes describes as JSON text, and every answer is 200, 400
// or 401 with the reason.

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/console/core/ResultService.h"
#include "tools/console/core/fuzz/ConsoleFuzz.h"

namespace {

constexpr int64_t kNow = 1'800'000'000;

// The members are built in the order they are declared, and each needs the ones above it: pki
// opens the folder, tokens takes its id and key from pki, service refers to tokens, and token is
// issued last by tokens. Moving a field would hand a constructor something not yet built.
struct Fixture {
    Fixture()
        : folder(consolefuzz::NewStateFolder("console-result-document-fuzz")),
          pki(folder),
          tokens(pki.consoleIdN(), pki.tokenKey()),
          console(std::make_shared<const console::Identity>(console::ShareIdentity(pki.console()))),
          service(pki.consoleIdN(), tokens,
                  [this] { return std::vector<std::shared_ptr<const console::Identity>>{console}; }),
          token("Bearer " + tokens.issueFor("agent", "agent_support", kNow)) {}
    console::StateFolder folder;
    console::ConsolePki pki;
    console::TokenService tokens;
    std::shared_ptr<const console::Identity> console;
    console::ResultService service;
    std::string token;
};

// The service's callback captures the fixture's address, so the fixture is made once on the heap
// and stays there for the whole run.
Fixture& Shared() {
    static Fixture* fixture = new Fixture();
    return *fixture;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fixture& fixture = Shared();
    const std::string body(reinterpret_cast<const char*>(data), size);
    std::string why;
    if (const auto document = console::ParseResultDocument(body, why)) {
        // A payload of 32 bytes passes; an empty one, or one of 20 (20 % 16 = 4), aborts.
        if (!why.empty() || document->payload.empty() || document->payload.size() % 16 != 0) std::abort();
        (void)console::DescribeResultHeader(*document).dump();
    } else if (why.empty()) {
        std::abort();
    }
    // The valid token lets the body reach the parser behind the authorization check; the second
    // round offers the raw bytes as the header.
    for (const std::string& authorization : {fixture.token, body}) {
        const console::ResultAnswer answer =
            fixture.service.handle(fixture.pki.consoleIdN(), "agent", authorization, body, kNow);
        if (answer.status == 200) {
            if (!nlohmann::json::parse(answer.body).is_object()) std::abort();
            continue;
        }
        consolefuzz::CheckRefusal(answer.status, answer.outcome, answer.body);
    }
    // The service outlives each input, so its results pile up and the cap is really put to work.
    if (fixture.service.results().size() > console::ResultService::kMaxKept) std::abort();
    return 0;
}
