#include "Common/PlatformKit/mqtt/ConnectionStatus.h"

#include <nlohmann/json.hpp>

namespace pk::mqtt {

std::string CNotConnectedStatusExt::ToJson(const CNotConnectedStatus& status) {
    // nlohmann's object keeps its members sorted by their bytes, which is the order the console reads.
    nlohmann::json failures = nlohmann::json::array();
    for (const CConnectionFailure& failure : status.connectionFailures)
        failures.push_back(
            {{"errorCode", failure.errorCode}, {"server", failure.server}, {"viaProxy", failure.viaProxy}});
    // A server text that is not UTF-8 is written with replacement characters rather than failing the
    // diagnostic.
    return nlohmann::json{{"connectionFailures", std::move(failures)}}.dump(-1, ' ', false,
                                                                            nlohmann::json::error_handler_t::replace);
}

}  // namespace pk::mqtt
