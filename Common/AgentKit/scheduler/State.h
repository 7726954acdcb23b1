#pragma once
// The scheduler's persisted state: a small tree of named nodes (CState) built by everything that has
// state (IStateOriginator), kept as one XML document under "ScheduleState" in the high-integrity
// configuration store (CPersistState).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/PlatformKit/config/ConfigurationStore.h"

namespace ak::scheduler {

class CState {
public:
    explicit CState(std::string name);

    const std::string& GetName() const { return m_name; }

    // Inserts, or replaces the value the name has.
    void AddItemState(const std::string& name, const std::string& value);
    void AddClassState(const std::string& type, std::unique_ptr<CState> child);

    // Throw std::runtime_error "state '<name>' not found".
    std::string GetItemState(const std::string& name) const;
    // The one child of the type; a type with more or fewer children throws
    // "Call to GetMemberStates() expected for state '<type>'".
    const CState& GetClassState(const std::string& type) const;
    std::vector<const CState*> GetClassesState(const std::string& type) const;

    // Byte order of the names and types; children in the order added.
    const std::map<std::string, std::string>& GetItemStates() const { return m_itemStates; }
    const std::map<std::string, std::vector<std::unique_ptr<CState>>>& GetClassStates() const { return m_classStates; }

private:
    std::string m_name;
    std::map<std::string, std::string> m_itemStates;
    std::map<std::string, std::vector<std::unique_ptr<CState>>> m_classStates;
};

class IStateOriginator {
public:
    virtual void SetDefaultState() = 0;
    virtual std::unique_ptr<CState> CreateState() const = 0;
    virtual void SetState(const CState& state) = 0;
    virtual ~IStateOriginator() = default;
};

class CPersistState {
public:
    // The store is not owned and outlives this object.
    explicit CPersistState(pk::CConfigurationStore& store = pk::CConfigurationStore::GetHighIntegrityStore())
        : m_store(store) {}

    // Writes the document and stores it; failures of the writer and the store pass on.
    void Save(const CState& root);
    // The stored tree, or null when nothing is stored; a document that does not read passes its failure on.
    std::unique_ptr<CState> Load();

    // The document form of a tree and back (what Save stores and Load reads).
    static std::string Write(const CState& root);
    static std::unique_ptr<CState> Read(const std::string& document);

private:
    pk::CConfigurationStore& m_store;
};

}  // namespace ak::scheduler
