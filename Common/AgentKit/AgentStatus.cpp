/*
 * Keeps failure conditions as text entries in a configuration store and reports them in three
 * forms. One table drives everything: it gives each type its storage key, its numeric code and its
 * update rule. Updating and clearing read the stored text, work out the new text and then write it
 * back or delete the key, while the reporting methods walk the same table and only read. Nothing
 * is cached between calls, so the store passed in is the sole record of what is set.
 */
#include "Common/AgentKit/AgentStatus.h"

#include <zlib.h>

#include <algorithm>
#include <exception>

#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Json.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Common/PlatformKit/core/UtcDateTime.h"

namespace ak::diagnostics {

// The name doubles as the storage key, so changing one strands values already stored under the old
// key. The last flag, replaceValue, is consulted only when singleValue is true. Iteration follows
// the enum's numeric order, which fixes the order of the reports.
const std::map<DiaFailureType, diagnostic> diagnosticsMap = {
    {DiaFailureType::DIA_DSAUTH, {"DIA_DSAUTH", 1000, false, false}},
    {DiaFailureType::DIA_MANIFEST_DOWNLOAD, {"DIA_MANIFEST_DOWNLOAD", 1010, true, false}},
    {DiaFailureType::DIA_MANIFEST_INVALID, {"DIA_MANIFEST_INVALID", 1011, false, false}},
    {DiaFailureType::DIA_MANIFEST_OUT_OF_SYNC, {"DIA_MANIFEST_OUT_OF_SYNC", 1012, false, false}},
    {DiaFailureType::DIA_COMPONENT_DOWNLOAD, {"DIA_COMPONENT_DOWNLOAD", 1020, false, false}},
    {DiaFailureType::DIA_ENGINES_NOTTRUSTED, {"DIA_ENGINES_NOTTRUSTED", 1030, false, false}},
    {DiaFailureType::DIA_ENGINES_MISSING, {"DIA_ENGINES_MISSING", 1040, false, false}},
    {DiaFailureType::DIA_COMPONENT_INSTALL, {"DIA_COMPONENT_INSTALL", 1050, false, false}},
    {DiaFailureType::DIA_PREREQ_INSTALL, {"DIA_PREREQ_INSTALL", 1060, false, false}},
    {DiaFailureType::DIA_MQTT_NOT_CONNECTED, {"DIA_MQTT_NOT_CONNECTED", 1070, true, false}},
    {DiaFailureType::DIA_REREGISTRATION, {"DIA_REREGISTRATION", 1080, true, true}},
};

namespace {

const char* const kSeparator = ";";

// The stored text, or none when the key is absent.
qvstd::optional<std::string> Stored(const pk::CConfigurationStore& store, const std::string& key) {
    if (!store.ValueExists(key)) return {};
    return store.GetValue(key, "");
}

std::vector<std::string> SplitValues(const std::string& text) {
    return pk::CString::Split(text, kSeparator, pk::StringComparison::Ordinal);
}

}  // namespace

void AgentStatus::UpdateDiagnostics(DiaFailureType type, const std::string& value, pk::CConfigurationStore& store) {
    // An empty value is dropped before the table lookup, so an update can't blank an existing
    // entry.
    if (value.empty()) return;
    const diagnostic& entry = diagnosticsMap.at(type);
    const auto stored = Stored(store, entry.name);
    if (entry.singleValue) {
        // With text already stored, DIA_MANIFEST_DOWNLOAD keeps the older value, while
        // DIA_REREGISTRATION takes the new one.
        if (!stored || entry.replaceValue) store.SetValue(entry.name, value);
        return;
    }
    std::vector<std::string> parts = stored ? SplitValues(*stored) : std::vector<std::string>{};
    // A duplicate leaves the store unwritten: adding "a" to "a;b" changes nothing, adding "c"
    // gives "a;b;c".
    if (std::find(parts.begin(), parts.end(), value) != parts.end()) return;
    parts.push_back(value);
    store.SetValue(entry.name, pk::CString::Join(parts, kSeparator));
}

void AgentStatus::ClearDiagnostics(DiaFailureType type, const std::string& value, pk::CConfigurationStore& store) {
    const diagnostic& entry = diagnosticsMap.at(type);
    const auto stored = Stored(store, entry.name);
    if (!stored) return;
    // An empty value clears a single-value entry whatever it holds, but leaves a list entry
    // untouched.
    if (value.empty()) {
        if (entry.singleValue) store.DeleteValue(entry.name);
        return;
    }
    // Single-value entries come through here too when a value is given, so they go only if the
    // stored text matches it.
    std::vector<std::string> parts = SplitValues(*stored);
    const auto it = std::find(parts.begin(), parts.end(), value);
    if (it == parts.end()) return;
    parts.erase(it);
    // Removing "a" from "a;b" stores "b"; removing "b" as well deletes the key, so the condition
    // reads as absent rather than as empty text.
    if (parts.empty())
        store.DeleteValue(entry.name);
    else
        store.SetValue(entry.name, pk::CString::Join(parts, kSeparator));
}

void AgentStatus::RemoveDiagnostics(const std::vector<DiaFailureType>& types, pk::CConfigurationStore& store) {
    // Keys are deleted in turn, so a type outside the table throws after the earlier ones are
    // already gone.
    for (const DiaFailureType type : types) store.DeleteValue(diagnosticsMap.at(type).name);
}

std::vector<AgentStatus::DiagnosticValue> AgentStatus::GetDiagnosticValues(const pk::CConfigurationStore& store) {
    std::vector<DiagnosticValue> values;
    for (const auto& [type, entry] : diagnosticsMap) {
        // A key that exists with empty text is still returned here, whereas the two text reports
        // skip it.
        if (const auto stored = Stored(store, entry.name)) values.emplace_back(entry.name, entry.code, *stored);
    }
    return values;
}

std::vector<std::string> AgentStatus::GetFormattedDiagnosticValues(const pk::CConfigurationStore& store) {
    std::vector<std::string> lines;
    for (const auto& [type, entry] : diagnosticsMap) {
        const auto stored = Stored(store, entry.name);
        if (!stored || stored->empty()) continue;
        std::string value = *stored;
        // This entry's value is parsed as a round-trip timestamp and shown in local time. If
        // parsing throws, the assignment never happens and the stored text is listed as it is.
        if (type == DiaFailureType::DIA_MANIFEST_DOWNLOAD) {
            try {
                value = pk::CUtcDateTime::FromRoundTripString(value).ToLocalTime().ToDotNetRoundTripString();
            } catch (const std::exception& e) {
                if (pk::CTrace::ShouldTrace(pk::TraceLevel::Error))
                    pk::CTrace::Trace('E', __FILE__, __LINE__, "Error formatting date/time: %s", e.what());
            }
        }
        lines.push_back(pk::CString::Format("%s (error code: %u) : %s", entry.name, entry.code, value));
    }
    return lines;
}

std::string AgentStatus::GetAgentStateInfo(const pk::CConfigurationStore& store) {
    pk::CJsonObject summary;
    for (const auto& [type, entry] : diagnosticsMap) {
        const std::string value = Stored(store, entry.name).value_or("");
        if (!value.empty()) summary.Add(std::to_string(entry.code), value);
    }
    // Returning here keeps an empty object from being compressed into a non-empty string.
    if (summary.Size() == 0) return "";
    const std::string text = summary.Serialize();
    // The reader takes a whole zlib stream (header and checksum), not the bare deflate data of zip entries.
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    // compressBound gives the worst-case size, so the output fits even when the text doesn't
    // shrink. compress2 then overwrites size with the bytes actually written.
    std::vector<uint8_t> compressed(size);
    const int result = compress2(compressed.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
                                 static_cast<uLong>(text.size()), Z_BEST_COMPRESSION);
    if (result != Z_OK)
        throw pk::CInvalidOperationException(pk::CString::Format("compress2 returned %d", result), __func__, __FILE__,
                                             __LINE__);
    // Without this cut, the unused tail of the buffer would be encoded as well.
    compressed.resize(size);
    return pk::CConvert::ToBase64String(compressed);
}

}  // namespace ak::diagnostics
