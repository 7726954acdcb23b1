// Updater engines: an engine package's updater, started by the agent with "--verification" and a one-time
// code, registers an anonymous listener under that code and serves EngineUpdateProtocol on it until the
// agent unloads it, which ends the process with status 0. Three ways in lead there: engineUpdateSetup with C
// procedures, NativeEngineUpdater::registerAndRun with an object, NativeEngineUpdateSetup(AndRunWithError)
// with a table of four callbacks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/EngineSDK/EngineCallbackProtocols.h"
#include "bxEngineSDK/Export.h"
#include "bxEngineSDK/bxEngineSDK.h"

namespace bxEngineSDK {

inline constexpr const char* kEngineUpdaterErrorDomain = "EngineUpdater";

// What an updater object answers; every method is optional (answers() names those it has).
class BXSDK_EXPORT EngineUpdaterProtocol {
public:
    enum Method : unsigned { kPrepareBinary = 1, kShortStatus = 2, kUpdateCatalogData = 4, kDidUpdate = 8 };
    virtual ~EngineUpdaterProtocol() = default;
    virtual unsigned answers() const = 0;
    virtual void prepareBinary(unsigned long long) {}
    // Texts by text; nullopt for none.
    virtual std::optional<ns::Dictionary> shortStatus() { return std::nullopt; }
    virtual void updateCatalogData() {}
    virtual void didUpdate(unsigned long long) {}
};

// The table of four callbacks; each may be null. The numbers are number values.
struct BXSDK_EXPORT NATIVEENGINEUPDATE {
    void (*prepareBinary)(const ns::Value& mode);
    std::optional<ns::Dictionary> (*shortStatus)();
    void (*updateCatalogData)();
    void (*updated)(const ns::Value& updateFlag);
};

// The C procedures behind an updater object (a copy of the caller's table).
class BXSDK_EXPORT EngineUpdateForwarder final : public EngineUpdaterProtocol {
public:
    // Null with the error for a null table or another version than 0x0101.
    static std::shared_ptr<EngineUpdateForwarder> initWithCallbacks(const QVUpdatePluginProcs* procs,
                                                                    ns::ErrorPtr* error);
    unsigned answers() const override { return kPrepareBinary | kShortStatus | kUpdateCatalogData | kDidUpdate; }
    void prepareBinary(unsigned long long mode) override;
    std::optional<ns::Dictionary> shortStatus() override;
    void updateCatalogData() override;
    void didUpdate(unsigned long long updateFlag) override;

private:
    explicit EngineUpdateForwarder(const QVUpdatePluginProcs& procs) : qvProcs_(procs) {}
    const QVUpdatePluginProcs qvProcs_;
};

class BXSDK_EXPORT NativeEngineUpdater {
public:
    // Keeps the object for the life of the process and serves it through the forwarding table.
    static bool registerAndRun(std::shared_ptr<EngineUpdaterProtocol> updater, ns::ErrorPtr* error);
    // The same with the process's arguments given (tests).
    static bool registerAndRun(std::shared_ptr<EngineUpdaterProtocol> updater, ns::ErrorPtr* error,
                               const std::vector<std::string>& arguments);
    // The forwarding table's filters: the prepare modes and update flags an updater is told of.
    static bool knownMode(uint64_t mode);
    static bool knownUpdateFlag(uint64_t flag);
};

// The listener's delegate and the object each of the agent's connections is served. `setup` must outlive
// the process's serving (the framework's own tables are static). `exitOnMainQueue`: the main thread serves
// the main run loop, and `unload` ends the process there.
class BXSDK_EXPORT EngineUpdateListener final : public ns::NSXPCListenerDelegate {
public:
    explicit EngineUpdateListener(const NATIVEENGINEUPDATE* setup, bool exitOnMainQueue = false)
        : setup_(setup), exitOnMainQueue_(exitOnMainQueue) {}
    const NATIVEENGINEUPDATE* setup() const { return setup_; }
    // Only root (the agent) and the updater's own user.
    bool shouldAcceptNewConnection(ns::NSXPCListener& listener,
                                   std::shared_ptr<ns::NSXPCConnection> connection) override;

private:
    const NATIVEENGINEUPDATE* const setup_;
    const bool exitOnMainQueue_;
};

class BXSDK_EXPORT EngineUpdateProcessor final : public EngineUpdateProtocol {
public:
    explicit EngineUpdateProcessor(const NATIVEENGINEUPDATE* setup, bool exitOnMainQueue = false)
        : setup_(setup), exitOnMainQueue_(exitOnMainQueue) {}
    void prepareBinary(const ns::Value& mode, DictionaryReply reply) override;
    void shortStatusPair(DictionaryReply reply) override;
    void updated(const ns::Value& updateFlag, DictionaryReply reply) override;
    void updateCatalogData(DictionaryReply reply) override;
    // Replies, then ends the process with status 0.
    void unload(DictionaryReply reply) override;

private:
    const NATIVEENGINEUPDATE* const setup_;
    const bool exitOnMainQueue_;
};

// The code after "--verification" when the process has exactly those three arguments; nullopt otherwise.
BXSDK_EXPORT std::optional<std::string> getVerificationCode(const std::vector<std::string>& arguments);

// Registers with the agent and runs the calling thread's run loop; false with the error when registration
// failed. `arguments`: the process's unless given.
BXSDK_EXPORT bool NativeEngineUpdateSetupAndRunWithError(const NATIVEENGINEUPDATE* setup, ns::ErrorPtr* error);
BXSDK_EXPORT bool NativeEngineUpdateSetupAndRunWithError(const NATIVEENGINEUPDATE* setup, ns::ErrorPtr* error,
                                                         const std::vector<std::string>& arguments);
// Its result as a number (0 on failure, 1 otherwise).
BXSDK_EXPORT uint32_t NativeEngineUpdateSetup(const NATIVEENGINEUPDATE* setup);
// engineUpdateSetup with the process's arguments given.
BXSDK_EXPORT uint32_t engineUpdateSetupWith(QVUpdatePluginProcs* procs, const std::vector<std::string>& arguments);

}  // namespace bxEngineSDK
