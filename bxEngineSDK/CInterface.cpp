// The C interface of engines and jobs, over the registration classes.
#include "bxEngineSDK/CInterface.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <mutex>

#include "Frameworks/Log/Log.h"
#include "bxEngineSDK/EngineRegistration.h"
#include "bxEngineSDK/NativeLogging.h"
#include "bxEngineSDK/SDKVersion.h"
#include "bxEngineSDK/Telemetry.h"

// What a handle is: a strong reference to its registration, kept for the life of the process (the caller
// never frees it, and UnregisterEngine leaves it usable).
struct QVEngineHandleBlock {
    bxEngineSDK::RegistrationPtr registration;
};

namespace bxEngineSDK {
namespace {

// A tick is 100 ns, so ten million make a second.
constexpr uint64_t kTicksPerSecond = 10'000'000;
// Ticks from the start of year 1 to the start of 1970: 719,162 days of 86,400 seconds are
// 62,135,596,800 seconds, times ten million.
constexpr uint64_t kTicksAt1970 = 621'355'968'000'000'000;

// Each handle is a heap block of its own, so its address stays valid when the vector grows and
// moves its pointers. The mutex and the vector are created with new and never deleted, so handles
// still work while the process runs its exit destructors. Nothing removes an entry: every
// successful registration adds one block for good.
QVEngineHandle keepHandle(RegistrationPtr registration) {
    static auto* mutex = new std::mutex;
    static auto* handles = new std::vector<std::unique_ptr<QVEngineHandleBlock>>;
    std::lock_guard lock(*mutex);
    handles->push_back(std::make_unique<QVEngineHandleBlock>(QVEngineHandleBlock{std::move(registration)}));
    return handles->back().get();
}

void cLog(oslog::Type type, const std::string& line) { oslog::write(NativeLogging::shared().cSDKLog(), type, line); }

void cTrace(const char* marker, const char* signature, const std::string& rest = {}) {
    const NativeLogging& logging = NativeLogging::shared();
    logging.trace(logging.cSDKLog(), std::string(marker) + " " + signature + " " + rest);
}

// The frame of one C function: timed and traced on entry and exit.
class CCall {
public:
    // The text is kept as a bare pointer and read again by the destructor, so it has to outlive
    // the frame; the callers pass string literals.
    explicit CCall(const char* signature) : signature_(signature), record_(signature) { cTrace("[->]", signature_); }
    // Runs on every return path, so early returns are traced too. Where nullHandle has already
    // written an exit line with its reason, this one follows as a second line.
    ~CCall() { cTrace("[<-]", signature_); }
    CCall(const CCall&) = delete;
    CCall& operator=(const CCall&) = delete;

private:
    const char* signature_;
    TelemetryRecord record_;
};

// Building a std::string from a null pointer is undefined, so optional C texts go through here;
// null and "" become the same empty text.
std::string textOrEmpty(const char* text) { return text ? std::string(text) : std::string(); }

// Keeps the low 32 bits, so a negative code comes back as its unsigned pattern: -2147467259 is
// returned as 2147500037 (0x80004005).
uint32_t errorCode(const ns::ErrorPtr& error) { return error ? uint32_t(int64_t(error->code())) : 0u; }

// The shared answer of the publish functions to a null handle: an error line, an exit trace naming
// the reason, and the code for the caller to return.
uint32_t nullHandle(const char* function) {
    cLog(oslog::Type::Error, std::string(function) + ": invalid NULL engine handler");
    cTrace("[<-]", function, "invalid engine handle");
    return QV_INVALID_PARAMETER;
}

// Copies the caller's bytes. A null blob or null bytes is no failure: it leaves an info line and
// the publication goes on with empty data. A length of 0 with non-null bytes also gives empty
// data, but without that line.
ns::Data blobData(const char* function, const QVBlob* blob) {
    if (blob && blob->bytes) return ns::Data(blob->bytes, blob->bytes + blob->length);
    cLog(oslog::Type::Info, std::string(function) + ": No result data");
    return {};
}

// Size is the whole block in bytes, the header and all that lies behind it. The memory comes
// zeroed, and the fillers rely on that: a field they skip reads as 0 or null.
template <class T>
T* allocBlock(size_t size) {
    return static_cast<T*>(std::calloc(1, size));
}

// A missing entry and one that is not a date both give 0, the same value ticksOfDate gives for
// dates before its range.
uint64_t dateTicks(const ns::Dictionary& entry, const char* key) {
    auto found = entry.find(key);
    if (found == entry.end() || !found->second.date()) return 0;
    return ticksOfDate(*found->second.date());
}

// The id may be stored as text or as a UUID value; both go through the text form. A missing entry,
// another type or a malformed text gives the all-zero GUID, so the reader cannot tell these cases
// apart.
QVGuid guidEntry(const ns::Dictionary& entry, const char* key) {
    auto found = entry.find(key);
    if (found == entry.end()) return QVGuid{};
    if (const auto* text = found->second.string()) return QVGuidFromNSString(*text);
    if (const auto* uuid = found->second.uuid()) return QVGuidFromNSString(uuid->UUIDString());
    return QVGuid{};
}

// Copies the terminator as well, hence the extra byte. The result belongs to the caller, and is
// null when malloc fails.
char* copyText(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace

// The bytes are copied in order with no field swapped, so the first byte of the GUID gives the
// first two digits of the text. A null pointer gives the all-zero UUID.
ns::UUID QVGuidToNSUUID(const QVGuid* guid) {
    ns::UUID::Bytes bytes{};
    if (guid) std::memcpy(bytes.data(), guid->bytes, sizeof guid->bytes);
    return ns::UUID(bytes);
}

std::string QVGuidToNSString(const QVGuid* guid) { return QVGuidToNSUUID(guid).UUIDString(); }

// The GUID starts zeroed and is overwritten only when the text parses, so a bad text needs no
// branch of its own.
QVGuid QVGuidFromNSString(std::string_view text) {
    QVGuid guid{};
    if (auto uuid = ns::UUID::fromString(text)) std::memcpy(guid.bytes, uuid->bytes().data(), sizeof guid.bytes);
    return guid;
}

// A null array gives an empty list whatever the count says. Order and duplicates are kept as the
// caller passed them.
std::vector<ns::UUID> registrationHelperNativeArray(uint64_t count, const QVGuid* guids) {
    std::vector<ns::UUID> ids;
    if (!guids) return ids;
    for (uint64_t i = 0; i < count; ++i) ids.push_back(QVGuidToNSUUID(&guids[i]));
    return ids;
}

uint64_t ticksOfDate(const ns::Date& date) {
    // From the reference date (2001), where a double still holds 100 ns steps exactly enough.
    constexpr int64_t kTicksAt2001 = int64_t(kTicksAt1970) + 978'307'200LL * int64_t(kTicksPerSecond);
    // Rounds to the nearest tick, halves away from zero. Half a second after the reference date is
    // 5,000,000 here, and the result is 631,139,040,005,000,000.
    const double sinceReference = std::round(date.timeIntervalSinceReferenceDate() * double(kTicksPerSecond));
    // Written as a negated comparison so that NaN, which compares false with everything, also ends
    // here with 0. Both range checks must come before the cast below, because converting NaN or an
    // out-of-range double to int64_t is undefined.
    if (!(sinceReference > -double(kTicksAt2001))) return 0;
    // Caps the total at 9.0e18, a little under the int64_t maximum of about 9.22e18, so the signed
    // addition below cannot overflow. Later dates, infinity included, give UINT64_MAX.
    if (sinceReference >= 9.0e18 - double(kTicksAt2001)) return UINT64_MAX;
    return uint64_t(kTicksAt2001 + int64_t(sinceReference));
}

// The bytes lie directly behind the header, so one free() releases both. For empty data the
// pointer is not null but points at the end of the block: readers must go by length.
QVBlob* helperAllocQVBlob(const ns::Data& data) {
    auto* blob = allocBlock<QVBlob>(sizeof(QVBlob) + data.size());
    if (!blob) return nullptr;
    blob->length = data.size();
    blob->bytes = reinterpret_cast<uint8_t*>(blob + 1);
    // An empty container may have a null data pointer, which memcpy must not be given even for a
    // size of 0.
    if (!data.empty()) std::memcpy(blob->bytes, data.data(), data.size());
    return blob;
}

// The context comes first in the block although it is the second parameter. With a 4-byte context
// and 10 bytes of data, encryptionContext points at offset 0 behind the header and data at offset
// 4. Neither pointer may be freed on its own.
QVProtectedData* helperAllocProtectData(const ns::Data& data, const ns::Data& context) {
    auto* block = allocBlock<QVProtectedData>(sizeof(QVProtectedData) + context.size() + data.size());
    if (!block) return nullptr;
    auto* behind = reinterpret_cast<uint8_t*>(block + 1);
    block->contextLength = context.size();
    block->encryptionContext = behind;
    if (!context.empty()) std::memcpy(behind, context.data(), context.size());
    block->dataLength = data.size();
    block->data = behind + context.size();
    if (!data.empty()) std::memcpy(block->data, data.data(), data.size());
    return block;
}

// Lays out the header, then one pointer per text, then the texts with their terminators. For "ab"
// and "c" the text area takes 3 + 2 bytes, and the second pointer is 3 bytes after the first. The
// pointers come before the texts because texts of odd length in front would misalign them. An
// empty list still gives a block, with count 0.
QVNullTerminatedStringArray* helperAllocQVNullTerminatedStringArray(const std::vector<std::string>& texts) {
    size_t size = sizeof(QVNullTerminatedStringArray) + texts.size() * sizeof(QVNullTerminatedString) + 1;
    for (const auto& text : texts) size += text.size() + 1;
    auto* block = allocBlock<QVNullTerminatedStringArray>(size);
    if (!block) return nullptr;
    block->count = texts.size();
    block->strings = reinterpret_cast<QVNullTerminatedString*>(block + 1);
    char* next = reinterpret_cast<char*>(block->strings + texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        block->strings[i] = next;
        std::memcpy(next, texts[i].c_str(), texts[i].size() + 1);
        next += texts[i].size() + 1;
    }
    return block;
}

// Works in two passes over the dictionary: the first collects the command lines and adds up the
// size, the second fills the records. Only the values are used; the keys are dropped. An entry
// that is not a dictionary still takes a record, left with zero ids and times, so count always
// equals the number of entries.
QVDispatchJobInfoArray* helperAllocQVDispatchJobInfoArray(const ns::Dictionary& runningJobs) {
    std::vector<std::string> commandLines;
    size_t size = sizeof(QVDispatchJobInfoArray) + runningJobs.size() * sizeof(QVDispatchJobInfo);
    for (const auto& [key, value] : runningJobs) {
        std::string commandLine;
        if (const auto* entry = value.dictionary())
            if (auto found = entry->find("Command Line"); found != entry->end() && found->second.string())
                commandLine = *found->second.string();
        // This sum must match what the second pass writes: text plus terminator for a command
        // line, nothing for an empty one. Counting less here would make the copy below run past
        // the block.
        size += commandLine.empty() ? 0 : commandLine.size() + 1;
        commandLines.push_back(std::move(commandLine));
    }
    auto* block = allocBlock<QVDispatchJobInfoArray>(size);
    if (!block) return nullptr;
    block->count = runningJobs.size();
    block->entries = reinterpret_cast<QVDispatchJobInfo*>(block + 1);
    char* next = reinterpret_cast<char*>(block->entries + runningJobs.size());
    size_t i = 0;
    // The dictionary is unchanged since the first pass, so it iterates in the same order and
    // commandLines[i] belongs to this entry.
    for (const auto& [key, value] : runningJobs) {
        QVDispatchJobInfo& info = block->entries[i];
        static const ns::Dictionary kNone;
        const ns::Dictionary& entry = value.dictionary() ? *value.dictionary() : kNone;
        info.engineId = guidEntry(entry, "Engine Id");
        info.operationId = guidEntry(entry, "Operation Id");
        info.taskId = guidEntry(entry, "Task Id");
        info.startTime = dateTicks(entry, "Start Time");
        info.endTime = dateTicks(entry, "End Time");
        if (auto found = entry.find("Cancelable"); found != entry.end())
            info.cancelable = found->second.boolValue().value_or(false) ? 1 : 0;
        const std::string& commandLine = commandLines[i];
        // Without a command line the pointer stays null from the zeroed block, so a C caller has
        // to check it before reading. With "ls", 3 bytes are copied and next moves on by 3.
        if (!commandLine.empty()) {
            std::memcpy(next, commandLine.c_str(), commandLine.size() + 1);
            info.commandLine = next;
            next += commandLine.size() + 1;
        }
        ++i;
    }
    return block;
}

// An empty list gives null rather than a block with count 0, unlike the other array helpers, so
// null here does not by itself mean that memory ran out.
QVDownloadSourceArray* helperAllocQVDownloadSourceArray(const ns::Array& sources) {
    if (sources.empty()) return nullptr;
    std::vector<std::string> names;
    size_t size = sizeof(QVDownloadSourceArray) + sources.size() * sizeof(QVDownloadSource);
    for (const auto& source : sources) {
        std::string name;
        if (const auto* entry = source.dictionary())
            if (auto found = entry->find("sourceName"); found != entry->end() && found->second.string())
                name = *found->second.string();
        // Every source gets at least a terminator, so sourceName is never null: a source without a
        // name, or one that is no dictionary, has "".
        size += name.size() + 1;
        names.push_back(std::move(name));
    }
    auto* block = allocBlock<QVDownloadSourceArray>(size);
    if (!block) return nullptr;
    block->count = sources.size();
    block->entries = reinterpret_cast<QVDownloadSource*>(block + 1);
    char* next = reinterpret_cast<char*>(block->entries + sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
        QVDownloadSource& entry = block->entries[i];
        // Values of the wrong type or missing ones leave 0. The name below is written outside this
        // branch, since its space was counted for every source.
        if (const auto* values = sources[i].dictionary()) {
            if (auto found = values->find("handleIndex"); found != values->end())
                entry.handleIndex = found->second.int64Value().value_or(0);
            if (auto found = values->find("sourceType"); found != values->end())
                entry.sourceType = int32_t(found->second.int64Value().value_or(0));
        }
        std::memcpy(next, names[i].c_str(), names[i].size() + 1);
        entry.sourceName = next;
        next += names[i].size() + 1;
    }
    return block;
}

// Registers, hands out the handle, then lets waiting jobs run. The handle is written only on
// success; on failure the caller's variable is left untouched and the reason goes to both the C
// log and standard output. The configuration is needed only during the call, as its procedure,
// user data and ids are copied out of it first.
uint32_t registerEngineWith(const QVEngineConfiguration* configuration, QVEngineHandle* handle,
                            OCEngineRegistration::Process process) {
    if (!configuration || !handle) return QV_E_POINTER;
    if (!configuration->invoke) {
        cLog(oslog::Type::Error, "No invoke function defined");
        std::fputs("Register engine failed because an invoke function was not defined", stdout);
        std::fflush(stdout);
        return QV_FAILURE;
    }
    // Taken by value for the lambda below, which can run long after the caller's configuration is
    // gone.
    const QVEngineInvokeProc invoke = configuration->invoke;
    void* const userData = configuration->userData;
    // The daemon may send the job before its answer to the registration arrives: the invoke function waits
    // until the caller has its handle, without which the job could publish nothing.
    auto handedOut = std::make_shared<std::latch>(1);
    // The lambda shares ownership of the latch because it outlives this function: a later job
    // still waits on it, and passes at once since the count is already 0.
    auto registration = OCEngineRegistration::create(
        QVGuidToNSUUID(&configuration->engineId),
        registrationHelperNativeArray(configuration->operationCount, configuration->operationIds),
        [invoke, userData, handedOut](const JobPtr& job) {
            handedOut->wait();
            // The record lives on this stack frame, so the pointer given to the procedure is valid
            // only until the procedure returns; a procedure that finishes the job later has to
            // copy the job id first.
            QVJobDetails details{};
            details.jobId = QVGuidFromNSString(job->jobId());
            details.operationId = QVGuidFromNSString(job->operationId());
            details.operationData.length = job->operationData().size();
            details.operationData.bytes = const_cast<uint8_t*>(job->operationData().data());
            invoke(&details, userData);
        },
        std::move(process));
    const bool registered = registration->registerEngine();
    if (registered) *handle = keepHandle(registration);
    // Must come after the handle is stored, or a job could start while the caller's variable is
    // still unset. It is counted down on failure as well, so that a job already waiting is not
    // blocked forever.
    handedOut->count_down();
    if (registered) return QV_SUCCESS;
    const ns::ErrorPtr error = registration->lastError();
    // A failure that left no error object is reported as the general QV_FAILURE.
    const uint32_t code = error ? errorCode(error) : QV_FAILURE;
    const std::string description = error ? error->localizedDescription() : std::string();
    cLog(oslog::Type::Error, "Register engine failed with: " + description + " (" + std::to_string(code) + ")");
    std::printf("Register engine failed with: %s\n", description.c_str());
    std::fflush(stdout);
    return code;
}

RegistrationPtr handleRegistration(QVEngineHandle handle) { return handle ? handle->registration : nullptr; }

}  // namespace bxEngineSDK

namespace bxEngineSDK {
namespace {

// The handle must not be null; callers check it first. The lookup uses the upper-case hyphenated
// text of the id, and callers treat a null result as an unknown job.
JobPtr handleJob(QVEngineHandle handle, const QVGuid* jobId) {
    return handle->registration->findJob(QVGuidToNSString(jobId));
}

// Shared by the instance form and the plain form, which passes a null instance id that becomes an
// empty text. The checks run in a fixed order: a null handle gives QV_INVALID_PARAMETER, a null id
// QV_E_POINTER, and an unknown job QV_E_CALL_FAILED. The function name is only for the log lines.
uint32_t publishJobResultInstance(const char* function, QVEngineHandle handle, const QVGuid* jobId,
                                  const QVGuid* resultTypeId, QVNullTerminatedString instanceId, const QVBlob* result) {
    if (!handle) return nullHandle(function);
    if (!jobId || !resultTypeId) return QV_E_POINTER;
    const ns::Data data = blobData(function, result);
    JobPtr job = handleJob(handle, jobId);
    if (!job) return QV_E_CALL_FAILED;
    return job->publishJobResultInstance(QVGuidToNSString(resultTypeId), textOrEmpty(instanceId), data)
               ? QV_SUCCESS
               : QV_E_CALL_FAILED;
}

// Same checks and order as for a result, but there is no blob: the error number is passed on
// unchanged and a null description becomes an empty text.
uint32_t publishJobErrorInstance(const char* function, QVEngineHandle handle, const QVGuid* jobId,
                                 const QVGuid* resultTypeId, QVNullTerminatedString instanceId, uint32_t errorNumber,
                                 QVNullTerminatedString errorDescription) {
    if (!handle) return nullHandle(function);
    if (!jobId || !resultTypeId) return QV_E_POINTER;
    JobPtr job = handleJob(handle, jobId);
    if (!job) return QV_E_CALL_FAILED;
    return job->publishJobErrorInstance(QVGuidToNSString(resultTypeId), textOrEmpty(instanceId), errorNumber,
                                        textOrEmpty(errorDescription))
               ? QV_SUCCESS
               : QV_E_CALL_FAILED;
}

// Goes straight to the registration by operation id, so no job has to exist. Any non-zero
// localOnly counts as true.
uint32_t publishResultInstance(const char* function, QVEngineHandle handle, const QVGuid* operationId,
                               const QVGuid* resultTypeId, QVNullTerminatedString instanceId, QVBOOL localOnly,
                               const QVBlob* result) {
    if (!handle) return nullHandle(function);
    if (!operationId || !resultTypeId) return QV_E_POINTER;
    const ns::Data data = blobData(function, result);
    return handle->registration->publishResultInstance(QVGuidToNSString(operationId), QVGuidToNSString(resultTypeId),
                                                       textOrEmpty(instanceId), localOnly != 0, data)
               ? QV_SUCCESS
               : QV_E_CALL_FAILED;
}

// The error counterpart for an operation: no job lookup, and a false answer from the registration
// becomes QV_E_CALL_FAILED.
uint32_t publishErrorInstance(const char* function, QVEngineHandle handle, const QVGuid* operationId,
                              const QVGuid* resultTypeId, QVNullTerminatedString instanceId, QVBOOL localOnly,
                              uint32_t errorNumber, QVNullTerminatedString errorDescription) {
    if (!handle) return nullHandle(function);
    if (!operationId || !resultTypeId) return QV_E_POINTER;
    return handle->registration->publishErrorInstance(QVGuidToNSString(operationId), QVGuidToNSString(resultTypeId),
                                                      textOrEmpty(instanceId), localOnly != 0, errorNumber,
                                                      textOrEmpty(errorDescription))
               ? QV_SUCCESS
               : QV_E_CALL_FAILED;
}

// The plain publish functions write this one line in place of the entry and exit pair of a CCall,
// then run the same helper as their instance form.
void redirecting(const char* signature) {
    TelemetryRecord record(signature);
    cTrace("[>>]", signature, "redirecting");
}

}  // namespace
}  // namespace bxEngineSDK

extern "C" {

// The pointers are checked here before the current process is looked up; registerEngineWith
// repeats the check for those who call it directly.
uint32_t RegisterEngine(const QVEngineConfiguration* configuration, QVEngineHandle* handle) {
    bxEngineSDK::CCall call("uint32_t RegisterEngine(const QVEngineConfiguration *, QVEngineHandle *)");
    if (!configuration || !handle) return QV_E_POINTER;
    return bxEngineSDK::registerEngineWith(configuration, handle,
                                           bxEngineSDK::OCEngineRegistration::Process::current());
}

// Apart from the null case the answer is a flag, not a status code: 1 when the registration
// reports success, 0 when it does not. The handle block itself stays allocated.
uint32_t UnregisterEngine(QVEngineHandle handle) {
    bxEngineSDK::CCall call("uint32_t UnregisterEngine(QVEngineHandle)");
    if (!handle) return QV_INVALID_PARAMETER;
    return handle->registration->unregisterEngine() ? 1u : 0u;
}

// Having no return value, it can only ignore a null handle, and then returns at once.
void waitForJobs(QVEngineHandle handle) {
    bxEngineSDK::CCall call("void waitForJobs(QVEngineHandle)");
    if (handle) handle->registration->waitForJobs();
}

// An id without a job gives QV_SUCCESS here, where the publish functions give QV_E_CALL_FAILED.
// Otherwise the job's last error is read after completing it, and 0 means there is none.
uint32_t CompleteJob(QVEngineHandle handle, const QVGuid* jobId) {
    bxEngineSDK::CCall call("uint32_t CompleteJob(QVEngineHandle, const QVGuid *)");
    if (!handle || !jobId) return QV_E_POINTER;
    bxEngineSDK::JobPtr job = bxEngineSDK::handleJob(handle, jobId);
    if (!job) return QV_SUCCESS;
    job->completeJob();
    return bxEngineSDK::errorCode(job->lastError());
}

// A null output pointer is accepted and gives QV_SUCCESS with nothing looked up. An unknown job is
// reported as not cancelled, also with QV_SUCCESS.
uint32_t IsCancelRequested(QVEngineHandle handle, const QVGuid* jobId, QVBOOL* cancelRequested) {
    bxEngineSDK::CCall call("uint32_t IsCancelRequested(QVEngineHandle, const QVGuid *, QVBOOL *)");
    if (!handle) return QV_INVALID_PARAMETER;
    if (!jobId) return QV_E_POINTER;
    if (!cancelRequested) return QV_SUCCESS;
    bxEngineSDK::JobPtr job = bxEngineSDK::handleJob(handle, jobId);
    *cancelRequested = job && job->isCancelRequested() ? 1 : 0;
    return QV_SUCCESS;
}

uint32_t PublishJobResultInstance(QVEngineHandle handle, const QVGuid* jobId, const QVGuid* resultTypeId,
                                  QVNullTerminatedString instanceId, const QVBlob* result) {
    bxEngineSDK::CCall call(
        "uint32_t PublishJobResultInstance(QVEngineHandle, const QVGuid *, const QVGuid *, QVNullTerminatedString, "
        "const QVBlob *)");
    return bxEngineSDK::publishJobResultInstance("PublishJobResultInstance", handle, jobId, resultTypeId, instanceId,
                                                 result);
}

uint32_t PublishJobResult(QVEngineHandle handle, const QVGuid* jobId, const QVGuid* resultTypeId,
                          const QVBlob* result) {
    bxEngineSDK::redirecting(
        "uint32_t PublishJobResult(QVEngineHandle, const QVGuid *, const QVGuid *, const QVBlob *)");
    return bxEngineSDK::publishJobResultInstance("PublishJobResult", handle, jobId, resultTypeId, nullptr, result);
}

uint32_t PublishJobErrorInstance(QVEngineHandle handle, const QVGuid* jobId, const QVGuid* resultTypeId,
                                 QVNullTerminatedString instanceId, uint32_t errorNumber,
                                 QVNullTerminatedString errorDescription) {
    bxEngineSDK::CCall call(
        "uint32_t PublishJobErrorInstance(QVEngineHandle, const QVGuid *, const QVGuid *, QVNullTerminatedString, "
        "uint32_t, QVNullTerminatedString)");
    return bxEngineSDK::publishJobErrorInstance("PublishJobErrorInstance", handle, jobId, resultTypeId, instanceId,
                                                errorNumber, errorDescription);
}

uint32_t PublishJobError(QVEngineHandle handle, const QVGuid* jobId, const QVGuid* resultTypeId, uint32_t errorNumber,
                         QVNullTerminatedString errorDescription) {
    bxEngineSDK::redirecting(
        "uint32_t PublishJobError(QVEngineHandle, const QVGuid *, const QVGuid *, uint32_t, QVNullTerminatedString)");
    return bxEngineSDK::publishJobErrorInstance("PublishJobError", handle, jobId, resultTypeId, nullptr, errorNumber,
                                                errorDescription);
}

uint32_t PublishResultInstance(QVEngineHandle handle, const QVGuid* operationId, const QVGuid* resultTypeId,
                               QVNullTerminatedString instanceId, QVBOOL localOnly, const QVBlob* result) {
    bxEngineSDK::CCall call(
        "uint32_t PublishResultInstance(QVEngineHandle, const QVGuid *, const QVGuid *, QVNullTerminatedString, "
        "QVBOOL, const QVBlob *)");
    return bxEngineSDK::publishResultInstance("PublishResultInstance", handle, operationId, resultTypeId, instanceId,
                                              localOnly, result);
}

uint32_t PublishResult(QVEngineHandle handle, const QVGuid* operationId, const QVGuid* resultTypeId, QVBOOL localOnly,
                       const QVBlob* result) {
    bxEngineSDK::redirecting(
        "uint32_t PublishResult(QVEngineHandle, const QVGuid *, const QVGuid *, QVBOOL, const QVBlob *)");
    return bxEngineSDK::publishResultInstance("PublishResult", handle, operationId, resultTypeId, nullptr, localOnly,
                                              result);
}

uint32_t PublishErrorInstance(QVEngineHandle handle, const QVGuid* operationId, const QVGuid* resultTypeId,
                              QVNullTerminatedString instanceId, QVBOOL localOnly, uint32_t errorNumber,
                              QVNullTerminatedString errorDescription) {
    bxEngineSDK::CCall call(
        "uint32_t PublishErrorInstance(QVEngineHandle, const QVGuid *, const QVGuid *, QVNullTerminatedString, "
        "QVBOOL, uint32_t, QVNullTerminatedString)");
    return bxEngineSDK::publishErrorInstance("PublishErrorInstance", handle, operationId, resultTypeId, instanceId,
                                             localOnly, errorNumber, errorDescription);
}

uint32_t PublishError(QVEngineHandle handle, const QVGuid* operationId, const QVGuid* resultTypeId, QVBOOL localOnly,
                      uint32_t errorNumber, QVNullTerminatedString errorDescription) {
    bxEngineSDK::redirecting(
        "uint32_t PublishError(QVEngineHandle, const QVGuid *, const QVGuid *, QVBOOL, uint32_t, "
        "QVNullTerminatedString)");
    return bxEngineSDK::publishErrorInstance("PublishError", handle, operationId, resultTypeId, nullptr, localOnly,
                                             errorNumber, errorDescription);
}

uint32_t SetEngineProperty(QVEngineHandle, QVNullTerminatedString, QVNullTerminatedString) { return QV_E_NOTIMPL; }

uint32_t RemoveEngineProperty(QVEngineHandle, QVNullTerminatedString) { return QV_E_NOTIMPL; }

uint32_t GetEngineProperty(QVEngineHandle, QVNullTerminatedString, QVNullTerminatedString*) { return QV_E_NOTIMPL; }

// Each call returns a fresh copy that the caller frees. The qualified names matter: unqualified,
// the call would find this function itself.
QVNullTerminatedString getSDKVersion(void) { return bxEngineSDK::copyText(bxEngineSDK::getSDKVersion()); }

// Null means that no supported version is known or that the copy could not be allocated.
QVNullTerminatedString getSupportedSDK(void) {
    const auto version = bxEngineSDK::getSupportedSDK();
    return version ? bxEngineSDK::copyText(*version) : nullptr;
}

}  // extern "C"
