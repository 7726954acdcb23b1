/*
 * Turns one certificate into a record of four optional subject texts. The factory obtains the
 * certificate's value dictionary, takes the common name from its own entry and the other three
 * from the labelled elements of the subject name; what is not found stays nil. One mutex guards
 * all four fields. Each getter and setter locks it for a single field, so several setter calls are
 * not one atomic change.
 */
#include "Mac/Common/SignatureValidation/SigningCertInfo.h"

#include "Mac/Common/Logging/BXLog.h"

namespace {

// The "value" of a value-dictionary entry.
const ns::Value* valueOf(const ns::Value* entry) { return entry ? entry->find(sec::kSecPropertyKeyValue) : nullptr; }

// Missing and non-text values both become nil, so callers need no type checks.
std::optional<std::string> textOf(const ns::Value* value) {
    if (!value || !value->string()) return std::nullopt;
    return *value->string();
}

std::string quoted(const std::optional<std::string>& value) { return value ? "'" + *value + "'" : "nil"; }

}  // namespace

std::shared_ptr<SigningCertInfo> SigningCertInfo::signingCertInfoWithSecCertificate(
    const sec::SecCertificateRef& certificate) {
    if (!certificate) return nullptr;
    ns::ErrorPtr error;
    auto values = sec::SecCertificateCopyValues(certificate, &error);
    // No values means no record at all, unlike a certificate that merely lacks a name: that one
    // still gives a record with nil fields.
    if (!values) {
        writeToLog(BXLogCategorySignatureValidation, BXLogLevelDebug, __FILE__, __LINE__, __func__,
                   "Error obtaining code signing cert info for %@: %@", certificate->description(),
                   error ? error->localizedDescription() : std::string("(null)"));
        return nullptr;
    }
    // Wrapped as a value so that the lookups below can use find; the dictionary is moved out of
    // values here.
    const ns::Value all(std::move(*values));
    auto info = std::make_shared<SigningCertInfo>();
    // The common name entry holds an array, and its first element is the one used. For an absent
    // or empty array the name stays nil.
    if (const ns::Value* names = valueOf(all.find(sec::kSecOIDCommonName));
        names && names->array() && !names->array()->empty())
        info->setCommonName(textOf(&names->array()->front()));
    if (const ns::Value* subject = valueOf(all.find(sec::kSecOIDX509V1SubjectName)); subject && subject->array()) {
        // If a label occurs twice the later element wins, and a later one whose value is not text
        // sets the field back to nil.
        for (const ns::Value& element : *subject->array()) {
            const auto label = element.stringForKey(sec::kSecPropertyKeyLabel);
            if (!label) continue;
            const auto value = textOf(element.find(sec::kSecPropertyKeyValue));
            if (*label == sec::kSecOIDX509V1CertificateSubjectUniqueId)
                info->setUniqueId(value);
            else if (*label == sec::kSecOIDOrganizationName)
                info->setOrganization(value);
            else if (*label == sec::kSecOIDOrganizationalUnitName)
                info->setOrganizationalUnit(value);
        }
    }
    return info;
}

// Returns a copy, since a reference would outlive the lock.
std::optional<std::string> SigningCertInfo::commonName() const {
    std::lock_guard guard(m_lock);
    return m_commonName;
}

void SigningCertInfo::setCommonName(std::optional<std::string> value) {
    std::lock_guard guard(m_lock);
    m_commonName = std::move(value);
}

std::optional<std::string> SigningCertInfo::uniqueId() const {
    std::lock_guard guard(m_lock);
    return m_uniqueId;
}

void SigningCertInfo::setUniqueId(std::optional<std::string> value) {
    std::lock_guard guard(m_lock);
    m_uniqueId = std::move(value);
}

std::optional<std::string> SigningCertInfo::organization() const {
    std::lock_guard guard(m_lock);
    return m_organization;
}

void SigningCertInfo::setOrganization(std::optional<std::string> value) {
    std::lock_guard guard(m_lock);
    m_organization = std::move(value);
}

std::optional<std::string> SigningCertInfo::organizationalUnit() const {
    std::lock_guard guard(m_lock);
    return m_organizationalUnit;
}

void SigningCertInfo::setOrganizationalUnit(std::optional<std::string> value) {
    std::lock_guard guard(m_lock);
    m_organizationalUnit = std::move(value);
}

std::string SigningCertInfo::description() const {
    // Reads the fields directly: the getters would lock the same non-recursive mutex again.
    // Holding it once also makes the printed text a consistent picture of all four.
    std::lock_guard guard(m_lock);
    return "SigningCertInfo{commonName=" + quoted(m_commonName) + ", uid=" + quoted(m_uniqueId) +
           ", org=" + quoted(m_organization) + ", ou=" + quoted(m_organizationalUnit) + "}";
}
