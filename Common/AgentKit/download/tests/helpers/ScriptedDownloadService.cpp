// A download service for the tests of the daemon's client, published under the real service's name in a
// test bundle. It answers by the request id:
//   "error42"  the download fails as a whole with code 42
//   "fewer"    one result fewer than requests
//   "crash"    the service ends in the middle of the call
//   any other  one result per request: its name, "source=<type>" as the downloaded file, code 0, index i+1
// A cancellation of "known" succeeds; any other fails with code 5. The configuration notice fails with code 6
// and the cache cleaning with code 7.
#include <unistd.h>

#include <memory>
#include <string>

#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/IPC/DownloadServiceProtocol.h"
#include "Mac/Common/IPC/IPCService.h"
#include "tests/support/FixedLog.h"

namespace {

ns::ErrorPtr Failure(int64_t code) { return ns::Error::make("Scripted", code, "scripted failure"); }

class ScriptedService final : public DownloadServiceProtocol {
public:
    void download(ns::Value requests, DownloadSettingsSourceType source, std::string requestId, DownloadSettings, bool,
                  DownloadServiceDownloadReply reply) override {
        if (requestId == "error42") return reply(ns::Value(), Failure(42));
        if (requestId == "crash") ::_exit(3);
        ns::Array results;
        const ns::Array* items = requests.array();
        const size_t count = items ? items->size() : 0;
        for (size_t i = 0; i < count; ++i) {
            if (requestId == "fewer" && i + 1 == count) break;
            const auto request = DownloadRequest::decode((*items)[i]);
            DownloadResult result;
            result.requestedFilename = request ? request->filename : std::nullopt;
            result.requestedDownloadUrl = request ? request->downloadUrl : std::nullopt;
            result.downloadedFile = "source=" + std::to_string(source);
            result.downloadSourceIndex = i + 1;
            results.push_back(result.encode());
        }
        reply(ns::Value(std::move(results)), nullptr);
    }
    void cancelDownload(std::string requestId, DownloadServiceErrorReply reply) override {
        reply(requestId == "known" ? nullptr : Failure(5));
    }
    void updateMulticastSettings(DownloadServiceErrorReply reply) override { reply(Failure(6)); }
    void removeExpiredCacheFiles(DownloadSettings, DownloadServiceErrorReply reply) override { reply(Failure(7)); }
};

class Delegate final : public ns::NSXPCListenerDelegate {
public:
    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override {
        auto interface = DownloadServiceProtocolInterface();
        IPCCustomClassParam::configureInterface(*interface, DownloadServiceCustomClasses());
        connection->setExportedInterface(interface);
        connection->setExportedObject<DownloadServiceProtocol>(std::make_shared<ScriptedService>());
        connection->resume();
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(ns::runXPCService(std::make_shared<Delegate>()));
}
