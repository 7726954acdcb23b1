#pragma once
// ISO 8601 durations (policy intervals, time-outs) in milliseconds.

#include <chrono>

#include "Common/PlatformKit/core/Optional.h"

namespace pk::duration {

// Accepts P[nY][nM][nD][T[nH][nM][n[.n]S]] with at least one part on the side of "T" that is written
// (a month count must not be followed by a fractional seconds count). Any other text, null and "" give
// an empty optional. A whole number beyond 31 bits throws CConvert::ToInt32's out-of-range exception; a
// total beyond the 64-bit millisecond range throws CArgumentOutOfRangeException as well.
qvstd::optional<std::chrono::milliseconds> TryParseIso8601String(const char* text);

}  // namespace pk::duration
