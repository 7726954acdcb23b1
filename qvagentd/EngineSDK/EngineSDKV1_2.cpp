/*
 * Takes telemetry events from a peer and passes each to the agent's telemetry queue, either as a
 * built-in diagnostics event or as a custom one. SubmitAppInsightsEvent picks the path from the
 * key and the event name, and the path's exceptions come back as the error of the reply. The
 * built-in path asks the report table, which all served objects share, whether the identifier is
 * still inside its interval, then sends, and only then records the time. That order matters: an
 * event that is rejected with an exception does not start a new interval. The table does its reads
 * and writes on one serial queue and keeps a map for lookup beside a list for age.
 */
#include "qvagentd/EngineSDK/EngineSDKV1_2.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "Common/AgentKit/AppInsightsEvent.h"
#include "Common/AgentKit/DiagnosticEvents.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Mac/Common/Bridge/XplatExceptionSupport.h"
#include "Mac/Common/EngineSDK/EngineSDKReplies.h"

#define SDK_LOG(level, ...) writeToLog(BXLogCategoryEngineSDK, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

constexpr size_t kShownKeyCharacters = 20;
constexpr size_t kShownDataCharacters = 512;

// Counts bytes, not letters. With a count of 20, a text of 20 bytes stays whole and one of 21
// bytes becomes its first 20 and "...".
std::string firstCharacters(const std::string& text, size_t count) {
    return text.size() <= count ? text : text.substr(0, count) + "...";
}

// The interval of a number or of a numeric text (blanks around it allowed).
std::optional<double> intervalOf(const ns::Value& value) {
    if (value.isNumber()) return value.doubleValue();
    const std::string* text = value.string();
    if (!text) return std::nullopt;
    const char* begin = text->c_str();
    char* end = nullptr;
    // strtod reports overflow through errno and does not clear it on success, so an old ERANGE
    // would reject a good number. With it zeroed, "1e999" is the text that sets it and gives no
    // interval.
    errno = 0;
    const double parsed = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE) return std::nullopt;
    while (*end == ' ' || *end == '\t') ++end;
    // The first test rejects trailing text such as "60 s". The second rejects a text with a NUL
    // inside: for the four bytes 6, 0, NUL, x the parse ends at byte 2 while size() is 4.
    if (*end != '\0' || end != begin + text->size()) return std::nullopt;
    return parsed;
}

}  // namespace

// ---- BuiltinEventReports ----

BuiltinEventReports::BuiltinEventReports(Clock clock)
    : clock_(std::move(clock)), queue_(dispatch::Queue::createSerial("TelemetryReportingAccess")) {}

ns::Date BuiltinEventReports::now() const { return clock_ ? clock_() : ns::Date::now(); }

std::optional<ns::Date> BuiltinEventReports::lastReport(const std::string& identifier) const {
    std::optional<ns::Date> last;
    // The block writes to a local by reference, which works because sync returns only after the
    // block has run. Code already running on this queue must not call these methods, as a serial
    // queue would wait for itself.
    queue_->sync([&] {
        if (const auto found = entries_.find(Key{true, identifier}); found != entries_.end())
            last = found->second.reported;
    });
    return last;
}

void BuiltinEventReports::record(const ns::Value& identifier) {
    const std::string* text = identifier.string();
    // The flag keeps kinds apart: the text "5" and a non-text value described as 5 get separate
    // entries, so the second cannot shift the interval of the first.
    Key key{text != nullptr, text ? *text : identifier.description()};
    const ns::Date reported = now();
    queue_->sync([&] {
        if (const auto found = entries_.find(key); found != entries_.end()) {
            found->second.reported = reported;
            // splice relinks the node at the back without copying it, so the iterator stored in
            // the entry stays valid.
            order_.splice(order_.end(), order_, found->second.order);
            return;
        }
        order_.push_back(key);
        // The list took its copy of the key first because the key is moved away here; the stored
        // iterator points at that new last node.
        entries_.emplace(std::move(key), Entry{reported, std::prev(order_.end())});
        // Entry 4097 pushes out the front of the list, never the one just added at the back. The
        // map entry goes first because its key is read from the node that pop_front destroys.
        while (entries_.size() > kCapacity) {
            entries_.erase(order_.front());
            order_.pop_front();
        }
    });
}

size_t BuiltinEventReports::size() const {
    size_t count = 0;
    queue_->sync([&] { count = entries_.size(); });
    return count;
}

ns::Dictionary BuiltinEventReports::table() const {
    ns::Dictionary table;
    queue_->sync([&] {
        // The flag is dropped here, so a text and a non-text identifier that read alike share one
        // row. The map sorts false before true, so the text one is written last and stays.
        for (const auto& [key, entry] : entries_) table[key.second] = ns::Value(entry.reported);
    });
    return table;
}

// ---- EngineSDKV1_2 ----

EngineSDKV1_2::EngineSDKV1_2(std::shared_ptr<BuiltinEventReports> reports,
                             ak::diagnostics::CTelemetryDataManager telemetry)
    : EngineSDKServing(nullptr, "the engine SDK's telemetry service has no daemon core"),
      reports_(std::move(reports)),
      telemetry_(telemetry) {}

ServingFactory EngineSDKV1_2::servingFactory(std::shared_ptr<BuiltinEventReports> reports,
                                             ak::diagnostics::CTelemetryDataManager telemetry) {
    // The lambda holds the shared pointer by value and hands the same table to each object it
    // makes, so an interval holds across connections.
    return ServingFactory::of<EngineSDKProtocolv1_2, EngineSDKV1_2>(
        EngineSDKProtocolv1_2Interface, [reports, telemetry]() -> std::shared_ptr<EngineSDKV1_2> {
            return std::make_shared<EngineSDKV1_2>(reports, telemetry);
        });
}

// With the default marker, a name that starts with the built-in prefix takes the built-in path and
// any other name the custom one. Any other key takes the custom path whatever the name, and no key
// at all answers kMissingKeyCode.
void EngineSDKV1_2::SubmitAppInsightsEvent(const std::optional<std::string>& key, const std::string& eventName,
                                           const ns::Value& eventData, Reply reply) {
    // Only the key's start: a connection string may follow it.
    traceEnter(
        [&] {
            return (key ? firstCharacters(*key, kShownKeyCharacters) : std::string("(null)")) + ", " + eventName +
                   ", " + firstCharacters(eventData.description(), kShownDataCharacters);
        },
        BXLogCategoryEngineSDK);
    ns::ErrorPtr error;
    const char* kind = "custom";
    const bool marker = key && *key == enginesdk::defaultKeyMarker();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that does not scan the rest of the name.
    if (marker && eventName.rfind(kBuiltinPrefix, 0) == 0) {
        kind = "builtin";
        SDK_LOG(BXLogLevelDebug, "SubmitAppInsightsEvent called for builtin diagnostic event of type %@ with data: %@",
                eventName.substr(std::string_view(kBuiltinPrefix).size()), eventData);
        error = submitBuiltinDiagnosticsEvent(eventName, eventData);
    } else if (key) {
        // The marker is a request for the agent's own key, not a key itself, so it is replaced by
        // none before the event is built.
        error = submitCustomAppInsightsEvent(marker ? std::nullopt : key, eventName, eventData);
    } else {
        error = enginesdk::replyError(enginesdk::kAgentErrorDomain, kMissingKeyCode, kMissingKey);
    }
    if (error)
        SDK_LOG(BXLogLevelError, "SubmitAppInsightsEvent for %@ diagnostic event of type %@ got an error: %@",
                std::string(kind), eventName, error);
    // The first value is empty on success too; the error alone tells the sender the outcome.
    reply(ns::Value(), error);
    traceExit([&] { return std::string(error ? "failed" : "done"); }, BXLogCategoryEngineSDK);
}

ns::ErrorPtr EngineSDKV1_2::submitBuiltinDiagnosticsEvent(const std::string& eventName, const ns::Value& eventData) {
    return __GetLogAndReturnExceptionAsNSErrorImp(__func__, __FILE__, __LINE__)(
        BXLogCategoryEngineSDK, enginesdk::kAgentErrorDomain, [&] {
            const ns::Value* options = eventData.dictionary() ? eventData.find(BXTelemetryEventParamOptions) : nullptr;
            std::optional<std::string> reason;
            if (!shouldReportBuiltinDiagnosticsEvent(eventName, options, &reason)) {
                SDK_LOG(BXLogLevelDebug, "Not reporting event %@: %@", eventName, reason.value_or(""));
                // Leaves only the lambda, so an event held back answers without an error, just
                // like one that was sent.
                return;
            }
            if (eventName == BXTelemetryEventNameCriticalError) {
                const std::string message = diagnosticsValueForKey(BXTelemetryEventParamEventText, eventData);
                const std::string origin = diagnosticsValueForKey(BXTelemetryEventParamOrigin, eventData);
                ak::diagnostics::AddCriticalStateEvent(message, origin, telemetry_);
            } else if (eventName == BXTelemetryEventNameInfoSuccess) {
                const std::string message = diagnosticsValueForKey(BXTelemetryEventParamEventText, eventData);
                const std::string origin = diagnosticsValueForKey(BXTelemetryEventParamOrigin, eventData);
                ak::diagnostics::AddInfoSuccessEvent(message, origin, telemetry_);
            } else {
                // Throwing here skips the record below, so an unknown type leaves the table
                // unchanged.
                throw pk::CArgumentException("eventType", "Invalid builtin diagnostics event type " + eventName,
                                             __func__, __FILE__, __LINE__);
            }
            didReportBuiltinDiagnosticsEvent(eventName, options);
        });
}

// Limits only what it can judge: missing or malformed options let the event through. The event
// name takes no part, so two event types with the same identifier share one interval.
bool EngineSDKV1_2::shouldReportBuiltinDiagnosticsEvent(const std::string&, const ns::Value* options,
                                                        std::optional<std::string>* reason) {
    if (reason) reason->reset();
    if (!options || !options->dictionary()) return true;
    const ns::Value* identifier = options->find(BXTelemetryEventOptionIdentifier);
    if (!identifier) return true;
    if (!identifier->string()) {
        SDK_LOG(BXLogLevelWarning, "invalid options param type for %@: %@",
                std::string(BXTelemetryEventOptionIdentifier), ns::classNameOfValue(*identifier));
        return true;
    }
    const ns::Value* intervalValue = options->find(BXTelemetryEventOptionMinReportingInterval);
    if (!intervalValue) return true;
    const std::optional<double> interval = intervalOf(*intervalValue);
    if (!interval) {
        SDK_LOG(BXLogLevelWarning, "invalid options param type for %@: %@",
                std::string(BXTelemetryEventOptionMinReportingInterval), ns::classNameOfValue(*intervalValue));
        return true;
    }
    // With a last report at 12:00:00 and an interval of 60, the event is held back at 12:00:59
    // because 12:01:00 is still ahead. At 12:01:00 the two are equal, which is not later, and it
    // is reported.
    const std::optional<ns::Date> last = reports_->lastReport(*identifier->string());
    // A NaN interval compares false: reported.
    if (!last || !(last->dateByAddingTimeInterval(*interval) > reports_->now())) return true;
    if (reason) *reason = "last reported was within reporting interval on " + last->description();
    return false;
}

std::string EngineSDKV1_2::diagnosticsValueForKey(const std::string& key, const ns::Value& eventData) {
    const ns::Value* entry = eventData.dictionary() ? eventData.find(key) : nullptr;
    // Event data that is not a dictionary ends here too and reads as a missing key.
    if (!entry) throw pk::CArgumentException("eventData", key + " missing", __func__, __FILE__, __LINE__);
    if (!entry->string())
        throw pk::CArgumentException("eventData", key + " is not a string", __func__, __FILE__, __LINE__);
    return *entry->string();
}

void EngineSDKV1_2::didReportBuiltinDiagnosticsEvent(const std::string&, const ns::Value* options) {
    if (!options || !options->dictionary()) return;
    const ns::Value* identifier = options->find(BXTelemetryEventOptionIdentifier);
    if (!identifier) return;
    // Recorded even when the options gave no interval, so a later event that does give one is
    // measured from this report.
    reports_->record(*identifier);
    // The whole table only when the line is kept: it may hold thousands of identifiers.
    if (pk::PlatformLogSink().KeepsLinesOfLevel(BXLogLevelDebug))
        SDK_LOG(BXLogLevelDebug, "reportedBuiltinDiagnosticEvents: %@", ns::Value(reports_->table()));
}

ns::ErrorPtr EngineSDKV1_2::submitCustomAppInsightsEvent(const std::optional<std::string>& key,
                                                         const std::string& eventName, const ns::Value& eventData) {
    return __GetLogAndReturnExceptionAsNSErrorImp(__func__, __FILE__,
                                                  __LINE__)(BXLogCategoryEngineSDK, enginesdk::kAgentErrorDomain, [&] {
        // The properties are all checked before anything is added to the queue, so one bad value
        // rejects the whole event.
        ak::diagnostics::CAppInsightsEvent::Properties properties;
        if (const ns::Dictionary* entries = eventData.dictionary()) {
            for (const auto& [name, value] : *entries) {
                // Properties are texts; anything else would reach the report as the engine never wrote it.
                if (!value.string())
                    throw pk::CArgumentException("eventData", name + " is not a string", __func__, __FILE__, __LINE__);
                properties.emplace_back(name, *value.string());
            }
        } else if (!eventData.isEmpty()) {
            // An empty value does not get here; it passes as an event without properties.
            throw pk::CArgumentException("eventData", "event data is not a dictionary", __func__, __FILE__, __LINE__);
        }
        if (key)
            telemetry_.Add(ak::diagnostics::CAppInsightsEvent(std::move(properties), eventName, *key));
        else
            telemetry_.Add(ak::diagnostics::CAppInsightsEvent(std::move(properties), eventName));
    });
}
