// Runs check-in calls and agent certification from a test bundle (secure store service and the REST service
// beside it), one command per stdin line, fields separated by tabs; prints the outcome and every log line
// ("LOG <category> <line>"), then "END". The policy test client's commands (slots, policy) are answered too.
#include <cstdio>
#include <set>
#include <sstream>

#include "Common/AgentKit/TelemetryDataManager.h"
#include "Common/AgentKit/checkin/AgentCertification.h"
#include "Common/AgentKit/checkin/AgentCheckIn.h"
#include "Common/AgentKit/checkin/CheckInClient.h"
#include "Common/AgentKit/credentials/CredentialStore.h"
#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/AgentKit/registration/AgentRegistration.h"
#include "Common/AgentKit/web/JwtClient.h"
#include "Common/PlatformKit/certstore/CertificateStore.h"
#include "Common/PlatformKit/certstore/CertificateStoreServices.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Json.h"
#include "Common/PlatformKit/environment/Environment.h"
#include "Common/PlatformKit/io/AtomicDataCache.h"
#include "Common/PlatformKit/update/CertificateConfiguration.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "tests/support/FixedLog.h"
#include "tests/support/LineClient.h"
#include "tests/support/PolicyTestCommands.h"
#include "tests/support/QaCertificate.h"
#include "tests/support/StoreCommands.h"

namespace {

using namespace ak::checkin;
using bxtest::say;

// Turns an exception into the word the tests expect after "THROW". The first match wins, so the
// narrower kinds are asked first: a 401 must be named Unauthorized before the general Rest check
// sees it, and OutOfRange comes before Argument.
std::string kindOf(const pk::CException& e) {
    if (dynamic_cast<const pk::CRestHttpUnauthorizedException*>(&e)) return "Unauthorized";
    if (dynamic_cast<const pk::CRestHttpException*>(&e)) return "Rest";
    if (dynamic_cast<const pk::CJsonException*>(&e)) return "Json";
    if (dynamic_cast<const pk::CArgumentOutOfRangeException*>(&e)) return "OutOfRange";
    if (dynamic_cast<const pk::CArgumentException*>(&e)) return "Argument";
    if (dynamic_cast<const pk::CInvalidOperationException*>(&e)) return "InvalidOperation";
    return "Other";
}

// Empty text gives no parts, so an empty list field means an empty list and not a list with one
// empty id. Empty parts in the middle are kept, but std::getline yields nothing after a final
// separator: "a||b" has three parts, "a|" only one.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    if (text.empty()) return parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
    return parts;
}

// Reads the two addresses from the low integrity store at every call, so a client made for one
// command uses what an earlier "register" or "setlow" has left there.
ak::policy::CRelyingParty relyingParty() {
    auto& low = pk::CConfigurationStore::GetLowIntegrityStore();
    return {pk::CUrl(low.GetValue("supportServiceUri")), pk::CUrl(low.GetValue("supportServiceStsUrl"))};
}

// policy serial, credentials serial, acknowledged ids (","), engine status (Base64), running policy id,
// running policy version, thumbprint (Base64), capability versions ("type|name|id|version", ";"), report only.
CCheckInRequestData requestOf(const std::vector<std::string>& f) {
    // Every field is read with at(), so a command line with fewer than nine fields throws instead
    // of reading past the end.
    std::vector<pk::CGuid> acknowledged;
    for (const auto& id : split(f.at(2), ',')) acknowledged.emplace_back(id);
    std::vector<ak::policy::CCapabilityVersion> versions;
    // Each entry needs all four parts; "Manifest|Main|<id>|4" gives the type, the name, the id and
    // version 4.
    for (const auto& entry : split(f.at(7), ';')) {
        const auto parts = split(entry, '|');
        ak::policy::CCapabilityVersion version;
        version.type = parts.at(0);
        version.versionName = parts.at(1);
        version.versionId = pk::CGuid(parts.at(2));
        version.version = std::stoi(parts.at(3));
        versions.push_back(version);
    }
    // An empty policy id or version becomes nullopt, not a zero value, which is what keeps the
    // member out of the request body. Empty Base64 text stands for no bytes.
    return CCheckInRequestData(std::stoull(f.at(0)), std::stoull(f.at(1)), std::move(acknowledged),
                               pk::CConvert::FromBase64String(f.at(3)),
                               f.at(4).empty() ? std::nullopt : std::optional<pk::CGuid>(pk::CGuid(f.at(4))),
                               f.at(5).empty() ? std::nullopt : std::optional<uint64_t>(std::stoull(f.at(5))),
                               pk::CConvert::FromBase64String(f.at(6)), std::move(versions), f.at(8) == "1");
}

// The telemetry events recorded since the last "events" command, each as the queue stores it.
class RecordingQueue : public pk::IDataCacheBackend {
public:
    // Reads the queued JSON back into an event and keeps it as "name|key=value". Leaving out the
    // common properties, such as the agent id and the version, lets the tests compare whole lines
    // with fixed text.
    void Write(const std::string& text) override {
        const ak::diagnostics::CAppInsightsEvent event{pk::CJsonObject(text)};
        // The common properties every event carries are the telemetry's own.
        static const std::set<std::string> common = {"agent id",    "console id",  "platform version",
                                                     "sdk version", "api version", "brand"};
        std::string line = event.GetName();
        for (const auto& [key, value] : event.GetProperties())
            if (!common.count(key)) line += "|" + key + "=" + value;
        lines.push_back(line);
    }
    // Hands nothing back: the events stay in the list below, where the "events" command finds
    // them.
    std::vector<std::string> Read(bool) override { return {}; }
    std::vector<std::string> lines;
};

// One queue for the life of the process. Each command makes its own telemetry object, and they all
// write here, so events of several commands add up until "events" is called.
RecordingQueue& recorded() {
    static RecordingQueue queue;
    return queue;
}

// Where the check-in and the certification this client runs send their events.
ak::diagnostics::CTelemetryDataManager telemetry() { return ak::diagnostics::CTelemetryDataManager(recorded()); }

// Prints the reply on one line. The flag comes out as 0 or 1, and each attachment type is followed
// by a comma, so a single type 5 reads "types=5," and no attachments read "types=".
void sayReply(const CCheckInResponseData& reply) {
    std::string line = "CHECKIN uninstall=" + std::to_string(reply.uninstall) +
                       " policy=" + std::to_string(reply.policyAssignmentSerialNumber) +
                       " credentials=" + std::to_string(reply.credentialsSerialNumber) + " types=";
    for (const auto& attachment : reply.attachments) line += std::to_string(int(attachment.attachmentType)) + ",";
    line += " latestPolicy=" + pk::CConvert::ToBase64String(reply.latestPolicy);
    say(line);
}

void run(const std::string& command, const std::vector<std::string>& args) {
    // A field that was not sent reads as empty, so a command can be given without its optional
    // fields.
    const auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
    // The shared store commands are tried first, then the commands below, and the policy commands
    // last. A name added here has no effect if the store commands already answer it.
    if (bxtest::serveStoreCommand(command, args)) return;
    if (command == "register") {
        const std::string cookie = arg(1);
        // The cookie goes into a zeromemory_string because the registration takes it in that type.
        ak::registration::CRegistrationAuthentication auth{
            ak::registration::CRegistrationAuthentication::kEnrolmentCookie,
            qvstd::zeromemory_string(cookie.begin(), cookie.end())};
        const bool full = ak::registration::CAgentRegistration::RegisterAgentWithCookie(pk::CUrl(arg(0)), auth, false);
        // Done after the registration because later commands, such as "consoleid" and "mode", read
        // the default environment and must see the new registration.
        ak::CAgentEnvironment::ResetDefault(nullptr);
        say(full ? "REGISTERED" : "PROVISIONAL");
    } else if (command == "host") {
        // The five values are separated by tabs even when one is empty, so the reader can rely on
        // their positions.
        const pk::CEnvironment environment;
        say("HOST " + environment.GetHostName() + "\t" + environment.GetFqdn() + "\t" + environment.GetDnsDomain() +
            "\t" + environment.GetNetbiosDomain() + "\t" + environment.GetPlatformInfo().ToJson().Serialize());
    } else if (command == "consoleid") {
        say("CONSOLE " + ak::CAgentEnvironment::GetDefault()->GetConsoleId().ToString('N'));
    } else if (command == "checkin") {
        // The same client as often as asked: its token is requested once.
        CCheckInClient client(relyingParty());
        // The first field is the repeat count, with 1 for an empty one; the second is the agent
        // version.
        const int times = arg(0).empty() ? 1 : std::stoi(arg(0));
        const std::vector<std::string> fields(args.begin() + 2, args.end());
        // Prints a reply after each call. An exception ends the loop, and the remaining check-ins
        // are not made.
        for (int i = 0; i < times; ++i) sayReply(client.CheckIn(requestOf(fields), arg(1)));
    } else if (command == "clear-tokens") {
        // The cache outlives the single client objects, which is why a test that counts token
        // requests has to empty it by command.
        ak::web::CJwtClient::ClearTokenCache();
    } else if (command == "update") {
        CCheckInClient client(relyingParty());
        client.UpdateCertificate(pk::CGuid(arg(0)), pk::crypto::CCertificateStore().GetAgentCertificate());
        say("UPDATED");
    } else if (command == "request") {
        CCheckInClient client(relyingParty());
        // Either part may be empty and is still printed with its label, so a reply without a
        // certificate reads "ISSUED ", a tab and then the chain.
        const auto reply = client.Recertifiy(pk::CConvert::FromBase64String(arg(0)));
        say("ISSUED " + pk::CConvert::ToBase64String(reply.issuedCertificate) + "\tCHAIN " +
            pk::CConvert::ToBase64String(reply.certificateChain));
    } else if (command == "csr") {
        say("CSR " + pk::crypto::CCertificateStore().CreateAgentCertificationRequest(arg(0), true));
    } else if (command == "agentcert") {
        const auto certificate = pk::crypto::CCertificateStore().GetAgentCertificate();
        say("CERT " + certificate.ToString() + "\t" + certificate.GetNotBefore().ToDotNetRoundTripString() + "\t" +
            certificate.GetNotOnOrAfter().ToDotNetRoundTripString());
    } else if (command == "qa") {
        bxtest::InstallQaCertificate();
        bxtest::SetQaOverrides(arg(0));
    } else if (command == "noqa") {
        bxtest::RemoveQaOverrides();
    } else if (command == "state") {
        say("STATE " + CertificateStateExt::ToString(CAgentCertification::GetCertificationState()));
    } else if (command == "recertify") {
        CCheckInClient client(relyingParty());
        // A refused recertification arrives here as false, not as an exception, and so gets an
        // answer of its own instead of a "THROW" line.
        say(CAgentCertification::RecertifyAgent(client, telemetry()) ? "RECERTIFIED" : "NOT RECERTIFIED");
    } else if (command == "submit") {
        CCheckInClient client(relyingParty());
        // When no certificate is waiting this throws, and "SUBMITTED" is not printed.
        CAgentCertification::SubmitCertificateChange(client, telemetry());
        say("SUBMITTED");
    } else if (command == "commit") {
        // "NOTHING" means that there was no pending certificate to put into use.
        say(pk::crypto::CCertificateStore().CommitPendingAgentCertificate() ? "COMMITTED" : "NOTHING");
    } else if (command == "certid") {
        say("ID " + CAgentCertification::GetCertificationId().ToString('D'));
    } else if (command == "sethigh") {
        pk::CConfigurationStore::GetHighIntegrityStore().SetValue(arg(0), arg(1));
    } else if (command == "gethigh") {
        auto& high = pk::CConfigurationStore::GetHighIntegrityStore();
        // Existence is asked first, so a missing value ("NONE") can be told from one that is
        // stored but empty ("VALUE " with nothing after it).
        say(high.ValueExists(arg(0)) ? "VALUE " + high.GetValue(arg(0)) : "NONE");
    } else if (command == "delhigh") {
        pk::CConfigurationStore::GetHighIntegrityStore().DeleteValue(arg(0));
    } else if (command == "agentcheckin") {
        // report only (0/1), engines ("name|version|attribute=value,…" joined by ";"), agent version
        std::vector<CEngineStatus> engines;
        // For example "scan|1.2|mode=on,level=3" gives an engine "scan" of version 1.2 with two
        // attributes. Name and version are required; the third part may be left out.
        for (const auto& text : split(arg(1), ';')) {
            const auto parts = split(text, '|');
            CEngineStatus engine{parts.at(0), parts.at(1), {}};
            if (parts.size() > 2)
                for (const auto& pair : split(parts[2], ',')) {
                    // Cuts at the first equals sign, so a value may contain further ones: "a=b=c"
                    // gives the name "a" and the value "b=c".
                    const size_t equals = pair.find('=');
                    engine.attributes.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
                }
            engines.push_back(engine);
        }
        // The fields come in another order than the call takes them: report only is first on the
        // line and the agent version third.
        const CCheckInResult result = CAgentCheckIn::CheckIn(arg(2), engines, arg(0) == "1", telemetry());
        char changes[16];
        // The changes are printed as hexadecimal with at least two digits, so a value of 5 reads
        // 0x05 and single bits are easy to compare.
        std::snprintf(changes, sizeof changes, "0x%02X", result.changes);
        say("RESULT uninstall=" + std::to_string(result.uninstall) + " changes=" + changes);
    } else if (command == "servers") {
        // Each server adds one tab-separated field with its two addresses divided by a space, in
        // the order of the list.
        std::string line = "SERVERS";
        for (const auto& server : CAgentCheckIn::GetServerList())
            line += "\t" + server.rpUri.ToString() + " " + server.stsUri.ToString();
        say(line);
    } else if (command == "credentials") {
        // Test-only: the stored secrets themselves, to compare with what the console sent.
        std::string line = "CREDENTIALS";
        for (const auto& id : ak::CCredentialStore::GetCredentialIds()) {
            // User name and password are copied character by character into ordinary strings,
            // because the line to print is one.
            const pk::CCredential credential = ak::CCredentialStore::Get(id);
            line += "\t" + id + "=" + std::string(credential.userName.begin(), credential.userName.end()) + ":" +
                    std::string(credential.password.begin(), credential.password.end());
        }
        say(line);
    } else if (command == "policyinfo") {
        // Leaves the command at once when there is no policy, so the line below asks for one only
        // if it exists.
        if (!ak::policy::CPolicyStore::HasPolicy()) return say("NOPOLICY");
        const auto& info = ak::policy::CPolicyStore::GetPolicy()->policyInformation;
        say("POLICY " + std::to_string(info.ver) + "|" + info.name + "|" + info.version.ToString('D'));
    } else if (command == "consolethumb") {
        say("THUMB " + pk::crypto::CCertificateStore().GetConsoleCertificate().GetThumbprint());
    } else if (command == "usage") {
        const auto certificate =
            pk::crypto::CCertificateStoreServicesFactory::Create()->GetCertificateByUsageType(arg(0), nullptr);
        // A missing result and an empty one both read "NONE"; the null check has to come first
        // because the second test looks into the result.
        say(certificate && !certificate->empty() ? "USAGE " + pk::crypto::CCertificate(*certificate).GetThumbprint()
                                                 : "NONE");
    } else if (command == "nottrusted") {
        const pk::crypto::CCertificate certificate(arg(0));
        say(pk::update::CCertificateConfiguration::IsNotTrusted(certificate) ? "NOTTRUSTED" : "TRUSTED");
    } else if (command == "mode") {
        say("MODE " + std::to_string(int(ak::CAgentEnvironment::GetDefault()->GetRegistrationMode())));
    } else if (command == "events") {
        std::string line = "EVENTS";
        for (const auto& event : recorded().lines) line += "\t" + event;
        // Emptied after the line is built, so each event is reported once and the next call
        // without new events gives just "EVENTS".
        recorded().lines.clear();
        say(line);
    } else if (!policytest::RunPolicyCommand(command, args)) {
        // A misspelled command gets an answer that a test can see, instead of silence.
        say("UNKNOWN " + command);
    }
}

}  // namespace

// Log forwarding is set up before the first command is served, so the lines a command logs reach
// the test along with its answer.
static int runProgram() {
    bxtest::forwardLogLines(5, true);
    // The second function describes a failed command. Its bare "throw;" raises the current
    // exception again to find its type, so it may only be called while an exception is being
    // handled. Exceptions not derived from CException pass through it.
    const int status = bxtest::serveCommands(run, []() -> std::string {
        try {
            throw;
        } catch (const pk::CException& e) {
            return kindOf(e) + " " + e.GetErrorMessage();
        }
    });
    return status;
}

// The context with the test log has to exist before commands are served, since they run inside it.
// The command loop ends first, and its status then becomes the argument of the exit call.
int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram());
}
