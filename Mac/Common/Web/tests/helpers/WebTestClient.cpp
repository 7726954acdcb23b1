// Runs web requests for the tests from inside a bundle: one command a line on stdin, one result line on stdout.
//   send <url> [bearer]   → "OK <status> <body>" or "EXC <kind> <extra>|<message>"
//   download <url>        → "FILE <path>" or "EXC ..."
#include <iostream>
#include <sstream>
#include <string>

#include "Common/AgentKit/download/DownloadException.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/web/WebClient.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Web/WebRequestWithCredentials.h"
#include "tests/support/FixedLog.h"

namespace {

// dynamic_cast also accepts types derived from the one named, so the first match wins and the
// order of these tests is part of the result: the particular REST kinds must stay above
// pk::CRestHttpException. Kinds without a detail leave extra as the caller passed it.
std::string kindOf(const pk::CException& e, std::string& extra) {
    if (auto* u = dynamic_cast<const CUntrustedCertException*>(&e)) {
        extra = u->GetCertificate();
        return "untrusted";
    }
    if (auto* t = dynamic_cast<const pk::CRestHttpTooManyRequestsException*>(&e)) {
        extra = std::to_string(t->GetRetryAfterSeconds());
        return "toomany";
    }
    if (dynamic_cast<const pk::CRestHttpUnauthorizedException*>(&e)) return "unauthorized";
    if (dynamic_cast<const pk::CRestHttpException*>(&e)) return "rest";
    if (dynamic_cast<const pk::CTimeoutException*>(&e)) return "timeout";
    if (auto* d = dynamic_cast<const ak::download::CDownloadException*>(&e)) {
        extra = std::to_string(d->GetErrorCode());
        return "download";
    }
    if (dynamic_cast<const pk::CInvalidOperationException*>(&e)) return "invalid";
    return "other";
}

}  // namespace

static int runProgram() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        // Words missing from the line leave their strings empty: "send <url>" gives an empty
        // bearer, and then no Authorization header is set.
        std::string command, url, bearer;
        in >> command >> url >> bearer;
        // The try sits inside the loop, so a pk::CException costs one result line and the next
        // command is still read.
        try {
            pk::web::CWebRequest request(pk::web::HTTPVerb::GET, pk::CUrl(url));
            if (!bearer.empty()) request.SetHeaderValue("Authorization", "Bearer " + bearer);
            if (command == "send") {
                pk::web::CWebClient client;
                auto response = client.SendRequest(request);
                // std::endl flushes, so a parent process waiting on the pipe gets each result
                // before it sends the next command.
                std::cout << "OK " << response.GetResponseCode() << " " << response.GetResponseBodyAsString()
                          << std::endl;
            } else {
                const std::string path = WebRequestWithCredentials::downloadFile(request, std::nullopt, 0);
                std::cout << "FILE " << path << std::endl;
            }
        } catch (const pk::CException& e) {
            std::string extra;
            std::string kind = kindOf(e, extra);
            // The space and the bar are written even when extra is empty, so a timeout reads "EXC
            // timeout |<message>" and can be split the same way as the others.
            std::cout << "EXC " << kind << " " << extra << "|" << e.GetErrorMessage() << std::endl;
        }
    }
    return 0;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram());
}
