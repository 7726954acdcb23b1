#pragma once
// The wall clock of the dispatch stand-in. Wall-clock deadlines (timer sources, wall-clock waits)
// follow it: setting the clock forward past a deadline makes it due at once. Tests move it through
// the seam below instead of setting the machine's clock.
#include <chrono>

namespace dispatch {

using WallTime = std::chrono::system_clock::time_point;

// The current wall-clock time as the stand-in sees it.
WallTime wallNow();

namespace testing {

// Moves the stand-in's wall clock by an offset from the real clock, as if the clock had been set:
// wall-clock deadlines that are now past fall due at once. Zero restores the real clock.
void setWallClockOffset(std::chrono::nanoseconds offset);

}  // namespace testing
}  // namespace dispatch
