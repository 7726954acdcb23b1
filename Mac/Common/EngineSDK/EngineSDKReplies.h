// The replies of the engine SDK services: the reply dictionary of version 1.0 (a failure holds exactly
// "Error" and "Error Description"), the (value, error) replies of the later versions, and the wrapper that
// makes a reply block run exactly once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"
#include "Mac/Common/EngineSDK/EngineSDKConstants.h"

namespace enginesdk {

inline constexpr const char* kAgentErrorDomain = "com.brellix.agent";
inline constexpr const char* kSDKErrorDomain = "com.brellix.sdk";

// The bridge's codes, as the engine sees them in "Error".
inline constexpr int64_t kInvalidArgumentCode = 0x80070057;
inline constexpr int64_t kNotImplementedCode = 0x80004001;
inline constexpr int64_t kGenericFailureCode = 0x80004005;

// {"Error": code, "Error Description": description} and nothing else.
ns::Dictionary failureReply(int64_t code, std::string description);

// {"Error": 0, "Error Description": description} and the call's value keys. A value key may not be
// "Error" or "Error Description": the caller's value would silently replace the status.
ns::Dictionary successReply(std::string description,
                            std::initializer_list<std::pair<const char*, ns::Value>> values = {});
// The same with one value moved in: a large reply (the running jobs) is built once, never copied.
ns::Dictionary successReply(std::string description, const char* key, ns::Value value);

// {"Error": 0} alone: the success of registerUpdater:engineEndpoint:reply:.
ns::Dictionary bareSuccessReply();

// How a call turns an error of the exception bridge into "Error" and "Error Description".
enum class BridgedCode {
    One,                // 1 whatever the error's code
    OneForGeneric,      // 1 for 0x80004005, otherwise the error's code
    CodeOrOne,          // the error's code, 1 when it is 0
    DownloadCodeOrTwo,  // the error's code, 2 when it is 0; "Download failed with error: <description>"
};
ns::Dictionary bridgedFailureReply(const ns::Error& error, BridgedCode rule);

// An error of the later versions; its description is the localized description.
ns::ErrorPtr replyError(std::string_view domain, int64_t code, std::string_view description);

namespace detail {
template <class T>
struct IsErrorPtr : std::is_same<std::decay_t<T>, ns::ErrorPtr> {};
}  // namespace detail

// A (values..., error) reply: the values with a nil error.
template <class... A, class... V>
void replyValues(const std::function<void(A...)>& reply, V&&... values) {
    static_assert(sizeof...(A) == sizeof...(V) + 1, "every value but the error is given");
    reply(std::forward<V>(values)..., ns::ErrorPtr());
}

// A (values..., error) reply: nil (empty) values and the error.
template <class... A>
void replyFailure(const std::function<void(A...)>& reply, ns::ErrorPtr error) {
    std::tuple<std::decay_t<A>...> arguments{};
    static_assert(detail::IsErrorPtr<std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>>::value,
                  "the error comes last");
    std::get<sizeof...(A) - 1>(arguments) = std::move(error);
    std::apply(reply, std::move(arguments));
}

// A reply block that runs at most once: later calls are dropped. When a fallback is given and the block
// was never called by the time the last copy goes, the fallback is sent then, so a forgotten path still
// answers the engine. Safe to call from any thread.
template <class... A>
class OnceReply {
public:
    using Block = std::function<void(A...)>;
    using Arguments = std::tuple<std::decay_t<A>...>;

    explicit OnceReply(Block block, std::optional<Arguments> fallback = std::nullopt)
        : state_(std::make_shared<State>(std::move(block), std::move(fallback))) {}

    // True when this call ran the block.
    bool operator()(A... arguments) const {
        if (state_->called.exchange(true)) return false;
        if (state_->block) state_->block(std::forward<A>(arguments)...);
        return true;
    }
    bool called() const { return state_->called.load(); }

    // As a plain block, for a protocol method's signature.
    Block block() const {
        return [once = *this](A... arguments) { once(std::forward<A>(arguments)...); };
    }

private:
    struct State {
        State(Block b, std::optional<Arguments> f) : block(std::move(b)), fallback(std::move(f)) {}
        ~State() {
            if (called.load() || !fallback || !block) return;
            try {
                std::apply(block, std::move(*fallback));
            } catch (...) {
                // A destructor cannot pass it on; the connection's error handler tells the engine.
            }
        }
        Block block;
        std::optional<Arguments> fallback;
        std::atomic<bool> called{false};
    };
    std::shared_ptr<State> state_;
};

// The block of a version 1.0 call: once only, and the preset failure reply when nothing answered.
std::function<void(ns::Dictionary)> onceOnlyDictionaryReply(std::function<void(ns::Dictionary)> reply,
                                                            ns::Dictionary fallback);

// The block of a (values..., error) call: once only, and nil values with the error when nothing answered.
template <class... A>
std::function<void(A...)> onceOnlyValueReply(std::type_identity_t<std::function<void(A...)>> reply,
                                             ns::ErrorPtr fallbackError) {
    typename OnceReply<A...>::Arguments fallback{};
    std::get<sizeof...(A) - 1>(fallback) = std::move(fallbackError);
    return OnceReply<A...>(std::move(reply), std::move(fallback)).block();
}

}  // namespace enginesdk
