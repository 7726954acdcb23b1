// Runs the URL downloader from a test bundle (the REST service beside it), one command per stdin line,
// fields separated by tabs; prints the outcome and every log line ("LOG <category> <line>"), then "END".
//   download <url> <folder> <file name> <algorithm or -> <hex digest> <user> <password>
//            → "RESULT <code as 8 hex digits>|<downloaded file>|<requested file name>|<requested URL>"
//   platform <url> <folder> <file name>   the same through the platform binding, without digest or credential
//   timeout <seconds>                      the REST service's request time-out in its user defaults
//   backend <folder> <name> <url> [<name> <url> ...]
//                                          one batch for the vendor source through the file backend's GetFiles:
//                                          one RESULT line per result, in the order returned
#include <cstdio>

#include "Common/AgentKit/download/DownloadBackend.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/net/PlatformDownload.h"
#include "Fetchling/Service/Fetchling.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Download/URLFileDownloader.h"
#include "tests/support/FixedLog.h"
#include "tests/support/LineClient.h"

namespace {

using bxtest::say;

qvstd::zeromemory_string Secret(const std::string& text) { return qvstd::zeromemory_string(text.begin(), text.end()); }

void sayResult(const pk::CDownloadResult& result) {
    char code[16];
    std::snprintf(code, sizeof code, "%08x", result.errorCode);
    say(std::string("RESULT ") + code + "|" + result.downloadedFile + "|" + result.requestedFilename + "|" +
        result.requestedDownloadUrl.ToString());
}

void run(const std::string& command, const std::vector<std::string>& args) {
    const auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
    if (command == "download" || command == "platform") {
        qvstd::optional<pk::crypto::CDigest> digest;
        if (command == "download" && arg(3) != "-" && !arg(3).empty()) {
            digest = pk::crypto::CDigest(static_cast<pk::crypto::SignatureHashAlgorithm>(std::stoi(arg(3))),
                                         pk::CConvert::FromHexString(arg(4)));
        }
        const pk::CDownloadRequest request(arg(2), pk::CUrl(arg(0)), arg(1), digest, Secret(arg(5)), Secret(arg(6)));
        sayResult(command == "download" ? URLFileDownloader(request).download() : pk::DownloadPlatformUrlFile(request));
    } else if (command == "backend") {
        std::vector<pk::CDownloadRequest> requests;
        for (size_t i = 1; i + 1 < args.size(); i += 2)
            requests.emplace_back(arg(i), pk::CUrl(arg(i + 1)), arg(0), qvstd::optional<pk::crypto::CDigest>(),
                                  Secret(""), Secret(""));
        const auto results =
            ak::download::CFileDownloadBackend().GetFiles(requests, ak::download::CVendorDownloadSource(), false);
        for (const auto& result : results) sayResult(result);
        say("DONE");
    } else if (command == "timeout") {
        fetchling::Fetchling::userDefaults(bxtest::programContext().configuration().manufacturerID())
            ->setObject(ns::Value(std::stod(arg(0))), fetchling::kTimeoutForRequestsKey);
        say("OK");
    } else {
        say("UNKNOWN " + command);
    }
}

std::string failure() {
    try {
        throw;
    } catch (const pk::CException& e) {
        return "pk " + e.GetErrorMessage();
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
