// InstallationHistory: every attempt to install a package (the agent's own or an engine's), kept in
// "Installation History(v2).plist" in the data folder. The updater asks it how often a version failed and
// when it may try again; the control protocol lists and clears it.
//
// The file is an XML property list whose root is the array of records, each a dictionary of the five coder
// keys; it is written atomically and 0600. When it is missing or does not decode, the history is converted
// once from the older "installationHistory.plist" (which is only ever read) and saved.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"

struct InstallationHistoryRecord {
    static constexpr std::string_view kManifestKeyKey = "Manifest Key";
    static constexpr std::string_view kVersionKey = "Version";
    static constexpr std::string_view kAttemptDateKey = "Attempt Date";
    static constexpr std::string_view kInstalledKey = "Installed";
    static constexpr std::string_view kDescriptionKey = "Description";

    std::string manifestKey;
    std::string version;
    ns::Date attemptDate;
    bool installed = false;
    std::string manifestDescription;

    // Attempted now.
    static InstallationHistoryRecord recordWithManifestKey(std::string manifestKey, std::string version, bool installed,
                                                           std::string manifestDescription);
    static InstallationHistoryRecord recordWithManifestKey(std::string manifestKey, std::string version,
                                                           ns::Date attemptDate, bool installed,
                                                           std::string manifestDescription);

    // "<attempt date> <key>: <description> (v<version>) Installed|Failed"
    std::string description() const;

    ns::Dictionary encode() const;
    // Nothing unless the dictionary holds the five keys with their kinds.
    static std::optional<InstallationHistoryRecord> decode(const ns::Value& value);

    friend bool operator==(const InstallationHistoryRecord&, const InstallationHistoryRecord&) = default;
};

class InstallationHistory {
public:
    using Records = std::vector<InstallationHistoryRecord>;

    static constexpr std::string_view kFileName = "Installation History(v2).plist";
    static constexpr std::string_view kV1FileName = "installationHistory.plist";

    // A history over the files of a data folder; `platformDescription` names the agent's own package in
    // converted entries that have no name. Loads at once. The daemon core owns the agent's one.
    InstallationHistory(std::filesystem::path dataFolder, std::string platformDescription);
    InstallationHistory(const InstallationHistory&) = delete;
    InstallationHistory& operator=(const InstallationHistory&) = delete;

    // A successful record first removes every record of its key; then the record is appended and saved.
    void addToHistory(const InstallationHistoryRecord& record);
    // Removes the key's records (only the failed ones when `failedOnly`); saves when any went. Answers how
    // many were removed.
    size_t removeFromHistory(const std::string& manifestKey, bool failedOnly);

    Records fetchInstalledEnginesDetails() const;
    Records fetchHistoryForEngine(const std::string& manifestKey) const;
    // Failed records of the key whose version is not lower than `version`, compared as plain text.
    int64_t installationFailureCount(const std::string& manifestKey, const std::string& version) const;
    // With at least `maximumRetryAttempts` such failures: the latest of them (or now) plus `backoffPeriod`
    // seconds; otherwise the latest failure, or the distant past.
    ns::Date nextInstallAttempt(const std::string& manifestKey, const std::string& version,
                                uint64_t maximumRetryAttempts, double backoffPeriod) const;
    // What fetchInstalledVersion answers for a key without a successful record.
    static constexpr std::string_view kNoInstalledVersion = "0.0.0";
    // The version of the key's first successful record; "0.0.0" when there is none.
    std::string fetchInstalledVersion(const std::string& manifestKey) const;
    // "all": every record; "succeeded": the successful ones; any other text: the failed ones.
    Records fetchHistoryByInstallationResult(std::string_view result) const;

    // Reloads the list from the file (converting the old file when the new one can't be used).
    void restoreHistory();

    const std::filesystem::path& historyURL() const { return historyPath_; }
    const std::filesystem::path& v1URL() const { return v1Path_; }

    // File access. The new file's records; nothing (and `why` set when the file was read) when it is
    // missing or does not decode.
    static std::optional<Records> readHistory(const std::filesystem::path& path, std::string* why = nullptr);
    // The old file's entries as records, in the file's key order.
    static Records upgradeFromV1(const std::filesystem::path& v1Path, const std::string& platformDescription);
    // Writes the list atomically (0600); false and a log line when it can't.
    static bool saveHistory(const Records& records, const std::filesystem::path& path);

private:
    Records loadHistory() const;
    void saveHistory();  // on the queue

    std::filesystem::path historyPath_;
    std::filesystem::path v1Path_;
    std::string platformDescription_;
    dispatch::QueuePtr cachedHistoryAccess_;
    Records cachedHistory_;
};
