/*
 * Decides from a program's path whether it runs inside an installation, and fills the
 * configuration from that installation's Config.plist or from fixed test values. The path is
 * matched as text first, then the disk is asked whether the file exists; a file that exists but
 * cannot be read does not lead to the test values. Both successful ways set the agent folder and
 * then call formPaths(), which derives the other paths from it and creates folders.
 * manufacturerIDOf() makes the same choice on its own, so a change to the choice must be made
 * there too.
 */
#include "Mac/Common/Logging/AgentConfiguration.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "Common/PlatformKit/core/BXFormat.h"
#include "Frameworks/Environment/Overrides.h"
#include "Frameworks/Lifetime/Lifetime.h"
#include "Frameworks/Log/Log.h"
#include "Mac/Common/Logging/LumoUtility.h"

namespace {

// One separator between folder and name, as path-component appending gives.
std::string appendingPathComponent(const std::string& folder, std::string_view name) {
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    // An empty folder gives the bare name, a relative path, instead of one at the root.
    if (folder.empty()) return std::string(name);
    // Both "/a" and "/a/" with the name "/bin" give "/a/bin".
    return folder.back() == '/' ? folder + std::string(name) : folder + "/" + std::string(name);
}

// Trailing slashes do not count: "/a/b/" gives "b".
std::string lastPathComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    // The size test keeps "/" as it is; taking the part after its slash would give an empty
    // string.
    return slash == std::string::npos || p.size() == 1 ? p : p.substr(slash + 1);
}

// "/a/b/" gives "/a", "/a" gives "/", and a name without a slash gives an empty string.
std::string deletingLastPathComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : p.substr(0, slash);
}

// "/usr/local/<one folder>/BrellixAgent/" at the start of the path, letters in any case (ASCII): the
// installation folder, with its slash.
std::optional<std::string_view> installationFolder(std::string_view path) {
    constexpr std::string_view kPrefix = "/usr/local/";
    constexpr std::string_view kAgentFolder = "/BrellixAgent/";
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The sizes are compared first, so std::equal cannot run past the end of the expected text.
    auto sameLetters = [&](std::string_view text, std::string_view expected) {
        return text.size() == expected.size() && std::equal(text.begin(), text.end(), expected.begin(),
                                                            [&](char a, char b) { return lower(a) == lower(b); });
    };
    // substr stops at the end of a short path, which then fails on size.
    if (!sameLetters(path.substr(0, kPrefix.size()), kPrefix)) return std::nullopt;
    // For "/usr/local/acme/BrellixAgent/bin/x" the search starts at 11 and finds the slash at 15.
    // The 14 characters from there match, so the result is the first 29,
    // "/usr/local/acme/BrellixAgent/". With two folders in between, the text after the first one
    // does not match.
    const std::size_t slash = path.find('/', kPrefix.size());
    if (slash == std::string_view::npos || !sameLetters(path.substr(slash, kAgentFolder.size()), kAgentFolder))
        return std::nullopt;
    // A view into the caller's text, in the caller's spelling; it must be copied before that text
    // goes away, as formConfigPath does.
    return path.substr(0, slash + kAgentFolder.size());
}

// The manufacturer of the local test configuration.
constexpr const char* kTestManufacturerID = "com.brellix.agentframework.debug";

// A missing key and a value that is not a string both give nullopt.
std::optional<std::string> stringValue(const ns::Dictionary& d, std::string_view key) {
    auto it = d.find(key);
    if (it == d.end() || !it->second.string()) return std::nullopt;
    return *it->second.string();
}

std::string orNull(const std::optional<std::string>& s) { return s ? *s : "(null)"; }
std::string orNull(const std::optional<ns::URL>& u) { return u ? u->path() : "(null)"; }

// The kernel's copy of argv[0], for a process without a program object (none in this system).
std::string commandLineFirstArgument() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string first;
    // The arguments in this file are separated by NUL, so reading up to the first one gives
    // argv[0]. If the file cannot be opened the result is empty.
    std::getline(in, first, '\0');
    return first;
}

// The three messages about the configuration go straight to the unified log: the logger is built from it.
void logDirect(oslog::Type type, const std::string& message) { oslog::write(oslog::defaultLog(), type, message); }

}  // namespace

std::string AgentConfiguration::programPath() {
    if (auto argv0 = lifetime::programArgument0()) return *argv0;
    return commandLineFirstArgument();
}

// Works on the text alone and does not look at the disk; callers check that the file exists.
std::optional<std::string> AgentConfiguration::formConfigPath(const std::string& programPath) {
    auto folder = installationFolder(programPath);
    if (!folder) return std::nullopt;
    return appendingPathComponent(std::string(*folder), "Config.plist");
}

std::optional<std::string> AgentConfiguration::manufacturerIDOf(const std::string& programPath) {
    // The same choice as agentConfigurationFromComponentLocation's.
    const auto configPath = formConfigPath(programPath);
    std::error_code ec;
    // With the error_code overload a failed lookup counts as no file instead of throwing.
    if (configPath && !configPath->empty() && std::filesystem::exists(*configPath, ec)) {
        ns::ErrorPtr error;
        const auto config = LumoUtility().dictionaryReadFrom(ns::URL::fileURLWithPath(*configPath), &error);
        // A file that exists but cannot be read gives nullopt, not the test manufacturer's id.
        return config ? stringValue(*config, "manufacturerID") : std::nullopt;
    }
    return kTestManufacturerID;
}

std::filesystem::path AgentConfiguration::testConfigurationHome(const sys::ConsoleUserSources& sources) {
    // Root keeps its test configuration in its own home: a folder another user controls is no place for it.
    if (::geteuid() == 0) {
        // The user record of id 0 is asked first; "/root" serves when it is missing or has no
        // home.
        auto root = sys::userInfo(0);
        return root && !root->homeDirectory.empty() ? root->homeDirectory : std::filesystem::path("/root");
    }
    auto console = sys::consoleUser(sources);
    if (!console.homeDirectory.empty()) return console.homeDirectory;
    auto me = sys::userInfo(::geteuid());
    if (me && !me->homeDirectory.empty()) return me->homeDirectory;
    // Reached only when neither the console user nor the effective user has a home on record.
    const char* home = std::getenv("HOME");
    return home ? home : "/";
}

void AgentConfiguration::agentConfigurationFromComponentLocation(const std::string& programPath) {
    auto configPath = formConfigPath(programPath);
    std::error_code ec;
    if (configPath && !configPath->empty() && std::filesystem::exists(*configPath, ec)) {
        // The overload repeats the check and uses its home argument only when it finds no file, so
        // none is worked out here.
        agentConfigurationFromComponentLocation(programPath, {});
    } else {
        // Test runs keep the test configuration out of the machine's homes.
        const char* isolated = bxenv::get("BX_TEST_CONFIGURATION_HOME");
        // Only an absolute path is taken from the variable; unset, empty or relative, it gives way
        // to testConfigurationHome().
        agentConfigurationFromComponentLocation(
            programPath, isolated && *isolated == '/' ? std::filesystem::path(isolated) : testConfigurationHome());
    }
}

void AgentConfiguration::agentConfigurationFromComponentLocation(const std::string& programPath,
                                                                 const std::filesystem::path& testHome) {
    const auto configPath = formConfigPath(programPath);
    std::error_code ec;
    if (configPath && !configPath->empty() && std::filesystem::exists(*configPath, ec)) {
        ns::ErrorPtr error;
        auto config = LumoUtility().dictionaryReadFrom(ns::URL::fileURLWithPath(*configPath), &error);
        // The fields keep what they held before and no folders are created.
        if (!config) {
            logDirect(oslog::Type::Error,
                      bxformat::format("Unable to read config.plist at %{public}@: %{public}@", *configPath, error));
            return;
        }
        // A key missing from the file leaves its field without a value, even if it had one before.
        defaultCloudURI_ = stringValue(*config, "DefaultCloudURI");
        manufacturer_ = stringValue(*config, "manufacturer");
        manufacturerID_ = stringValue(*config, "manufacturerID");
        uriPrefix_ = stringValue(*config, "uri");
        platformManifestKey_ = stringValue(*config, "PlatformManifestKey");
        platformVersion_ = stringValue(*config, "PlatformVersion");
        platformDescription_ = stringValue(*config, "PlatformDescription");
        auto fallback = config->find("UseRegistrationUriFallback");
        // A missing key, or a value that has no boolean reading, means false.
        useRegistrationUriFallback_ = fallback != config->end() && fallback->second.boolValue().value_or(false);
        maxHistories_ = "100";
        // Taken from the file's path, which also drops the slash at the end:
        // "/usr/local/acme/BrellixAgent".
        agentFolder_ = deletingLastPathComponent(*configPath);
        // With the id "com.acme" and a program named "agentd" this is "com.acme.agentd". Without
        // an id it starts with "(null)", so the subsystem is set in either case.
        subsystem_ = orNull(manufacturerID_) + "." + lastPathComponent(programPath);
        formPaths();
        return;
    }

    logDirect(oslog::Type::Info,
              bxformat::format("No config.plist found at %{public}@ - creating local configuration.", configPath));
    useRegistrationUriFallback_ = false;
    defaultCloudURI_ = "https://localhost";
    manufacturer_ = "Brellix";
    manufacturerID_ = kTestManufacturerID;
    uriPrefix_ = "qv/console/privateapi";
    platformManifestKey_ = "AGENTMAC64";
    platformVersion_ = "99.9";
    platformDescription_ = "Brellix Test Agent";
    maxHistories_ = "100";
    subsystem_ = *manufacturerID_ + "." + lastPathComponent(programPath);
    // For the home "/tmp/h" this is "/tmp/h/Brellix
    // Tests/com.brellix.agentframework.debug/BrellixAgent".
    agentFolder_ = appendingPathComponent(testHome.string(), "Brellix Tests/" + *manufacturerID_ + "/BrellixAgent");
    // Must come before the file is written: creating the subfolders also creates the agent folder
    // that Config.plist goes into.
    formPaths();

    // Written once: a developer's edits (or another run's file) are kept.
    const std::string testConfig = appendingPathComponent(*agentFolder_, "Config.plist");
    std::error_code statError;
    // symlink_status does not follow links, so a link whose target is gone still counts as
    // present. A lookup that fails for another reason also ends here, and nothing is written.
    if (std::filesystem::symlink_status(testConfig, statError).type() != std::filesystem::file_type::not_found) return;
    ns::Dictionary written{{"manufacturer", *manufacturer_},
                           {"manufacturerID", *manufacturerID_},
                           {"uri", *uriPrefix_},
                           {"PlatformManifestKey", *platformManifestKey_},
                           {"PlatformVersion", *platformVersion_},
                           {"PlatformDescription", *platformDescription_}};
    ns::ErrorPtr error;
    // A failed write is only logged; the fields above are already set and stay in use.
    if (!LumoUtility().dictionaryWriteTo(ns::URL::fileURLWithPath(testConfig), written, &error)) {
        logDirect(oslog::Type::Error, bxformat::format("Unable to write config.plist: %{public}@", error));
    }
}

// Needs the agent folder; without one it changes nothing and the derived fields stay as they were.
void AgentConfiguration::formPaths() {
    if (!agentFolder_) return;
    const std::string& agent = *agentFolder_;
    enginesFolder_ = ns::URL::fileURLWithPath(appendingPathComponent(agent, "Engines"));
    // appendingPathComponent strips the leading slash of these names, so no double slash appears.
    binFolder_ = appendingPathComponent(agent, "/bin");
    dataFolder_ = appendingPathComponent(agent, "/Data");
    // This folder is only named here; it is not among those created below.
    logsFolder_ = appendingPathComponent(agent, "/Logs");
    std::error_code ec;
    // A folder that already exists is no error, and a failure does not throw or stop the steps
    // after it.
    std::filesystem::create_directories(enginesFolder_->path(), ec);
    std::filesystem::create_directories(*binFolder_, ec);
    std::filesystem::create_directories(*dataFolder_, ec);
    // This file and the two below lie in the Data folder, so dataFolder_ must be set by now.
    keychainPath_ = appendingPathComponent(*dataFolder_, "agent.keychain");
    settingsFilePath_ = ns::URL::fileURLWithPath(appendingPathComponent(*dataFolder_, "agent.settings.plist"));
    telemetryFile_ = ns::URL::fileURLWithPath(appendingPathComponent(*dataFolder_, "Telemetry.txt"));
}

// Fields without a value print as "(null)". The cloud URI, the manifest key and the platform
// description are left out.
std::string AgentConfiguration::description() const {
    std::string d;
    d += "agentFolder:      " + orNull(agentFolder_) + "\n";
    d += "binFolder:        " + orNull(binFolder_) + "\n";
    d += "dataFolder:       " + orNull(dataFolder_) + "\n";
    d += "enginesFolder:    " + orNull(enginesFolder_) + "\n";
    d += "logsFolder:       " + orNull(logsFolder_) + "\n";
    d += "manufacturer:     " + orNull(manufacturer_) + "\n";
    d += "manufacturerID:   " + orNull(manufacturerID_) + "\n";
    d += "keychainPath:     " + orNull(keychainPath_) + "\n";
    d += "platformVersion:  " + orNull(platformVersion_) + "\n";
    d += "settingsFilePath: " + orNull(settingsFilePath_) + "\n";
    d += "subsystem:        " + orNull(subsystem_) + "\n";
    d += "telemetryFile:    " + orNull(telemetryFile_) + "\n";
    d += "uriPrefix:        " + orNull(uriPrefix_) + "\n";
    d += "maxHistories:     " + orNull(maxHistories_) + "\n";
    d += std::string("useUriFallback:   ") + (useRegistrationUriFallback_ ? "true" : "false") + "\n";
    return d;
}
