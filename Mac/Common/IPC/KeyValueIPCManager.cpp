/*
 * Reads, writes and removes named texts in the common or the secure store, with date conversions
 * layered on top. Each request goes through withKeyhold, which opens a connection, runs the
 * caller's lambda on the proxy and closes the connection again. The reply blocks write into the
 * caller's locals by reference, which works because the proxy is synchronous. When no reply
 * arrives, those locals keep their starting value, so a failed call reads as no value or as not
 * accepted.
 */
#include "Mac/Common/IPC/KeyValueIPCManager.h"

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/UtcDateTime.h"
#include "Frameworks/Foundation/UserDefaults.h"
#include "Frameworks/XPC/NSXPCInterface.h"
#include "Mac/Common/Bridge/DateConversions.h"
#include "Mac/Common/IPC/KeyholdProtocol.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/Logging/BXLog.h"

namespace {

bool isCommon(int32_t store) { return store == 0; }

// The common store answers a write with an empty dictionary, or {"kvmSetValue": message} when it failed; the
// secure store with {"kvmSetValue": {}}, or the keychain's errors under "Errors" in that dictionary.
bool setAccepted(const ns::Value& reply, int32_t store) {
    const ns::Dictionary* entries = reply.dictionary();
    // A reply that is not a dictionary counts as a refusal for either store.
    if (!entries) return false;
    const auto result = entries->find("kvmSetValue");
    // Here the key's mere presence means failure: {} gives true, {"kvmSetValue": "message"} gives
    // false.
    if (isCommon(store)) return result == entries->end();
    // The secure store must confirm explicitly, so the same {} gives false here, while
    // {"kvmSetValue": {}} gives true and an "Errors" entry inside it gives false.
    if (result == entries->end()) return false;
    const ns::Dictionary* report = result->second.dictionary();
    return report && report->find("Errors") == report->end();
}

// Runs one request on a new connection's synchronous proxy and closes the connection.
template <class Body>
void withKeyhold(Body&& body) {
    auto service = KeyValueIPCManager::initService();
    // With a null proxy the body is skipped and the caller's defaults stand.
    if (auto proxy = service->vendedService<KeyholdProtocol>()) body(*proxy);
    service->closeConnection();
}

bool traceResponsesDefault() {
    // Evaluated on the first call and then fixed for the life of the process, so a changed setting
    // takes effect after a restart. A missing manufacturer or a missing setting means off.
    static const bool enabled = [] {
        // Called without anything handed down: the manufacturer of the program's configuration.
        const auto manufacturerID = AgentConfiguration::manufacturerIDOf(AgentConfiguration::programPath());
        if (!manufacturerID) return false;
        auto defaults = ns::UserDefaults::initWithSuiteName(*manufacturerID);
        return defaults && defaults->boolForKey("TraceKeyValueManagerResponses").value_or(false);
    }();
    return enabled;
}

}  // namespace

std::shared_ptr<IPCService> KeyValueIPCManager::initService() { return connectToKeyhold(); }

std::optional<std::string> KeyValueIPCManager::valueForKey(const std::string& key, int32_t store) {
    std::optional<std::string> value;
    withKeyhold([&](KeyholdProtocol& keyhold) {
        if (isCommon(store)) {
            keyhold.kvmValueForKey(key, [&](ns::Value reply) {
                reportResponse(reply, "Get common key: " + key);
                // The common store puts the text directly under the key: {"kvmValueForKey": "x"}
                // yields "x".
                value = reply.stringForKey("kvmValueForKey");
            });
        } else {
            keyhold.securekvmValueForKey(key, [&](ns::Value reply) {
                reportResponse(reply, "Get secure key: " + key);
                // The secure store nests it one level deeper: {"kvmValueForKey": {"value": "x"}}
                // yields "x". Without the outer entry the value stays empty.
                if (const ns::Value* inner = reply.find("kvmValueForKey")) value = inner->stringForKey("value");
            });
        }
    });
    return value;
}

std::string KeyValueIPCManager::valueForKey(const std::string& key, int32_t store, const std::string& defaultValue) {
    // The default also stands in when the service gave no answer, not just when the key is absent.
    return valueForKey(key, store).value_or(defaultValue);
}

bool KeyValueIPCManager::valueForKeyExists(const std::string& key, int32_t store) {
    // This performs a full read, and false can also mean that the service did not answer.
    return valueForKey(key, store).has_value();
}

void KeyValueIPCManager::setValue(const std::optional<std::string>& value, const std::string& key, int32_t store) {
    // The outcome is dropped; callers that must know whether the value was stored use trySetValue.
    trySetValue(value, key, store);
}

bool KeyValueIPCManager::trySetValue(const std::optional<std::string>& value, const std::string& key, int32_t store) {
    if (!value) {
        writeToLog(BXLogCategoryDefault, BXLogLevelError, __FILE__, __LINE__, __func__,
                   "Cannot set NULL values in %@ store", std::string(isCommon(store) ? "common" : "secure"));
        return false;
    }
    // Turns true only when a reply arrives and setAccepted approves it.
    bool accepted = false;
    withKeyhold([&](KeyholdProtocol& keyhold) {
        auto reply = [&](ns::Value response) {
            reportResponse(response,
                           bxformat::format(isCommon(store) ? "Set common key: %@" : "Set secure key: %@", key));
            accepted = setAccepted(response, store);
        };
        if (isCommon(store))
            keyhold.kvmSetValue(*value, key, reply);
        else
            keyhold.securekvmSetValue(*value, key, reply);
    });
    return accepted;
}

void KeyValueIPCManager::remove(const std::string& key, int32_t store) {
    withKeyhold([&](KeyholdProtocol& keyhold) {
        // The replies are used for tracing alone, so the caller does not learn whether the removal
        // succeeded.
        if (isCommon(store))
            keyhold.kvmRemove(key, [&](ns::Value reply) { reportResponse(reply, "Remove common key: " + key); });
        else
            keyhold.securekvmRemove(key, [&](ns::Value reply) { reportResponse(reply, "Remove secure key: " + key); });
    });
}

std::optional<ns::Date> KeyValueIPCManager::dateValueForKey(const std::string& key, int32_t store) {
    auto text = valueForKey(key, store);
    if (!text) return std::nullopt;
    try {
        // Kept to the tick (100 ns): the round-trip text carries seven fraction digits.
        pk::CUtcDateTime dateTime = pk::CUtcDateTime::FromRoundTripString(*text);
        // A text that is not in UTC is converted first, because the ticks are read below as time
        // since 1970 in UTC.
        if (!dateTime.IsUtc()) dateTime = dateTime.ToUTC();
        int64_t ticks = dateTime.GetTicks();
        // Whole seconds and the remainder are converted separately, since a present-day tick count
        // exceeds 2^53 and would be rounded as a single double. For example, 17000000001234567
        // ticks give 1700000000 + 0.1234567 seconds. Before 1970 both parts are negative, so
        // -15000000 ticks give -1 - 0.5 = -1.5.
        double seconds = double(ticks / pk::CUtcDateTime::TicksPerSecond) +
                         double(ticks % pk::CUtcDateTime::TicksPerSecond) / double(pk::CUtcDateTime::TicksPerSecond);
        return ns::Date::dateWithTimeIntervalSince1970(seconds);
    } catch (const pk::CException& e) {
        writeToLog(BXLogCategoryDefault, BXLogLevelError, __FILE__, __LINE__, __func__,
                   "Error converting %@ '%@' to a date value: %s", key, *text, e.GetErrorMessage().c_str());
    } catch (...) {
        writeToLog(BXLogCategoryDefault, BXLogLevelError, __FILE__, __LINE__, __func__,
                   "Error converting %@ '%@' to a date value", key, *text);
    }
    // Reached only after a failed conversion; to the caller this looks the same as a missing key,
    // and the log line tells them apart.
    return std::nullopt;
}

void KeyValueIPCManager::setDateValue(const std::optional<ns::Date>& value, const std::string& key, int32_t store) {
    // Passed on as a missing text, so trySetValue does the refusing and logging.
    if (!value) return setValue(std::nullopt, key, store);
    std::optional<std::string> text;
    try {
        text = convertNativeToX(*value).ToDotNetRoundTripString();
    } catch (const pk::CException& e) {
        writeToLog(BXLogCategoryDefault, BXLogLevelError, __FILE__, __LINE__, __func__,
                   "Error converting %@ value %@ to string: %s", std::string("NSDate"), value->description(),
                   e.GetErrorMessage().c_str());
        // Nothing has been sent at this point, so a failed conversion leaves the stored value as
        // it was.
        return;
    } catch (...) {
        writeToLog(BXLogCategoryDefault, BXLogLevelError, __FILE__, __LINE__, __func__,
                   "Error converting %@ value %@ to string", std::string("NSDate"), value->description());
        return;
    }
    setValue(text, key, store);
}

std::string KeyValueIPCManager::describeResponseKeys(const ns::Value& response) {
    std::string text = "{";
    if (const ns::Dictionary* entries = response.dictionary()) {
        for (const auto& [key, value] : *entries)
            text += bxformat::format("\n    \"%@\": <%@>;", key, ns::classNameOfValue(value));
    }
    // An empty or non-dictionary response yields just the two braces on separate lines.
    return text + "\n}";
}

void KeyValueIPCManager::reportResponse(const ns::Value& response, const std::string& function) {
    const ns::Dictionary* entries = response.dictionary();
    // An accepted write to the common store is answered with an empty dictionary, so it leaves no
    // trace line.
    if (!entries || entries->empty()) return;
    // Either switch is enough: the cached default, or the log sink's trace setting, which is asked
    // anew on each call while the default is off.
    if (!traceResponsesDefault() && !pk::PlatformLogSink().TraceLoggingEnabled()) return;
    // Keys and class names only: a secret read from the secure store never reaches the log.
    writeToLog(BXLogCategoryKeychain, BXLogLevelVerbose, __FILE__, __LINE__, __func__, "%@: %@", function,
               describeResponseKeys(response));
}
