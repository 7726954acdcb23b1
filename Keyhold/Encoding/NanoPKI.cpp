/*
 * Builds the names that go into certificates and requests, using the NanoDER builders. Each text
 * is first brought into composed Unicode form, then paired with its attribute identifier in a
 * SEQUENCE inside a one-member SET; name() strings such sets together.
 */
#include <utf8proc.h>

#include <cstdlib>

#include "Keyhold/Encoding/NanoDER.h"

namespace {

// The same name typed on another machine may arrive decomposed; certificates carry the composed form.
std::string composed(const std::string& text) {
    utf8proc_uint8_t* mapped = nullptr;
    // The length is passed explicitly, so a zero byte inside the text does not cut it short.
    const utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                     &mapped, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (length < 0)
        throw NanoDER::Error(std::string("DER: a name is not UTF-8 text (") + utf8proc_errmsg(length) + ")");
    std::string out(reinterpret_cast<const char*>(mapped), static_cast<size_t>(length));
    // utf8proc allocates the result with malloc and leaves it to the caller, hence free and not
    // delete.
    std::free(mapped);
    return out;
}

// Each SET holds a single attribute, so the ordering DER requires among the members of a SET is
// met of itself.
NanoDER relativeName(const std::vector<int64_t>& attribute, const std::string& text) {
    return NanoDER::set(
        {NanoDER::sequence({NanoDER::objectIdentifier(attribute), NanoDER::utf8String(composed(text))})});
}

}  // namespace

NanoDER NanoPKI::commonName(const std::string& text) { return relativeName({2, 5, 4, 3}, text); }

NanoDER NanoPKI::organizationalUnit(const std::string& text) { return relativeName({2, 5, 4, 11}, text); }

NanoDER NanoPKI::name(const std::vector<NanoDER>& relativeNames) { return NanoDER::sequence(relativeNames); }
