#include "tools/console/core/TelemetryIngestion.h"

#include <utility>
#include <vector>

namespace console {

namespace {

bool isString(const nlohmann::json& object, const char* name) {
    const auto member = object.find(name);
    return member != object.end() && member->is_string();
}

// The agent's envelopes are four levels deep (envelope, data, baseData, properties); writing a deeper one back
// would recurse as deep as a hostile body nests.
constexpr size_t kMaxDepth = 8;
// Each kept envelope is bounded, so the kept events are (kMaxEvents of them).
constexpr size_t kMaxEnvelopeBytes = 64 * 1024;

// Whether the value nests deeper than `limit`, walked without recursion.
bool deeperThan(const nlohmann::json& value, size_t limit) {
    std::vector<std::pair<const nlohmann::json*, size_t>> pending{{&value, 1}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node->is_structured()) continue;
        if (depth > limit) return true;
        for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
    }
    return false;
}

// Why an envelope is not one the agent sends ("" when it is): an event with its instrumentation key, time,
// name and event data.
std::string checkEnvelope(const nlohmann::json& item) {
    if (!item.is_object()) return "the item is not an object";
    if (deeperThan(item, kMaxDepth)) return "the item nests too deep";
    if (item.dump().size() > kMaxEnvelopeBytes) return "the item is too large";
    for (const char* name : {"iKey", "time", "name"})
        if (!isString(item, name)) return std::string(name) + " must be a string";
    if (item["iKey"].get<std::string>().empty()) return "iKey is empty";
    const auto data = item.find("data");
    if (data == item.end() || !data->is_object() || !isString(*data, "baseType")) return "data.baseType is missing";
    const auto base = data->find("baseData");
    if (base == data->end() || !base->is_object() || !isString(*base, "name")) return "data.baseData.name is missing";
    if (const auto properties = base->find("properties"); properties != base->end() && !properties->is_object())
        return "data.baseData.properties must be an object";
    return {};
}

IngestionAnswer refuseAll(const std::string& why) {
    const nlohmann::json body{{"itemsReceived", 0},
                              {"itemsAccepted", 0},
                              {"errors", {{{"index", 0}, {"statusCode", 400}, {"message", why}}}}};
    return {400, body.dump(), why};
}

}  // namespace

IngestionAnswer TelemetryIngestion::accept(const std::string& contentType, const std::string& body) {
    if (contentType.rfind("application/json", 0) != 0) return refuseAll("the body is not application/json");
    const nlohmann::json items = nlohmann::json::parse(body, nullptr, false);
    if (!items.is_array()) return refuseAll("the body is not a JSON array");
    nlohmann::json errors = nlohmann::json::array();
    size_t accepted = 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = 0; i < items.size(); ++i) {
        if (const std::string why = checkEnvelope(items[i]); !why.empty()) {
            errors.push_back({{"index", i}, {"statusCode", 400}, {"message", why}});
            continue;
        }
        m_events.push_back(items[i]);
        if (m_events.size() > kMaxEvents) m_events.pop_front();
        ++accepted;
    }
    const nlohmann::json answer{{"itemsReceived", items.size()}, {"itemsAccepted", accepted}, {"errors", errors}};
    const std::string outcome = std::to_string(accepted) + " of " + std::to_string(items.size()) + " events kept";
    // As the ingestion service: all or nothing taken is 200 or 400, some is 206 (partial content).
    const int status = accepted == items.size() ? 200 : accepted == 0 ? 400 : 206;
    return {status, answer.dump(), outcome};
}

nlohmann::json TelemetryIngestion::events() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return nlohmann::json(m_events);
}

void TelemetryIngestion::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
}

std::string HostOfUrl(const std::string& url) {
    const std::string scheme = "https://";
    if (url.compare(0, scheme.size(), scheme) != 0) return {};
    const size_t end = url.find_first_of(":/?#", scheme.size());
    return url.substr(scheme.size(), end == std::string::npos ? std::string::npos : end - scheme.size());
}

}  // namespace console
