#pragma once
// One certificate of a code-signing chain: the subject values the daemon reports and matches on.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Frameworks/Security/CodeSigning.h"

class SigningCertInfo {
public:
    // Null when there is no certificate or its values cannot be read (logged at debug level).
    static std::shared_ptr<SigningCertInfo> signingCertInfoWithSecCertificate(
        const sec::SecCertificateRef& certificate);

    std::optional<std::string> commonName() const;
    void setCommonName(std::optional<std::string> value);
    std::optional<std::string> uniqueId() const;
    void setUniqueId(std::optional<std::string> value);
    std::optional<std::string> organization() const;
    void setOrganization(std::optional<std::string> value);
    std::optional<std::string> organizationalUnit() const;
    void setOrganizationalUnit(std::optional<std::string> value);

    // "SigningCertInfo{commonName='…', uid=nil, org='…', ou='…'}"
    std::string description() const;

private:
    mutable std::mutex m_lock;
    std::optional<std::string> m_commonName;
    std::optional<std::string> m_uniqueId;
    std::optional<std::string> m_organization;
    std::optional<std::string> m_organizationalUnit;
};
