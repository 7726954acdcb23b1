/*
 * Turns a status number into a fixed English text through one switch and keeps no state, so calls
 * need no order or lock. The statuses named in the switch answer a literal, and any other number
 * falls through to a text built from the number itself. Callers therefore get something printable
 * for every input, but cannot tell from the text alone that an operation succeeded.
 */
#include "Frameworks/Security/SecBase.h"

namespace sec {

// The cases use the named constants, so two constants given the same number would stop this from
// compiling. A constant added to the header without a case here still compiles and silently gets
// the numeric text; add both together.
std::string SecCopyErrorMessageString(OSStatus status) {
    switch (status) {
        // Success has a text as well, so a caller can print any status without testing it first.
        case errSecSuccess:
            return "No error.";
        case errSecUnimplemented:
            return "Function or operation not implemented.";
        case errSecIO:
            return "I/O error.";
        case errSecParam:
            return "One or more parameters passed to a function were not valid.";
        case errSecAllocate:
            return "Failed to allocate memory.";
        case errSecNotAvailable:
            return "No keychain is available.";
        case errSecReadOnly:
            return "Read only error.";
        case errSecAuthFailed:
            return "The user name or passphrase you entered is not correct.";
        case errSecNoSuchKeychain:
            return "The specified keychain could not be found.";
        case errSecInvalidKeychain:
            return "The specified keychain is not a valid keychain file.";
        case errSecDuplicateKeychain:
            return "A keychain with the same name already exists.";
        case errSecDuplicateCallback:
            return "A callback with the same name already exists.";
        case errSecInvalidCallback:
            return "The specified callback is not valid.";
        case errSecDuplicateItem:
            return "The specified item already exists in the keychain.";
        case errSecItemNotFound:
            return "The specified item could not be found in the keychain.";
        // The wording speaks of memory but differs from that of errSecAllocate, so the two stay
        // distinguishable in a report.
        case errSecBufferTooSmall:
            return "There is not enough memory available to use the specified item.";
        case errSecNoSuchClass:
            return "The specified item does not appear to be a valid keychain item.";
        case errSecNoDefaultKeychain:
            return "A default keychain could not be found.";
        case errSecInteractionNotAllowed:
            return "User interaction is not allowed.";
        case errSecKeySizeNotAllowed:
            return "The key size is not allowed.";
        case errSecDataNotAvailable:
            return "The contents of this item cannot be retrieved.";
        case errSecUnknownFormat:
            return "Unknown format in import.";
        case errSecPassphraseRequired:
            return "Passphrase is required for import/export.";
        case errSecNoTrustSettings:
            return "No Trust Settings were found.";
        case errSecInternalComponent:
            return "An internal component failed.";
        case errSecNoConfigurationPath:
            return "The configuration gives no keychain path.";
        case errSecInvalidCertificateRef:
            return "The certificate reference is not valid.";
        case errSecDecode:
            return "Unable to decode the provided data.";
        case errAuthorizationDenied:
            return "The authorization was denied.";
        // From here on the code-signing texts start in lower case and have no full stop, unlike
        // the sentences above, so they can follow a path or prefix on one line.
        case errSecCSUnimplemented:
            return "unimplemented code signing feature";
        case errSecCSStaticCodeNotFound:
            return "the code on disk does not exist";
        case errSecCSUnsupportedGuestAttributes:
            return "unsupported guest attributes";
        case errSecCSNoSuchCode:
            return "no code at the given location";
        case errSecCSGuestInvalid:
            return "code is no longer valid";
        case errSecCSUnsigned:
            return "code object is not signed at all";
        case errSecCSSignatureFailed:
            return "invalid signature (code or signature have been modified)";
        case errSecCSSignatureUnsupported:
            return "unsupported type or version of signature";
        case errSecCSReqInvalid:
            return "invalid or corrupted code requirement(s)";
        case errSecCSReqFailed:
            return "code failed to satisfy specified code requirement(s)";
        // These three answer the constant's own name. The constants are 32-bit patterns cast to a
        // signed type: 0x8001212A arrives here as -2147409622, and the switch matches that
        // negative value.
        case CSSMERR_TP_NOT_TRUSTED:
            return "CSSMERR_TP_NOT_TRUSTED";
        case CSSMERR_TP_CERT_EXPIRED:
            return "CSSMERR_TP_CERT_EXPIRED";
        case CSSMERR_TP_CERT_NOT_VALID_YET:
            return "CSSMERR_TP_CERT_NOT_VALID_YET";
        default:
            // The number is printed in signed decimal: an unlisted -1 gives "OSStatus -1".
            return "OSStatus " + std::to_string(status);
    }
}

}  // namespace sec
