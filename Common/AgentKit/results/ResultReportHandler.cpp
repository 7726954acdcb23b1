/*
 * Takes results and errors from engines and hands them to a file transfer queue: the running one
 * or, when none runs but a policy exists, an idle one that holds files until the next start. Start
 * and Stop exclude each other through m_startStop; reports never take that lock, and instead copy
 * the shared pointer of the queue they use, so it outlives a concurrent Stop. m_idleMutex guards
 * only the idle pointer. Settings are read when a queue is created, so a changed policy takes
 * effect through Stop and then Start.
 */
#include "Common/AgentKit/results/ResultReportHandler.h"

#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/AgentKit/results/ResultHeader.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Trace.h"

#define HANDLER_TRACE(level, letter, ...) \
    if (pk::CTrace::ShouldTrace(pk::TraceLevel::level)) pk::CTrace::Trace(letter, __FILE__, __LINE__, __VA_ARGS__)

namespace ak::results {

namespace {

// Instance ids become URL parts, header values and topics.
constexpr size_t kMaxInstanceIdBytes = 1024;

// The limit counts bytes, so 1024 bytes pass and 1025 do not; an empty id passes.
void CheckInstanceId(const std::string& instanceId, const char* function) {
    if (instanceId.size() > kMaxInstanceIdBytes)
        throw pk::CArgumentException("instanceId", "The instance id is longer than 1024 bytes.", function, __FILE__,
                                     __LINE__);
    for (const char c : instanceId) {
        // Where char is signed, a UTF-8 byte from 0x80 up would be negative and fall below 0x20;
        // the cast lets it through.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            throw pk::CArgumentException("instanceId", "The instance id holds a control character.", function, __FILE__,
                                         __LINE__);
    }
}

}  // namespace

CResultReportHandlerServices CResultReportHandlerServices::Agent(std::shared_ptr<CSenderFacts> sender) {
    CResultReportHandlerServices services;
    services.hasPolicy = [] { return policy::CPolicyStore::HasPolicy(); };
    services.makeConfig = [] {
        const auto policy = policy::CPolicyStore::GetPolicy();
        // `settings` refers into the policy, so `policy` must stay in scope until the config is
        // built.
        const auto& settings = policy->agentSettings.fileTransferSettings;
        return CFileTransferQueueConfig(settings.relyingParties, kAgentDispatchQueue, settings.minRetryWait,
                                        settings.maxRetryWait);
    };
    services.queue = CFileTransferQueueServices::Agent(std::move(sender));
    return services;
}

std::unique_ptr<CResultReportHandler> MakeAgentResultReportHandler(pk::mqtt::IMqttClient* mqttClient,
                                                                   std::shared_ptr<CSenderFacts> senderFacts) {
    return std::make_unique<CResultReportHandler>(mqttClient,
                                                  CResultReportHandlerServices::Agent(std::move(senderFacts)));
}

CResultReportHandler::CResultReportHandler(pk::mqtt::IMqttClient* mqttClient, CResultReportHandlerServices services)
    : m_mqttClient(mqttClient), m_services(std::move(services)) {}

CResultReportHandler::~CResultReportHandler() {
    // An exception leaving a destructor would end the program.
    try {
        Stop();
    } catch (const std::exception& e) {
        HANDLER_TRACE(Error, 'E', "Error stopping CResultReportHandler: %s", e.what());
    } catch (...) {
        HANDLER_TRACE(Error, 'E', "Unknown error stopping CResultReportHandler");
    }
}

bool CResultReportHandler::Start() {
    std::lock_guard lock(m_startStop);
    if (!m_services.hasPolicy()) {
        HANDLER_TRACE(Info, 'I', "Skipping result queue initialization because there is no policy.");
        return false;
    }
    if (m_queue.load()) {
        HANDLER_TRACE(Info, 'I', "Result queue is already running. Skipping start.");
        return true;
    }
    HANDLER_TRACE(Info, 'I', "Initializing the result queue.");
    auto queue = CFileTransferQueue::Create(m_services.makeConfig(), m_mqttClient, m_services.queue);
    // Started before it is published, so no report finds it in m_queue while it is not yet
    // running; if creating or starting throws, m_queue stays empty.
    queue->Start();
    m_queue.store(queue);
    DropIdleQueue();
    HANDLER_TRACE(Info, 'I', "Result queue initialized.");
    return true;
}

void CResultReportHandler::Stop() {
    std::lock_guard lock(m_startStop);
    // The pointer is taken out first, so new reports stop finding this queue before it is stopped;
    // a second Stop finds null and skips it.
    if (auto queue = m_queue.exchange(nullptr)) queue->Stop();
    DropIdleQueue();
}

void CResultReportHandler::DropIdleQueue() {
    // Declared outside the locked block so that the last reference, if this is it, is released
    // after m_idleMutex is free.
    std::shared_ptr<CFileTransferQueue> idle;
    {
        std::lock_guard lock(m_idleMutex);
        idle = std::move(m_idle);
    }
}

void CResultReportHandler::Queue(const pk::CGuid& engineId, const pk::CGuid& documentTypeId,
                                 const std::string& instanceId, const std::vector<uint8_t>& data,
                                 const char* function) {
    if (auto queue = m_queue.load()) {
        // Both ids are GUIDs and SendData takes them in another order than this method, so a swap
        // would still compile.
        queue->SendData(documentTypeId, data, engineId, instanceId);
        return;
    }
    // Between a Stop and the next Start (a reload): the file waits for the next queue.
    if (!m_services.hasPolicy())
        throw pk::CInvalidOperationException("Result queue is not running", function, __FILE__, __LINE__);
    std::shared_ptr<CFileTransferQueue> idle;
    {
        std::lock_guard lock(m_idleMutex);
        if (!m_idle) m_idle = CFileTransferQueue::Create(m_services.makeConfig(), m_mqttClient, m_services.queue);
        idle = m_idle;
    }
    // Called outside the lock, so reports do not wait on m_idleMutex for one another's SendData.
    idle->SendData(documentTypeId, data, engineId, instanceId);
}

void CResultReportHandler::ReportResult(const pk::CGuid& engineId, const pk::CGuid& documentTypeId,
                                        const std::string& instanceId, const std::vector<uint8_t>& resultData) {
    CheckInstanceId(instanceId, "ReportResult");
    Queue(engineId, documentTypeId, instanceId, resultData, "ReportResult");
}

void CResultReportHandler::ReportError(const pk::CGuid& engineId, const pk::CGuid& documentTypeId,
                                       const std::string& instanceId, uint32_t errorNumber,
                                       const std::string& errorDescription) {
    CheckInstanceId(instanceId, "ReportError");
    Queue(engineId, documentTypeId, instanceId, CResultHeader::WrapError(errorNumber, errorDescription), "ReportError");
}

AgentState::ResultQueues CResultReportHandler::GetResultQueues() const {
    // Files given to the idle queue are not counted: without a running queue the answer is the
    // same whether or not some are waiting.
    if (auto queue = m_queue.load()) return queue->GetResultQueues();
    return AgentState::NoResultQueues();
}

}  // namespace ak::results
