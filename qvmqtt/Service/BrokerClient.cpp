/*
 * Wraps the asynchronous MQTT library in calls that block until the broker has answered or a limit
 * has passed. Each operation attaches a Completion to its options; the library's callback fills it
 * in and wakes the waiting thread. State owns the library handle and is the context of the
 * connection callbacks, so it has to outlive the handle, and its destructor disconnects, destroys
 * the handle and then removes the anchors file. connect builds a State, logs in and subscribes,
 * and only then sets `started`, after which losses and reconnections are passed to the caller's
 * events.
 */
#include "qvmqtt/Service/BrokerClient.h"

#include <MQTTAsync.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "Ferrule/QVMQTTProtocol.h"

namespace qvmqtt {

namespace {

using namespace std::chrono_literals;

// connect itself waits 5 s longer than this, so that the library normally reports its own timeout,
// with a code, before the wait gives up.
constexpr int kConnectLimitSeconds = 10;
constexpr auto kAcknowledgementLimit = 10s;

// The outcome of one asynchronous operation. Its callback owns a reference, so a waiter that gave up
// leaves nothing dangling.
struct Completion {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    bool ok = false;
    int code = 0;
    std::string message;
    int count = 0;             // topics of a subscription
    std::vector<int> granted;  // their granted QoS

    // The result is written under the same lock as `done`, so a waiter that sees `done` also sees
    // the rest.
    void finish(bool success, int failureCode, const char* text) {
        std::lock_guard guard(lock);
        done = true;
        ok = success;
        code = failureCode;
        if (text) message = text;
        changed.notify_all();
    }
    // Returns false if the limit passes first. The predicate covers a callback that ran before the
    // wait began and ignores spurious wake-ups.
    bool wait(std::chrono::steady_clock::duration limit) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, [this] { return done; });
    }
};

using CompletionRef = std::shared_ptr<Completion>;

// Takes over the reference made by attach and frees it on return. The granted levels are stored
// before finish, because the waiter may read them as soon as `done` is set.
void onSuccess(void* context, MQTTAsync_successData* data) {
    std::unique_ptr<CompletionRef> holder(static_cast<CompletionRef*>(context));
    Completion& c = **holder;
    if (data && c.count > 0) {
        std::lock_guard guard(c.lock);
        // The library reports a single topic's level in `qos` and several in `qosList`, so `count`
        // decides which member of the union is valid.
        if (c.count == 1)
            c.granted.push_back(data->alt.qos);
        else if (data->alt.qosList)
            c.granted.assign(data->alt.qosList, data->alt.qosList + c.count);
    }
    // The lock taken above is released by now; finish takes it again, and a std::mutex cannot be
    // locked twice by one thread.
    c.finish(true, 0, nullptr);
}

void onFailure(void* context, MQTTAsync_failureData* data) {
    std::unique_ptr<CompletionRef> holder(static_cast<CompletionRef*>(context));
    (*holder)->finish(false, data ? data->code : MQTTASYNC_FAILURE, data ? data->message : nullptr);
}

// Allocates a shared reference for the callback to own. It must be freed exactly once: by
// onSuccess or onFailure if the library accepted the call, by detach if it refused. A template,
// because the connect, disconnect and response options are separate structs with the same three
// members.
template <class Options>
CompletionRef attach(Options& options) {
    auto completion = std::make_shared<Completion>();
    options.onSuccess = onSuccess;
    options.onFailure = onFailure;
    options.context = new CompletionRef(completion);
    return completion;
}

template <class Options>
void detach(Options& options) {
    delete static_cast<CompletionRef*>(options.context);
    options.context = nullptr;
}

// A private folder for the anchors file: the library reads trust only from files.
struct AnchorsFile {
    std::filesystem::path folder;
    std::filesystem::path file;

    // mkdtemp fills in the X's of `pattern` and creates a folder only this user can enter. The
    // flush forces the bytes out, so a full disk shows up here and not later as a TLS failure.
    bool write(const std::string& pem) {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvmqtt-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return false;
        folder = pattern;
        file = folder / "anchors.pem";
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << pem;
        return static_cast<bool>(out.flush());
    }
    // An empty `folder` means nothing was written or it is already removed, so a second call does
    // nothing.
    void remove() {
        if (folder.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        folder.clear();
    }
};

}  // namespace

// The callbacks hold a plain pointer to this object, so it must stay at one address until the
// handle is destroyed. The atomics are shared between the library's threads and the caller's.
struct BrokerClient::State {
    MQTTAsync handle = nullptr;
    std::vector<std::string> topics;
    Events events;
    // Kept as long as the handle, because the library is given only a path and may connect again
    // by itself.
    AnchorsFile anchors;
    std::atomic<bool> started{false};  // connected and subscribed once: later connections are reconnections
    std::atomic<bool> closing{false};
    std::atomic<bool> tlsFailed{false};

    // Also runs when connect fails part-way, with or without a handle. `closing` is set first so
    // that the disconnection is not reported as a loss. The wait of 2 s exceeds the 1000 ms given
    // to the library, and the handle is destroyed before the members its callbacks use.
    ~State() {
        if (handle) {
            closing = true;
            MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
            options.timeout = 1000;
            auto done = attach(options);
            if (MQTTAsync_disconnect(handle, &options) == MQTTASYNC_SUCCESS)
                done->wait(2s);
            else
                detach(options);
            MQTTAsync_destroy(&handle);
        }
        anchors.remove();
    }

    // Subscribes every topic at QoS 1; 0 or the failure code.
    int64_t subscribe(bool wait) {
        if (topics.empty()) return 0;
        std::vector<char*> names;
        for (std::string& topic : topics) names.push_back(topic.data());
        const std::vector<int> qos(topics.size(), 1);
        MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
        auto done = attach(options);
        // Set before the call, since the callback may run on another thread before subscribeMany
        // returns.
        done->count = static_cast<int>(topics.size());
        if (MQTTAsync_subscribeMany(handle, done->count, names.data(), qos.data(), &options) != MQTTASYNC_SUCCESS) {
            detach(options);
            return kFailureSubscription;
        }
        // A reconnection stops here: it runs inside a library callback, which must not block
        // waiting for another one. 0 then means only that the request was accepted for sending.
        if (!wait) return 0;
        if (!done->wait(kAcknowledgementLimit)) return kFailureTimeout;
        std::lock_guard guard(done->lock);
        if (!done->ok) return kFailureSubscription;
        // A broker can acknowledge the request yet refuse single topics: MQTT 3.1.1 marks these
        // with 128 in place of a level from 0 to 2. One refused topic fails the whole
        // subscription.
        for (int granted : done->granted)
            if (granted < 0 || granted > 2) return kFailureSubscription;
        return 0;
    }
};

namespace {

// The library passes no cause texts (and owns them if it ever does).
void connectionLost(void* context, char*) {
    auto* state = static_cast<BrokerClient::State*>(context);
    if (state->closing || !state->started) return;
    if (state->events.connectionChanged) state->events.connectionChanged(false);
}

void connected(void* context, char*) {
    auto* state = static_cast<BrokerClient::State*>(context);
    // The first connection is the start's own (it subscribes itself); a reconnection's session starts clean.
    if (state->closing || !state->started) return;
    state->subscribe(false);
    if (state->events.connectionChanged) state->events.connectionChanged(true);
}

// Topic and size are copied out before the library's memory is freed, and the event runs after
// that. A length of 0 means the topic is NUL-terminated. Returning 1 tells the library that the
// message is handled; 0 would make it deliver the message again.
int messageArrived(void* context, char* topicName, int topicLength, MQTTAsync_message* message) {
    auto* state = static_cast<BrokerClient::State*>(context);
    const std::string topic = topicLength > 0 ? std::string(topicName, static_cast<size_t>(topicLength)) : topicName;
    const size_t size = message && message->payloadlen > 0 ? static_cast<size_t>(message->payloadlen) : 0;
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topicName);
    if (state->events.messageArrived) state->events.messageArrived(topic, size);
    return 1;
}

// Only sets a flag for connectFailure, because the connect callback's code alone does not tell a
// TLS error from an unreachable host.
int tlsError(const char*, size_t, void* context) {
    static_cast<BrokerClient::State*>(context)->tlsFailed = true;
    return 0;
}

// Codes 1 to 5 are the broker's own refusals, so they are checked first: a broker that answered
// was reached. Without one, a TLS error decides, then the time: failing after 9.6 s counts as a
// timeout (limit 10 s less 500 ms), after 0.1 s as unreachable.
int64_t connectFailure(int code, bool tlsFailed, std::chrono::steady_clock::duration elapsed) {
    switch (code) {
        case 1:  // unacceptable protocol version
        case 2:  // identifier rejected
            return kFailureProtocolRefused;
        case 3:
            return kFailureServerUnavailable;
        case 4:
            return kFailureBadCredentials;
        case 5:
            return kFailureNotAuthorized;
        default:
            break;
    }
    if (tlsFailed) return kFailureTls;
    if (elapsed >= std::chrono::seconds(kConnectLimitSeconds) - 500ms) return kFailureTimeout;
    return kFailureUnreachable;
}

}  // namespace

std::optional<std::string> clientUri(const std::string& brokerUrl) {
    const auto schemeEnd = brokerUrl.find("://");
    if (schemeEnd == std::string::npos) return std::nullopt;
    std::string scheme = brokerUrl.substr(0, schemeEnd);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t hostStart = schemeEnd + 3;
    const size_t hostEnd = brokerUrl.find_first_of("/?#", hostStart);
    const std::string authority =
        brokerUrl.substr(hostStart, hostEnd == std::string::npos ? hostEnd : hostEnd - hostStart);
    // No user information: credentials travel in the login, never in a URL that is logged.
    if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
    if (scheme == "wss") return brokerUrl;
    if (scheme != "mqtts") return std::nullopt;
    const size_t bracket = authority.rfind(']');
    const size_t colon = authority.rfind(':');
    const bool hasPort = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
    if (hasPort &&
        (colon + 1 == authority.size() || authority.find_first_not_of("0123456789", colon + 1) != std::string::npos))
        return std::nullopt;
    return "ssl://" + authority + (hasPort ? "" : ":8883");
}

std::string serverText(const std::string& brokerUrl) {
    const auto schemeEnd = brokerUrl.find("://");
    if (schemeEnd == std::string::npos) return brokerUrl;
    const size_t hostStart = schemeEnd + 3;
    const size_t hostEnd = std::min(brokerUrl.find_first_of("/?#", hostStart), brokerUrl.size());
    const size_t at = brokerUrl.rfind('@', hostEnd - 1);
    if (at == std::string::npos || at < hostStart) return brokerUrl;
    return brokerUrl.substr(0, hostStart) + "****" + brokerUrl.substr(at);
}

std::string certificatePem(const std::string& text) {
    if (text.find("-----BEGIN") != std::string::npos) return text;
    std::string body;
    for (char c : text)
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t') body.push_back(c);
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    // PEM lines hold 64 characters: a body of 100 gives one line of 64 and one of 36.
    for (size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
    return pem + "-----END CERTIFICATE-----\n";
}

BrokerClient::BrokerClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

BrokerClient::~BrokerClient() = default;

// Every early return drops `state`, whose destructor then cleans up whatever had been set up so
// far.
std::unique_ptr<BrokerClient> BrokerClient::connect(const std::string& uri, const std::string& clientId,
                                                    const BrokerLogin& login, const std::vector<std::string>& topics,
                                                    Events events, int64_t& failure) {
    auto state = std::make_shared<State>();
    state->topics = topics;
    state->events = std::move(events);
    failure = kFailureOther;
    if (!state->anchors.write(login.anchorsPem)) return nullptr;

    MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer;
    create.MQTTVersion = MQTTVERSION_3_1_1;
    if (MQTTAsync_createWithOptions(&state->handle, uri.c_str(), clientId.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr,
                                    &create) != MQTTASYNC_SUCCESS) {
        state->handle = nullptr;
        failure = kFailureBadUrl;
        return nullptr;
    }
    // Has to come before MQTTAsync_connect, as the library accepts callbacks only while
    // disconnected.
    MQTTAsync_setCallbacks(state->handle, state.get(), connectionLost, messageArrived, nullptr);
    MQTTAsync_setConnected(state->handle, state.get(), connected);

    const bool webSocket = uri.rfind("wss://", 0) == 0;
    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
    // Replaces the whole struct, so it has to precede the assignments below.
    if (webSocket) options = MQTTAsync_connectOptions_initializer_ws;
    options.MQTTVersion = MQTTVERSION_3_1_1;
    options.keepAliveInterval = 60;
    options.cleansession = 1;
    options.connectTimeout = kConnectLimitSeconds;
    options.automaticReconnect = 1;
    options.minRetryInterval = 1;
    options.maxRetryInterval = 60;
    if (login.username) {
        options.username = login.username->c_str();
        if (!login.password.empty()) {
            // The library looks at `binarypwd` only when `password` is null.
            options.password = nullptr;
            options.binarypwd.len = static_cast<int>(login.password.size());
            options.binarypwd.data = login.password.data();
        }
    }
    MQTTAsync_SSLOptions tls = MQTTAsync_SSLOptions_initializer;
    const std::string anchorsPath = state->anchors.file.string();
    tls.trustStore = anchorsPath.c_str();
    tls.enableServerCertAuth = 1;
    tls.verify = 1;
    // Together with `trustStore` this leaves the anchors as the only accepted roots; `verify` adds
    // the check of the host name.
    tls.disableDefaultTrustStore = 1;
    tls.ssl_error_cb = tlsError;
    tls.ssl_error_context = state.get();
    options.ssl = &tls;

    auto done = attach(options);
    const auto started = std::chrono::steady_clock::now();
    if (MQTTAsync_connect(state->handle, &options) != MQTTASYNC_SUCCESS) {
        detach(options);
        failure = kFailureBadUrl;
        return nullptr;
    }
    if (!done->wait(std::chrono::seconds(kConnectLimitSeconds) + 5s)) {
        failure = kFailureTimeout;
        return nullptr;
    }
    {
        std::lock_guard guard(done->lock);
        if (!done->ok) {
            failure = connectFailure(done->code, state->tlsFailed, std::chrono::steady_clock::now() - started);
            return nullptr;
        }
    }
    if (const int64_t subscribed = state->subscribe(true); subscribed != 0) {
        failure = subscribed;
        return nullptr;
    }
    // Set only after the subscription succeeded; until then the callbacks treat a connection as
    // the first one and report nothing.
    state->started = true;
    failure = 0;
    return std::unique_ptr<BrokerClient>(new BrokerClient(std::move(state)));
}

// Blocks for up to 10 s. At QoS 1 success means the broker's acknowledgement arrived, not just
// that the bytes were sent. A timeout does not withdraw the message, so it may still be delivered
// after the caller was told otherwise.
std::optional<std::string> BrokerClient::publish(const std::string& topic, const std::vector<uint8_t>& payload) {
    MQTTAsync_message message = MQTTAsync_message_initializer;
    message.payload = const_cast<uint8_t*>(payload.data());
    message.payloadlen = static_cast<int>(payload.size());
    message.qos = 1;
    message.retained = 0;
    MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
    auto done = attach(options);
    const int rc = MQTTAsync_sendMessage(state_->handle, topic.c_str(), &message, &options);
    if (rc != MQTTASYNC_SUCCESS) {
        detach(options);
        if (rc == MQTTASYNC_DISCONNECTED) return std::string(QVMQTTSendResultNotConnected);
        return "Message refused (" + std::to_string(rc) + ")";
    }
    if (!done->wait(kAcknowledgementLimit)) return std::string("No acknowledgement from the broker within 10 s");
    std::lock_guard guard(done->lock);
    if (!done->ok) return "Message not acknowledged (" + std::to_string(done->code) + ")";
    return std::nullopt;
}

bool BrokerClient::isConnected() const { return MQTTAsync_isConnected(state_->handle) != 0; }

}  // namespace qvmqtt
