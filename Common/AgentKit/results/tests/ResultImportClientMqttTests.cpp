// The MQTT import client over a recording MQTT client: each file's topic, and which publish failures keep
// the file and which drop it.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "Common/AgentKit/results/ResultImportClientMqtt.h"
#include "tests/support/TempDir.h"

namespace mqtt_client_tests {

using namespace ak::results;

// Runs CResultImportClientMqtt against real temporary files and a scripted publisher. The fixture
// writes the file that SendResult is given, and ScriptedMqtt either throws from its failure hook
// or records the topic and the bytes. The tests then compare that record, or look at which
// exception type came out: CResultImportTransientError marks a file to keep, another
// CResultImportError one to drop. A test sets the hook before it calls SendResult.
class ScriptedMqtt final : public pk::mqtt::IMqttClient {
public:
    void PublishResult(const std::string& topic, const uint8_t* bytes, size_t count) override {
        // Runs before the recording, so a publish that throws leaves the list unchanged. An empty
        // hook is skipped, since calling an empty std::function would itself throw.
        if (failure) failure();
        published.emplace_back(topic, std::string(reinterpret_cast<const char*>(bytes), count));
    }
    std::function<void()> failure;
    std::vector<std::pair<std::string, std::string>> published;
};

class ResultImportClientMqttTest : public ::testing::Test {
protected:
    std::string File(const std::string& text) {
        // The counter gives each call its own file (f1, f2, ...), so several files can exist side
        // by side within one test.
        const auto path = m_dir.path() / ("f" + std::to_string(++m_files));
        // The stream is a temporary destroyed at the end of this statement, so the text is flushed
        // and closed before the path is handed out.
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    bxtest::TempDir m_dir{"mqttclient"};
    int m_files = 0;
};

TEST_F(ResultImportClientMqttTest, EachFileGetsTheTopicOfItsInstanceId) {
    ScriptedMqtt mqtt;
    CResultImportClientMqtt client("results/[instanceId]/data/[instanceId]", mqtt);
    client.SendResult(File("a"), "A");
    client.SendResult(File("b"), "B");
    client.SendResult(File("none"), "");
    ASSERT_EQ(mqtt.published.size(), 3u);
    EXPECT_EQ(mqtt.published[0], std::make_pair(std::string("results/A/data/A"), std::string("a")));
    EXPECT_EQ(mqtt.published[1].first, "results/B/data/B");
    // An empty instance id leaves the placeholders in the topic as they are, and the file is still
    // published.
    EXPECT_EQ(mqtt.published[2].first, "results/[instanceId]/data/[instanceId]");
    // An id holding the placeholder is put in once, not again.
    EXPECT_EQ(client.TopicFor("[instanceId]x"), "results/[instanceId]x/data/[instanceId]x");
}

TEST_F(ResultImportClientMqttTest, OnlyATransientPublishFailureKeepsTheFile) {
    struct Case {
        std::function<void()> failure;
        bool missingFile;
        bool transient;
    };
    const std::vector<Case> cases = {
        {[] { throw pk::mqtt::CMqttClientTransientError("broker busy", "Publish", __FILE__, __LINE__); }, false, true},
        {[] { throw pk::mqtt::CMqttClientError("not connected", "Publish", __FILE__, __LINE__); }, false, false},
        {nullptr, true, false},
    };
    for (const auto& c : cases) {
        ScriptedMqtt mqtt;
        mqtt.failure = c.failure;
        CResultImportClientMqtt client("t", mqtt);
        // The missing file case has no hook, so its failure has to come from SendResult itself and
        // must count as final.
        const std::string path = c.missingFile ? (m_dir.path() / "missing").string() : File("x");
        try {
            client.SendResult(path, "");
            ADD_FAILURE() << "no failure";
        } catch (const CResultImportTransientError& e) {
            EXPECT_TRUE(c.transient);
            EXPECT_EQ(e.GetErrorMessage(), "Error sending result: broker busy");
            EXPECT_EQ(e.GetFunctionName(), "SendResult");
        } catch (const CResultImportError& e) {
            EXPECT_FALSE(c.transient);
            // Searching backwards from position 0 can match only at the very start, which makes
            // this a test of the prefix.
            EXPECT_EQ(e.GetErrorMessage().rfind("Error sending result: ", 0), 0u) << e.GetErrorMessage();
        }
    }
}

}  // namespace mqtt_client_tests

namespace mqtt_client_tests {

// MQTT does not allow + or # in a topic that is published to, so such an id fails where it would
// enter the topic. A slash just adds a level: a/b gives results/a/b/data.
TEST_F(ResultImportClientMqttTest, AWildcardInAnInstanceIdIsAFinalFailureOfThatFileOnly) {
    struct Case {
        std::string topic;
        std::string instance;
        bool published;
    };
    const std::vector<Case> cases = {
        {"results/[instanceId]/data", "a+b", false},
        {"results/[instanceId]/data", "#", false},
        {"results/[instanceId]/data", "a/b", true},  // stays below the route's prefix
        {"results/fixed", "a+b", true},              // the id does not enter the topic
    };
    for (const auto& c : cases) {
        // A new recorder for each case, so the counts below start from zero.
        ScriptedMqtt mqtt;
        CResultImportClientMqtt client(c.topic, mqtt);
        if (c.published) {
            EXPECT_NO_THROW(client.SendResult(File("x"), c.instance)) << c.instance;
            ASSERT_EQ(mqtt.published.size(), 1u);
        } else {
            try {
                client.SendResult(File("x"), c.instance);
                ADD_FAILURE() << "no failure for " << c.instance;
            } catch (const CResultImportTransientError&) {
                ADD_FAILURE() << "kept for a retry: " << c.instance;
            } catch (const CResultImportError& e) {
                EXPECT_EQ(e.GetErrorMessage().rfind("Error sending result: ", 0), 0u) << e.GetErrorMessage();
            }
            EXPECT_TRUE(mqtt.published.empty());
            // The next file of a plain id still goes out.
            client.SendResult(File("y"), "A");
            // One entry, not two: the refused file left nothing behind and did not disturb the
            // client.
            ASSERT_EQ(mqtt.published.size(), 1u);
            EXPECT_EQ(mqtt.published[0].first, "results/A/data");
        }
    }
}

}  // namespace mqtt_client_tests
