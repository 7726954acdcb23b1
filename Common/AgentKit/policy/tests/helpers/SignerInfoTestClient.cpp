// Asks for engine signer information from a test bundle, one command per stdin line (arguments separated by
// tabs); prints the outcome, then "END". The engines' packages are for the machine's platform.
#include <iostream>
#include <sstream>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/policy/EngineSignerInfo.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/PlatformKit/certstore/CertificateStore.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/io/File.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "tests/support/FixedLog.h"
#include "tests/support/LineClient.h"

namespace {

using ak::policy::CSignerInfo;
using ak::policy::EngineSignerInfo;
using bxtest::say;

// Handles one command. Missing arguments read as empty strings through arg, so a short line
// reaches the called function with "" instead of indexing past the end of args.
void run(const std::string& command, const std::vector<std::string>& args) {
    const auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
    if (command == "set") {
        pk::CConfigurationStore::GetLowIntegrityStore().SetValue(arg(0), arg(1));
    } else if (command == "reset") {
        ak::CAgentEnvironment::ResetDefault(nullptr);
    } else if (command == "setconsole") {
        pk::crypto::CCertificateStore().SetConsoleCertificate(arg(0));
    } else if (command == "setpolicy") {
        say(ak::policy::CPolicyStore::SetPolicyData(pk::io::CFile::Read(arg(0))) ? "YES" : "NO");
    } else if (command == "signer") {
        // "SIGNER any|list <subject>…" or "NONE"
        const auto info = EngineSignerInfo::GetSignerInfoForEngine(arg(0));
        if (!info) return say("NONE");
        // When any signer is trusted, the subjects still follow on the line if there are any.
        std::string line = info->trustAnySigner ? "SIGNER any" : "SIGNER list";
        for (const auto& subject : info->subjects) line += " " + subject;
        say(line);
    } else if (command == "register") {
        // key, "any" or "list", subjects…; several keys separated by a "|" argument
        std::map<std::string, CSignerInfo> infos;
        // Each round reads one key with its settings. For k1, any, |, k2, list, CN=a the index
        // stops at 2 on the "|", moves to 3, and the second round gives k2 the single subject
        // CN=a.
        for (size_t i = 0; i < args.size();) {
            const std::string key = args[i++];
            CSignerInfo info;
            info.trustAnySigner = arg(i++) == "any";
            while (i < args.size() && args[i] != "|") info.subjects.push_back(args[i++]);
            // Steps over the "|"; after the last key it only moves the index further past the end,
            // which ends the loop.
            ++i;
            // emplace keeps the first entry when a key is repeated, so a later group with the same
            // key has no effect.
            infos.emplace(key, info);
        }
        EngineSignerInfo::RegisterTemporarySignerInfos(infos);
    } else if (command == "unregister") {
        EngineSignerInfo::UnregisterTemporarySignerInfos(args);
    } else {
        say("UNKNOWN " + command);
    }
}

}  // namespace

static int runProgram() {
    return bxtest::serveCommands(run, []() -> std::string {
        try {
            // Rethrows the exception being handled to get at its text, so this function may only
            // be called from inside a catch block; with no active exception the bare throw ends
            // the process.
            throw;
        } catch (const std::exception& e) {
            return e.what();
        }
    });
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram());
}
