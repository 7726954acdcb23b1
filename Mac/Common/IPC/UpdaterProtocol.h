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

class UpdaterProtocol {
public:
    // The control reply: a dictionary with "status" (number) and "description" (text).
    using Reply = std::function<void(ns::Value)>;

    virtual ~UpdaterProtocol() = default;
    virtual void checkin(Reply reply) = 0;
    virtual void checkinAndUpdateAll(Reply reply) = 0;
    virtual void updateDataForPackage(const std::string& package, Reply reply) = 0;
    virtual void updateBinaries(Reply reply) = 0;
    virtual void uninstall(Reply reply) = 0;
    virtual void cleanDownloadCache(Reply reply) = 0;
};

// A reply is a dictionary of texts and numbers, nothing else.
inline constexpr xpcprotocol::Classes kUpdaterReplyClasses{{"NSDictionary", "NSString", "NSNumber"}, 0, true};

inline constexpr auto kUpdaterProtocolMethods = std::tuple{
    xpcprotocol::Method<&UpdaterProtocol::checkin>{"checkin:", {kUpdaterReplyClasses}},
    xpcprotocol::Method<&UpdaterProtocol::checkinAndUpdateAll>{"checkinAndUpdateAll:", {kUpdaterReplyClasses}},
    xpcprotocol::Method<&UpdaterProtocol::updateDataForPackage>{"updateDataForPackage:withReply:",
                                                                {kUpdaterReplyClasses}},
    xpcprotocol::Method<&UpdaterProtocol::updateBinaries>{"updateBinaries:", {kUpdaterReplyClasses}},
    xpcprotocol::Method<&UpdaterProtocol::uninstall>{"uninstall:", {kUpdaterReplyClasses}},
    xpcprotocol::Method<&UpdaterProtocol::cleanDownloadCache>{"cleanDownloadCache:", {kUpdaterReplyClasses}},
};

class UpdaterProtocolProxy final : public xpcprotocol::Proxy<UpdaterProtocol, kUpdaterProtocolMethods> {
public:
    using Proxy::Proxy;
    void checkin(Reply reply) override;
    void checkinAndUpdateAll(Reply reply) override;
    void updateDataForPackage(const std::string& package, Reply reply) override;
    void updateBinaries(Reply reply) override;
    void uninstall(Reply reply) override;
    void cleanDownloadCache(Reply reply) override;
};

std::shared_ptr<ns::NSXPCInterface> UpdaterProtocolInterface();
