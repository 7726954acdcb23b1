// AgentConfiguration: where the agent is installed and under which identity this program runs, computed from
// the program's own path. Outside an installation a local test configuration is built and written. The
// program's context (Mac/Common/Context/AgentContext.h) holds the process's one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Frameworks/Foundation/Value.h"
#include "Frameworks/System/Users.h"

class AgentConfiguration {
public:
    // The program path: argv[0] as the program object recorded it (the system starts its programs with
    // their full path as argv[0]); without a program object, the kernel's copy of the command line's first
    // argument.
    static std::string programPath();

    AgentConfiguration() = default;

    // Fills this configuration for a program path (see the class comment). A test configuration lives in
    // $BX_TEST_CONFIGURATION_HOME when that is set (every test gets one), else in testConfigurationHome().
    void agentConfigurationFromComponentLocation(const std::string& programPath);
    // The same with the home folder of a test configuration given.
    void agentConfigurationFromComponentLocation(const std::string& programPath, const std::filesystem::path& testHome);
    // "<installation folder>/Config.plist" when the path lies in an installation folder, as the path spells it.
    static std::optional<std::string> formConfigPath(const std::string& programPath);
    // The manufacturer id the configuration of a program path has (its Config.plist's; the test
    // configuration's outside an installation), read without computing the rest: nothing is written or
    // logged. For the key-value store's client, which is handed no configuration.
    static std::optional<std::string> manufacturerIDOf(const std::string& programPath);
    // Derives the folder and file fields from the agent folder and creates the Engines, bin and Data folders.
    void formPaths();
    // The home folder a test configuration lives in: root's own home for root; else the console user's home,
    // or the program's user's when the console user has none.
    static std::filesystem::path testConfigurationHome(const sys::ConsoleUserSources& sources = {});

    // Fifteen "label:   value" lines.
    std::string description() const;

    bool useRegistrationUriFallback() const { return useRegistrationUriFallback_; }
    const std::optional<std::string>& defaultCloudURI() const { return defaultCloudURI_; }
    const std::optional<std::string>& manufacturer() const { return manufacturer_; }
    const std::optional<std::string>& manufacturerID() const { return manufacturerID_; }
    const std::optional<ns::URL>& settingsFilePath() const { return settingsFilePath_; }
    const std::optional<std::string>& keychainPath() const { return keychainPath_; }
    const std::optional<std::string>& uriPrefix() const { return uriPrefix_; }
    const std::optional<std::string>& agentFolder() const { return agentFolder_; }
    const std::optional<std::string>& binFolder() const { return binFolder_; }
    const std::optional<std::string>& dataFolder() const { return dataFolder_; }
    const std::optional<ns::URL>& enginesFolder() const { return enginesFolder_; }
    const std::optional<std::string>& logsFolder() const { return logsFolder_; }
    const std::optional<ns::URL>& telemetryFile() const { return telemetryFile_; }
    const std::optional<std::string>& platformManifestKey() const { return platformManifestKey_; }
    const std::optional<std::string>& platformVersion() const { return platformVersion_; }
    const std::optional<std::string>& platformDescription() const { return platformDescription_; }
    const std::optional<std::string>& subsystem() const { return subsystem_; }
    const std::optional<std::string>& maxHistories() const { return maxHistories_; }

private:
    bool useRegistrationUriFallback_ = false;
    std::optional<std::string> defaultCloudURI_;
    std::optional<std::string> manufacturer_;
    std::optional<std::string> manufacturerID_;
    std::optional<ns::URL> settingsFilePath_;
    std::optional<std::string> keychainPath_;
    std::optional<std::string> uriPrefix_;
    std::optional<std::string> agentFolder_;
    std::optional<std::string> binFolder_;
    std::optional<std::string> dataFolder_;
    std::optional<ns::URL> enginesFolder_;
    std::optional<std::string> logsFolder_;
    std::optional<ns::URL> telemetryFile_;
    std::optional<std::string> platformManifestKey_;
    std::optional<std::string> platformVersion_;
    std::optional<std::string> platformDescription_;
    std::optional<std::string> subsystem_;
    std::optional<std::string> maxHistories_;
};
