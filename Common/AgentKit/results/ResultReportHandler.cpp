#include "Common/AgentKit/results/ResultReportHandler.h"

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/LogSink.h"

namespace ak::results {

void NoResultQueue::Start() {
    writeToLog(BXLogCategoryPublish, BXLogLevelInfo, __FILE__, __LINE__, __func__,
               "No result queue in this agent: results are not uploaded.");
}

void NoResultQueue::ReportResult(const pk::CGuid&, const pk::CGuid&, const std::string&, const std::vector<uint8_t>&) {
    throw pk::CNotImplementedException("CResultReportHandler", "ReportResult", __FILE__, __LINE__);
}

void NoResultQueue::ReportError(const pk::CGuid&, const pk::CGuid&, const std::string&, uint32_t, const std::string&) {
    throw pk::CNotImplementedException("CResultReportHandler", "ReportError", __FILE__, __LINE__);
}

}  // namespace ak::results
