#pragma once
// Digests of the SHA-1 and SHA-2 family: the algorithm enumeration and its parsers, an incremental digest,
// and whole-stream and whole-file digests.

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace pk::crypto {

enum SignatureHashAlgorithm : int32_t {
    SHA1 = 0,
    SHA256 = 1,
    SHA384 = 2,
    SHA512 = 3,
};

struct SignatureHashAlgorithmExt {
    // "sha1", "sha256", "sha384" or "sha512" in any letter case; anything else throws
    // CArgumentOutOfRangeException (parameter "value").
    static SignatureHashAlgorithm Parse(const char* value);
    // The XML-encryption URIs of SHA-256, -384 and -512 in any letter case; anything else (the SHA-1 URI
    // included) throws CArgumentOutOfRangeException (parameter "algorithm").
    static SignatureHashAlgorithm ParseW3CName(const std::string& name);
};

class HashAlgorithm {
public:
    virtual ~HashAlgorithm() = default;
    virtual void Update(const unsigned char* data, unsigned long length) = 0;
    // The digest of everything added since the start or the last Reset. Reset before reusing the object.
    virtual std::vector<unsigned char> Finalize() = 0;
    virtual void Reset() = 0;

    // A new digest ready for Update; a value outside the enumeration throws CArgumentOutOfRangeException.
    static std::unique_ptr<HashAlgorithm> Create(SignatureHashAlgorithm algorithm);
};

class MacHashAlgorithmImpl final : public HashAlgorithm {
public:
    explicit MacHashAlgorithmImpl(SignatureHashAlgorithm algorithm);
    ~MacHashAlgorithmImpl() override;
    MacHashAlgorithmImpl(const MacHashAlgorithmImpl&) = delete;
    MacHashAlgorithmImpl& operator=(const MacHashAlgorithmImpl&) = delete;

    // Any length: there is no 32-bit limit per call here.
    void Update(const unsigned char* data, unsigned long length) override;
    std::vector<unsigned char> Finalize() override;
    void Reset() override;

private:
    struct State;
    std::unique_ptr<State> m_state;
    SignatureHashAlgorithm mAlgo;
};

class Hash {
public:
    // The digest of the rest of the stream, read in 8192-byte blocks; a read failure before the end throws
    // CInvalidOperationException "Error reading from stream.".
    static std::vector<unsigned char> Compute(std::istream& stream, SignatureHashAlgorithm algorithm);
    // A file that cannot be opened throws CArgumentException (parameter "filepath").
    static std::vector<unsigned char> ComputeFromFile(const std::string& filepath, SignatureHashAlgorithm algorithm);
};

}  // namespace pk::crypto
