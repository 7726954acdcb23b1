// ns::UserDefaults: one property-list file per suite in the preferences folder.
//
// The folder is $BX_PREFERENCES_DIR when set; else root's /Library/Preferences, and for any other user
// ~/Library/Preferences (home from the password database). A user's reads fall back on root's file of
// the same suite (the platform's any-user domain); writes go to the caller's own folder only.
// Every read looks at the file afresh, so a change made by another process applies to the next call;
// every write is an atomic replace under a lock on the folder, so writers in several processes do not
// lose each other's keys.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"

namespace ns {

class UserDefaults {
public:
    static constexpr const char* kFolderOverrideVariable = "BX_PREFERENCES_DIR";

    // The suite named after the running program (its executable's file name).
    static UserDefaults& standardUserDefaults();
    // nullptr for names that cannot name a suite: empty, "NSGlobalDomain", holding "/" or starting with ".".
    static std::shared_ptr<UserDefaults> initWithSuiteName(std::string_view suiteName);
    // A suite kept in the given folder alone (tests and tools).
    static std::shared_ptr<UserDefaults> initWithSuiteName(std::string_view suiteName,
                                                           const std::filesystem::path& folder);

    // The folder this user's suites are written to.
    static std::filesystem::path preferencesFolder();

    const std::string& suiteName() const { return suite_; }
    const std::filesystem::path& path() const { return path_; }
    // The files a read looks at, the suite's own first (a cache of what was read watches these).
    std::vector<std::filesystem::path> readPaths() const;

    std::optional<Value> objectForKey(std::string_view key) const;
    // As the platform reads them: a boolean or number, or text whose first character after blanks is
    // Y, y, T, t or a digit 1-9 (true) or any other text (false). nullopt when absent or of another kind.
    std::optional<bool> boolForKey(std::string_view key) const;
    // A number (reals truncated) or the leading decimal integer of a text (0 when there is none).
    std::optional<int64_t> integerForKey(std::string_view key) const;
    // A number or the leading decimal number of a text (0 when there is none).
    std::optional<double> doubleForKey(std::string_view key) const;
    // A text, or a number's description.
    std::optional<std::string> stringForKey(std::string_view key) const;
    Dictionary dictionaryRepresentation() const;

    // An empty value removes the key.
    bool setObject(const Value& value, std::string_view key, ErrorPtr* error = nullptr);
    bool removeObjectForKey(std::string_view key, ErrorPtr* error = nullptr);
    // Writes are immediate; this only reports whether the suite's file can be read.
    bool synchronize() const;

    UserDefaults(std::string suite, std::vector<std::filesystem::path> readFolders);

private:
    std::optional<Dictionary> read(const std::filesystem::path& file, ErrorPtr* error) const;
    bool update(std::string_view key, const Value& value, ErrorPtr* error);

    std::string suite_;
    std::vector<std::filesystem::path> folders_;  // first: written and read first; then read-only fallbacks
    std::filesystem::path path_;
};

}  // namespace ns
