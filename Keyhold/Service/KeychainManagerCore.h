// KeychainManagerCore: the worker of the private keychain manager: its error collector and state reports,
// the registry that expects one manager alive at a time, opening (creating on first use), unlocking and
// checking the private keychain, and the keychain password's key file: where it lies, the device seed and
// the key derived from it, the cipher, reading and writing the password, and the password reset.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/core/ZeroMemory.h"
#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"
#include "Frameworks/Security/SecKeychain.h"
#include "Frameworks/System/Host.h"

using OSStatus = int32_t;

// The password files beside the keychain: the key file and, during a reset, the pending file.
enum class PasswordLocation { pending, active };
// The file's extension: "pending" or "KeyFile".
std::string_view rawValue(PasswordLocation location);
// The name messages use: "pending" or "active".
std::string_view caseName(PasswordLocation location);

class AgentConfiguration;

class KeychainManagerCore {
public:
    // Where the core's files and facts come from; the service uses the agent's configuration
    // (configuredEnvironment).
    struct Environment {
        std::optional<std::string> keychainPath;
        std::optional<ns::URL> settingsFile;
        std::optional<std::string> manufacturerID;
        sys::HostSources host;
        // The password tool ("security set-keychain-password").
        std::filesystem::path securityTool;
    };
    static Environment configuredEnvironment(const AgentConfiguration& configuration);

    // Error domains and codes this component makes.
    static constexpr std::string_view kErrorDomain = "com.brellix.keyhold";
    static constexpr int64_t kDetailErrorCode = -2070;
    static constexpr std::string_view kPasswordErrorDomain = "KeychainManager";
    static constexpr int64_t kPasswordErrorCode = -43;
    static constexpr std::string_view kAdditionalDetailsKey = "BXAdditionalDetails";
    static constexpr int64_t kDefaultReportingInterval = 86400;

    explicit KeychainManagerCore(Environment environment);

    // ---- error collector ----

    // True only for status 0; any other status is collected as an error named after the call.
    bool checkAndReportError(OSStatus status, const std::string& function,
                             const std::optional<ns::Dictionary>& additionalDetails = std::nullopt);
    void reportErrorDetail(const std::string& message, const std::string& function);
    // The error report: one {text before the first ":": text after the last ":"} per error, in order.
    ns::Array returnErrors() const;
    const std::vector<ns::ErrorPtr>& underlyingErrors() const { return errors_; }
    // {} without errors, else {"Errors": the error report}.
    ns::Dictionary replyResults() const;
    void clearErrors() { errors_.clear(); }

    // Logs the report (category "Keychain") and, with a telemetry key, sends it as a built-in diagnostics
    // event at critical or info level; other levels send nothing. Never waits for the daemon.
    void reportState(const std::string& message, BXLogLevel level, bool backtrace,
                     const std::optional<std::string>& telemetryKey, int64_t telemetryReportingInterval,
                     const std::source_location& where = std::source_location::current());
    // The event data of a state report (see reportState).
    static ns::Dictionary stateReportEventData(const std::string& text, const std::string& telemetryKey,
                                               int64_t telemetryReportingInterval, std::string_view file, int64_t line);
    // The message, and with a backtrace "\nBacktrace:" and one "\n   <entry>" per entry.
    static std::string reportText(const std::string& message, const std::vector<std::string>& backtrace);

    // ---- password files ----

    // The keychain path with its extension replaced by the location's raw value; none without a path.
    static std::optional<std::filesystem::path> formPasswordPath(PasswordLocation location,
                                                                 const std::optional<std::string>& keychainPath);
    // Sets a password file's mode to 0600 when it is another; no file, nothing to do. Works on a
    // descriptor opened without following links: a link or a non-regular file is an error, never followed.
    static ns::ErrorPtr adjustPermissions(PasswordLocation location, const std::optional<std::string>& keychainPath);
    // The start-up step: the key file of the configured keychain; failures are logged only.
    static void adjustPasswordFilePermissions(const std::optional<std::string>& keychainPath);

    // The device seed: "keyholdid" of the plain store, else derived from the platform UUID and stored; a
    // random seed only when it could be stored (another one at every start would lose the key file).
    std::optional<std::string> fetchSeed();
    // Base64 of the seed's SHA-256 (44 characters); none without a seed.
    std::optional<qvstd::zeromemory_string> encryptionKey();
    // AES-256-CBC, PKCS#7, zero IV, key: the first 32 bytes of encryptionKey(). operation 0 encrypts,
    // 1 decrypts.
    std::optional<qvstd::zeromemory_bytes> cipher(const uint8_t* data, std::size_t size, uint32_t operation);
    // The active password; failures are logged and collected ("errFetchPassword").
    std::optional<qvstd::zeromemory_string> fetchPassword();
    // Writes the password's file private from its first byte and renames it into place; failures are
    // logged and collected ("errSavePassword").
    bool savePassword(std::string_view password, PasswordLocation location);
    void removePendingFile();

    // The password of a location's file; failures are logged and collected ("errFetchPassword").
    std::optional<qvstd::zeromemory_string> fetchPassword(PasswordLocation location);

    // ---- the keychain ----

    // The registry: a new id, reporting a manager that is still registered.
    int64_t registerInstance();
    // Reports a registry that holds another id or none, runs the action, clears the registry.
    void unregisterInstance(int64_t id, const std::function<void()>& action);
    // Opens the private keychain, creating it only when no keychain file is there, and unlocks it with the
    // key file's password (or, after a reset cut short, the pending one, which then becomes the key file).
    // Null on failure, with the errors collected and a critical report.
    sec::SecKeychainRef unlock();
    // A new keychain under a new password, written to the key file first; null on failure.
    sec::SecKeychainRef helperCreatePrivateKeychain();
    // 0 when the keychain is unlocked, readable and writable.
    OSStatus validatePrivateKeychainPermissions(const sec::SecKeychainRef& keychain);
    const sec::SecKeychainRef& fetchKeychain() const { return publicKeychainRef_; }
    void setKeychain(sec::SecKeychainRef keychain) { publicKeychainRef_ = std::move(keychain); }

    // A new password in the keychain and the key file; false leaves both on the old one.
    bool resetPassword();
    // Runs the password tool with both passwords on its standard input.
    bool changePrivateKeychainPassword(std::string_view oldPassword, std::string_view newPassword);

    // ---- test hooks ----

    // True under the test manufacturer ids.
    bool UNITTEST_IsTesting() const;
    // "Not running in test environment", "Read Failed" or "Success"; nothing read leaves the service.
    std::string UNITTEST_FetchPassword() const;

    const Environment& environment() const { return environment_; }

private:
    void push(ns::ErrorPtr error);
    // Unlocks with the pending password and, when it opens the keychain, makes the pending file the key file.
    bool recoverPendingPassword(const sec::SecKeychainRef& keychain, const std::filesystem::path& pendingPath);
    // Whether the password opens the keychain file (on a handle of its own, locked again).
    bool passwordOpensKeychain(std::string_view password);
    // Moves the pending file over the key file, atomically.
    ns::ErrorPtr promotePendingFile();

    Environment environment_;
    sec::SecKeychainRef publicKeychainRef_;
    std::vector<ns::ErrorPtr> errors_;
};
