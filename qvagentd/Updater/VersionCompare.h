#pragma once
// Package versions as the manifest and the installation history write them ("1.2.3"). Trailing ".0" groups
// count as absent (2 = 2.0 = 2.0.0); the rest compares with digit runs taken as numbers and other characters
// by their values, letter case significant; a text that ends where the other goes on is the lower one.
// The left-hand argument is the version asked about.

#include <string_view>

// -1 when `version` is lower than `other`, 0 when the same, 1 when higher.
int versionCompare(std::string_view version, std::string_view other);

inline bool isSameVersionAs(std::string_view version, std::string_view other) {
    return versionCompare(version, other) == 0;
}
inline bool isHigherVersionThan(std::string_view version, std::string_view other) {
    return versionCompare(version, other) == 1;
}
inline bool isLowerVersionThan(std::string_view version, std::string_view other) {
    return versionCompare(version, other) == -1;
}
inline bool isSameOrHigherVersionThan(std::string_view version, std::string_view other) {
    return isSameVersionAs(version, other) || isHigherVersionThan(version, other);
}
inline bool isSameOrLowerVersionThan(std::string_view version, std::string_view other) {
    return isSameVersionAs(version, other) || isLowerVersionThan(version, other);
}
// Both bounds included.
inline bool isBetweenVersion(std::string_view version, std::string_view lowest, std::string_view highest) {
    return isSameOrHigherVersionThan(version, lowest) && isSameOrLowerVersionThan(version, highest);
}
