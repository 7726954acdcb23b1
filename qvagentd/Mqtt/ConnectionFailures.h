// The MQTT service's connection failures in the platform kit's records, and the "MQTT not connected"
// diagnostic text made of them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Common/PlatformKit/mqtt/ConnectionStatus.h"
#include "Ferrule/QVMQTTProtocol.h"

namespace qvagentd::mqttstatus {

// One record per failure in array order, with the common failure code (not the service's own); nil gives
// none.
std::vector<pk::mqtt::CConnectionFailure> ConvertConnectionFailures(
    const std::optional<MQTTConnectionFailures>& failures);

// The diagnostic JSON text of those failures.
std::string NotConnectedDiagnosticValue(const std::optional<MQTTConnectionFailures>& failures);

}  // namespace qvagentd::mqttstatus
