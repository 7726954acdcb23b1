// Runs the certificate store, its services and the certificate configuration from a test bundle, one
// command per stdin line (words separated by one blank); prints the outcome and every log line
// ("LOG <category> <line>"), then "END".
#include <cstdlib>
#include <string>
#include <vector>

#include "Common/AgentKit/checkin/CertificateState.h"
#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/PlatformKit/certstore/CertificateStore.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/update/CertificateConfiguration.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Certificates/CertificateCache.h"
#include "Mac/Common/Certificates/CertificateStoreServices.h"
#include "Mac/Common/Certificates/CertificateStoreServicesClient.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/IPC/KeyValueIPCManager.h"
#include "Mac/Common/Logging/BXLog.h"
#include "tests/support/FixedLog.h"
#include "tests/support/LineClient.h"

namespace {

using bxtest::say;

// A null error prints as "nil", so a call that failed without giving an error stays distinct from
// one that gave a code and a description, printed as "5 text" for code 5.
std::string failure(const ns::ErrorPtr& error) {
    return error ? std::to_string(error->code()) + " " + error->localizedDescription() : "nil";
}

void sayCertificate(const pk::crypto::CCertificate& certificate) {
    say(certificate.IsEmpty() ? "EMPTY" : "CERT " + certificate.ToString());
}

// The presence of data alone decides the outcome; the error is read only when there is none. The
// bytes are made into a certificate again so that the line carries its text form.
void sayData(const std::optional<ns::Data>& data, const ns::ErrorPtr& error) {
    say(data ? "DATA " + pk::crypto::CCertificate(*data).ToString() : "NIL " + failure(error));
}

void sayBool(bool ok, const ns::ErrorPtr& error) { say(ok ? "YES" : "NO " + failure(error)); }

void saySetting(const std::optional<TrustSetting>& setting, const ns::ErrorPtr& error) {
    say(setting ? "SETTING " + std::to_string(setting->setting()) : "NIL " + failure(error));
}

// The words of a command after its name, one blank between each.
class Words {
public:
    // Keeps only a reference, so the vector must outlive this object; in run() it is the caller's
    // argument and does.
    explicit Words(const std::vector<std::string>& words) : words_(words) {}
    // An index past the end yields an empty string, so a command sent with too few words still
    // runs, with empty arguments, and does not read outside the vector.
    std::string operator[](size_t i) const { return i < words_.size() ? words_[i] : std::string(); }
    // atoi gives 0 for a missing or non-numeric word, so "get" without a number asks for
    // CertStoreName(0).
    int number(size_t i) const { return std::atoi((*this)[i].c_str()); }
    // The words from the i-th on as one text; "|" stands for a line end (PEM texts).
    std::string rest(size_t i) const {
        std::string text;
        // The blank goes before each word except the first one taken: the words a, b|c, d with i =
        // 1 give "b|c d", and the loop below then turns the bar into a line end. An i past the end
        // gives an empty text.
        for (size_t k = i; k < words_.size(); ++k) text += (k > i ? " " : "") + words_[k];
        for (char& c : text)
            if (c == '|') c = '\n';
        return text;
    }

private:
    const std::vector<std::string>& words_;
};

// Store, services and error are made afresh for each command, so no error carries over; what a
// command sees of earlier ones comes from state outside these objects, such as the context's
// cache.
void run(const std::string& command, const std::vector<std::string>& arguments) {
    // The process's cache, which the platform's certificate store client uses too.
    const CertificateStoreServices services(bxtest::programContext().certificateCache());
    using pk::crypto::CCertificateStore;
    using pk::crypto::CertStoreName;
    using pk::update::CCertificateConfiguration;
    const Words words(arguments);
    CCertificateStore store;
    ns::ErrorPtr error;
    if (command == "agentid") {
        // Replaces the default environment, not a value for this command alone, so the first word
        // stays in force for the commands after it.
        ak::CAgentEnvironment::ResetDefault(std::make_shared<const ak::CAgentEnvironment>(
            words[0], "", "", "", pk::CUrl(""), pk::CUrl(""), "/", pk::CBrandingInfo()));
    } else if (command == "csr") {
        // "csr x 1" passes true; "csr x" and "csr x 0" pass false, as a missing word counts as 0.
        say("CSR " + store.CreateAgentCertificationRequest(words[0], words.number(1) != 0));
    } else if (command == "setnew") {
        store.SetNewAgentCertificate(words.rest(0));
    } else if (command == "state") {
        auto state = store.GetState();
        say("STATE " + std::to_string(int(state)) + " " + ak::checkin::CertificateStateExt::ToString(state));
    } else if (command == "commit") {
        say(store.CommitPendingAgentCertificate() ? "YES" : "NO");
    } else if (command == "get") {
        // Three outcomes: NONE when no certificate comes back, EMPTY for one that reports itself
        // empty, CERT with its text otherwise.
        auto certificate = store.GetCertificate(CertStoreName(words.number(0)));
        if (!certificate)
            say("NONE");
        else
            sayCertificate(*certificate);
    } else if (command == "agent") {
        sayCertificate(store.GetAgentCertificate());
    } else if (command == "remove") {
        store.RemoveCertificate(CertStoreName(words.number(0)));
    } else if (command == "setconsole") {
        store.SetConsoleCertificate(words.rest(0));
    } else if (command == "getconsole") {
        sayCertificate(store.GetConsoleCertificate());
    } else if (command == "chain") {
        store.SetConsoleCertificateChain(words.rest(0));
        say("OK");
    } else if (command == "getchain") {
        // The result is dropped, so only log lines written during the call can show what happened.
        store.GetConsoleCertificateChain();
    } else if (command == "add") {
        // The certificate is a single word here and bars are not turned into line ends, unlike in
        // the commands that use rest().
        CCertificateConfiguration::AddCertificate(pk::crypto::CCertificate(words[0]), words[1]);
    } else if (command == "deletefp") {
        CCertificateConfiguration::DeleteCertificate(words[0], words[1]);
    } else if (command == "distrust") {
        CCertificateConfiguration::DoNotTrustCertificate(words[0], words[1]);
    } else if (command == "svcset") {
        // The usage type comes first on the command line because the certificate text takes all
        // the words after it; the call wants them the other way round.
        bool ok = services.setCertificate(words.rest(1), words[0], &error);
        sayBool(ok, error);
    } else if (command == "svcadd") {
        bool ok = services.addCertificate(words[0], &error);
        sayBool(ok, error);
    } else if (command == "svcget") {
        auto data = services.getCertificateByUsageType(words[0], &error);
        sayData(data, error);
    } else if (command == "svcserial") {
        auto data = services.getCertificateBySerialNumber(words.rest(0), &error);
        sayData(data, error);
    } else if (command == "svcexists") {
        bool ok = services.certificateExistsForUsageType(words[0], &error);
        sayBool(ok, error);
    } else if (command == "svcdelete") {
        bool ok = services.deleteCertificateByUsageType(words[0], &error);
        sayBool(ok, error);
    } else if (command == "svcdeletefp") {
        bool ok = services.deleteCertificateMatchingFingerprint(words[0], &error);
        sayBool(ok, error);
    } else if (command == "svcsettrust") {
        // The cast turns a negative number into a large one: -1 becomes 4294967295.
        bool ok = services.setTrust(uint32_t(words.number(0)), words[1], &error);
        sayBool(ok, error);
    } else if (command == "svctrustfp") {
        auto setting = services.getTrustSettingForCertificateMatchingFingerprint(words[0], &error);
        saySetting(setting, error);
    } else if (command == "svctrustname") {
        auto setting = services.getTrustSettingForCertificateMatchingName(words[0], words.rest(1), &error);
        saySetting(setting, error);
    } else if (command == "svccsr") {
        // Without an error out-parameter: failures are logged by the services.
        say(services.createAgentCertificationRequest(words[0]) ? "YES" : "NO");
    } else if (command == "fetchcount") {
        auto reply = services.unitTests(ns::Value(ns::Dictionary{}));
        // -1 marks a counter absent from the reply, so it cannot be mistaken for a count of 0.
        say("COUNT " + std::to_string(reply.int64ForKey("certificateFetchCount").value_or(-1)) + " " +
            std::to_string(reply.int64ForKey("certificateCallCount").value_or(-1)));
    } else if (command == "cachesize") {
        say("CACHE " + std::to_string(bxtest::programContext().certificateCache().certificateCache().size()));
    } else if (command == "kvget") {
        auto value = KeyValueIPCManager::valueForKey(words[0], 0);
        say(value ? "VALUE " + *value : "NIL");
    } else if (command == "kvset") {
        KeyValueIPCManager::setValue(words.rest(1), words[0], 0);
    } else {
        say("UNKNOWN " + command);
    }
}

}  // namespace

static int runProgram() {
    // Set up before the first command is served, so that its log lines are forwarded too. The mere
    // presence of the variable turns the flag on, whatever its value.
    bxtest::forwardLogLines(4, std::getenv("CERTIFICATE_TEST_TRACE") != nullptr);
    return bxtest::serveCommands(
        run,
        []() -> std::string {
            // The bare throw raises the exception being handled again, so this must be called from
            // within a catch block; outside one the program would terminate. Only pk::CException
            // becomes text here; another type leaves the lambda.
            try {
                throw;
            } catch (const pk::CException& e) {
                return e.what();
            }
        },
        ' ');
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    // Made before runProgram() serves commands and still alive while program.exit() runs, so log
    // lines written until then have a logger.
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram());
}
