/*
 * Keeps the credentials as one text value that is read and written whole. The public methods take
 * the lock, load the value into a list of records, let the credentialrecords functions search or
 * change that list, and store the joined result; Clear and Replace write without loading. The
 * record functions touch neither the store nor the lock, so they can be used on their own. User
 * name and password are Base64 inside a record, which keeps the separators unambiguous, while the
 * id stays readable.
 */
#include "Common/AgentKit/credentials/CredentialStore.h"

#include <cstring>

#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"

namespace ak {

// One mutex for whichever store is passed in. It is not recursive, so a method holding it must not
// call another public method of the class.
std::mutex CCredentialStore::s_credentialDataLock;

namespace credentialrecords {

namespace {

// Neither separator is in the Base64 alphabet, so encoded fields can hold any bytes. The id is
// written as it is and must contain neither character.
constexpr char kRecordSeparator = '\n';
constexpr char kFieldSeparator = '\x1f';

// Gives one piece more than there are separators, empty ones included: "a\n\nb" yields "a", "" and
// "b". After a trailing separator, start equals the text's size, which substr accepts and answers
// with an empty last piece.
Records SplitAt(const Text& text, char separator) {
    Records pieces;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        if (end == Text::npos) {
            pieces.emplace_back(text.substr(start));
            return pieces;
        }
        pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// The encoder works on a plain vector and string, so both copies get a guard. The returned Text is
// built before the guards run, as locals are destroyed only after the return value exists.
Text Base64Of(const Text& text) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    pk::CZeroMemoryGuard<std::vector<uint8_t>> wipeBytes(bytes);
    std::string encoded = pk::CConvert::ToBase64String(bytes);
    pk::CZeroMemoryGuard<std::string> wipeEncoded(encoded);
    return Text(encoded.begin(), encoded.end());
}

Text TextOfBase64(const Text& field) {
    std::string encoded(field.begin(), field.end());  // the decoder takes a plain string
    pk::CZeroMemoryGuard<std::string> wipeEncoded(encoded);
    std::vector<uint8_t> bytes = pk::CConvert::FromBase64String(encoded);
    pk::CZeroMemoryGuard<std::vector<uint8_t>> wipeBytes(bytes);
    return Text(bytes.begin(), bytes.end());
}

}  // namespace

Records Split(const Text& value) { return SplitAt(value, kRecordSeparator); }

Text Join(const Records& records) {
    // Counts the separators first; the test for an empty list keeps size() - 1 from wrapping
    // around. For "a" and "b" this is 1 + 2 = 3 bytes, reserved at once so that appending does not
    // leave partial copies in outgrown buffers.
    size_t size = records.empty() ? 0 : records.size() - 1;
    for (const auto& record : records) size += record.size();
    Text joined;
    joined.reserve(size);
    for (size_t i = 0; i < records.size(); ++i) {
        if (i != 0) joined += kRecordSeparator;
        joined += records[i];
    }
    return joined;
}

qvstd::optional<std::string> IdOf(const Text& record) {
    const Records fields = SplitAt(record, kFieldSeparator);
    if (fields.size() != 3) return {};
    return std::string(fields[0].begin(), fields[0].end());
}

bool HasId(const Text& record, const std::string& id) {
    const Records fields = SplitAt(record, kFieldSeparator);
    return fields.size() == 3 && std::strcmp(fields[0].c_str(), id.c_str()) == 0;
}

void Remove(Records& records, const std::string& id) {
    Records kept;
    kept.reserve(records.size());
    // HasId looks at the record before it is moved, and a dropped record stays behind in the old
    // list, which is released on return.
    for (auto& record : records)
        if (!HasId(record, id)) kept.push_back(std::move(record));
    records.swap(kept);
}

Text MakeRecord(const std::string& id, const pk::CCredential& credential) {
    Text record(id.begin(), id.end());
    record += kFieldSeparator;
    record += Base64Of(credential.userName);
    record += kFieldSeparator;
    record += Base64Of(credential.password);
    return record;
}

qvstd::optional<pk::CCredential> Find(const Records& records, const std::string& id) {
    for (const auto& record : records) {
        if (!HasId(record, id)) continue;
        // HasId has just confirmed three fields, so indexes 1 and 2 exist. Only the matching
        // record is decoded.
        const Records fields = SplitAt(record, kFieldSeparator);
        return pk::CCredential(TextOfBase64(fields[1]), TextOfBase64(fields[2]));
    }
    return {};
}

}  // namespace credentialrecords

namespace {

using credentialrecords::Records;
using credentialrecords::Text;

void StoreCredentialRecords(pk::CConfigurationStore& store, const Records& records) {
    // An empty list and a list of one empty record both join to "", so the empty list is expressed
    // by deleting the value instead.
    if (records.empty()) {
        store.DeleteValue(CCredentialStore::s_credentialDataName);
        return;
    }
    const Text joined = credentialrecords::Join(records);
    std::string value(joined.begin(), joined.end());
    pk::CZeroMemoryGuard<std::string> wipeValue(value);
    store.SetValue(CCredentialStore::s_credentialDataName, value);
}

// A value the store does not show is left as it is: the client cannot tell a missing value from one it
// failed to read, and removing it then would lose every credential.
Records LoadCredentialRecords(pk::CConfigurationStore& store) {
    // Returns no records rather than splitting an empty text, which would give one empty record
    // that Add would write back as a leading LF.
    if (!store.ValueExists(CCredentialStore::s_credentialDataName)) return {};
    std::string value = store.GetValue(CCredentialStore::s_credentialDataName);
    pk::CZeroMemoryGuard<std::string> wipeValue(value);
    return credentialrecords::Split(Text(value.begin(), value.end()));
}

}  // namespace

std::vector<std::string> CCredentialStore::GetCredentialIds(pk::CConfigurationStore& store) {
    std::lock_guard<std::mutex> lock(s_credentialDataLock);
    std::vector<std::string> ids;
    for (const auto& record : LoadCredentialRecords(store))
        if (auto id = credentialrecords::IdOf(record)) ids.push_back(*id);
    return ids;
}

// Nothing is loaded first, so malformed records go as well, unlike with Add.
void CCredentialStore::Clear(pk::CConfigurationStore& store) {
    std::lock_guard<std::mutex> lock(s_credentialDataLock);
    StoreCredentialRecords(store, {});
}

void CCredentialStore::Replace(const std::vector<std::pair<std::string, pk::CCredential>>& credentials,
                               pk::CConfigurationStore& store) {
    Records records;
    for (const auto& [id, credential] : credentials) {
        // Removing before appending makes the last of a repeated id win: ids a, b, a end as b, a
        // with the second credential of a. The list is local, so the lock is needed only for the
        // write.
        credentialrecords::Remove(records, id);
        records.push_back(credentialrecords::MakeRecord(id, credential));
    }
    std::lock_guard<std::mutex> lock(s_credentialDataLock);
    StoreCredentialRecords(store, records);
}

void CCredentialStore::Add(const std::string& credentialId, const pk::CCredential& credential,
                           pk::CConfigurationStore& store) {
    // Held from load to store; otherwise two concurrent Adds could start from the same text and
    // the later write would drop the other's record.
    std::lock_guard<std::mutex> lock(s_credentialDataLock);
    Records records = LoadCredentialRecords(store);
    credentialrecords::Remove(records, credentialId);
    records.push_back(credentialrecords::MakeRecord(credentialId, credential));
    StoreCredentialRecords(store, records);
}

qvstd::optional<pk::CCredential> CCredentialStore::TryGet(const std::string& credentialId,
                                                          pk::CConfigurationStore& store) {
    std::lock_guard<std::mutex> lock(s_credentialDataLock);
    return credentialrecords::Find(LoadCredentialRecords(store), credentialId);
}

pk::CCredential CCredentialStore::Get(const std::string& credentialId, pk::CConfigurationStore& store) {
    // TryGet takes and releases the lock itself; locking here as well would deadlock.
    auto credential = TryGet(credentialId, store);
    if (!credential)
        throw pk::CArgumentException("credentialId",
                                     pk::CString::Format("Credential with id '%s' does not exist", credentialId),
                                     __func__, __FILE__, __LINE__);
    return *credential;
}

}  // namespace ak
