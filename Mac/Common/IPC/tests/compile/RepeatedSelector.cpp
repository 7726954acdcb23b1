// Compiled, not run: a protocol list with two rows of one selector must not compile. Without
// BX_REPEAT_SELECTOR the same list with distinct selectors compiles, so a failure is the repeat's.
#include <functional>
#include <string>

#include "Mac/Common/IPC/XPCProtocolTable.h"

#ifdef BX_REPEAT_SELECTOR
#define BX_SECOND_SELECTOR "first:withReply:"
#else
#define BX_SECOND_SELECTOR "second:withReply:"
#endif

#define REPEAT_PROBE_METHODS(M)                \
    M(first, (int, Reply), "first:withReply:") \
    M(second, (int, Reply), BX_SECOND_SELECTOR)

class RepeatProbeProtocol {
public:
    using Reply = std::function<void(int)>;
    virtual ~RepeatProbeProtocol() = default;
    XPC_PROTOCOL_METHODS(REPEAT_PROBE_METHODS)
};

inline constexpr auto kRepeatProbeMethods = XPC_PROTOCOL_TABLE(RepeatProbeProtocol, REPEAT_PROBE_METHODS);

int main() { return static_cast<int>(std::tuple_size_v<decltype(kRepeatProbeMethods)>) - 2; }
