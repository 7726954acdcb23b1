// Runs the blob storage import client, alone or under a result queue, from a test bundle (secure store
// double and the REST service beside it), one command per stdin line, fields separated by tabs; prints the
// outcome and every log line ("LOG <category> <line>"), then "END". Each token asked for is shown as
// "TOKEN-FOR <token service>"; a token service whose URL holds "refuse" fails, one whose URL holds "empty"
// gives an empty token.
#include <chrono>
#include <memory>
#include <thread>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/results/FileTransferQueue.h"
#include "Common/AgentKit/results/ResultImportClientAzureBlob.h"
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

const pk::CGuid kDocumentType("6A1F3C2E-9B8D-4E7F-A0B1-C2D3E4F5A6B7");
const pk::CGuid kEngine("00112233-4455-6677-8899-AABBCCDDEEFF");

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// "rp sts" pairs separated by "|".
std::vector<ak::policy::CRelyingParty> parties(const std::string& text) {
    std::vector<ak::policy::CRelyingParty> list;
    for (const auto& pair : split(text, '|')) {
        const size_t space = pair.find(' ');
        list.emplace_back(pk::CUrl(pair.substr(0, space)), pk::CUrl(pair.substr(space + 1)));
    }
    return list;
}

// "name: value" pairs separated by "|".
ak::policy::RouteHeaders headers(const std::string& text) {
    ak::policy::RouteHeaders list;
    for (const auto& pair : split(text, '|')) {
        const size_t colon = pair.find(": ");
        list.emplace_back(pair.substr(0, colon), pair.substr(colon + 2));
    }
    return list;
}

std::string tokenFor(const pk::CUrl& url) {
    const std::string text = url.ToString();
    say("TOKEN-FOR " + text);
    if (text.find("refuse") != std::string::npos)
        throw pk::CInvalidOperationException("the token service refused", "tokenFor", __FILE__, __LINE__);
    if (text.find("empty") != std::string::npos) return {};
    return ak::results::CResultImportClientAzureBlob::DefaultTokenProvider(url);
}

std::unique_ptr<ak::results::CResultImportClientAzureBlob> client;
std::shared_ptr<ak::results::CFileTransferQueue> queue;

// The route's statistics entry: "STATS <type> <success> <sent> <removed> <queued> <destination>".
void sayStatistics() {
    for (const auto& entry : queue->GetResultQueues().values) {
        if (entry.resultType != "AzureBlob") continue;
        say("STATS " + entry.resultType + " " + (entry.success ? "1" : "0") + " " + std::to_string(entry.sent) + " " +
            std::to_string(entry.removed) + " " + std::to_string(entry.queued) + " " + entry.destination);
    }
}

void run(const std::string& command, const std::vector<std::string>& args) {
    const auto arg = [&](size_t i) { return i < args.size() ? unescape(args[i]) : std::string(); };
    // The agent's provisioning (AgentBundleTest::ProvisionAgent).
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
    } else if (command == "client") {
        // relying parties, route headers
        client =
            std::make_unique<ak::results::CResultImportClientAzureBlob>(parties(arg(0)), headers(arg(1)), tokenFor);
    } else if (command == "send") {
        client->SendResult(arg(0), "ignored");
        say("SENT");
    } else if (command == "queue") {
        // folder, route URL, relying parties of the file transfer settings, route headers: a queue with one
        // blob storage route, its retry wait one second, the agent's own clients.
        auto services = ak::results::CFileTransferQueueServices::Agent();
        auto route =
            std::make_shared<ak::policy::CCustomAzureResultRoute>(kDocumentType, pk::CUrl(arg(1)), headers(arg(3)));
        services.customRoutes = [route] { return ak::results::CFileTransferQueueServices::Routes{route}; };
        queue = ak::results::CFileTransferQueue::Create(
            ak::results::CFileTransferQueueConfig(parties(arg(2)), "FF5CDA65-434E-41f7-8DF9-BEBBD24429CA", 1, 1,
                                                  arg(0)),
            nullptr, std::move(services));
        queue->Start();
        say("QUEUED " + queue->GetQueueDirectory(false, kDocumentType));
    } else if (command == "put") {
        const std::string text = arg(0);
        queue->SendData(kDocumentType, std::vector<uint8_t>(text.begin(), text.end()), kEngine, "");
        say("PUT");
    } else if (command == "stats") {
        sayStatistics();
    } else if (command == "wait") {
        // Until the route's entry counts `sent` and `removed` (or 30 s), then its statistics.
        const uint64_t sent = std::stoull(arg(0)), removed = std::stoull(arg(1));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            bool done = false;
            for (const auto& entry : queue->GetResultQueues().values)
                done |= entry.resultType == "AzureBlob" && entry.sent >= sent && entry.removed >= removed;
            if (done) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        sayStatistics();
    } else if (command == "stop") {
        queue->Stop();
        queue.reset();
        say("STOPPED");
    } else {
        say("UNKNOWN " + command);
    }
}

std::string failure() {
    try {
        throw;
    } catch (const ak::results::CResultImportTransientError& e) {
        return "Transient " + e.GetErrorMessage() + " in " + e.GetFunctionName();
    } catch (const ak::results::CResultImportError& e) {
        return "Final " + e.GetErrorMessage() + " in " + e.GetFunctionName();
    } catch (const pk::CException& e) {
        return "Other " + e.GetErrorMessage();
    }
}

}  // namespace

static int runProgram() {
    bxtest::forwardLogLines(4, false);
    const int code = bxtest::serveCommands(run, failure);
    if (queue) queue->Stop();
    return code;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram());
}
