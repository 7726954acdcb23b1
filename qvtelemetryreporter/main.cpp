// qvtelemetryreporter: the dispatcher starts it for the built-in telemetry task with the engine SDK's command
// line; it reads no arguments of its own and always exits 0.
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "qvtelemetryreporter/TelemetryReporter.h"

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context;
    telemetryreporter::Engine engine;
    engine.manufacturerId = context.configuration().manufacturerID();
    telemetryreporter::registerAndServe(engine);
    program.exit(0);
}
