#pragma once
// ak::CCredentialStore: the named credentials (user name and password) the console hands to the agent,
// kept as one value ("c_store") of the high-integrity configuration store. Each operation is atomic within
// the process; every copy of a secret made on the way is wiped.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Credential.h"
#include "Common/PlatformKit/core/Optional.h"

namespace ak {

class CCredentialStore {
public:
    static constexpr const char* s_credentialDataName = "c_store";

    // Each works on the high-integrity store it is given.
    // The ids of the well-formed records, in stored order.
    static std::vector<std::string> GetCredentialIds(
        pk::CConfigurationStore& store = pk::CConfigurationStore::GetHighIntegrityStore());
    static void Clear(pk::CConfigurationStore& store = pk::CConfigurationStore::GetHighIntegrityStore());
    // Replaces the whole content by these credentials in one write; of a repeated id the last one is kept, at
    // the end (as Add keeps it). An empty list empties the store.
    static void Replace(const std::vector<std::pair<std::string, pk::CCredential>>& credentials,
                        pk::CConfigurationStore& store = pk::CConfigurationStore::GetHighIntegrityStore());
    // Replaces the credential of that id (the record moves to the end) or appends it.
    static void Add(const std::string& credentialId, const pk::CCredential& credential,
                    pk::CConfigurationStore& store = pk::CConfigurationStore::GetHighIntegrityStore());
    static qvstd::optional<pk::CCredential> TryGet(
        const std::string& credentialId,
        pk::CConfigurationStore& store = pk::CConfigurationStore::GetHighIntegrityStore());
    // Throws CArgumentException ("credentialId", "Credential with id '<id>' does not exist").
    static pk::CCredential Get(const std::string& credentialId,
                               pk::CConfigurationStore& store = pk::CConfigurationStore::GetHighIntegrityStore());

private:
    static std::mutex s_credentialDataLock;
};

// The stored text's form, apart from the store: records joined by LF, each "id 0x1F Base64(user name)
// 0x1F Base64(password)". A record that does not split into exactly three fields is malformed: readers
// skip it, writers keep it where it is.
namespace credentialrecords {

using Text = qvstd::zeromemory_string;
using Records = std::vector<Text, qvstd::zeromemory_allocator<Text>>;

// Every piece between LFs (an empty text is one empty record).
Records Split(const Text& value);
Text Join(const Records& records);
// Whether the record is well formed and its id is this one (compared up to the first zero byte).
bool HasId(const Text& record, const std::string& id);
// The id of a well-formed record.
qvstd::optional<std::string> IdOf(const Text& record);
// Drops every well-formed record of that id; malformed ones stay in their place.
void Remove(Records& records, const std::string& id);
Text MakeRecord(const std::string& id, const pk::CCredential& credential);
// The credential of the first well-formed record of that id (Base64 decoded leniently).
qvstd::optional<pk::CCredential> Find(const Records& records, const std::string& id);

}  // namespace credentialrecords

}  // namespace ak
