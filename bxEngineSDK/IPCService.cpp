/*
 * Opens one XPC connection per object and keeps the connection, its typeless proxy and the last
 * XPC error in a block shared with the connection's handlers. The constructor derives the service
 * name, installs the handlers, resumes the connection and only then makes the proxy. A caller
 * takes the proxy, sends, closes, and then lets the recorded error replace or classify the reply.
 * Handlers may run on another thread than the caller's, so a mutex guards the block.
 */
#include "bxEngineSDK/IPCService.h"

#include <mutex>
#include <utility>

#include "Frameworks/Foundation/Text.h"
#include "Frameworks/Log/Log.h"
#include "Mac/Common/EngineSDK/EngineSDKProtocols.h"
#include "bxEngineSDK/EngineEnvironment.h"
#include "bxEngineSDK/LibraryLifetime.h"
#include "bxEngineSDK/NativeLogging.h"
#include "bxEngineSDK/ServiceDescriptions.h"

namespace bxEngineSDK {

// Handlers reach this through a weak pointer, so one that runs after the IPCService is gone finds
// nothing to change. The proxy is stored as void; protocolType says which type it may be cast back
// to, and typeid(void) matches no protocol until the constructor has set it.
struct IPCService::State {
    mutable std::mutex mutex;
    std::shared_ptr<ns::NSXPCConnection> connection;
    std::shared_ptr<void> vended;
    std::type_index protocolType{typeid(void)};
    ns::ErrorPtr error;
    std::string serviceName;

    // Emptying the proxy first tells the invalidation handler that this end was intended, so it
    // logs nothing. invalidate() runs after the lock is released because that handler takes the
    // same mutex. The connection pointer stays, so a second close invalidates again.
    void close() {
        std::shared_ptr<ns::NSXPCConnection> connection;
        {
            std::lock_guard lock(mutex);
            vended.reset();
            connection = this->connection;
        }
        if (connection) connection->invalidate();
    }
};

namespace {

constexpr std::string_view kMockPrefix = "com.brellix.agent.mock.";

void logLine(oslog::Type type, const std::string& line) {
    oslog::write(NativeLogging::shared().standardLog(), type, line);
}

}  // namespace

IPCService::IPCService(const ns::Dictionary& description)
    : IPCService(description, interfaceForDescription(description)) {}

IPCService::IPCService(const ns::Dictionary& description, std::shared_ptr<ns::NSXPCInterface> declaration)
    : state_(std::make_shared<State>()) {
    LibraryLifetime::startOnFirstUse();
    std::string name;
    auto connection = createConnectionToService(description, name);
    auto interface = std::move(declaration);
    {
        std::lock_guard lock(state_->mutex);
        state_->serviceName = name;
        state_->connection = connection;
    }
    // Without a connection or an interface neither a proxy nor an error is recorded, so
    // dictionaryCall() returns its preset reply.
    if (!connection || !interface) return;
    connection->setRemoteObjectInterface(interface);
    connection->setInterruptionHandler([name] {
        logLine(oslog::Type::Info, "-[IPCService init:]_block_invoke: " + name + " connection was interrupted");
    });
    // A strong reference here would close a cycle: state, connection, handler, state.
    std::weak_ptr<State> weak = state_;
    connection->setInvalidationHandler([weak, name] {
        auto state = weak.lock();
        if (!state) return;
        std::lock_guard lock(state->mutex);
        if (!state->vended) return;
        logLine(oslog::Type::Error, "-[IPCService init:]_block_invoke: " + name + " connection was terminated.");
        state->vended.reset();
    });
    connection->resume();
    auto proxy = connection->makeProxyOfType(
        interface->protocolType(),
        [weak, name](ns::ErrorPtr error) {
            logLine(oslog::Type::Error, "-[IPCService init:]_block_invoke: XPC error for " + name + ": " +
                                            (error ? error->description() : std::string("(null)")));
            auto state = weak.lock();
            if (!state) return;
            {
                // The error is stored before close() so that checkErrorAndFormReply() finds it.
                // The lock ends first because close() takes the same non-recursive mutex.
                std::lock_guard lock(state->mutex);
                state->error = std::move(error);
            }
            state->close();
        },
        true);
    std::lock_guard lock(state_->mutex);
    state_->vended = std::move(proxy);
    state_->protocolType = interface->protocolType();
}

IPCService::~IPCService() { state_->close(); }

std::shared_ptr<void> IPCService::vended() const {
    std::lock_guard lock(state_->mutex);
    return state_->vended;
}

std::type_index IPCService::protocolType() const {
    std::lock_guard lock(state_->mutex);
    return state_->protocolType;
}

std::shared_ptr<ns::NSXPCConnection> IPCService::connectionToService() const {
    std::lock_guard lock(state_->mutex);
    return state_->connection;
}

// Needs no lock: the name is set in the constructor and not changed afterwards. The reference
// lasts as long as this object.
const std::string& IPCService::serviceName() const { return state_->serviceName; }

ns::ErrorPtr IPCService::error() const {
    std::lock_guard lock(state_->mutex);
    return state_->error;
}

void IPCService::closeConnection() { state_->close(); }

ns::Dictionary IPCService::checkErrorAndFormReply(ns::Dictionary reply) const {
    const ns::ErrorPtr failure = error();
    if (!failure) return reply;
    return ns::Dictionary{{"Error", failure->code()}, {"Error Description", failure->description()}};
}

ns::ErrorPtr IPCService::normalizeError(const ns::Dictionary& reply) const {
    if (ns::ErrorPtr failure = error()) return failure;
    auto code = reply.find("Error");
    if (code == reply.end()) return nullptr;
    // "read as an integer": a text or a real counts by its integer value, anything else as 0.
    int64_t value = 0;
    // A real without an integer value of its own is cut toward zero, so 3.7 gives 3. The bounds
    // keep the cast inside int64_t, which ends near 9.22e18; NaN fails both comparisons. A result
    // of 0 counts as no error.
    if (auto i = code->second.int64Value())
        value = *i;
    else if (auto d = code->second.doubleValue(); d && *d > -9.2e18 && *d < 9.2e18)
        value = int64_t(*d);
    else if (auto text = code->second.string())
        value = ns::integerValue(*text);
    if (value == 0) return nullptr;
    std::string description;
    if (auto text = reply.find("Error Description"); text != reply.end() && text->second.string())
        description = *text->second.string();
    return ns::Error::make(ns::NSCocoaErrorDomain, value,
                           ns::Dictionary{{std::string(ns::NSLocalizedDescriptionKey), description}});
}

std::string IPCService::serviceNameFor(std::string_view manufacturerId, std::string_view suffix) {
    return std::string(manufacturerId) + ".qvagentd" + std::string(suffix);
}

std::string IPCService::formServiceName(std::string_view suffix) {
    // Formed at the first call and kept, so a later change of the manufacturer id has no effect.
    // The id "com.example" and the suffix ".x" give "com.example.qvagentd.x".
    static const std::string* prefix = new std::string(serviceNameFor(EngineEnvironment::getManufacturerId(), ""));
    return *prefix + std::string(suffix);
}

std::shared_ptr<ns::NSXPCConnection> IPCService::createConnectionToService(const ns::Dictionary& description,
                                                                           std::string& serviceName) {
    serviceName = formServiceName(descriptionText(description, enginesdk::kServiceNameSuffixKey));
    return connectToMachService(serviceName);
}

std::shared_ptr<ns::NSXPCConnection> IPCService::connectToMachService(const std::string& serviceName) {
    // The prefix's last dot counts: "com.brellix.agent.mock.qvagentd" matches,
    // "com.brellix.agent.mockup.qvagentd" does not.
    const bool mock = serviceName.compare(0, kMockPrefix.size(), kMockPrefix) == 0;
    return ns::NSXPCConnection::connectionWithMachServiceName(serviceName, mock ? 0 : ns::NSXPCConnectionPrivileged);
}

}  // namespace bxEngineSDK
