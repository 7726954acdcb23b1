// The C interface of engines and jobs: conversions, the one-block allocations, argument checks, and
// engines registered through it against the engine SDK test daemon.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bxEngineSDK/CInterface.h"
#include "bxEngineSDK/EngineRegistration.h"
#include "bxEngineSDK/NativeLogging.h"
#include "bxEngineSDK/tests/RegistrationSupport.h"

namespace {

using namespace bxEngineSDK;
using sdktest::completions;

// Each helperAlloc function puts its header and all it points to in one malloc block, so a single
// std::free releases everything. Freeing an inner pointer such as bytes or strings would be an
// error.
struct FreeBlock {
    void operator()(void* block) const { std::free(block); }
};
template <class T>
using Block = std::unique_ptr<T, FreeBlock>;

// Sixteen different bytes in rising order, so a swapped field shows at once. A little-endian
// reading of the first group, for example, would give 33221100 instead of 00112233.
const QVGuid kOrdered = {
    {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};

// Goes through the UUID's text, so every test using it also depends on QVGuidFromNSString, which
// GuidsReadAndWriteInUuidByteOrderInEitherCase checks by itself.
QVGuid guidOf(const ns::UUID& id) { return QVGuidFromNSString(id.UUIDString()); }

bool sameGuid(const QVGuid& a, const QVGuid& b) { return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0; }

// What an engine's invoke function saw and answered, for the test to read.
struct Invocations {
    // Guards the vectors while the invoke function appends to them. The tests read them without
    // the lock, which is sound only after waitForJobs has returned.
    std::mutex mutex;
    std::vector<std::string> jobIds;
    std::vector<std::string> data;
    std::vector<uint32_t> answers;
    // Has to be filled by the registration before the invoke function runs, because that function
    // publishes and completes with it.
    QVEngineHandle handle = nullptr;
    QVGuid resultType{};
    // Atomic because countOnly raises it and DispatchingBeforeAnswering polls it without taking
    // the mutex.
    std::atomic<int> calls{0};
};

// Publishes an empty result with a NULL blob, then completes its job itself.
void publishNothingAndComplete(const QVJobDetails* job, void* user) {
    auto* seen = static_cast<Invocations*>(user);
    std::lock_guard lock(seen->mutex);
    seen->jobIds.push_back(QVGuidToNSString(&job->jobId));
    // The length is passed explicitly because operation data is a counted block, not a terminated
    // string.
    seen->data.emplace_back(reinterpret_cast<const char*>(job->operationData.bytes), job->operationData.length);
    // Publishing has to come before CompleteJob: once a job is finished, publishing for it is
    // refused with 0x80000008, as the registered-engine test shows.
    seen->answers.push_back(PublishJobResult(seen->handle, &job->jobId, &seen->resultType, nullptr));
    seen->answers.push_back(CompleteJob(seen->handle, &job->jobId));
    // Raised last, so whoever sees a count above zero knows that the answers of that run have been
    // stored.
    ++seen->calls;
}

void countOnly(const QVJobDetails*, void* user) { ++static_cast<Invocations*>(user)->calls; }

// A daemon that sends the engine its job before it answers the registration, and answers once the job had
// its chance to run; publications are answered without a word.
class DispatchingBeforeAnswering final : public EngineSDKProtocolv1_1 {
public:
    DispatchingBeforeAnswering(std::string operation, std::string job, const Invocations& seen)
        : operation_(std::move(operation)), job_(std::move(job)), seen_(seen) {}
    // Reproduces the early job in a fixed order: connect back to the engine, send the job, give it
    // time to run, and only then answer the registration. RegisterEngine is still waiting for that
    // answer meanwhile.
    void engineRegistration(const std::string&, const std::string&, const Endpoint& endpoint,
                            ValueReply reply) override {
        // Kept in a member so that the connection to the engine outlives this call; the job is
        // handled only after the answer.
        agent_ = std::make_unique<sdktest::AgentSide>(endpoint);
        agent_->engine().doOperation(operation_, job_, ns::Data{'h', 'i'});
        // Success here is the timeout: the invoke function must not run, so a passing test spends
        // the full 500 ms in this wait.
        ranBeforeAnswer_ =
            sdktest::eventually([this] { return seen_.calls.load() > 0; }, std::chrono::milliseconds(500));
        // Sent after ranBeforeAnswer_ is set, so the flag is final by the time the registration
        // returns to the test.
        reply(ns::Value(), nullptr);
    }
    void publishResult(const std::string&, const std::string&, const std::string&, const std::string&, bool,
                       const std::optional<ns::Data>&, ValueReply reply) override {
        reply(ns::Value(), nullptr);
    }
    void publishError(const std::string&, const std::string&, const std::string&, const std::string&, bool,
                      const ns::Value&, const std::string&, ValueReply reply) override {
        reply(ns::Value(), nullptr);
    }
    bool ranBeforeAnswer() const { return ranBeforeAnswer_; }

private:
    const std::string operation_, job_;
    const Invocations& seen_;
    std::unique_ptr<sdktest::AgentSide> agent_;
    // Written while the registration is being served and read by the test afterwards, possibly on
    // different threads.
    std::atomic<bool> ranBeforeAnswer_{false};
};

// Gives each test its own daemon with the registration services published. services_ is built from
// daemon_, so the two must stay declared in this order; destruction then withdraws the services
// before the daemon goes.
class CInterface : public ::testing::Test {
protected:
    // Publications are accepted only once the result queue runs. CPublicationRefused builds its
    // daemon without this step and has every publication refused.
    void SetUp() override { daemon_.core().startResultQueue(); }

    enginesdktest::EngineSDKTestDaemon daemon_;
    sdktest::PublishedServices services_{sdktest::registrationServices(daemon_)};
};

}  // namespace

TEST(CConversions, GuidsReadAndWriteInUuidByteOrderInEitherCase) {
    EXPECT_EQ(QVGuidToNSString(&kOrdered), "00112233-4455-6677-8899-AABBCCDDEEFF");
    EXPECT_TRUE(sameGuid(QVGuidFromNSString("00112233-4455-6677-8899-aabbccddeeff"), kOrdered));
    EXPECT_TRUE(sameGuid(QVGuidFromNSString("00112233-4455-6677-8899-AABBCCDDEEFF"), kOrdered));
    EXPECT_EQ(QVGuidToNSUUID(&kOrdered), *ns::UUID::fromString("00112233-4455-6677-8899-AABBCCDDEEFF"));
    const QVGuid zero{};
    // Text that is no UUID gives the all-zero GUID and no error, so a caller can't tell it from a
    // real zero GUID. The third sample is one digit short; the last has braces and lacks groups.
    for (const char* notUuid : {"", "not a uuid", "00112233-4455-6677-8899-AABBCCDDEEF", "{00112233-4455-6677}"})
        EXPECT_TRUE(sameGuid(QVGuidFromNSString(notUuid), zero)) << notUuid;

    const QVGuid many[] = {kOrdered, zero};
    const auto ids = registrationHelperNativeArray(2, many);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0].UUIDString(), "00112233-4455-6677-8899-AABBCCDDEEFF");
    EXPECT_TRUE(ids[1].isNil());
    // A NULL array gives an empty list even though the count says three, so the count alone never
    // leads to a read.
    EXPECT_TRUE(registrationHelperNativeArray(3, nullptr).empty());
}

// A tick is 100 ns, so 1.5 seconds add 15,000,000 to the value of the 1970 epoch:
// 621355968000000000 becomes 621355968015000000. The distant past is the zero of the scale.
TEST(CConversions, TimesAreTicksSinceYearOne) {
    EXPECT_EQ(ticksOfDate(ns::Date::dateWithTimeIntervalSince1970(0)), 621355968000000000u);
    EXPECT_EQ(ticksOfDate(ns::Date::dateWithTimeIntervalSince1970(1.5)), 621355968015000000u);
    EXPECT_EQ(ticksOfDate(ns::Date::distantPast()), 0u);
}

TEST(CAllocations, EachBlockHoldsItsHeaderAndWhatItPointsTo) {
    Block<QVBlob> empty(helperAllocQVBlob({}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->length, 0u);
    // Even without data, bytes is not NULL: it points just behind the 16-byte header, where data
    // would begin.
    EXPECT_EQ(reinterpret_cast<char*>(empty->bytes), reinterpret_cast<char*>(empty.get()) + 16);

    Block<QVBlob> blob(helperAllocQVBlob({1, 2, 3}));
    ASSERT_EQ(blob->length, 3u);
    EXPECT_EQ(reinterpret_cast<char*>(blob->bytes), reinterpret_cast<char*>(blob.get()) + 16);
    EXPECT_EQ(std::vector<uint8_t>(blob->bytes, blob->bytes + 3), (std::vector<uint8_t>{1, 2, 3}));

    // The arguments are data first and context second, but the block stores the context first.
    // With a 32-byte header and a context of 3 bytes, the context starts at offset 32 and the data
    // at 35, unaligned.
    Block<QVProtectedData> protectedData(helperAllocProtectData({9, 8}, {1, 2, 3}));
    const auto* base = reinterpret_cast<uint8_t*>(protectedData.get());
    EXPECT_EQ(protectedData->contextLength, 3u);
    EXPECT_EQ(protectedData->encryptionContext, base + 32);
    EXPECT_EQ(protectedData->dataLength, 2u);
    EXPECT_EQ(protectedData->data, base + 35);
    EXPECT_EQ(protectedData->data[0], 9);

    Block<QVNullTerminatedStringArray> none(helperAllocQVNullTerminatedStringArray({}));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->count, 0u);
    EXPECT_EQ(reinterpret_cast<char*>(none->strings), reinterpret_cast<char*>(none.get()) + 16);

    Block<QVNullTerminatedStringArray> texts(helperAllocQVNullTerminatedStringArray({"one", "", "three"}));
    ASSERT_EQ(texts->count, 3u);
    // The texts follow the pointer table directly. Three pointers of 8 bytes behind the 16-byte
    // header put the first text at offset 40.
    const char* behindPointers = reinterpret_cast<char*>(texts->strings + 3);
    EXPECT_EQ(texts->strings[0], behindPointers);
    EXPECT_STREQ(texts->strings[0], "one");
    EXPECT_STREQ(texts->strings[1], "");
    EXPECT_STREQ(texts->strings[2], "three");
}

// The three jobs differ in what they leave out: "a" lacks only an end time, "b" has an empty
// command line and "c" has no entries at all.
TEST(CAllocations, RunningJobsKeepTheirEntriesOrderAndANullCommandLineWhenItHasNone) {
    const ns::UUID engine = ns::UUID::random(), operation = ns::UUID::random(), task = ns::UUID::random();
    const ns::Dictionary jobs{
        {"a", ns::Dictionary{{"Engine Id", engine.UUIDString()},
                             {"Operation Id", operation.UUIDString()},
                             {"Task Id", task.UUIDString()},
                             {"Start Time", ns::Date::dateWithTimeIntervalSince1970(2)},
                             {"Command Line", "--scan quick"},
                             {"Cancelable", true}}},
        {"b", ns::Dictionary{{"Task Id", task.UUIDString()}, {"Command Line", ""}}},
        {"c", ns::Dictionary{}},
    };
    Block<QVDispatchJobInfoArray> block(helperAllocQVDispatchJobInfoArray(jobs));
    ASSERT_TRUE(block);
    ASSERT_EQ(block->count, 3u);
    EXPECT_EQ(reinterpret_cast<char*>(block->entries), reinterpret_cast<char*>(block.get()) + 16);
    const QVDispatchJobInfo& a = block->entries[0];
    EXPECT_TRUE(sameGuid(a.engineId, guidOf(engine)));
    EXPECT_TRUE(sameGuid(a.operationId, guidOf(operation)));
    EXPECT_TRUE(sameGuid(a.taskId, guidOf(task)));
    // The start is 2 seconds after the 1970 epoch, which adds 20,000,000 ticks.
    EXPECT_EQ(a.startTime, 621355968020000000u);
    // The dictionary has no end time for this job, and a missing time is written as 0.
    EXPECT_EQ(a.endTime, 0u);
    EXPECT_STREQ(a.commandLine, "--scan quick");
    // Command lines are stored behind the last entry, so the first one begins where a fourth entry
    // would.
    EXPECT_EQ(a.commandLine, reinterpret_cast<char*>(block->entries + 3));
    EXPECT_EQ(a.cancelable, 1);
    for (size_t i : {1u, 2u}) {
        const auto* raw = reinterpret_cast<const uint8_t*>(&block->entries[i]);
        // Reads commandLine by its offset, which fixes its place in the record as well as its
        // value: three GUIDs of 16 bytes and two times of 8 bytes come to 64. An empty command
        // line and a missing one both give NULL.
        EXPECT_EQ(*reinterpret_cast<char* const*>(raw + 64), nullptr) << i;
        EXPECT_EQ(block->entries[i].cancelable, 0) << i;
    }

    // No running jobs still give a block with a count of 0, whereas an empty list of download
    // sources gives NULL.
    Block<QVDispatchJobInfoArray> empty(helperAllocQVDispatchJobInfoArray({}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->count, 0u);
}

TEST(CAllocations, DownloadSourcesCarryTheirNamesAndAnEmptyListGivesNoBlock) {
    EXPECT_EQ(helperAllocQVDownloadSourceArray({}), nullptr);
    Block<QVDownloadSourceArray> block(helperAllocQVDownloadSourceArray(
        {ns::Dictionary{{"handleIndex", int64_t(2)}, {"sourceType", int64_t(5)}, {"sourceName", "repo"}},
         ns::Dictionary{}}));
    ASSERT_TRUE(block);
    ASSERT_EQ(block->count, 2u);
    EXPECT_EQ(block->entries[0].handleIndex, 2);
    EXPECT_EQ(block->entries[0].sourceType, 5);
    EXPECT_STREQ(block->entries[0].sourceName, "repo");
    // A missing source name becomes an empty string, not NULL, unlike a missing command line in
    // the running jobs.
    EXPECT_STREQ(block->entries[1].sourceName, "");
}

TEST(CArguments, MissingPointersAndHandlesAreAnsweredWithoutACall) {
    NativeLogging::shared();  // its one question to the daemon is not what this counts
    // With no services published, an attempted call could only fail and be counted. The zero from
    // failedCalls at the end therefore shows that the arguments were checked before any connection
    // was tried.
    sdktest::PublishedServices none({});
    const bxtest::StoreMark mark;
    const QVGuid id = kOrdered;
    // An arbitrary start value, so that the check below can tell an untouched output from one set
    // to 0 or 1.
    QVBOOL flag = 7;
    QVEngineHandle handle = nullptr;
    QVEngineConfiguration configuration{};
    // Set so that the missing handle pointer is the only reason left for the second case to be
    // refused.
    configuration.invoke = countOnly;
    const QVBlob blob{0, nullptr};
    // The calls run while this array is being built; the loop below only compares their codes. The
    // code for a missing argument differs between functions, so no single value can be assumed for
    // the whole interface.
    const struct {
        const char* name;
        uint32_t code;
        uint32_t expected;
    } cases[] = {
        {"RegisterEngine without configuration", RegisterEngine(nullptr, &handle), 0x80000005u},
        {"RegisterEngine without handle", RegisterEngine(&configuration, nullptr), 0x80000005u},
        {"UnregisterEngine", UnregisterEngine(nullptr), 87u},
        {"CompleteJob without handle", CompleteJob(nullptr, &id), 0x80000005u},
        {"IsCancelRequested without handle", IsCancelRequested(nullptr, &id, &flag), 87u},
        {"PublishJobResult", PublishJobResult(nullptr, &id, &id, &blob), 87u},
        {"PublishJobResultInstance", PublishJobResultInstance(nullptr, &id, &id, nullptr, &blob), 87u},
        {"PublishJobError", PublishJobError(nullptr, &id, &id, 5, nullptr), 87u},
        {"PublishJobErrorInstance", PublishJobErrorInstance(nullptr, &id, &id, nullptr, 5, nullptr), 87u},
        {"PublishResult", PublishResult(nullptr, &id, &id, 0, &blob), 87u},
        {"PublishResultInstance", PublishResultInstance(nullptr, &id, &id, nullptr, 0, &blob), 87u},
        {"PublishError", PublishError(nullptr, &id, &id, 0, 5, nullptr), 87u},
        {"PublishErrorInstance", PublishErrorInstance(nullptr, &id, &id, nullptr, 0, 5, nullptr), 87u},
        {"SetEngineProperty", SetEngineProperty(nullptr, nullptr, nullptr), 0x80000001u},
        {"RemoveEngineProperty", RemoveEngineProperty(nullptr, nullptr), 0x80000001u},
        {"GetEngineProperty", GetEngineProperty(nullptr, nullptr, nullptr), 0x80000001u},
    };
    for (const auto& c : cases) EXPECT_EQ(c.code, c.expected) << c.name;
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(flag, 7);
    // Waiting on a NULL handle has to return at once instead of blocking or dereferencing it.
    waitForJobs(nullptr);
    EXPECT_EQ(sdktest::failedCalls(mark), 0u);
}

TEST(CArguments, RegisteringWithoutAnInvokeFunctionFailsWithOneAndSaysSo) {
    NativeLogging::shared();
    sdktest::PublishedServices none({});
    const bxtest::StoreMark mark;
    QVEngineConfiguration configuration{};
    configuration.engineId = kOrdered;
    QVEngineHandle handle = nullptr;
    testing::internal::CaptureStdout();
    // The missing invoke function is noticed before the daemon is contacted, so this failure is
    // the same with or without a running daemon. Its message on standard output ends without a
    // newline, unlike the daemon's refusal in the next test.
    const uint32_t code = RegisterEngine(&configuration, &handle);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Register engine failed because an invoke function was not defined");
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(sdktest::failedCalls(mark), 0u);
}

TEST_F(CInterface, ATestProgramIsNoTaskSoRegistrationAnswersTheDaemonsMinus34) {
    QVEngineConfiguration configuration{};
    configuration.engineId = kOrdered;
    configuration.invoke = countOnly;
    QVEngineHandle handle = nullptr;
    testing::internal::CaptureStdout();
    // RegisterEngine works out the instance by itself, and a test program has none the daemon
    // knows. The other tests therefore call registerEngineWith and pass an instance. The daemon's
    // -34 comes back as unsigned: 2^32 - 34 is 0xFFFFFFDE.
    const uint32_t code = RegisterEngine(&configuration, &handle);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Register engine failed with: No job found for Instance Id\n");
    EXPECT_EQ(code, 0xFFFFFFDEu);
    EXPECT_EQ(handle, nullptr);
}

// The daemon may send an engine's job before its answer to the registration arrives; the invoke function still
// runs only once RegisterEngine has handed out the handle it publishes with.
TEST_F(CInterface, AJobSentBeforeTheRegistrationIsAnsweredWaitsForTheHandle) {
    const ns::UUID operation = ns::UUID::random();
    const QVGuid operations[] = {guidOf(operation)};
    const std::string jobId = ns::UUID::random().UUIDString();
    Invocations seen;
    seen.resultType = guidOf(ns::UUID::random());
    auto early = std::make_shared<DispatchingBeforeAnswering>(operation.UUIDString(), jobId, seen);
    sdktest::Served<EngineSDKProtocolv1_1> registrations(early, EngineSDKProtocolv1_1Interface());
    auto delegates = sdktest::registrationServices(daemon_);
    // Replaces only the registration service. The others still lead to daemon_, which is why the
    // publication can be found in its doubles at the end.
    delegates["EngineSDKProtocolv1_1"] = registrations.delegate();
    sdktest::PublishedServices services(delegates);

    QVEngineConfiguration configuration{};
    configuration.engineId = guidOf(ns::UUID::random());
    configuration.operationCount = 1;
    configuration.operationIds = operations;
    configuration.invoke = publishNothingAndComplete;
    configuration.userData = &seen;
    // The handle is written straight into seen, where the invoke function looks for it. A local
    // variable copied over afterwards could arrive too late for the waiting job.
    ASSERT_EQ(registerEngineWith(&configuration, &seen.handle, sdktest::instance(jobId)), 0u);
    ASSERT_NE(seen.handle, nullptr);
    EXPECT_FALSE(early->ranBeforeAnswer());
    // Returns once the held-back job has run; seen must not be read before that.
    waitForJobs(seen.handle);

    ASSERT_EQ(seen.calls.load(), 1);
    EXPECT_EQ(seen.jobIds, std::vector<std::string>{jobId});
    ASSERT_EQ(seen.answers.size(), 2u);
    EXPECT_EQ(seen.answers[0], 0u);  // published with the handle
    EXPECT_EQ(daemon_.doubles().published().size(), 1u);
}

TEST_F(CInterface, AJobOfARegisteredEngineReachesTheInvokeFunctionWhosePublicationAndCompletionGoThrough) {
    const ns::UUID operation = ns::UUID::random();
    // The job below uses the second operation, so it is found only if the whole list is taken over
    // and not just its first element.
    const QVGuid operations[] = {guidOf(ns::UUID::random()), guidOf(operation)};
    Invocations seen;
    seen.resultType = guidOf(ns::UUID::random());
    QVEngineConfiguration configuration{};
    configuration.engineId = guidOf(ns::UUID::random());
    // Junk in the reserved fields must not disturb the registration, so their content is ignored
    // rather than required to be zero.
    std::memset(configuration.reserved1, 0xAB, sizeof configuration.reserved1);
    std::memset(configuration.reserved2, 0xCD, sizeof configuration.reserved2);
    configuration.operationCount = 2;
    configuration.operationIds = operations;
    configuration.invoke = publishNothingAndComplete;
    configuration.userData = &seen;
    ASSERT_EQ(registerEngineWith(&configuration, &seen.handle, sdktest::instance("Service")), 0u);
    ASSERT_NE(seen.handle, nullptr);

    const std::string jobId = ns::UUID::random().UUIDString();
    // Completions are compared as a difference, so earlier ones don't matter.
    const int64_t before = completions();
    // Plays the agent: it connects to the endpoint the engine registered and sends the job from
    // there.
    sdktest::AgentSide agent(handleRegistration(seen.handle)->endpoint());
    agent.engine().doOperation(operation.UUIDString(), jobId, ns::Data{'h', 'i'});
    waitForJobs(seen.handle);

    ASSERT_EQ(seen.calls.load(), 1);
    EXPECT_EQ(seen.jobIds, std::vector<std::string>{jobId});
    EXPECT_EQ(seen.data, std::vector<std::string>{"hi"});
    // The NULL blob published empty data; the handler's own completion answered 0 (a job unknown to the
    // dispatcher is answered 1 only by its own completion below).
    ASSERT_EQ(seen.answers.size(), 2u);
    EXPECT_EQ(seen.answers[0], 0u);
    // CompleteJob called from within the invoke function answers 1 here, while the call for the
    // same job after it has ended answers 0 further down.
    EXPECT_EQ(seen.answers[1], 1u);
    // One completion is the handler's CompleteJob; the other is made for the job in any case, as
    // the test with zero operations shows, where it is the only one.
    EXPECT_EQ(completions() - before, 2);
    const auto published = daemon_.doubles().published();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_TRUE(published[0].data.empty());

    // After the job: publishing for it is refused without a call; outside a job it goes through.
    const QVGuid job = QVGuidFromNSString(jobId);
    // Counts connections to the publishing service. An unchanged number after the two refusals
    // shows that they were decided inside the engine.
    const size_t madeBefore = services_.acceptedFor("EngineSDKProtocolv1_3");
    EXPECT_EQ(PublishJobResult(seen.handle, &job, &seen.resultType, nullptr), 0x80000008u);
    EXPECT_EQ(PublishJobError(seen.handle, &job, &seen.resultType, 3, nullptr), 0x80000008u);
    EXPECT_EQ(services_.acceptedFor("EngineSDKProtocolv1_3"), madeBefore);
    EXPECT_EQ(CompleteJob(seen.handle, &job), 0u);
    // Starts at 9 so that the 0 checked below must have been written by the call.
    QVBOOL cancel = 9;
    EXPECT_EQ(IsCancelRequested(seen.handle, &job, &cancel), 0u);
    EXPECT_EQ(cancel, 0);
    // The output pointer is optional here, whereas a NULL job GUID is refused below.
    EXPECT_EQ(IsCancelRequested(seen.handle, &job, nullptr), 0u);
    const QVBlob result{2, const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>("ok"))};
    // Names an operation instead of a job, so it needs no running job and succeeds where
    // PublishJobResult was just refused.
    EXPECT_EQ(PublishResult(seen.handle, &operations[1], &seen.resultType, 0, &result), 0u);
    EXPECT_EQ(PublishError(seen.handle, &operations[1], &seen.resultType, 0, 42, nullptr), 0u);
    const auto after = daemon_.doubles().published();
    // The handler's empty result comes first, followed by the result and the error published
    // outside the job.
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[1].data, (std::vector<uint8_t>{'o', 'k'}));
    EXPECT_EQ(after[2].errorNumber, 42u);
    // A NULL description is stored as an empty text.
    EXPECT_EQ(after[2].description, "");

    // NULL GUIDs where a handle is given.
    EXPECT_EQ(CompleteJob(seen.handle, nullptr), 0x80000005u);
    EXPECT_EQ(IsCancelRequested(seen.handle, nullptr, &cancel), 0x80000005u);
    EXPECT_EQ(PublishJobResult(seen.handle, nullptr, &seen.resultType, &result), 0x80000005u);
    EXPECT_EQ(PublishResult(seen.handle, &operations[1], nullptr, 0, &result), 0x80000005u);

    // Unregistering does not invalidate the handle: the registration can still be looked up
    // through it and waited on.
    EXPECT_EQ(UnregisterEngine(seen.handle), 0u);
    EXPECT_FALSE(handleRegistration(seen.handle)->registered());
    waitForJobs(seen.handle);
}

TEST_F(CInterface, ZeroOperationsCompleteEveryJobWithoutTheInvokeFunction) {
    Invocations seen;
    QVEngineConfiguration configuration{};
    configuration.engineId = guidOf(ns::UUID::random());
    configuration.invoke = countOnly;
    configuration.userData = &seen;
    QVEngineHandle handle = nullptr;
    ASSERT_EQ(registerEngineWith(&configuration, &handle, sdktest::instance("Service")), 0u);
    const int64_t before = completions();
    sdktest::AgentSide agent(handleRegistration(handle)->endpoint());
    // The engine registered no operations, so no operation id can match. The job must still be
    // completed once, by the library and not by the engine.
    agent.engine().doOperation(ns::UUID::random().UUIDString(), ns::UUID::random().UUIDString(), std::nullopt);
    waitForJobs(handle);
    EXPECT_EQ(seen.calls.load(), 0);
    EXPECT_EQ(completions() - before, 1);
}

TEST(CVersions, TheFrameworksVersionAnswersWithoutTheDaemonTheSupportedOneIsNullThen) {
    sdktest::PublishedServices none({});
    char* version = getSDKVersion();
    ASSERT_TRUE(version);
    EXPECT_STREQ(version, "v1.7.0");
    std::free(version);
    // NULL is the only sign that the daemon could not be asked; there is no error code to look at.
    EXPECT_EQ(getSupportedSDK(), nullptr);
}

TEST_F(CInterface, TheSupportedVersionIsTheDaemonsInABlockTheCallerFrees) {
    char* version = getSupportedSDK();
    ASSERT_TRUE(version);
    EXPECT_STREQ(version, "v1.7.0");
    std::free(version);
}

// Without a results reporter the daemon refuses every publication: each function answers 0x80000008 and
// the job keeps the daemon's error.
TEST(CPublicationRefused, EveryPublicationTheDaemonRefusesAnswersCallFailed) {
    enginesdktest::EngineSDKTestDaemon daemon;
    sdktest::PublishedServices services{sdktest::registrationServices(daemon)};
    const ns::UUID operation = ns::UUID::random();
    // Passed through userData because the invoke function is a plain function pointer and its
    // lambda can't capture. There is no lock: the handler writes it, and the test reads it only
    // after waitForJobs.
    struct Refusals {
        QVEngineHandle handle = nullptr;
        QVGuid type = QVGuidFromNSString(ns::UUID::random().UUIDString());
        std::vector<uint32_t> codes;
        ns::ErrorPtr jobError;
    } refusals;
    QVEngineConfiguration configuration{};
    configuration.engineId = guidOf(ns::UUID::random());
    const QVGuid operations[] = {guidOf(operation)};
    configuration.operationCount = 1;
    configuration.operationIds = operations;
    configuration.userData = &refusals;
    configuration.invoke = [](const QVJobDetails* job, void* user) {
        auto* r = static_cast<Refusals*>(user);
        const QVBlob data{1, const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>("x"))};
        // A braced list is evaluated from left to right, so the codes stand in the order of the
        // calls.
        r->codes = {PublishJobResult(r->handle, &job->jobId, &r->type, &data),
                    PublishJobResultInstance(r->handle, &job->jobId, &r->type, const_cast<char*>("i"), &data),
                    PublishJobError(r->handle, &job->jobId, &r->type, 7, const_cast<char*>("seven")),
                    PublishJobErrorInstance(r->handle, &job->jobId, &r->type, nullptr, 7, nullptr),
                    PublishResult(r->handle, &job->operationId, &r->type, 0, &data),
                    PublishResultInstance(r->handle, &job->operationId, &r->type, nullptr, 0, nullptr),
                    PublishError(r->handle, &job->operationId, &r->type, 0, 7, nullptr),
                    PublishErrorInstance(r->handle, &job->operationId, &r->type, nullptr, 0, 7, nullptr)};
        // Looked up while the job is still running, since the error belongs to the job object and
        // not to the engine.
        r->jobError = handleRegistration(r->handle)->findJob(QVGuidToNSString(&job->jobId))->lastError();
    };
    ASSERT_EQ(registerEngineWith(&configuration, &refusals.handle, sdktest::instance("Service")), 0u);
    sdktest::AgentSide agent(handleRegistration(refusals.handle)->endpoint());
    agent.engine().doOperation(operation.UUIDString(), ns::UUID::random().UUIDString(), std::nullopt);
    waitForJobs(refusals.handle);
    EXPECT_EQ(refusals.codes, (std::vector<uint32_t>{0x80000008u, 0x80000008u, 0x80000008u, 0x80000008u, 0x80000008u,
                                                     0x80000008u, 0x80000008u, 0x80000008u}));
    ASSERT_TRUE(refusals.jobError);
    EXPECT_EQ(refusals.jobError->code(), -1728);
    EXPECT_TRUE(daemon.doubles().published().empty());
}
