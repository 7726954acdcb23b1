#pragma once

// What the package fuzz targets share: chains are trusted only through their own root (no machine
// anchors), and the logger, which reports every rejected input, says nothing.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Mac/Common/Logging/BXLog.h"
#include "tests/support/FixedLog.h"

namespace packagefuzz {

inline void initialize(const std::string& subsystem) {
    setenv("BX_SYSTEM_ANCHORS_DIR", "/nonexistent", 1);
    setenv("BX_ADMIN_TRUST_DIR", "/nonexistent", 1);
    bxtest::useFixedLog(subsystem, 3, false);
    bxtest::programContext().log().setCustomLoggingFacility(
        [](std::uint8_t, std::optional<std::string_view>, std::optional<std::string_view>, std::string_view) {});
}

}  // namespace packagefuzz
