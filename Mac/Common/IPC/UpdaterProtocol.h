// UpdaterProtocol: the daemon's narrow XPC protocol for the updater tool, declared once for the daemon and
// its client, with the function that builds its interface.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "Frameworks/Foundation/Value.h"
#include "Frameworks/XPC/NSXPCInterface.h"
#include "Mac/Common/IPC/XPCProtocolTable.h"

inline constexpr std::string_view kUpdaterProtocolName = "UpdaterProtocol";
inline constexpr std::string_view kUpdaterProtocolVersion = "v1.0.0";
inline constexpr std::string_view kUpdaterServiceNameSuffix = ".6B37D7E5-4504-47B1-9DBD-50185CC6FDBE";

// A reply is a dictionary of texts and numbers, nothing else.
inline constexpr xpcprotocol::Classes kUpdaterReplyClasses =
    xpcprotocol::reply(0, {"NSDictionary", "NSString", "NSNumber"});

#define UPDATER_PROTOCOL_METHODS(M)                                                                               \
    M(checkin, (Reply), "checkin:", kUpdaterReplyClasses)                                                         \
    M(checkinAndUpdateAll, (Reply), "checkinAndUpdateAll:", kUpdaterReplyClasses)                                 \
    M(updateDataForPackage, (const std::string&, Reply), "updateDataForPackage:withReply:", kUpdaterReplyClasses) \
    M(updateBinaries, (Reply), "updateBinaries:", kUpdaterReplyClasses)                                           \
    M(uninstall, (Reply), "uninstall:", kUpdaterReplyClasses)                                                     \
    M(cleanDownloadCache, (Reply), "cleanDownloadCache:", kUpdaterReplyClasses)

class UpdaterProtocol {
public:
    // The control reply: a dictionary with "status" (number) and "description" (text).
    using Reply = std::function<void(ns::Value)>;

    virtual ~UpdaterProtocol() = default;
    XPC_PROTOCOL_METHODS(UPDATER_PROTOCOL_METHODS)
};

inline constexpr auto kUpdaterProtocolMethods = XPC_PROTOCOL_TABLE(UpdaterProtocol, UPDATER_PROTOCOL_METHODS);

std::shared_ptr<ns::NSXPCInterface> UpdaterProtocolInterface();
