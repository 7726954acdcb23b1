// The client side of the upload benchmark, run from a test bundle (secure store double and the REST service
// beside it) as the import client's tests run theirs: the provisioning commands of those tests, then
//   bench <files folder> <file count> <rp> <sts> <result URL> <CA file> <pairs> <uploads a side> <console pid>
// which times SendResult through the HTTP import client against libcurl posting the same files with a
// fresh handle each (same URL, bearer token and content type), in interleaved pairs in this one process;
//   drain <same arguments, files a side instead of uploads> <queue base folder>
// which times a queue sending a batch of those files, copied into its default route's folder, from its Start
// until every file is gone, against libcurl posting the same batch (the first 10 files warm both up).
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/results/FileTransferQueue.h"
#include "Common/AgentKit/results/ResultImportClientHttp.h"
#include "Common/AgentKit/results/ResultReportHandler.h"
#include "Common/PlatformKit/certstore/CertificateStore.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/io/File.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "tests/support/FixedLog.h"
#include "tests/support/LineClient.h"
#include "tests/support/PairedRuns.h"

namespace {

using bxtest::say;

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// What `curl --data-binary @file -H ... URL` does: the file read, a fresh handle, one POST.
class CurlPoster {
public:
    CurlPoster(std::string url, std::string caFile, const std::string& token)
        : m_url(std::move(url)), m_caFile(std::move(caFile)) {
        m_headers = curl_slist_append(m_headers, "Content-Type: application/octet-stream");
        m_headers = curl_slist_append(m_headers, ("Authorization: Bearer " + token).c_str());
    }
    ~CurlPoster() { curl_slist_free_all(m_headers); }
    CurlPoster(const CurlPoster&) = delete;
    CurlPoster& operator=(const CurlPoster&) = delete;

    void post(const std::string& file) const {
        const std::vector<uint8_t> body = pk::io::CFile::Read(file);
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, m_url.c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, m_caFile.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, m_headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
        const CURLcode code = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(curl);
        if (code != CURLE_OK || status != 200)
            throw std::runtime_error("curl: " + std::string(curl_easy_strerror(code)) + ", status " +
                                     std::to_string(status));
    }

private:
    std::string m_url;
    std::string m_caFile;
    curl_slist* m_headers = nullptr;
};

void bench(const std::vector<std::string>& args) {
    const std::string folder = args.at(0);
    const size_t files = std::stoul(args.at(1));
    const pk::CUrl rp(args.at(2)), sts(args.at(3));
    const size_t pairs = std::stoul(args.at(6)), perSide = std::stoul(args.at(7));
    const pid_t console = pid_t(std::stoi(args.at(8)));
    const auto path = [&](size_t i) { return folder + "/" + std::to_string(i % files) + ".bin"; };

    // The token the client will take from the cache, asked for as the client asks.
    const std::string token = ak::results::CResultImportClientHttp::DefaultTokenProvider(sts);
    CurlPoster curl(args.at(4), args.at(5), token);
    ak::results::CResultImportClientHttp client({ak::policy::CRelyingParty(rp, sts)},
                                                ak::results::CResultImportClientHttp::DefaultTokenProvider);
    size_t curlNext = 0, clientNext = 0;
    const auto result = benchpairs::runPairs(
        pairs, perSide, [&] { curl.post(path(curlNext++)); }, [&] { client.SendResult(path(clientNext++), ""); },
        console);
    std::fflush(stdout);
    benchpairs::printPairs("SendResult 1 KB", pairs, result, true);
    std::fflush(stdout);
    say("UPLOADS curl " + std::to_string(curlNext) + " client " + std::to_string(clientNext));
}

struct Side {
    double wall = 0, cpu = 0, consoleCpu = 0;
};

template <typename Body>
Side Timed(pid_t console, Body&& body) {
    const double cpu = benchpairs::processCpuSeconds(), consoleCpu = benchpairs::processCpuSeconds(console);
    const auto start = std::chrono::steady_clock::now();
    body();
    Side side;
    side.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    side.cpu = benchpairs::processCpuSeconds() - cpu;
    side.consoleCpu = benchpairs::processCpuSeconds(console) - consoleCpu;
    return side;
}

void drain(const std::vector<std::string>& args) {
    namespace fs = std::filesystem;
    using namespace ak::results;
    const std::string folder = args.at(0);
    const size_t files = std::stoul(args.at(1));
    const pk::CUrl rp(args.at(2)), sts(args.at(3));
    const size_t pairs = std::stoul(args.at(6)), perSide = std::stoul(args.at(7));
    const pid_t console = pid_t(std::stoi(args.at(8)));
    const std::string base = args.at(9);
    const auto path = [&](size_t i) { return folder + "/" + std::to_string(i % files) + ".bin"; };

    const std::string token = CResultImportClientHttp::DefaultTokenProvider(sts);
    CurlPoster curl(args.at(4), args.at(5), token);
    // Short retry waits: a passing failure shows in the counts instead of stalling the run.
    const CFileTransferQueueConfig config({ak::policy::CRelyingParty(rp, sts)}, kAgentDispatchQueue, 1, 1, base);
    CFileTransferQueueServices services = CFileTransferQueueServices::Agent();
    services.customRoutes = [] { return CFileTransferQueueServices::Routes{}; };

    uint64_t sent = 0, removed = 0, posted = 0;
    const auto curlSide = [&](size_t first, size_t n) {
        for (size_t i = first; i < first + n; ++i, ++posted) curl.post(path(i));
    };
    // The files wait in the folder before the queue starts, as after a time without the console.
    const auto queueSide = [&](size_t first, size_t n) {
        const auto queue = CFileTransferQueue::Create(config, nullptr, services);
        const fs::path queueFolder = queue->GetQueueDirectory(true, pk::CGuid());
        for (size_t i = first; i < first + n; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "1700000000-%08zu.dat", i);
            fs::copy_file(path(i), queueFolder / name);
        }
        return Timed(console, [&] {
            queue->Start();
            for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);;) {
                const auto detail = queue->GetResultQueues().values.at(0);
                if (detail.sent + detail.removed >= n) {
                    sent += detail.sent;
                    removed += detail.removed;
                    break;
                }
                if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the queue did not drain");
                // Coarse enough not to compete with the worker; at most 5 ms on a batch of seconds.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            queue->Stop();
        });
    };

    curlSide(0, 10);
    queueSide(0, 10);
    std::vector<double> ratios, curlWalls, queueWalls, curlCpu, queueCpu, curlConsole, queueConsole;
    for (size_t pair = 0; pair < pairs; ++pair) {
        // Both sides send the same documents.
        const size_t first = 10 + pair * perSide;
        const Side reference = Timed(console, [&] { curlSide(first, perSide); });
        const Side subject = queueSide(first, perSide);
        ratios.push_back(subject.wall / reference.wall);
        curlWalls.push_back(reference.wall / double(perSide));
        queueWalls.push_back(subject.wall / double(perSide));
        curlCpu.push_back(reference.cpu / double(perSide));
        queueCpu.push_back(subject.cpu / double(perSide));
        curlConsole.push_back(reference.consoleCpu / double(perSide));
        queueConsole.push_back(subject.consoleCpu / double(perSide));
    }
    const auto [lowest, highest] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf(
        "queue draining %zu files vs curl posting them, a side per pair %zu: curl %.2f ms (CPU %.2f, "
        "console %.2f), queue %.2f ms (CPU %.2f, console %.2f) a file, ratio %.2fx (pairs %zu, ratios "
        "%.2f..%.2f), load %s\n",
        pairs * perSide, perSide, benchpairs::median(curlWalls) * 1e3, benchpairs::median(curlCpu) * 1e3,
        benchpairs::median(curlConsole) * 1e3, benchpairs::median(queueWalls) * 1e3, benchpairs::median(queueCpu) * 1e3,
        benchpairs::median(queueConsole) * 1e3, benchpairs::median(ratios), pairs, *lowest, *highest,
        benchpairs::loadAverage().c_str());
    std::fflush(stdout);
    say("DRAINED sent " + std::to_string(sent) + " removed " + std::to_string(removed) + " posted " +
        std::to_string(posted));
}

void run(const std::string& command, const std::vector<std::string>& args) {
    const auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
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
    } else if (command == "bench") {
        bench(args);
    } else if (command == "drain") {
        drain(args);
    } else {
        say("UNKNOWN " + command);
    }
}

std::string failure() {
    try {
        throw;
    } catch (const pk::CException& e) {
        return "Other " + e.GetErrorMessage();
    } catch (const std::exception& e) {
        return std::string("Other ") + e.what();
    }
}

}  // namespace

static int runProgram() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int status = bxtest::serveCommands(run, failure);
    curl_global_cleanup();
    return status;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram());
}
