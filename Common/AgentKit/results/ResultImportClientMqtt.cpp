/*
 * Sends a file's whole content as one message on a topic made from the route's text and the file's
 * instance id, and turns the platform kit's exceptions on the way into the two delivery errors
 * that decide whether the file is kept or dropped.
 */
#include "Common/AgentKit/results/ResultImportClientMqtt.h"

#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/io/File.h"

namespace ak::results {

std::string CResultImportClientMqtt::TopicFor(const std::string& instanceId) const {
    static const std::string kPlaceholder = "[instanceId]";
    std::string topic = m_topic;
    // Without an id the placeholder stays in the topic as written.
    if (instanceId.empty()) return topic;
    // The search resumes behind the inserted id, so an id that itself holds the placeholder is not
    // expanded again and the loop ends.
    for (size_t at = topic.find(kPlaceholder); at != std::string::npos;
         at = topic.find(kPlaceholder, at + instanceId.size()))
        topic.replace(at, kPlaceholder.size(), instanceId);
    return topic;
}

void CResultImportClientMqtt::SendResult(const std::string& filePath, const std::string& instanceId) {
    // A wildcard would make the broker refuse the message, or a subscriber read it as another topic's.
    if (instanceId.find_first_of("+#") != std::string::npos && m_topic.find("[instanceId]") != std::string::npos)
        throw CResultImportError(
            pk::CString::Format("Error sending result: invalid instance id '%s' for a topic", instanceId), "SendResult",
            __FILE__, __LINE__);
    try {
        const std::vector<uint8_t> bytes = pk::io::CFile::Read(filePath);
        m_client.PublishResult(TopicFor(instanceId), bytes.data(), bytes.size());
    } catch (const pk::mqtt::CMqttClientTransientError& e) {
        throw CResultImportTransientError(pk::CString::Format("Error sending result: %s", e.GetErrorMessage()),
                                          "SendResult", __FILE__, __LINE__);
    } catch (const pk::CException& e) {
        throw CResultImportError(pk::CString::Format("Error sending result: %s", e.GetErrorMessage()), "SendResult",
                                 __FILE__, __LINE__);
    }
}

}  // namespace ak::results
