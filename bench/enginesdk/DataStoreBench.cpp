// Set + get + unprotect of a 1 KB value through the framework's C interface (DataStoreSetItem,
// DataStoreGetItem, UnprotectData of a value ProtectData made once) to the engine SDK test daemon's version
// 1.0 with the platform's data store (the data folder, store 1 of the real secure store service as index),
// against its floor: the same index write and read through KeyValueIPCManager, the same atomic item-file
// write and read, and three bare connect + call + close of the same three messages to a serving class
// that answers each with a reply of the daemon's size and does nothing else. Interleaved pairs (floor,
// then framework); the ratio is the median of the per-pair ratios.
//
// The secure store is a service of the program's bundle, so the program builds a bundle in a temporary
// folder (its own copy as the bundle's program, the secure store service inside), runs that copy with an
// XPC domain and a test configuration of that folder, then stops the service and removes the folder.
// Usage: bench_enginesdk_data_store [pairs [rounds per block]]
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/EngineSDK/EngineSDKReplies.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "Mac/Common/IPC/KeyValueIPCManager.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "bxEngineSDK/bxEngineSDK.h"
#include "tests/support/EngineSDKJobsSupport.h"
#include "tests/support/EngineSDKTestDaemon.h"
#include "tests/support/EngineServiceName.h"
#include "tests/support/FixedLog.h"
#include "tests/support/KeyholdBundle.h"
#include "tests/support/OwnDomainListener.h"
#include "tests/support/PairedRuns.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kInside = "BX_DATA_STORE_BENCH_INSIDE";
constexpr int32_t kIndexStore = 1;
constexpr size_t kValueSize = 1024;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "bench_enginesdk_data_store: %s\n", what);
    std::_Exit(1);
}

template <class T>
struct Freed {
    T* block = nullptr;
    ~Freed() { std::free(block); }
};

ns::Data bytesOf(const uint8_t* bytes, uint64_t length) { return ns::Data(bytes, bytes + length); }

std::optional<ns::Data> readFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    ns::Data bytes(kValueSize * 2);
    size_t done = 0;
    ssize_t n = 0;
    while ((n = ::read(fd, bytes.data() + done, bytes.size() - done)) > 0) done += size_t(n);
    ::close(fd);
    bytes.resize(done);
    return bytes;
}

// A listener whose connections each get a class that answers every call with one dictionary.
class Answering {
public:
    explicit Answering(ns::Dictionary reply)
        : delegate_(std::make_shared<enginesdktest::FactoryDelegate>(
              enginesdktest::EchoingService::factory(std::move(reply)), XPCSecurity::madeUpPeer(false))) {
        listener_->setDelegate(delegate_);
        if (!listener_->resume()) fail("a bare listener did not start");
    }
    ~Answering() { listener_->invalidate(); }
    Answering(const Answering&) = delete;
    Answering& operator=(const Answering&) = delete;
    std::shared_ptr<const ns::NSXPCListenerEndpoint> endpoint() const { return listener_->endpoint(); }

private:
    std::shared_ptr<enginesdktest::FactoryDelegate> delegate_;
    std::shared_ptr<ns::NSXPCListener> listener_ = ns::NSXPCListener::anonymousListener();
};

int inside(int argc, char** argv) {
    const size_t pairs = argc > 1 ? size_t(std::atol(argv[1])) : 21;
    const size_t perBlock = argc > 2 ? size_t(std::atol(argv[2])) : 20;

    enginesdktest::EngineSDKTestDaemon daemon;
    // In the bundle's domain, the run's own.
    const bxtest::OwnDomainListener named(bxtest::engineServiceName("EngineSDKProtocolv1_0"),
                                          daemon.delegate("EngineSDKV1_0"));

    // The value, protected once.
    std::string text(kValueSize, '\0');
    for (size_t i = 0; i < kValueSize; ++i) text[i] = char('a' + i % 26);
    const QVBlob plain{text.size(), reinterpret_cast<uint8_t*>(text.data())};
    Freed<QVProtectedData> protectedValue;
    if (ProtectData(&plain, &protectedValue.block) != QV_SUCCESS) fail("ProtectData failed");
    const ns::Data cipher = bytesOf(protectedValue.block->data, protectedValue.block->dataLength);
    const ns::Data context = bytesOf(protectedValue.block->encryptionContext, protectedValue.block->contextLength);

    char key[] = "BenchItem";
    size_t rounds = 0;
    auto framework = [&] {
        if (const uint32_t code = DataStoreSetItem(key, protectedValue.block); code != QV_SUCCESS) {
            std::fprintf(stderr, "DataStoreSetItem: 0x%x after %zu rounds\n", code, rounds);
            fail("DataStoreSetItem failed");
        }
        ++rounds;
        Freed<QVProtectedData> item;
        if (DataStoreGetItem(key, &item.block) != QV_SUCCESS) fail("DataStoreGetItem failed");
        Freed<QVBlob> back;
        if (UnprotectData(item.block, &back.block) != QV_SUCCESS) fail("UnprotectData failed");
        if (back.block->length != kValueSize || std::memcmp(back.block->bytes, text.data(), kValueSize) != 0)
            fail("the value came back changed");
    };
    framework();  // the item exists from here on, as it does in every later round

    // The floor: the same storage work done here, and the three messages to a class that only answers.
    const auto dataFolder = bxtest::programContext().configuration().dataFolder();
    if (!dataFolder) fail("no data folder");
    const fs::path itemFile = fs::path(*dataFolder) / "Global" / ns::UUID::random().UUIDString();
    const std::string indexKey = "GlobalBenchFloor";
    const std::string entry = ns::UUID::random().UUIDString() + " @ " + itemFile.filename().string();
    ns::Data fresh(16);  // a context of the size the daemon hands out
    const ns::Dictionary setReply = enginesdk::successReply("Item Stored");
    const ns::Dictionary getReply = enginesdk::successReply(
        "Item retrieved", {{RDK_ProtectedDataValue, ns::Value(cipher)}, {RDK_EncContext, ns::Value(fresh)}});
    const ns::Dictionary unprotectReply =
        enginesdk::successReply("Item Retrieved", {{RDK_DataValue, ns::Value(ns::Data(text.begin(), text.end()))}});
    Answering setServed(setReply), getServed(getReply), unprotectServed(unprotectReply);
    const auto interface = daemon.interface("EngineSDKV1_0");
    auto bareCall =
        [&](const Answering& served,
            const std::function<void(EngineSDKProtocolv1_0&, EngineSDKProtocolv1_0::DictionaryReply)>& send) {
            auto connection = ns::NSXPCConnection::connectionWithListenerEndpoint(served.endpoint());
            connection->setRemoteObjectInterface(interface);
            connection->resume();
            ns::Dictionary answer;
            send(*connection->synchronousRemoteObjectProxyWithErrorHandler<EngineSDKProtocolv1_0>([](ns::ErrorPtr) {}),
                 [&](ns::Dictionary reply) { answer = std::move(reply); });
            connection->invalidate();
            if (answer.empty()) fail("a bare call was not answered");
            return answer;
        };
    auto floor = [&] {
        bareCall(setServed, [&](EngineSDKProtocolv1_0& p, auto reply) {
            p.storeSetData("Global", key, cipher, context, std::move(reply));
        });
        if (!ns::writeDataToFileAtomically(cipher, itemFile, nullptr, 0600)) fail("the floor's file write failed");
        KeyValueIPCManager::setValue(entry, indexKey, kIndexStore);
        bareCall(getServed,
                 [&](EngineSDKProtocolv1_0& p, auto reply) { p.storeGetData("Global", key, std::move(reply)); });
        if (KeyValueIPCManager::valueForKey(indexKey, kIndexStore) != entry) fail("the floor's index entry is missing");
        if (readFile(itemFile) != cipher) fail("the floor's file read failed");
        bareCall(unprotectServed,
                 [&](EngineSDKProtocolv1_0& p, auto reply) { p.unprotectData(cipher, context, std::move(reply)); });
    };

    std::printf("load average before: %s\n", benchpairs::loadAverage().c_str());
    const auto result = benchpairs::runPairs(pairs, perBlock, floor, framework);
    std::printf("load average after: %s\n", benchpairs::loadAverage().c_str());
    benchpairs::printPairs("set + get + unprotect of 1 KB: floor vs the framework", pairs, result);
    // The daemon's set reads the old entry and reads the new one back (the client does not report a
    // refused write): two index round trips beyond the floor's, timed here alone.
    std::vector<double> reads;
    for (size_t p = 0; p < pairs; ++p)
        reads.push_back(benchpairs::perIteration(perBlock, [&] {
                            if (!KeyValueIPCManager::valueForKey(indexKey, kIndexStore)) fail("the index read failed");
                        }).wall);
    std::printf("one index read alone: %.0f us (median of %zu blocks)\n", benchpairs::median(reads) * 1e6, pairs);

    KeyValueIPCManager::remove(indexKey, kIndexStore);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv(kInside))
        return bxtest::runInKeyholdBundle(argv, kInside, "/tmp/bx-sdkstore-XXXXXX", KEYHOLD_PROGRAM);
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(inside(argc, argv));
}
