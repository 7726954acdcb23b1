#pragma once
// OCRebootOptions: one restart or shut-down request as the safe-reboot tool and the prompt application both
// hold it. It is built from the tool's command line (through ak::reboot::RebootOptions) and crosses to the
// prompt as a JSON text on that program's command line; both programs link this code, so both sides agree.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"

namespace ak::reboot {
class RebootOptions;
}

namespace tidewake {

// What the user may do at the prompt (the low bits of the command line's mask).
enum RebootInteractionOptions : uint64_t {
    kAllowPostpone = 1,
    kShowCancel = 4,
};

// The bound on the JSON text, checked before it is decoded: it arrives on a command line.
inline constexpr std::size_t kMaxOptionsJsonSize = 64 * 1024;

// A failure of the throwing JSON forms; error() is what the error-pointer forms return.
class RebootOptionsError : public std::runtime_error {
public:
    explicit RebootOptionsError(ns::ErrorPtr error);
    const ns::ErrorPtr& error() const { return error_; }

private:
    ns::ErrorPtr error_;
};

class OCRebootOptions {
public:
    // latestRebootTime now; every other member 0, false or nil.
    OCRebootOptions();

    // The parsed command line, member by member (minutes to seconds, the mask's four low bits, empty texts
    // and paths to nil).
    static OCRebootOptions fromRebootOptions(const ak::reboot::RebootOptions& options);
    // The whole argument vector, program path first. A refused command line is logged and returned as an
    // error of the domain "OCRebootOptions".
    static std::optional<OCRebootOptions> fromCommandLineArguments(const std::vector<std::string>& arguments,
                                                                   ns::ErrorPtr* error);
    static std::string usageHelp(const std::string& executablePath);

    // The log text.
    std::string description() const;

    // The JSON text. Throws RebootOptionsError when a custom file cannot be bookmarked.
    std::string jsonData() const;
    std::optional<std::string> jsonData(ns::ErrorPtr* error) const;
    // A new object from a JSON text. Throws RebootOptionsError for text that is not such an object (or is
    // larger than kMaxOptionsJsonSize); a bookmark that no longer resolves only leaves its file nil.
    static OCRebootOptions fromJSON(std::string_view json);
    static std::optional<OCRebootOptions> fromJSON(std::string_view json, ns::ErrorPtr* error);

    // Keyed archiving: a coded object of class "OCRebootOptions" with every member under its own name (nil
    // members left out). Nothing archives the object today; the JSON is what crosses processes. Decoding
    // refuses a member of the wrong kind (nullopt); a missing one keeps its initial value.
    ns::CodedObject encode() const;
    static std::optional<OCRebootOptions> decode(const ns::Value& value);

    double initialTime = 0;    // seconds
    double incrementTime = 0;  // seconds
    ns::Date latestRebootTime;
    std::optional<std::string> programName;
    uint64_t options = 0;
    double shutdownWarningDuration = 0;  // seconds
    std::optional<std::string> userName;
    std::optional<std::string> reason;
    int64_t maxExtensions = 0;
    bool startInUserSession = false;
    bool reboot = false;
    bool demoMode = false;
    bool promptOnlyMode = false;
    bool showHelp = false;
    std::optional<ns::URL> customStringsFile;
    std::optional<ns::URL> customIconFile;

    friend bool operator==(const OCRebootOptions&, const OCRebootOptions&) = default;
};

// A duration for log lines: "00:02:00", "00:10:05.5", "-00:01:30" (hours, minutes, seconds with at most
// three significant digits). Not the prompt's localized duration text.
std::string formatLogTimeInterval(double seconds);

}  // namespace tidewake
