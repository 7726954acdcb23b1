// The client side of the blob route benchmark, run from a test bundle (secure store double and the REST
// service beside it) as the blob client's tests run theirs: the provisioning commands of those tests, then
//   bench <files folder> <file count> <SAS URL> <sts> <CA file> <pairs> <uploads a side> <console pid>
// which times SendResult through the blob storage import client against libcurl doing the same two requests
// per file (the SAS POST with the bearer token, then the PUT of the file to the signed URL with the same
// header fields), a fresh handle for each request, in interleaved pairs in this one process.
#include <curl/curl.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/results/ResultImportClientAzureBlob.h"
#include "Common/PlatformKit/certstore/CertificateStore.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "tests/support/FixedLog.h"
#include "tests/support/LineClient.h"
#include "tests/support/PairedRuns.h"

namespace {

using ak::results::CResultImportClientAzureBlob;
using bxtest::say;

size_t keep(char* data, size_t size, size_t count, void* text) {
    static_cast<std::string*>(text)->append(data, size * count);
    return size * count;
}

// What two `curl` calls per file do: POST for the signature, then PUT of the file, fresh handles.
class CurlBlobSender {
public:
    CurlBlobSender(std::string sasUrl, std::string caFile, const std::string& token)
        : m_sasUrl(std::move(sasUrl)), m_caFile(std::move(caFile)) {
        m_sasHeaders = curl_slist_append(m_sasHeaders, ("Authorization: Bearer " + token).c_str());
    }
    ~CurlBlobSender() { curl_slist_free_all(m_sasHeaders); }
    CurlBlobSender(const CurlBlobSender&) = delete;
    CurlBlobSender& operator=(const CurlBlobSender&) = delete;

    void send(const std::string& file) const {
        std::string answer;
        CURL* curl = handle(m_sasUrl, &answer);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, m_sasHeaders);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
        perform(curl, 200);
        const auto json = nlohmann::json::parse(answer);
        const std::string credentials = json.value("credentials", std::string());
        const std::string url = json.at("blobUri").get<std::string>() +
                                (credentials.empty() || credentials[0] == '?' ? "" : "?") + credentials;

        FILE* in = std::fopen(file.c_str(), "rb");
        if (!in) throw std::runtime_error("cannot read " + file);
        std::fseek(in, 0, SEEK_END);
        const long size = std::ftell(in);
        std::fseek(in, 0, SEEK_SET);
        std::string ignored;
        curl = handle(url, &ignored);
        curl_slist* headers = curl_slist_append(nullptr, "x-ms-version: 2022-11-02");
        headers = curl_slist_append(headers, "x-ms-blob-type: BlockBlob");
        headers = curl_slist_append(
            headers,
            ("x-ms-date: " + CResultImportClientAzureBlob::UploadDate(std::chrono::system_clock::now())).c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READDATA, in);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(size));
        try {
            perform(curl, 201);
        } catch (...) {
            curl_slist_free_all(headers);
            std::fclose(in);
            throw;
        }
        curl_slist_free_all(headers);
        std::fclose(in);
    }

private:
    CURL* handle(const std::string& url, std::string* body) const {
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, m_caFile.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
        return curl;
    }
    static void perform(CURL* curl, long wanted) {
        const CURLcode code = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(curl);
        if (code != CURLE_OK || status != wanted)
            throw std::runtime_error("curl: " + std::string(curl_easy_strerror(code)) + ", status " +
                                     std::to_string(status));
    }

    std::string m_sasUrl;
    std::string m_caFile;
    curl_slist* m_sasHeaders = nullptr;
};

void bench(const std::vector<std::string>& args) {
    const std::string folder = args.at(0);
    const size_t files = std::stoul(args.at(1));
    const pk::CUrl rp(args.at(2)), sts(args.at(3));
    const size_t pairs = std::stoul(args.at(5)), perSide = std::stoul(args.at(6));
    const pid_t console = pid_t(std::stoi(args.at(7)));
    const auto path = [&](size_t i) { return folder + "/" + std::to_string(i % files) + ".dat"; };

    // The token the client will take from the cache, asked for as the client asks.
    const std::string token = CResultImportClientAzureBlob::DefaultTokenProvider(sts);
    CurlBlobSender curl(args.at(2), args.at(4), token);
    CResultImportClientAzureBlob client({ak::policy::CRelyingParty(rp, sts)}, {});
    size_t curlNext = 0, clientNext = 0;
    const auto result = benchpairs::runPairs(
        pairs, perSide, [&] { curl.send(path(curlNext++)); }, [&] { client.SendResult(path(clientNext++), ""); },
        console);
    std::fflush(stdout);
    benchpairs::printPairs("SAS + block blob 1 KB", pairs, result, true);
    std::fflush(stdout);
    say("UPLOADS curl " + std::to_string(curlNext) + " client " + std::to_string(clientNext));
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
