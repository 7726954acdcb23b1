/*
 * Turns a protocol name into a dictionary describing its service, and such a dictionary into the
 * interface for the remote object. serviceDescription makes the dictionary;
 * interfaceForDescription reads the protocol name back out of it and looks up the matching maker
 * function. Descriptions are built on each call, while interfaces stay in a process-wide map
 * behind a mutex. An unknown name throws in the first step but yields null in the second.
 */
#include "bxEngineSDK/ServiceDescriptions.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "Mac/Common/EngineSDK/EngineRequestProtocols.h"
#include "Mac/Common/EngineSDK/EngineSDKProtocols.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"

namespace bxEngineSDK {
namespace {

constexpr std::string_view kEventNotification = "EventNotificationProtocol";

using InterfaceMaker = std::shared_ptr<ns::NSXPCInterface> (*)();

// A new protocol version needs a row here as well as in the shared version table: with only the
// latter, serviceDescription succeeds but interfaceForDescription returns null.
InterfaceMaker interfaceMaker(std::string_view protocolName) {
    static const std::pair<std::string_view, InterfaceMaker> makers[] = {
        {"EngineSDKProtocolv1_0", EngineSDKProtocolv1_0Interface},
        {"EngineSDKProtocolv1_1", EngineSDKProtocolv1_1Interface},
        {"EngineSDKProtocolv1_2", EngineSDKProtocolv1_2Interface},
        {"EngineSDKProtocolv1_3", EngineSDKProtocolv1_3Interface},
        {"EngineSDKProtocolv1_4", EngineSDKProtocolv1_4Interface},
        {"EngineSDKProtocolv1_5", EngineSDKProtocolv1_5Interface},
        {"EngineSDKProtocolv1_6", EngineSDKProtocolv1_6Interface},
        {"EngineSDKProtocolv1_7", EngineSDKProtocolv1_7Interface},
        {kEventNotification, EventNotificationProtocolInterface},
    };
    for (const auto& [name, maker] : makers)
        if (name == protocolName) return maker;
    return nullptr;
}

}  // namespace

ns::Dictionary serviceDescription(std::string_view protocolName) {
    if (protocolName == kEventNotification)
        return ns::Dictionary{{enginesdk::kVersionKey, "v1.0.0"},
                              {enginesdk::kProtocolNameKey, std::string(kEventNotification)},
                              {enginesdk::kServiceNameSuffixKey, std::string(kEventNotificationServiceNameSuffix)},
                              {enginesdk::kIsEngineSDKProtocolKey, true}};
    for (const enginesdk::ProtocolVersion& version : enginesdk::protocolVersions())
        if (version.protocolName == protocolName) return enginesdk::protocolDescription(version);
    throw std::logic_error("no engine SDK protocol " + std::string(protocolName));
}

std::shared_ptr<ns::NSXPCInterface> interfaceForDescription(const ns::Dictionary& description) {
    // Made once per protocol: an interface is frozen (immutable) once a connection resumes with it, so every
    // call may share it instead of rebuilding its method table.
    static std::mutex access;
    // Not deleted, so a call made during process exit still finds a live map.
    static auto* made = new std::map<std::string, std::shared_ptr<ns::NSXPCInterface>, std::less<>>;
    const std::string name = descriptionText(description, enginesdk::kProtocolNameKey);
    std::lock_guard lock(access);
    if (auto found = made->find(name); found != made->end()) return found->second;
    const InterfaceMaker maker = interfaceMaker(name);
    if (!maker) return nullptr;
    auto interface = maker();
    // Freezing comes before the insertion and under the lock, so no other thread can get an
    // interface that is still changeable.
    interface->freeze();
    return made->emplace(name, std::move(interface)).first->second;
}

std::string descriptionText(const ns::Dictionary& description, std::string_view key) {
    auto found = description.find(key);
    // An entry that is not text counts as absent, so a protocol name of the wrong kind ends as a
    // null interface.
    if (found == description.end() || !found->second.string()) return {};
    return *found->second.string();
}

}  // namespace bxEngineSDK
