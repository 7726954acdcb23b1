// The MQTT service: holds the agent's broker connection for the daemon of its bundle, until it is told to
// quit or idles out unstarted.
#include <memory>

#include "Common/AgentKit/web/JwtClient.h"
#include "Frameworks/Program/Program.h"
#include "Frameworks/Security/TrustStore.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/Context/AgentContext.h"
#include "qvmqtt/Service/MqttService.h"

int main(int argc, char** argv) {
    // Large blocks kept between calls (see Program::kKeptMmapThreshold).
    lifetime::Program program(argc, argv,
                              {.mallocMmapThreshold = lifetime::Program::kKeptMmapThreshold,
                               .mallocTrimThreshold = lifetime::Program::kKeptTrimThreshold});
    AgentContext context;
    // It runs as root in the daemon's bundle, so it asks the console's token service itself, with the
    // agent's credential.
    auto tokens = [](const std::string& stsUrl, const std::string& scope) {
        return ak::web::CJwtClient::RequestToken(pk::CUrl(stsUrl), scope);
    };
    auto anchors = [] { return sec::TrustStore::anchorCertificatesPEM(); };
    program.exit(ns::runXPCService(std::make_shared<qvmqtt::ServiceDelegate>(tokens, anchors)));
}
