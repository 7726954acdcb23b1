#pragma once
// Every log line of the process at every level, for the tests that read them: the trace recorder over a
// logger that keeps all of them.
#include <cstddef>
#include <string>
#include <vector>

#include "tests/support/FixedLog.h"
#include "tests/support/TraceLines.h"

namespace bxtest {

namespace detail {
// Asks for the logger of every level before the recorder first reaches the logger.
struct EveryLevel {
    EveryLevel() { bxtest::useFixedLog(std::string("test.tidewake"), 5, false); }
};
}  // namespace detail

class LogLines : private detail::EveryLevel, public TraceLines {
public:
    // How many lines hold the text.
    std::size_t count(const std::string& text) const { return CountContaining(text); }
    std::vector<std::string> all() const { return All(); }
};

}  // namespace bxtest
