// Runs registration from a test bundle (secure store double and the REST service beside it), one command
// per stdin line, fields separated by tabs; prints the outcome and every log line ("LOG <category>
// <line>"), then "END".
#include <iostream>
#include <sstream>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/registration/AgentRegistration.h"
#include "Common/PlatformKit/certstore/CertificateStore.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "tests/support/FixedLog.h"
#include "tests/support/LineClient.h"
#include "tests/support/StoreCommands.h"

namespace {

using ak::registration::CAgentRegistration;
using ak::registration::CRegistrationAuthentication;
using bxtest::say;

// The first matching cast wins, so a type derived from another one in this list has to be tested
// before its base. What matches none of them is reported as "Other".
std::string kindOf(const pk::CException& e) {
    if (dynamic_cast<const ::CUntrustedCertException*>(&e)) return "Untrusted";
    if (dynamic_cast<const pk::CRestHttpException*>(&e)) return "Rest";
    if (dynamic_cast<const pk::CJsonException*>(&e)) return "Json";
    if (dynamic_cast<const pk::CInvalidOperationException*>(&e)) return "InvalidOperation";
    return "Other";
}

// The text is copied through iterators because the authentication takes its own string type, not a
// std::string.
CRegistrationAuthentication auth(uint32_t type, const std::string& cookie) {
    return {type, qvstd::zeromemory_string(cookie.begin(), cookie.end())};
}

std::string describe(const pk::crypto::CCertificate& certificate) {
    if (certificate.IsEmpty()) return "EMPTY";
    return "SUBJECT " + certificate.GetSubjectName() + "\tISSUER " + certificate.GetIssuerName() + "\tDER " +
           certificate.ToString();
}

// Store commands are offered first, so a name handled there never reaches the branches below.
// Nothing is caught here: a failing step leaves through the exception, and the handler in
// runProgram turns it into the reply.
void run(const std::string& command, const std::vector<std::string>& args) {
    // A missing field reads as an empty string instead of running past the end. For a numeric
    // field that still fails, as std::stoul throws on empty text.
    const auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
    if (bxtest::serveStoreCommand(command, args)) return;
    if (command == "policies") {
        const auto policies =
            CAgentRegistration::FindAvailablePolicies(pk::CUrl(arg(0)), auth(uint32_t(std::stoul(arg(1))), arg(2)));
        // Selection 1 with the policies "A" and "B c" gives "POLICIES 1", then each name behind a
        // tab, so names may contain spaces.
        std::string line = "POLICIES " + std::to_string(policies.currentSelection);
        for (const auto& name : policies.policyNames) line += "\t" + name;
        say(line);
    } else if (command == "register-policy") {
        const bool full = CAgentRegistration::RegisterAgentForPolicy(arg(0), pk::CUrl(arg(1)),
                                                                     auth(uint32_t(std::stoul(arg(2))), arg(3)), false);
        say(full ? "REGISTERED" : "PROVISIONAL");
    } else if (command == "register-cookie") {
        // The authentication type is fixed here, so this command takes only the URL and the
        // cookie.
        const bool full = CAgentRegistration::RegisterAgentWithCookie(
            pk::CUrl(arg(0)), auth(CRegistrationAuthentication::kEnrolmentCookie, arg(1)), false);
        say(full ? "REGISTERED" : "PROVISIONAL");
    } else if (command == "mode") {
        // The default environment is reset first, so that the mode is not read from an object set
        // up before this command.
        ak::CAgentEnvironment::ResetDefault(nullptr);
        say("MODE " + std::to_string(int(ak::CAgentEnvironment::GetDefault()->GetRegistrationMode())));
    } else if (command == "agentcert") {
        say(describe(pk::crypto::CCertificateStore().GetAgentCertificate()));
    } else if (command == "consolecert") {
        say(describe(pk::crypto::CCertificateStore().GetConsoleCertificate()));
    } else if (command == "state") {
        say("STATE " +
            std::string(pk::crypto::CertificateStateExt::ToString(pk::crypto::CCertificateStore().GetState())));
    } else {
        say("UNKNOWN " + command);
    }
}

}  // namespace

static int runProgram() {
    bxtest::forwardLogLines(4, false);
    // The handler has to be called while an exception is being handled: its bare throw raises that
    // exception again to sort it by type, and without a current one it would end the process. An
    // exception that is not a CException leaves the handler.
    return bxtest::serveCommands(run, []() -> std::string {
        try {
            throw;
        } catch (const ::CUntrustedCertException& e) {
            // This type has its own branch because the reply also carries the refused certificate,
            // in a field after a tab.
            return "Untrusted " + e.GetErrorMessage() + "\tCERT " + e.GetCertificate();
        } catch (const pk::CException& e) {
            return kindOf(e) + " " + e.GetErrorMessage();
        }
    });
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    // The context must exist before commands are served, as it installs the test log.
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram());
}
