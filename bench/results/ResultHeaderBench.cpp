// The upload document of 1 KB and 1 MB results against the library calls doing the same work: a random key
// and IV, RSA encryption of the key, level-9 deflate through a reused stream, AES-128-CBC. Interleaved
// pairs; the ratio is the median of the per-pair ratios.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Common/AgentKit/results/ResultHeader.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "tests/support/FixedLog.h"
#include "tests/support/PairedRuns.h"
#include "tests/support/TestPki.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What the document costs at least, by the libraries alone.
class RawUpload {
public:
    // Level 9 is set once here and survives each deflateReset. The zeroed m_stream makes zlib use
    // its default allocators.
    explicit RawUpload(EVP_PKEY* key) : m_key(key) { deflateInit(&m_stream, 9); }
    ~RawUpload() { deflateEnd(&m_stream); }

    // Returns the size of the wrapped key plus the ciphertext. The header fields of a real
    // document are not built, so this is a lower bound for the work.
    size_t operator()(const Bytes& result) {
        unsigned char aesKey[16], iv[16];
        RAND_bytes(aesKey, sizeof aesKey);
        RAND_bytes(iv, sizeof iv);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_key, nullptr);
        // In and out value: the buffer's capacity going in, the bytes written coming out. A
        // 2048-bit key gives 256, and 512 bytes would hold the output of a 4096-bit key.
        size_t wrappedSize = 512;
        unsigned char wrapped[512];
        EVP_PKEY_encrypt_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        EVP_PKEY_encrypt(ctx, wrapped, &wrappedSize, aesKey, sizeof aesKey);
        EVP_PKEY_CTX_free(ctx);

        // Starts a new stream but keeps the allocated state, so the cost of deflateInit is not
        // paid per result.
        deflateReset(&m_stream);
        // deflateBound covers the worst case, which lets the single Z_FINISH call below complete
        // without a loop.
        Bytes compressed(deflateBound(&m_stream, uLong(result.size())));
        m_stream.next_in = const_cast<Bytef*>(result.data());
        m_stream.avail_in = uInt(result.size());
        m_stream.next_out = compressed.data();
        m_stream.avail_out = uInt(compressed.size());
        deflate(&m_stream, Z_FINISH);
        // avail_out is what was left unused: a buffer of 1,100 bytes with 1,000 left shrinks to
        // 100.
        compressed.resize(compressed.size() - m_stream.avail_out);

        // CBC padding adds 1 to 16 bytes, so 16 spare bytes suffice: 100 bytes become 112, and 96
        // also become 112.
        Bytes cipher(compressed.size() + 16);
        int size = 0, last = 0;
        EVP_CIPHER_CTX* aes = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(aes, EVP_aes_128_cbc(), nullptr, aesKey, iv);
        EVP_EncryptUpdate(aes, cipher.data(), &size, compressed.data(), int(compressed.size()));
        // The last padded block goes right after what Update wrote. For 100 bytes Update gives 96
        // and this call 16.
        EVP_EncryptFinal_ex(aes, cipher.data() + size, &last);
        EVP_CIPHER_CTX_free(aes);
        return wrappedSize + size_t(size + last);
    }

private:
    // Borrowed: the destructor does not free it, so the key must outlive this object.
    EVP_PKEY* m_key;
    z_stream m_stream{};
};

Bytes ResultOf(size_t size) {
    // Text-like bytes, as engines report (XML), so that deflate has work to do.
    const std::string words = "<item name=\"value\" state=\"ok\">0123456789</item>\n";
    Bytes result(size);
    unsigned seed = 7;
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245 + 12345;
        // Each byte is taken 0 to 2 places ahead of its position, which breaks up exact repeats.
        // The text has 48 characters, so i = 47 with a shift of 2 wraps to index 1. The fixed seed
        // gives the same bytes in every run.
        result[i] = uint8_t(words[(i + (seed >> 20) % 3) % words.size()]);
    }
    return result;
}

int runProgram(int argc, char** argv) {
    const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 21;
    const testpki::Key key = testpki::rsaKey(2048);
    // The certificate is made from the key that RawUpload uses directly, so both sides encrypt to
    // the same 2048-bit RSA key.
    const testpki::Cert cert = testpki::makeCert(testpki::specFor("11111111-2222-3333-4444-555555555555"), key);
    ak::results::CResultSender sender;
    sender.consoleCertificate = pk::crypto::CCertificate(cert.der);
    sender.consoleId = pk::CGuid("11111111-2222-3333-4444-555555555555");
    sender.agentId = "5C0FFEE01D2E4F308A41B2C3D4E5F60712345678";
    sender.hostName = "mac";
    sender.fqdn = "mac.corp.example";
    sender.platform.version = "14.2.1";
    const auto seam = ak::results::CUploadSeam::System();
    const pk::CGuid engine("00112233-4455-6677-8899-AABBCCDDEEFF");
    const pk::CGuid type("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
    RawUpload raw(key.get());
    // Collects the output sizes of both sides and is printed at the end, so the results of the
    // timed work are used.
    size_t sink = 0;
    // The last number is the iterations a side per pair: 200 small results are about 0.2 MB, 3
    // large ones 3 MB.
    for (const auto& [name, size, n] : {std::tuple<const char*, size_t, size_t>{"1 KB", 1024, 200},
                                        std::tuple<const char*, size_t, size_t>{"1 MB", 1 << 20, 3}}) {
        // Made outside the timed lambdas, so generating the input is not measured.
        const Bytes result = ResultOf(size);
        const auto pairs = benchpairs::runPairs(
            count, n, [&] { sink += raw(result); },
            [&] {
                sink += ak::results::CResultHeader::AddHeaderForUpload(sender, seam, engine, type, "", result).size();
            });
        benchpairs::printPairs(std::string("AddHeaderForUpload ") + name + " vs the library calls", count, pairs);
    }
    std::printf("(%zu bytes made)\n", sink);
    return 0;
}

}  // namespace

// runProgram needs the context made before it; its value becomes the exit code, which is 0
// whatever the ratios are.
int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram(argc, argv));
}
