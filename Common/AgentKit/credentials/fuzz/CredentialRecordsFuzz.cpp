// Any bytes as the stored credential value: every well-formed record is found by its id, and an Add keeps
// every other record (malformed ones included) in its order.

#include <cstdint>
#include <cstdlib>

#include "Common/AgentKit/credentials/CredentialStore.h"

using namespace ak::credentialrecords;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Text value(reinterpret_cast<const char*>(data), size);
    Records records = Split(value);
    if (Join(records) != value) std::abort();
    std::string firstId;
    for (const auto& record : records) {
        const auto id = IdOf(record);
        if (!id) continue;
        if (firstId.empty()) firstId = *id;
        if (!Find(records, *id)) std::abort();
    }
    const std::string id = firstId.empty() ? "new" : firstId;
    Records others;
    for (const auto& record : records)
        if (!HasId(record, id)) others.push_back(record);
    Remove(records, id);
    if (records != others) std::abort();
    const Text user(value.substr(0, size / 2)), password(value.substr(size / 2));
    records.push_back(MakeRecord(id, pk::CCredential(user, password)));
    const auto found = Find(records, id);
    if (!found || found->userName != user || found->password != password) std::abort();
    return 0;
}
