/*
 * Moves telemetry events in and out of a store that the caller passes in. Writing checks an event,
 * hides private properties and adds it; fetching parses the stored lines and leaves them in place;
 * reporting takes the events out, groups them by ingestion URI, posts each group and puts back the
 * groups that failed. Sending goes through a function object, so the transport can be replaced.
 * Replies share one shape, a status and a description, where the description is text or, for
 * fetched events, an array.
 */
#include "qvagentd/CtlHandlers/AgentCtlTelemetry.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "Common/AgentKit/AppInsightsEvent.h"
#include "Common/AgentKit/TelemetryDataManager.h"
#include "Common/PlatformKit/core/Json.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/core/Url.h"
#include "Common/PlatformKit/io/AtomicDataCache.h"
#include "Common/PlatformKit/web/WebClient.h"
#include "Common/PlatformKit/web/WebRequest.h"

#define TELEMETRY_LOG(level, ...) \
    writeToLog(BXLogCategoryAgentCtlProtocol, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace agentctl {

// The header's extern declaration gives this constant external linkage; without that include it
// would be private to this translation unit.
const char* const kConsoleTelemetryTarget = "tasks/D5D970F6-5384-4D3D-A5A4-560C0D26272B";

namespace {

// In 64 bits these codes stay positive: 0x80004001 is reported as 2147500033, where a signed
// 32-bit value would be negative.
constexpr int64_t kNotImplemented = 0x80004001;
constexpr int64_t kFailed = 0x80004005;
// Stored events are flat; anything deeper is not one of ours.
constexpr int kMaxJsonDepth = 32;

ns::Dictionary reply(int64_t status, ns::Value description) {
    return ns::Dictionary{{"status", ns::Value(status)}, {"description", std::move(description)}};
}

// The last component of a path as the platform names it ("/a/b/" gives "b", "/" gives "/").
std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The number of path components: a leading "/" is one, as is a trailing "/" after a name.
size_t pathComponentCount(std::string_view path) {
    size_t count = !path.empty() && path.front() == '/' ? 1 : 0;
    size_t names = 0;
    // Runs of slashes add nothing, since just non-empty stretches count as names. "/a/b/" gives 4:
    // the leading slash, two names and the trailing slash.
    for (size_t start = 0; start < path.size();) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start) ++names;
        start = end + 1;
    }
    count += names;
    if (names > 0 && path.size() > 1 && path.back() == '/') ++count;
    return count;
}

// One member that can't be converted makes the whole value nullopt, with no partial result. The
// outermost value has depth 0, so a number inside 32 nested arrays sits at depth 32 and passes,
// while inside 33 it is refused.
std::optional<ns::Value> fromJson(const nlohmann::json& json, int depth) {
    if (depth > kMaxJsonDepth) return std::nullopt;
    switch (json.type()) {
        case nlohmann::json::value_t::object: {
            ns::Dictionary dictionary;
            for (const auto& [key, member] : json.items()) {
                auto value = fromJson(member, depth + 1);
                if (!value) return std::nullopt;
                dictionary.emplace(key, std::move(*value));
            }
            return ns::Value(std::move(dictionary));
        }
        case nlohmann::json::value_t::array: {
            ns::Array array;
            for (const auto& element : json) {
                auto value = fromJson(element, depth + 1);
                if (!value) return std::nullopt;
                array.push_back(std::move(*value));
            }
            return ns::Value(std::move(array));
        }
        case nlohmann::json::value_t::string:
            return ns::Value(json.get<std::string>());
        case nlohmann::json::value_t::boolean:
            return ns::Value(json.get<bool>());
        case nlohmann::json::value_t::number_integer:
            return ns::Value(json.get<int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return ns::Value(json.get<uint64_t>());
        case nlohmann::json::value_t::number_float:
            return ns::Value(json.get<double>());
        case nlohmann::json::value_t::null:
            return ns::Value(ns::Null{});
        default:
            return std::nullopt;
    }
}

void putBack(const std::vector<ak::diagnostics::CAppInsightsEvent>& events, pk::IDataCacheBackend& store) {
    const ak::diagnostics::CTelemetryDataManager manager(store);
    for (const auto& event : events) manager.Add(event);
}

}  // namespace

TelemetrySender defaultTelemetrySender() {
    return [](const pk::web::CWebRequest& request) { pk::web::CWebClient().SendRequest(request); };
}

std::optional<ns::Value> telemetryJsonValue(const std::string& text) {
    // The parser itself is not recursive; only the conversion is bounded by depth.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    // With exceptions switched off in the call above, a syntax error shows up as a discarded value
    // instead of a throw.
    if (json.is_discarded()) return std::nullopt;
    return fromJson(json, 0);
}

ns::Dictionary anonymizeTelemetry(const ns::Dictionary& properties) {
    ns::Dictionary copy = properties;
    if (auto passphrase = copy.find("--passphrase"); passphrase != copy.end()) passphrase->second = "{Private}";
    if (auto file = copy.find("--file"); file != copy.end()) {
        if (const std::string* path = file->second.string()) {
            const std::string last = lastPathComponent(*path);
            // The leading slash counts as a component: "log.txt" stays as it is, while "/log.txt"
            // has two and becomes "{Private}/log.txt". The pointer refers into the value replaced
            // here, so it must not be used afterwards.
            file->second = pathComponentCount(*path) < 2 ? last : "{Private}/" + last;
        } else {
            // Not a path we can cut: nothing of it is kept.
            file->second = "{Private}";
        }
    }
    return copy;
}

ns::Dictionary writeTelemetry(const ns::Value& event, pk::IDataCacheBackend& store) {
    const std::string* name = event.find("name") ? event.find("name")->string() : nullptr;
    if (!name) {
        TELEMETRY_LOG(BXLogLevelWarning, "write-telemetry: the event has no name; not stored");
        return reply(1, "write-telemetry task failed: the event has no name");
    }
    ak::diagnostics::CAppInsightsEvent::Properties properties;
    if (const ns::Value* given = event.find("properties"); given && given->dictionary()) {
        // Hiding comes before the text check, so a "--file" or "--passphrase" that isn't text is
        // stored as "{Private}", while other non-text properties are dropped and the event is
        // still added.
        for (const auto& [key, value] : anonymizeTelemetry(*given->dictionary())) {
            if (const std::string* text = value.string()) {
                properties.emplace_back(key, *text);
            } else {
                TELEMETRY_LOG(BXLogLevelWarning, "write-telemetry: property %@ is not text; left out", key);
            }
        }
    }
    ak::diagnostics::CTelemetryDataManager(store).Add(ak::diagnostics::CAppInsightsEvent(std::move(properties), *name));
    return reply(0, "write-telemetry task completed");
}

ns::Dictionary fetchTelemetry(pk::IDataCacheBackend& store) {
    const std::vector<std::string> lines = store.Read(false);
    ns::Array events;
    for (const std::string& line : lines) {
        std::optional<ns::Value> value = telemetryJsonValue(line);
        if (!value || !value->isDictionary()) {
            TELEMETRY_LOG(BXLogLevelWarning, "fetch-telemetry: a stored event that is not a JSON object was skipped");
            continue;
        }
        events.push_back(std::move(*value));
    }
    // Lines that were all skipped count as nothing pending too. Callers must expect two kinds of
    // description, this text or an array.
    if (events.empty()) return reply(0, "No pending telemetry");
    return reply(0, ns::Value(std::move(events)));
}

ns::Dictionary reportTelemetry(const ns::Data& target, const TelemetrySender& send, pk::IDataCacheBackend& store) {
    writeTraceToLog(BXLogCategoryAgentCtlProtocol, BXTraceFunctionMarkerInside, __FILE__, __LINE__, __func__,
                    "%lu bytes", static_cast<unsigned long>(target.size()));
    // Must come before the destructive read: a refused target leaves the stored events untouched.
    if (std::string(target.begin(), target.end()) == kConsoleTelemetryTarget) {
        TELEMETRY_LOG(BXLogLevelError, "UNSUPPORTED: Attempting to send to an Brellix server.");
        return reply(kNotImplemented, "send-telemetry task failed: telemetry target not implemented");
    }
    const std::vector<ak::diagnostics::CAppInsightsEvent> events =
        ak::diagnostics::CTelemetryDataManager(store).DestructiveRead();
    TELEMETRY_LOG(BXLogLevelDebug, "Sending %lu events via AppInsights", static_cast<unsigned long>(events.size()));

    // Groups by ingestion URI, in order of first appearance, each keeping its events' order.
    std::vector<std::pair<std::string, std::vector<ak::diagnostics::CAppInsightsEvent>>> groups;
    // Maps a URI to its position in groups; an index stays valid when the vector grows and moves
    // its elements. For URIs A, B, A the groups are A with events 1 and 3, then B with event 2.
    std::map<std::string, size_t, std::less<>> groupOf;
    for (const auto& event : events) {
        const std::string& uri = event.GetConnection().ingestionUri;
        // The current size is the index a new group will get; it is ignored when the URI is
        // already known.
        auto [found, added] = groupOf.try_emplace(uri, groups.size());
        if (added) groups.emplace_back(uri, std::vector<ak::diagnostics::CAppInsightsEvent>{});
        groups[found->second].second.push_back(event);
    }

    size_t sent = 0;
    // Why each failed group was not sent (the transport's error), for the caller to show.
    ns::Array errors;
    for (const auto& [uri, group] : groups) {
        // URL parsing and JSON building are inside the try as well, so a bad URI costs its own
        // group alone and the loop goes on. A sender that returns counts as success, so it has to
        // throw on failure.
        try {
            pk::web::CWebRequest request(pk::web::HTTPVerb::POST, pk::CUrl(uri));
            request.SetBodyFromJson(ak::diagnostics::CAppInsightsEventCollection::ToAppInsightsJson(group));
            send(request);
            sent += group.size();
        } catch (const std::exception& e) {
            TELEMETRY_LOG(BXLogLevelError, "Failed to send telemetry data to '%s': %s", uri.c_str(), e.what());
            errors.push_back(ns::Value("Failed to send telemetry data to '" + uri + "': " + e.what()));
            // The events were already taken out above, so this step is what keeps them for a later
            // report.
            putBack(group, store);
        } catch (...) {
            TELEMETRY_LOG(BXLogLevelError, "Failed to send telemetry data to '%s'.", uri.c_str());
            errors.push_back(ns::Value("Failed to send telemetry data to '" + uri + "'."));
            putBack(group, store);
        }
    }
    const auto total = static_cast<unsigned long>(events.size());
    // Holds for an empty queue too: 0 of 0 is a success with "(0 events sent)".
    if (sent == events.size())
        return reply(0, "send-telemetry task completed (" + std::to_string(total) + " events sent)");
    ns::Dictionary failed = sent > 0
                                ? reply(kFailed, "send-telemetry task failed for some events (" + std::to_string(sent) +
                                                     " out of " + std::to_string(total) + " events sent)")
                                : reply(kFailed, "send-telemetry task failed");
    // One text per failed group, not per event; the success reply has no such entry.
    failed["errors"] = ns::Value(std::move(errors));
    return failed;
}

}  // namespace agentctl
