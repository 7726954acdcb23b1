/*
 * Looks up a named override in the configuration store and returns it only when the stored
 * certificate has the thumbprint set at build time. GetValue checks that both entries exist, then
 * the certificate, and only then parses the overrides as JSON.
 */
#include "Common/AgentKit/QaOverride.h"

#include <cmath>
#include <limits>

#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Common/PlatformKit/crypto/Certificate.h"

#ifndef BX_QA_CERT_THUMBPRINT
// Applies only when the build has not defined the thumbprint itself.
#define BX_QA_CERT_THUMBPRINT ""
#endif

namespace ak::qa {

namespace {

const char* const kOverrideKey = "qaoverride";
const char* const kCertificateKey = "qacert";

void TraceValue(const std::string& name, const pk::CJsonValue& value) {
    // Leaves before any value is converted when verbose tracing is off.
    if (!pk::CTrace::ShouldTrace(pk::TraceLevel::Verbose)) return;
    switch (value.type()) {
        case pk::CJsonValue::ValueType::String:
            pk::CTrace::Trace('V', __FILE__, __LINE__, "Override %s value %s", name.c_str(), value.as_string().c_str());
            break;
        case pk::CJsonValue::ValueType::Number:
            // The format must match the argument type: 5 is traced as "5" and 2.5 as "2.500000".
            if (value.is_int32())
                pk::CTrace::Trace('V', __FILE__, __LINE__, "Override %s value %d", name.c_str(), value.as_int32());
            else
                pk::CTrace::Trace('V', __FILE__, __LINE__, "Override %s value %f", name.c_str(), value.as_double());
            break;
        case pk::CJsonValue::ValueType::Boolean:
            pk::CTrace::Trace('V', __FILE__, __LINE__, "Override %s value %d", name.c_str(), value.as_bool() ? 1 : 0);
            break;
        default:
            break;
    }
}

}  // namespace

const std::string& COverride::QaCertificateThumbprint() {
    static const std::string thumbprint = BX_QA_CERT_THUMBPRINT;
    return thumbprint;
}

qvstd::optional<pk::CJsonValue> COverride::GetValue(const std::string& name, const pk::CConfigurationStore& store) {
    try {
        if (!store.ValueExists(kOverrideKey) || !store.ValueExists(kCertificateKey)) return {};
        const pk::crypto::CCertificate certificate(pk::CConvert::FromBase64String(store.GetValue(kCertificateKey, "")));
        const std::string& expected = QaCertificateThumbprint();
        // An empty expected thumbprint refuses every certificate, so overrides are off in such a
        // build.
        if (expected.empty() || certificate.GetThumbprint() != expected) return {};
        const pk::CJsonObject overrides(store.GetValue(kOverrideKey, ""));
        // A name that is not in the object throws pk::CJsonException, which ends below as no
        // override.
        pk::CJsonValue value = overrides.at(name);
        TraceValue(name, value);
        return value;
    } catch (const pk::CJsonException&) {
    } catch (const pk::CArgumentException&) {
    } catch (const pk::CAccessDeniedException&) {
    }
    // Reached after the three exception types caught above; others go on to the caller.
    return {};
}

}  // namespace ak::qa
