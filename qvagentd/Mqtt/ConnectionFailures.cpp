/*
 * Turns the MQTT service's optional failure list into platform kit records, and those into JSON.
 * The JSON function goes through the converter, so both give the same records in the same order.
 */
#include "qvagentd/Mqtt/ConnectionFailures.h"

namespace qvagentd::mqttstatus {

std::vector<pk::mqtt::CConnectionFailure> ConvertConnectionFailures(
    const std::optional<MQTTConnectionFailures>& failures) {
    std::vector<pk::mqtt::CConnectionFailure> converted;
    // An absent list and an empty one look the same from here on.
    if (!failures) return converted;
    converted.reserve(failures->size());
    for (const MQTTConnectionFailure& failure : *failures)
        converted.emplace_back(failure.server(), failure.platformAgnosticErrorCode(), failure.viaProxy());
    return converted;
}

std::string NotConnectedDiagnosticValue(const std::optional<MQTTConnectionFailures>& failures) {
    pk::mqtt::CNotConnectedStatus status;
    status.connectionFailures = ConvertConnectionFailures(failures);
    return pk::mqtt::CNotConnectedStatusExt::ToJson(status);
}

}  // namespace qvagentd::mqttstatus
