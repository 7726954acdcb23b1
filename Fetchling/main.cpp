// The REST download service: serves FetchlingProtocol to the processes of its bundle until it idles out.
#include <memory>

#include "Fetchling/Service/Fetchling.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/Logging/AgentConfiguration.h"

int main(int, char** argv) {
  AgentConfiguration::setProgramPath(argv[0]);
  auto delegate = std::make_shared<fetchling::ServiceDelegate>();
  auto listener = ns::NSXPCListener::serviceListener();
  listener->setDelegate(delegate);
  return listener->resume() ? 0 : 1;
}
