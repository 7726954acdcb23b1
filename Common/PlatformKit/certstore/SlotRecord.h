#pragma once
// What a certificate slot stores in the common key-value store: the serial-number text the secure store
// looks the certificate up by, and beside it the certificate's SHA-1 fingerprint ("<serial>;<FINGERPRINT>").
// Serial numbers are unique per issuer only, and the request's temporary certificate (serial 1) shares its
// serial with any "01", so the fingerprint decides whether the certificate a look-up found is the slot's.
// Records written before the fingerprint was kept hold the serial text alone and still work.

#include <optional>
#include <string>

namespace pk::crypto {

struct CSlotRecord {
    std::string serialNumber;
    // Upper-case hexadecimal SHA-1 of the DER bytes; empty in a record without one.
    std::string fingerprint;

    static CSlotRecord Parse(const std::string& text);
    std::string Format() const;
    // Whether two records name the same certificate: by fingerprint when both have one, else by the
    // serial text (case and blanks aside).
    bool NamesSameCertificate(const CSlotRecord& other) const;
};

}  // namespace pk::crypto
