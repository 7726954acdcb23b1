#pragma once
// pk::VersionComparer: whether one version text is older than another. A text is
// [epoch ':'] upstream ['-' revision]; each part is compared token by token: digit runs by value,
// letter runs by length then bytes, a part's end before '~' before anything else. Parts that differ as
// text but give the same tokens ("1.0" and "1") are not ordered: comparing them throws CVersionException.

#include <string>

namespace pk {

class VersionComparer {
public:
    // True when `second` is older than `first` (Compare(first, second) > 0).
    static bool IsOlder(const std::string& first, const std::string& second);

    // -1, 0 or 1 by epoch, then upstream part, then revision.
    static int Compare(const std::string& first, const std::string& second);

    struct ParsedVersion {
        std::string epoch;
        std::string upstream;
        std::string revision;
    };
    static ParsedVersion ParseVersionString(const std::string& text);

    // -1, 0 or 1 for two parts of the same rank.
    static int SegmentCompare(const std::string& a, const std::string& b);
};

}  // namespace pk
