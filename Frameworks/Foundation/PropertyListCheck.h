// The bounded check every property list passes before libplist sees it. libplist trusts its input:
// it recurses per nesting level, asserts on some keys, copies every shared reference (so a few hundred
// bytes can expand to gigabytes) and cuts strings at a NUL. These scans refuse all of that in time
// linear in the input, without recursion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ns::plistcheck {

// How much the decoded tree may weigh: a node counts kNodeWeight, strings and data their bytes.
inline constexpr uint64_t kNodeWeight = 8;
inline constexpr uint64_t kExpansionFactor = 16;
inline constexpr uint64_t kExpansionAllowance = 1024 * 1024;

inline uint64_t expansionBudget(size_t inputLength) {
    return kExpansionFactor * static_cast<uint64_t>(inputLength) + kExpansionAllowance;
}

// Empty when the bytes may go to libplist, else why not.
std::string checkBinary(const uint8_t* bytes, size_t length, int maxDepth);
std::string checkXML(const char* bytes, size_t length, int maxDepth);

}  // namespace ns::plistcheck
