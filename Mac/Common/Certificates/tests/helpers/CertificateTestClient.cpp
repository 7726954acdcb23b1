// Runs the certificate store, its services and the certificate configuration from a test bundle, one
// command per stdin line; prints the outcome and every log line ("LOG <category> <line>"), then "END".
#include <iostream>
#include <mutex>
#include <sstream>

#include "Common/AgentKit/checkin/CertificateState.h"
#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/PlatformKit/certstore/CertificateStore.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/update/CertificateConfiguration.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Certificates/CertificateCache.h"
#include "Mac/Common/Certificates/CertificateStoreServices.h"
#include "Mac/Common/Certificates/CertificateStoreServicesClient.h"
#include "Mac/Common/IPC/KeyValueIPCManager.h"
#include "Mac/Common/Logging/BXLog.h"
#include "tests/support/LineClient.h"

namespace {

using bxtest::say;

std::string failure(const ns::ErrorPtr& error) {
    return error ? std::to_string(error->code()) + " " + error->localizedDescription() : "nil";
}

void sayCertificate(const pk::crypto::CCertificate& certificate) {
    say(certificate.IsEmpty() ? "EMPTY" : "CERT " + certificate.ToString());
}

void sayData(const std::optional<ns::Data>& data, const ns::ErrorPtr& error) {
    say(data ? "DATA " + pk::crypto::CCertificate(*data).ToString() : "NIL " + failure(error));
}

void sayBool(bool ok, const ns::ErrorPtr& error) { say(ok ? "YES" : "NO " + failure(error)); }

void saySetting(const std::optional<TrustSetting>& setting, const ns::ErrorPtr& error) {
    say(setting ? "SETTING " + std::to_string(setting->setting()) : "NIL " + failure(error));
}

// The rest of the line; "|" stands for a line end (PEM texts).
std::string rest(std::istringstream& in) {
    std::string text;
    std::getline(in, text);
    if (!text.empty()) text.erase(0, 1);
    for (char& c : text)
        if (c == '|') c = '\n';
    return text;
}

void run(const std::string& command, std::istringstream& in) {
    using pk::crypto::CCertificateStore;
    using pk::crypto::CertStoreName;
    using pk::update::CCertificateConfiguration;
    CCertificateStore store;
    std::string a, b;
    int n = 0;
    ns::ErrorPtr error;
    if (command == "agentid") {
        in >> a;
        ak::CAgentEnvironment::ResetDefault(std::make_shared<const ak::CAgentEnvironment>(
            a, "", "", "", pk::CUrl(""), pk::CUrl(""), "/", pk::CBrandingInfo()));
    } else if (command == "csr") {
        in >> a >> n;
        say("CSR " + store.CreateAgentCertificationRequest(a, n != 0));
    } else if (command == "setnew") {
        store.SetNewAgentCertificate(rest(in));
    } else if (command == "state") {
        auto state = store.GetState();
        say("STATE " + std::to_string(int(state)) + " " + ak::checkin::CertificateStateExt::ToString(state));
    } else if (command == "commit") {
        say(store.CommitPendingAgentCertificate() ? "YES" : "NO");
    } else if (command == "get") {
        in >> n;
        auto certificate = store.GetCertificate(CertStoreName(n));
        if (!certificate)
            say("NONE");
        else
            sayCertificate(*certificate);
    } else if (command == "agent") {
        sayCertificate(store.GetAgentCertificate());
    } else if (command == "remove") {
        in >> n;
        store.RemoveCertificate(CertStoreName(n));
    } else if (command == "setconsole") {
        store.SetConsoleCertificate(rest(in));
    } else if (command == "getconsole") {
        sayCertificate(store.GetConsoleCertificate());
    } else if (command == "chain") {
        store.SetConsoleCertificateChain(rest(in));
        say("OK");
    } else if (command == "getchain") {
        store.GetConsoleCertificateChain();
    } else if (command == "add") {
        in >> a >> b;
        CCertificateConfiguration::AddCertificate(pk::crypto::CCertificate(a), b);
    } else if (command == "deletefp") {
        in >> a >> b;
        CCertificateConfiguration::DeleteCertificate(a, b);
    } else if (command == "distrust") {
        in >> a >> b;
        CCertificateConfiguration::DoNotTrustCertificate(a, b);
    } else if (command == "svcset") {
        in >> a;
        bool ok = CertificateStoreServices::setCertificate(rest(in), a, &error);
        sayBool(ok, error);
    } else if (command == "svcadd") {
        in >> a;
        bool ok = CertificateStoreServices::addCertificate(a, &error);
        sayBool(ok, error);
    } else if (command == "svcget") {
        in >> a;
        auto data = CertificateStoreServices::getCertificateByUsageType(a, &error);
        sayData(data, error);
    } else if (command == "svcserial") {
        auto data = CertificateStoreServices::getCertificateBySerialNumber(rest(in), &error);
        sayData(data, error);
    } else if (command == "svcexists") {
        in >> a;
        bool ok = CertificateStoreServices::certificateExistsForUsageType(a, &error);
        sayBool(ok, error);
    } else if (command == "svcdelete") {
        in >> a;
        bool ok = CertificateStoreServices::deleteCertificateByUsageType(a, &error);
        sayBool(ok, error);
    } else if (command == "svcdeletefp") {
        in >> a;
        bool ok = CertificateStoreServices::deleteCertificateMatchingFingerprint(a, &error);
        sayBool(ok, error);
    } else if (command == "svcsettrust") {
        in >> n >> a;
        bool ok = CertificateStoreServices::setTrust(uint32_t(n), a, &error);
        sayBool(ok, error);
    } else if (command == "svctrustfp") {
        in >> a;
        auto setting = CertificateStoreServices::getTrustSettingForCertificateMatchingFingerprint(a, &error);
        saySetting(setting, error);
    } else if (command == "svctrustname") {
        in >> a;
        auto setting = CertificateStoreServices::getTrustSettingForCertificateMatchingName(a, rest(in), &error);
        saySetting(setting, error);
    } else if (command == "svccsr") {
        // Without an error out-parameter: failures are logged by the services.
        in >> a;
        say(CertificateStoreServices::createAgentCertificationRequest(a) ? "YES" : "NO");
    } else if (command == "fetchcount") {
        auto reply = CertificateStoreServices::unitTests(ns::Value(ns::Dictionary{}));
        say("COUNT " + std::to_string(reply.int64ForKey("certificateFetchCount").value_or(-1)) + " " +
            std::to_string(reply.int64ForKey("certificateCallCount").value_or(-1)));
    } else if (command == "cachesize") {
        say("CACHE " + std::to_string(CertificateCache::shared().certificateCache().size()));
    } else if (command == "kvget") {
        in >> a;
        auto value = KeyValueIPCManager::valueForKey(a, 0);
        say(value ? "VALUE " + *value : "NIL");
    } else if (command == "kvset") {
        in >> a;
        KeyValueIPCManager::setValue(rest(in), a, 0);
    } else {
        say("UNKNOWN " + command);
    }
}

}  // namespace

static int runProgram() {
    bxtest::forwardLogLines(4, std::getenv("CERTIFICATE_TEST_TRACE") != nullptr);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        try {
            run(command, in);
        } catch (const pk::CException& e) {
            say(std::string("THROW ") + e.what());
        }
        bxtest::endAnswer();
    }
    return 0;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runProgram());
}
