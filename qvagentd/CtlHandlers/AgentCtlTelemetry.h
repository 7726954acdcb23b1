#pragma once
// The work behind the control protocol's telemetry methods: anonymising a caller's properties, storing a
// caller's event, showing the stored events and posting them to their ingestion endpoints, each on the
// telemetry queue given. Replies are control replies ({"status", "description"}).

#include <functional>
#include <optional>
#include <string>

#include "Frameworks/Foundation/Value.h"

namespace pk {
class IDataCacheBackend;
}
namespace pk::web {
class CWebRequest;
}

namespace agentctl {

// "tasks/D5D970F6-5384-4D3D-A5A4-560C0D26272B": the console as report target, which is not supported.
extern const char* const kConsoleTelemetryTarget;

// Sends one request; returns only when it was accepted (2xx), else throws.
using TelemetrySender = std::function<void(const pk::web::CWebRequest&)>;
// The web client's sender.
TelemetrySender defaultTelemetrySender();

// A copy with "--passphrase" replaced by "{Private}" and a "--file" path cut to its last component
// (behind "{Private}/" when it had more than one).
ns::Dictionary anonymizeTelemetry(const ns::Dictionary& properties);

// {"name": text, "properties": {text: text}} stored through the telemetry data manager.
ns::Dictionary writeTelemetry(const ns::Value& event, pk::IDataCacheBackend& store);

// The stored events (not removed) as parsed JSON objects, in file order; a line that does not parse is
// skipped with a warning.
ns::Dictionary fetchTelemetry(pk::IDataCacheBackend& store);

// Takes every stored event out and posts them, one request per ingestion URI. The events of a request
// that is not accepted go back into the store.
ns::Dictionary reportTelemetry(const ns::Data& target, const TelemetrySender& send, pk::IDataCacheBackend& store);

// The parsed JSON text as a value; nullopt for text that is not JSON or nests too deep.
std::optional<ns::Value> telemetryJsonValue(const std::string& text);

}  // namespace agentctl
