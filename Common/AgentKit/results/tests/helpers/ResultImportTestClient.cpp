// Runs the HTTP import client from a test bundle (secure store double and the REST service beside it), one
// command per stdin line, fields separated by tabs; prints the outcome and every log line ("LOG <category>
// <line>"), then "END". Each token the client asks for is shown as "TOKEN-FOR <token service>"; a token
// service whose URL holds "refuse" fails. Each read of the default route's identity is shown as "IDENTITY".
#include <cstdio>
#include <memory>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/results/ResultImportClientHttp.h"
#include "Common/AgentKit/web/JwtClient.h"
#include "Common/PlatformKit/certstore/CertificateStore.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "tests/support/FixedLog.h"
#include "tests/support/LineClient.h"

namespace {

using bxtest::say;

using bxtest::unescape;

// "rp sts" pairs separated by "|".
std::vector<ak::policy::CRelyingParty> parties(const std::string& text) {
    std::vector<ak::policy::CRelyingParty> list;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('|', start);
        if (end == std::string::npos) end = text.size();
        const std::string pair = text.substr(start, end - start);
        const size_t space = pair.find(' ');
        list.emplace_back(pk::CUrl(pair.substr(0, space)), pk::CUrl(pair.substr(space + 1)));
        start = end + 1;
    }
    return list;
}

// "name: value" pairs separated by "|".
ak::policy::RouteHeaders headers(const std::string& text) {
    ak::policy::RouteHeaders list;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('|', start);
        if (end == std::string::npos) end = text.size();
        const std::string pair = text.substr(start, end - start);
        const size_t colon = pair.find(": ");
        list.emplace_back(pair.substr(0, colon), pair.substr(colon + 2));
        start = end + 1;
    }
    return list;
}

std::string tokenFor(const pk::CUrl& url) {
    const std::string text = url.ToString();
    say("TOKEN-FOR " + text);
    if (text.find("refuse") != std::string::npos)
        throw pk::CInvalidOperationException("the token service refused", "tokenFor", __FILE__, __LINE__);
    return ak::results::CResultImportClientHttp::DefaultTokenProvider(url);
}

std::pair<pk::CGuid, std::string> identity() {
    say("IDENTITY");
    return ak::results::CResultImportClientHttp::CurrentIdentity();
}

std::unique_ptr<ak::results::CResultImportClientHttp> client;

void run(const std::string& command, const std::vector<std::string>& args) {
    const auto arg = [&](size_t i) { return i < args.size() ? unescape(args[i]) : std::string(); };
    if (command == "setlow") {
        pk::CConfigurationStore::GetLowIntegrityStore().SetValue(arg(0), arg(1));
    } else if (command == "reset") {
        ak::CAgentEnvironment::ResetDefault(nullptr);
    } else if (command == "csr") {
        say("CSR " + pk::crypto::CCertificateStore().CreateAgentCertificationRequest(arg(0), false));
    } else if (command == "setnew") {
        pk::crypto::CCertificateStore().SetNewAgentCertificate(arg(0));
    } else if (command == "agentcert") {
        say("CERT " + pk::crypto::CCertificateStore().GetAgentCertificate().ToString());
    } else if (command == "setconsole") {
        std::string pem = arg(0);  // "|" stands for a line end
        for (char& c : pem)
            if (c == '|') c = '\n';
        pk::crypto::CCertificateStore().SetConsoleCertificate(pem);
    } else if (command == "default") {
        client = std::make_unique<ak::results::CResultImportClientHttp>(parties(arg(0)), tokenFor, identity);
    } else if (command == "custom") {
        const auto verb = pk::web::StringToHttpVerb(arg(0));
        client =
            std::make_unique<ak::results::CResultImportClientHttp>(parties(arg(1)), *verb, headers(arg(2)), tokenFor);
    } else if (command == "send") {
        client->SendResult(arg(0), arg(1));
        say("SENT " + std::to_string(client->PreferredRelyingParty()));
    } else {
        say("UNKNOWN " + command);
    }
}

std::string failure() {
    try {
        throw;
    } catch (const ak::results::CResultImportTransientError& e) {
        return "Transient " + e.GetErrorMessage() + " in " + e.GetFunctionName();
    } catch (const pk::CException& e) {
        return "Other " + e.GetErrorMessage();
    }
}

}  // namespace

static int runProgram() {
    bxtest::forwardLogLines(4, false);
    return bxtest::serveCommands(run, failure);
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram());
}
