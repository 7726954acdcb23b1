// NanoDER: the service's own DER writer for its certificate requests and temporary certificates. It only
// encodes. Every value is one complete element (identifier, length, content); structures are written
// inside-out, children first.
//
// The checked builders (integer, bitString, objectIdentifier, utcTime, and the name builders of NanoPKI)
// throw NanoDER::Error when asked for something DER cannot express as asked. Callers pass fixed or
// current values, so this is a caller's defect; the request code catches it and fails that request
// alone, and no partial element ever leaves a builder.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "Frameworks/Foundation/Value.h"

struct NanoDER {
    class Error : public std::invalid_argument {
    public:
        using std::invalid_argument::invalid_argument;
    };

    enum class Klass : uint8_t { universal = 0, application = 1, contextSpecific = 2, privateUse = 3 };

    // A tag number from 0 to 30 (one identifier byte); other numbers than the named ones are written as
    // NanoDER::Tag(n), as the context-specific elements are.
    enum class Tag : uint8_t {
        boolean = 1,
        integer = 2,
        bitString = 3,
        octetString = 4,
        null = 5,
        objectIdentifier = 6,
        utf8String = 12,
        sequence = 16,
        set = 17,
        utcTime = 23,
    };

    // The complete encoding of the element.
    ns::Data bytes;

    // The content is the given byte arrays concatenated in order.
    NanoDER(Klass klass, Tag tag, bool constructed, const std::vector<ns::Data>& content);
    // The content is the children's encodings in order.
    NanoDER(Klass klass, Tag tag, bool constructed, const std::vector<NanoDER>& children);

    // INTEGER from ready big-endian two's-complement bytes, which must be minimal and not empty.
    static NanoDER integer(const ns::Data& bytes);
    static NanoDER int64(int64_t value);
    // BIT STRING: unusedBits 0 to 7, 0 when empty, and the unused low bits of the last byte zero.
    static NanoDER bitString(const ns::Data& bytes, int unusedBits);
    // At least two arcs, none negative; the first 0, 1 or 2, and the second at most 39 under 0 or 1.
    static NanoDER objectIdentifier(const std::vector<int64_t>& arcs);
    // YYMMDDHHMMSSZ in UTC, seconds truncated; the instant must lie in 1950-01-01 .. 2049-12-31T23:59:59Z.
    static NanoDER utcTime(const ns::Date& instant);

    static NanoDER boolean(bool value);
    static NanoDER octetString(const ns::Data& bytes);
    static NanoDER null();
    // The text's bytes as they are (NanoPKI normalises names before they get here).
    static NanoDER utf8String(const std::string& text);
    // The children in the order given; a SET is not sorted.
    static NanoDER sequence(const std::vector<NanoDER>& children);
    static NanoDER set(const std::vector<NanoDER>& children);

    // X.509 extensions, each the DER of one complete Extension.
    static ns::Data keyUsageExtension();                       // critical
    static ns::Data basicConstraintsExtension();               // critical, not a CA
    static ns::Data extendedKeyUsageExtension(bool critical);  // client, server, agent purposes
    static ns::Data subjectAltNameExtension(const std::string& dnsName);
    static ns::Data subjectKeyIdentifierExtension(const ns::Data& keyIdentifier);
    static ns::Data authorityKeyIdentifierExtension(const ns::Data& keyIdentifier);

    // The temporary self-signed certificate's extensions: key usage, basic constraints, extended key usage
    // (critical), subject alternative name, subject key identifier, authority key identifier (the same key
    // identifier: the certificate is its own issuer).
    static std::vector<ns::Data> extensionsRequest(const std::string& subjectAltName, const ns::Data& keyIdentifier);
    // The certificate request's extensions: key usage, subject key identifier, subject alternative name,
    // extended key usage (not critical).
    static std::vector<ns::Data> csrExtensionsRequest(const std::string& subjectAltName, const ns::Data& keyIdentifier);

    friend bool operator==(const NanoDER&, const NanoDER&) = default;
};

// Names for certificates and requests.
struct NanoPKI {
    // SET { SEQUENCE { 2.5.4.3, UTF8String } } with the text in Unicode canonical composition (NFC); text
    // that is not UTF-8 throws NanoDER::Error.
    static NanoDER commonName(const std::string& text);
    // The same with 2.5.4.11.
    static NanoDER organizationalUnit(const std::string& text);
    // A Name: the relative distinguished names in the order given.
    static NanoDER name(const std::vector<NanoDER>& relativeNames);
};
