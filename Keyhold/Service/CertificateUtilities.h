// The front of the agent's certificate requests: CSRMaker makes one request with its temporary identity
// and answers in a dictionary; CertificateUtilities gives the request as one line of Base64 or an error.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"
#include "Frameworks/Security/SecKeychain.h"

// The current instant; tests set another.
using CertificateClock = std::function<ns::Date()>;

class CSRMaker {
public:
    static constexpr int64_t kKeySize = 2048;

    explicit CSRMaker(CertificateClock clock = ns::Date::now) : clock_(std::move(clock)) {}

    // {"Certificate Request": PEM text} or {"Error": "CSR creation failed"}.
    ns::Dictionary createWithSubjectName(const std::string& subjectName, const std::string& organizationalUnit,
                                         const std::string& subjectAltName, const sec::SecKeychainRef& keychain);

private:
    CertificateClock clock_;
};

class CertificateUtilities {
public:
    static constexpr const char* kOrganizationalUnit = "QV Agent";

    explicit CertificateUtilities(CertificateClock clock = ns::Date::now) : clock_(std::move(clock)) {}

    // The request for the subject (also its alternative name) as Base64 without armour, or none with the
    // error "CSR creation failed" (-2070), which is logged when no out-parameter is given.
    std::optional<std::string> createCSR(const std::string& subject, const sec::SecKeychainRef& keychain,
                                         ns::ErrorPtr* error);

private:
    CertificateClock clock_;
};

// The PEM form of DER: the begin line, Base64 in lines of 64 characters, the end line, each ending in a
// line feed.
std::string pemText(const std::string& label, const ns::Data& der);
