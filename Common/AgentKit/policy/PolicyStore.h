#pragma once
// ak::policy::CPolicyStore: the agent's committed policy container, "Policy.zip" in the data folder. It
// commits a container that check-in delivers once it proves to be signed by the console, and reads parts
// and sections of the committed one. Nothing of a container is kept between calls: every accessor opens
// and validates the file anew, so a reader sees the container that is committed at that moment. The one
// thing kept is the policy model built from the committed container, shared by every reader of policy
// until the cache is cleared.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pk {
class COpc;
}
namespace pk::packaging {
class CSignedVersionedContainer;
}

namespace ak::policy {

class CPolicy;

// The committed container as one opening saw it: a reader of many parts asks through it, so that the
// container is read and validated once for all of them. Names as for CPolicyStore's accessors; valid only
// inside the call of CPolicyStore::ReadCommittedContainer that gave it.
class CCommittedContainer {
public:
    std::vector<uint8_t> GetContainerPartBytes(const std::string& partName) const;
    std::vector<std::string> GetSectionNames(const std::string& section) const;
    std::vector<std::string> GetSectionPartNames(const std::string& section) const;
    std::vector<std::vector<uint8_t>> GetSectionPartBytes(const std::string& section,
                                                          const std::vector<std::string>& partNames) const;
    std::vector<uint8_t> GetPartHash(const std::string& partName) const;
    bool PartExists(const std::string& partName) const;

private:
    friend class CPolicyStore;
    CCommittedContainer(const pk::packaging::CSignedVersionedContainer* svc, const pk::COpc* opc)
        : m_svc(svc), m_opc(opc) {}
    const pk::packaging::CSignedVersionedContainer* m_svc;  // one of the two formats
    const pk::COpc* m_opc;
};

class CPolicyStore {
public:
    CPolicyStore() = delete;

    // Whether a console certificate is stored and the committed container exists, validates (anew at every
    // call) and gives a model. False with an error trace; only a failure to read the agent environment,
    // or one that is no standard exception, leaves by exception.
    static bool HasPolicy();
    // The cached model, built from the committed container on first use. Throws when none can be built;
    // nothing is cached then. A holder keeps its model unchanged after the cache is cleared.
    static std::shared_ptr<const CPolicy> GetPolicy();
    // Drops the cached model; the next GetPolicy builds a new one. Committing a container does not do it.
    static void ClearPolicyCache();

    // Writes the bytes beside the committed container, validates them and commits them. False (with an
    // error trace) when they are not a trusted container or cannot be committed; the committed container
    // then stays in force. Callers serialise it (check-in runs one at a time).
    static bool SetPolicyData(const std::vector<uint8_t>& data);
    // The same with `betweenSteps` run after the previous container was kept as the old one and before the
    // new one is renamed into place (tests stop or fail a commit there); an exception it throws fails the
    // commit at that point.
    static bool SetPolicyData(const std::vector<uint8_t>& data, const std::function<void()>& betweenSteps);

    // Names are plain: the store escapes them for the container format that needs it. Every failure
    // (no container, one that fails validation, a missing part) throws.
    static std::vector<uint8_t> GetContainerPartBytes(const std::string& partName);
    // One vector per name, in the names' order, from one opening.
    static std::vector<std::vector<uint8_t>> GetContainerPartBytes(const std::vector<std::string>& partNames);
    static std::vector<std::string> GetSectionNames(const std::string& section);
    static std::vector<std::string> GetSectionPartNames(const std::string& section);
    static std::vector<std::vector<uint8_t>> GetSectionPartBytes(const std::string& section,
                                                                 const std::vector<std::string>& partNames);
    // The digest the container's signature records for the part.
    static std::vector<uint8_t> GetPartHash(const std::string& partName);
    static bool PartExists(const std::string& partName);
    // Opens the committed container once and gives it to `read`; failures as above (and `read`'s own)
    // pass on.
    static void ReadCommittedContainer(const std::function<void(const CCommittedContainer&)>& read);

private:
    template <typename Read>
    static auto WithCommittedContainer(Read read);
};

}  // namespace ak::policy
