#pragma once
// Check-in attachments: small messages from the console (an issued agent certificate, a renewed one, a
// signed certificate-control message) applied in creation order. CAttachmentHistory remembers the ids
// already applied, so that one the console sends again is acknowledged without being applied twice.

#include <cstddef>
#include <string>
#include <vector>

#include "Common/AgentKit/TelemetryDataManager.h"
#include "Common/AgentKit/checkin/CheckInClient.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Guid.h"
#include "Common/PlatformKit/crypto/Certificate.h"

namespace ak::checkin {

// "Invalid", "RegistrationResponse", …, "Value Unknown" for a number outside the type.
std::string AttachmentTypeToString(AttachmentType type);

class CAttachmentHistory {
public:
    static constexpr size_t s_maxEntries = 256;

    // Loads the history stored in the high-integrity store, which is not owned and outlives this object.
    explicit CAttachmentHistory(pk::CConfigurationStore& store = pk::CConfigurationStore::GetHighIntegrityStore());

    // Newest first: "AttachmentHistory95", else the legacy "AttachmentHistory81" (then converted). A stored
    // piece that is no GUID throws the GUID parser's exception.
    void Load();
    // Puts the id first, keeps the newest 256 and saves.
    void AddId(const pk::CGuid& id);
    void Save() const;
    void Load81();

    bool Contains(const pk::CGuid& id) const;
    const std::vector<pk::CGuid>& GetIds() const { return m_ids; }

private:
    pk::CConfigurationStore& m_store;
    std::vector<pk::CGuid> m_ids;
};

class CAttachmenProcessor {
public:
    // The stores are not owned and outlive the processor; the history is kept in the high-integrity one.
    // A received certificate's event goes to the telemetry.
    explicit CAttachmenProcessor(pk::CConfigurationStores stores = {},
                                 ak::diagnostics::CTelemetryDataManager telemetry = {})
        : m_stores(stores), m_telemetry(telemetry) {}

    // Applies the attachments oldest first; answers the ids to acknowledge in processing order. The previous
    // console certificate is the one this check-in replaced, or an empty certificate.
    std::vector<pk::CGuid> ProcessAttachments(const std::vector<CAttachment>& attachments,
                                              const pk::crypto::CCertificate& previousConsoleCertificate) const;
    void ProcessRegistrationResponse(const std::vector<uint8_t>& body) const;
    void ProcessRecertificationResponse(const std::vector<uint8_t>& body) const;
    // True when the message is finished with (applied or refused for good); false while no console
    // certificate is stored to check it against.
    bool ProcessCertificateControl(const std::vector<uint8_t>& body,
                                   const pk::crypto::CCertificate& previousConsoleCertificate) const;

private:
    pk::CConfigurationStores m_stores;
    ak::diagnostics::CTelemetryDataManager m_telemetry;
};

}  // namespace ak::checkin
