// Runs the agent credential, the credential store and the token client from a test bundle (secure store
// double and the REST service beside it), one command per stdin line, fields separated by tabs; prints
// the outcome and every log line ("LOG <category> <line>"), then "END".
#include <cstdio>

#include "Common/AgentKit/credentials/AgentCredential.h"
#include "Common/AgentKit/credentials/CredentialStore.h"
#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/web/JwtClient.h"
#include "Common/PlatformKit/certstore/CertificateStore.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "tests/support/FixedLog.h"
#include "tests/support/LineClient.h"

namespace {

using bxtest::say;

using bxtest::unescape;

// Makes any text fit on one output line: control bytes become \x and two hex digits, so a tab
// prints as \x09 and a line feed as \x0a. The backslash is escaped too, as \x5c, so a literal
// "\x09" in the input cannot be mistaken for an escaped tab. Bytes from 0x80 up, such as UTF-8
// sequences, pass unchanged.
std::string escape(const std::string& text) {
    std::string out;
    // The bytes are read as unsigned: with a signed char, those from 0x80 up would be negative,
    // fall below 0x20 and be escaped.
    for (const unsigned char c : text) {
        if (c < 0x20 || c == '\\') {
            // Four characters, such as \x1f, and the terminating zero.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out;
}

std::string plain(const qvstd::zeromemory_string& text) { return std::string(text.begin(), text.end()); }

// The first matching type wins, so order counts: the two specific REST errors are tested before
// CRestHttpException, and "Other" is left for what no test matched.
std::string kindOf(const pk::CException& e) {
    if (auto* t = dynamic_cast<const pk::CRestHttpTooManyRequestsException*>(&e))
        return "TooMany " + std::to_string(t->GetRetryAfterSeconds());
    if (dynamic_cast<const pk::CRestHttpUnauthorizedException*>(&e)) return "Unauthorized";
    if (dynamic_cast<const pk::CRestHttpException*>(&e)) return "Rest";
    if (dynamic_cast<const ::CUntrustedCertException*>(&e)) return "Untrusted";
    if (dynamic_cast<const pk::CJsonException*>(&e)) return "Json";
    if (dynamic_cast<const pk::CArgumentException*>(&e)) return "Argument";
    if (dynamic_cast<const pk::CInvalidOperationException*>(&e)) return "InvalidOperation";
    return "Other";
}

// The arguments exclude the command name. Exceptions are not caught here; they leave to the
// caller, which is given failure() to describe them.
void run(const std::string& command, const std::vector<std::string>& args) {
    // A missing field reads as an empty string, so a short line never indexes past the end of
    // args.
    const auto arg = [&](size_t i) { return i < args.size() ? unescape(args[i]) : std::string(); };
    auto& high = pk::CConfigurationStore::GetHighIntegrityStore();
    if (command == "setlow") {
        pk::CConfigurationStore::GetLowIntegrityStore().SetValue(arg(0), arg(1));
    } else if (command == "sethigh") {
        high.SetValue(arg(0), arg(1));
    } else if (command == "gethigh") {
        // Asking for existence first keeps a stored empty value ("VALUE " with nothing after it)
        // apart from an absent one ("NONE").
        say(high.ValueExists(arg(0)) ? "VALUE " + escape(high.GetValue(arg(0))) : "NONE");
    } else if (command == "delhigh") {
        high.DeleteValue(arg(0));
    } else if (command == "reset") {
        ak::CAgentEnvironment::ResetDefault(nullptr);
    } else if (command == "csr") {
        // With false, the agent certificate slot is emptied before the request is created.
        say("CSR " + pk::crypto::CCertificateStore().CreateAgentCertificationRequest(arg(0), false));
    } else if (command == "setnew") {
        pk::crypto::CCertificateStore().SetNewAgentCertificate(arg(0));
    } else if (command == "removecert") {
        pk::crypto::CCertificateStore().RemoveCertificate(pk::crypto::CertStoreName(std::stoi(arg(0))));
    } else if (command == "agentcert") {
        say("CERT " + pk::crypto::CCertificateStore().GetAgentCertificate().ToString());
    } else if (command == "setconsole") {
        // A command is a single line, so a PEM text cannot carry its own line ends; "|" occurs in
        // neither its Base64 nor its header lines.
        std::string pem = arg(0);  // "|" stands for a line end
        for (char& c : pem)
            if (c == '|') c = '\n';
        pk::crypto::CCertificateStore().SetConsoleCertificate(pem);
    } else if (command == "credential") {
        const auto credential = ak::CAgentCredential::Create();
        say("ID " + plain(credential.clientId));
        // The secret is handled as bytes and printed as Base64, which stays on one line whatever
        // the bytes are.
        say("SIG " + pk::CConvert::ToBase64String(
                         std::vector<uint8_t>(credential.clientSecret.begin(), credential.clientSecret.end())));
    } else if (command == "token") {
        say("TOKEN " + ak::web::CJwtClient::RequestToken(pk::CUrl(arg(0)), arg(1)));
    } else if (command == "clear") {
        ak::web::CJwtClient::ClearTokenCache();
    } else if (command == "cred-add") {
        const std::string user = arg(1), password = arg(2);
        ak::CCredentialStore::Add(arg(0), pk::CCredential(qvstd::zeromemory_string(user.begin(), user.end()),
                                                          qvstd::zeromemory_string(password.begin(), password.end())));
    } else if (command == "cred-get" || command == "cred-tryget") {
        // Get's result is wrapped in an optional so that both branches have one type and share the
        // printing below.
        const auto credential = command == "cred-get"
                                    ? qvstd::optional<pk::CCredential>(ak::CCredentialStore::Get(arg(0)))
                                    : ak::CCredentialStore::TryGet(arg(0));
        say(credential ? "CRED " + escape(plain(credential->userName)) + "\t" + escape(plain(credential->password))
                       : "NONE");
    } else if (command == "cred-ids") {
        std::string line = "IDS";
        // Each identifier brings its own leading tab, so an empty store prints just "IDS".
        for (const auto& id : ak::CCredentialStore::GetCredentialIds()) line += "\t" + escape(id);
        say(line);
    } else if (command == "cred-clear") {
        ak::CCredentialStore::Clear();
    } else {
        say("UNKNOWN " + command);
    }
}

// Rethrows the exception being handled to learn its type, so it may only be called while a handler
// is active; without one, the bare throw ends the program.
std::string failure() {
    try {
        throw;
    } catch (const pk::CException& e) {
        return kindOf(e) + " " + e.GetErrorMessage();
    }
}

}  // namespace

static int runProgram() {
    // Set up before the first command is served, so that the log lines of that command are
    // forwarded as well.
    bxtest::forwardLogLines(4, false);
    return bxtest::serveCommands(run, failure);
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram());
}
