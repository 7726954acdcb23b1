/*
 * Orders two version texts without turning any part into a number. Both lose their trailing ".0"
 * groups and are then walked side by side by two indexes: where both stand at a digit, whole runs
 * are compared, otherwise single characters, and the first difference decides.
 */
#include "qvagentd/Updater/VersionCompare.h"

#include <cstddef>

namespace {

// "1.0.0" becomes "1", but "1.10" stays whole, as its last two characters are "10".
std::string_view VersionWithoutZeroGroups(std::string_view version) {
    while (version.size() >= 2 && version.substr(version.size() - 2) == ".0") version.remove_suffix(2);
    return version;
}

bool IsVersionDigit(char c) { return c >= '0' && c <= '9'; }

// The digit run at `at`, without its leading zeros; `at` moves past it. Runs of any length compare
// correctly: no conversion to a number that could overflow.
std::string_view VersionDigitRun(std::string_view text, size_t& at) {
    const size_t start = at;
    while (at < text.size() && IsVersionDigit(text[at])) ++at;
    std::string_view run = text.substr(start, at - start);
    while (run.size() > 1 && run.front() == '0') run.remove_prefix(1);
    return run;
}

// compare() promises no more than a sign, while the header's helpers test for exactly 1 and -1.
int VersionOrderSign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

}  // namespace

int versionCompare(std::string_view version, std::string_view other) {
    const std::string_view a = VersionWithoutZeroGroups(version);
    const std::string_view b = VersionWithoutZeroGroups(other);
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (IsVersionDigit(a[i]) && IsVersionDigit(b[j])) {
            const std::string_view runA = VersionDigitRun(a, i);
            const std::string_view runB = VersionDigitRun(b, j);
            // Without leading zeros the longer run is the larger number: 10 beats 9 by length.
            if (runA.size() != runB.size()) return runA.size() < runB.size() ? -1 : 1;
            if (const int order = runA.compare(runB); order != 0) return VersionOrderSign(order);
            continue;
        }
        const auto ca = static_cast<unsigned char>(a[i]);
        const auto cb = static_cast<unsigned char>(b[j]);
        if (ca != cb) return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}
