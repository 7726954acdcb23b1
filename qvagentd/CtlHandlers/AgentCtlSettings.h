// What the control protocol does for the agent itself: the log level, the log export, the secure store's
// password reset, clearing failed installation attempts and the two hooks of test machines. Each function
// gives the whole reply; the administrator check is the caller's.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Frameworks/Foundation/Value.h"

class IPCService;
class InstallationHistory;
class LogManager;

namespace agentctl {

ns::Dictionary setLogLevelReply(LogManager& manager, const std::string& level,
                                const std::optional<std::string>& persistenceLevel);
ns::Dictionary getLogLevelReply(LogManager& manager);

// Texts use "-" (or empty) for "not given". Unknown styles and filters fall back with one warning each.
int64_t logOutputStyleCode(const std::string& style);
int64_t logComponentFilterCode(const std::string& filter);
ns::Dictionary logShowReply(LogManager& manager, const std::string& logFile, const std::string& process,
                            const std::string& category, const std::string& loglast, const std::string& logstart,
                            const std::string& logend, const std::string& logLevel, const std::string& outputStyle,
                            const std::string& componentFilter);

// A fresh connection to the secure store service per call (tests give their own).
using KeyholdConnector = std::function<std::shared_ptr<IPCService>()>;
ns::Dictionary resetKeyholdPasswordReply(const KeyholdConnector& connect);

std::string updateResetFailedReply(InstallationHistory& history, const std::string& manifestKey);
std::string testToolReply(InstallationHistory& history, const ns::Dictionary& request);

// The common store's entries that the QA override reads.
inline constexpr const char* kQaOverrideKey = "qaoverride";
inline constexpr const char* kQaCertificateKey = "qacert";
std::string injectQAOverrideReply(const std::string& overrideJson, const std::string& certificate);
std::string removeQAOverrideReply();

}  // namespace agentctl
