/*
 * Computes SHA digests through OpenSSL and maps algorithm names to enum values. Hash reads a
 * stream in blocks and feeds them to a HashAlgorithm, whose implementation keeps one OpenSSL
 * context for its lifetime. That context is ready after construction and again after each
 * Finalize, so one object can compute several digests in turn. Failures surface as exceptions, not
 * as empty results.
 */
#include "Common/PlatformKit/crypto/Hash.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Trace.h"

namespace pk::crypto {

namespace {

// Null for a number outside the enum, which a cast can produce; the constructor turns that into an
// exception. The returned objects belong to OpenSSL and are not freed.
const EVP_MD* DigestOf(SignatureHashAlgorithm algorithm) {
    switch (algorithm) {
        case SHA1:
            return EVP_sha1();
        case SHA256:
            return EVP_sha256();
        case SHA384:
            return EVP_sha384();
        case SHA512:
            return EVP_sha512();
    }
    return nullptr;
}

[[noreturn]] void ThrowDigestFailure(const char* function) {
    throw CInvalidOperationException("The digest could not be computed", function, __FILE__, __LINE__);
}

}  // namespace

SignatureHashAlgorithm SignatureHashAlgorithmExt::Parse(const char* value) {
    // The index is cast to the enum, so the order has to follow the enum's values: "sha384" gives
    // 2.
    static const char* const names[] = {"sha1", "sha256", "sha384", "sha512"};
    if (value) {
        for (int32_t i = 0; i < 4; ++i) {
            if (CString::RawCaseInsensitiveCompare(value, names[i]) == 0) return static_cast<SignatureHashAlgorithm>(i);
        }
    }
    throw CArgumentOutOfRangeException("value", value, "", "Parse", __FILE__, __LINE__);
}

SignatureHashAlgorithm SignatureHashAlgorithmExt::ParseW3CName(const std::string& name) {
    static const char* const uris[] = {"http://www.w3.org/2001/04/xmlenc#sha256",
                                       "http://www.w3.org/2001/04/xmlenc#sha384",
                                       "http://www.w3.org/2001/04/xmlenc#sha512"};
    for (int32_t i = 0; i < 3; ++i) {
        if (CString::RawCaseInsensitiveCompare(name.c_str(), uris[i]) == 0) {
            // This list has no SHA-1 entry, hence the shift by one: the sha384 name is at index 1
            // and gives 2, as in Parse.
            return static_cast<SignatureHashAlgorithm>(i + 1);
        }
    }
    if (CTrace::ShouldTrace(TraceLevel::Error)) {
        CTrace::Trace('E', __FILE__, __LINE__, "Unsupported hash algorithm %s", name);
    }
    throw CArgumentOutOfRangeException("algorithm", name, "", "ParseW3CName", __FILE__, __LINE__);
}

std::unique_ptr<HashAlgorithm> HashAlgorithm::Create(SignatureHashAlgorithm algorithm) {
    return std::make_unique<MacHashAlgorithmImpl>(algorithm);
}

struct MacHashAlgorithmImpl::State {
    EVP_MD_CTX* context = nullptr;
    const EVP_MD* digest = nullptr;
    bool ready = false;
    // Also runs when the constructor throws after m_state was set; freeing a null context is
    // allowed.
    ~State() { EVP_MD_CTX_free(context); }
};

MacHashAlgorithmImpl::MacHashAlgorithmImpl(SignatureHashAlgorithm algorithm) : mAlgo(algorithm) {
    const EVP_MD* digest = DigestOf(algorithm);
    if (!digest) {
        throw CArgumentOutOfRangeException("mAlgo", std::to_string(static_cast<int32_t>(algorithm)),
                                           "Unknown algorithm value", "MacHashAlgorithmImpl", __FILE__, __LINE__);
    }
    m_state = std::make_unique<State>();
    m_state->digest = digest;
    m_state->context = EVP_MD_CTX_new();
    if (!m_state->context) ThrowDigestFailure("MacHashAlgorithmImpl");
    // Sets the digest in the new context, without which the first Update would fail.
    Reset();
}

MacHashAlgorithmImpl::~MacHashAlgorithmImpl() = default;

void MacHashAlgorithmImpl::Update(const unsigned char* data, unsigned long length) {
    // Lets an empty block come with a null pointer.
    if (length == 0) return;
    if (EVP_DigestUpdate(m_state->context, data, length) != 1) ThrowDigestFailure("Update");
}

std::vector<unsigned char> MacHashAlgorithmImpl::Finalize() {
    // Sized for the digest beforehand, 32 bytes for SHA256, because OpenSSL writes straight into
    // the buffer.
    std::vector<unsigned char> result(static_cast<size_t>(EVP_MD_get_size(m_state->digest)));
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_state->context, result.data(), &length) != 1) ThrowDigestFailure("Finalize");
    result.resize(length);
    // Start over at once, so that a caller who forgets Reset never feeds a used-up state.
    Reset();
    return result;
}

void MacHashAlgorithmImpl::Reset() {
    // Once set up, the context keeps its provider's digest: starting over with it skips a fetch by name
    // (and its locks) per digest.
    const EVP_MD* digest = m_state->ready ? nullptr : m_state->digest;
    if (EVP_DigestInit_ex2(m_state->context, digest, nullptr) != 1) ThrowDigestFailure("Reset");
    // Set only after success, so a failed first setup passes the digest again next time.
    m_state->ready = true;
}

std::vector<unsigned char> Hash::Compute(std::istream& stream, SignatureHashAlgorithm algorithm) {
    std::vector<char> buffer(8192, 0);
    std::unique_ptr<HashAlgorithm> digest = HashAlgorithm::Create(algorithm);
    while (!stream.eof()) {
        stream.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // A short last block sets both eof and fail, so fail alone is an error only without eof.
        // With 10000 bytes the reads give 8192 and then 1808, and the second ends the loop. An
        // empty stream yields the digest of no data.
        if (stream.fail() && !stream.eof()) {
            throw CInvalidOperationException("Error reading from stream.", "Compute", __FILE__, __LINE__);
        }
        digest->Update(reinterpret_cast<const unsigned char*>(buffer.data()),
                       static_cast<unsigned long>(stream.gcount()));
    }
    return digest->Finalize();
}

std::vector<unsigned char> Hash::ComputeFromFile(const std::string& filepath, SignatureHashAlgorithm algorithm) {
    // Cleared so that an older error is not reported, and saved below before other calls can
    // change it.
    errno = 0;
    std::ifstream file(filepath, std::ios::in | std::ios::binary);
    if (!file.is_open()) {
        const int error = errno;
        throw CArgumentException(
            "filepath", CString::Format("Could not open file '%s'. Error was '%s'", filepath, std::strerror(error)),
            "ComputeFromFile", __FILE__, __LINE__);
    }
    return Compute(file, algorithm);
}

}  // namespace pk::crypto
