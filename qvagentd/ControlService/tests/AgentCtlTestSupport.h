#pragma once
// Calling XPCAgentCtl's handlers directly, as the listener would, with a made-up peer record: the reply is
// caught, waited for (on the event, never a sleep) and counted, so a test sees a handler that replied
// twice or never.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>

#include "qvagentd/ControlService/XPCAgentCtl.h"
#include "qvagentd/qvagentd.h"
#include "tests/support/CoreServiceDoubles.h"

namespace bxtest {

// A peer of the control protocol: an administrator (caller type 1), another user (2) or the MQTT
// service (0).
enum class AgentCtlPeer { Administrator, OtherUser, MqttService };

// Without a daemon core of the test's own, the instance gets one of its own with the default services and
// download doubles.
inline std::shared_ptr<XPCAgentCtl> makeAgentCtl(AgentCtlPeer peer, qvagentd::qvagentd* daemon = nullptr,
                                                 pk::IDataCacheBackend* telemetry = nullptr) {
    auto security = XPCSecurity::madeUpPeer(peer != AgentCtlPeer::OtherUser, peer == AgentCtlPeer::MqttService);
    if (!daemon)
        return XPCAgentCtl::withPeer(std::move(security), std::make_shared<qvagentd::qvagentd>(withDownloadDoubles()),
                                     telemetry);
    return XPCAgentCtl::withPeer(std::move(security), daemon, telemetry);
}

// Catches the replies of one call.
template <class... R>
class AgentCtlReplies {
public:
    using Values = std::tuple<std::decay_t<R>...>;

    std::function<void(R...)> block() {
        return [state = state_](R... values) {
            std::lock_guard hold(state->mutex);
            if (!state->first) state->first.emplace(std::decay_t<R>(std::move(values))...);
            ++state->count;
            state->changed.notify_all();
        };
    }
    // The first reply, once it came (60 s at most); empty when none came.
    std::optional<Values> wait() {
        std::unique_lock hold(state_->mutex);
        state_->changed.wait_for(hold, std::chrono::seconds(60), [&] { return state_->count > 0; });
        return state_->first;
    }
    int count() const {
        std::lock_guard hold(state_->mutex);
        return state_->count;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<Values> first;
        int count = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Calls `call` with a reply block and returns the one reply it gave; a test failure when it gave none or
// more than one by the time the first arrived.
template <class... R, class Call>
std::tuple<std::decay_t<R>...> callAgentCtl(Call&& call) {
    AgentCtlReplies<R...> replies;
    std::forward<Call>(call)(replies.block());
    auto values = replies.wait();
    if (!values) {
        ADD_FAILURE() << "the handler did not reply";
        return {};
    }
    EXPECT_EQ(replies.count(), 1) << "the handler replied more than once";
    return *values;
}

// The reply of a dictionary method.
template <class Call>
ns::Dictionary callAgentCtlDictionary(Call&& call) {
    return std::get<0>(callAgentCtl<ns::Dictionary>(std::forward<Call>(call)));
}

// A control reply's status; empty when "status" is missing or not a number.
inline std::optional<int64_t> agentCtlStatus(const ns::Dictionary& reply) {
    const auto found = reply.find(kAgentCtlStatusKey);
    return found == reply.end() ? std::nullopt : found->second.int64Value();
}
// A control reply's description text; empty when missing or not a text.
inline std::optional<std::string> agentCtlDescription(const ns::Dictionary& reply) {
    const auto found = reply.find(kAgentCtlDescriptionKey);
    if (found == reply.end() || !found->second.string()) return std::nullopt;
    return *found->second.string();
}

}  // namespace bxtest
