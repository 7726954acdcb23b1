/*
 * Checks that a context builds its parts lazily and once, and that log lines follow the current
 * context. The first two tests make contexts with a played program path and compare their parts
 * with the configuration computed from it. The last one nests a context inside the one the test
 * program's main made, and captures the lines of both loggers to see which one a line reaches.
 */
#include "Mac/Common/Context/AgentContext.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/LogSink.h"
#include "Mac/Common/Telemetry/TelemetryQueue.h"
#include "Mac/Common/Utility/LogManager.h"

namespace {

// A program outside an installation: its configuration is the test configuration.
constexpr const char* kProgram = "/opt/dev/contexttool";

// The messages a logger's custom facility receives.
class Lines {
public:
    // The facility captures this object's address, so the object must stay where it is and the
    // logger must outlive it.
    explicit Lines(BXLog& log) : log_(log) {
        log_.setCustomLoggingFacility([this](std::uint8_t, std::optional<std::string_view>,
                                             std::optional<std::string_view>, std::string_view message) {
            // The lock lets lines arrive from other threads while contains() walks the vector.
            std::lock_guard hold(mutex_);
            messages_.emplace_back(message);
        });
    }
    // Takes the facility away before the members go; otherwise the next line logged would write
    // into a destroyed vector.
    ~Lines() { log_.setCustomLoggingFacility(nullptr); }
    bool contains(std::string_view text) {
        std::lock_guard hold(mutex_);
        for (const auto& m : messages_)
            if (m.find(text) != std::string::npos) return true;
        return false;
    }

private:
    BXLog& log_;
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

}  // namespace

TEST(AgentContext, HoldsTheConfigurationOfItsProgramPathAndItsPlainLogger) {
    const AgentContext context({.programPath = kProgram});
    const AgentConfiguration& configuration = context.configuration();
    // ASSERT rather than EXPECT, since the next check dereferences the value; the telemetry file
    // below is treated likewise.
    ASSERT_TRUE(configuration.manufacturerID());
    // The last part of the program path becomes the suffix: /opt/dev/contexttool gives
    // ".contexttool" after the manufacturer ID.
    EXPECT_EQ(configuration.subsystem(), *configuration.manufacturerID() + ".contexttool");
    EXPECT_EQ(context.log().subsystem(), configuration.subsystem());
    EXPECT_TRUE(context.log().observesConfigurationChanges());
    // The queue of the configuration's telemetry file, made once.
    ASSERT_TRUE(configuration.telemetryFile());
    EXPECT_EQ(context.telemetryQueue().path(), configuration.telemetryFile()->path());
    // Equal addresses from two calls show that the second returned the object the first one made.
    EXPECT_EQ(&context.telemetryQueue(), &context.telemetryQueue());
    EXPECT_EQ(&context.logManager(), &context.logManager());
}

TEST(AgentContext, MakesTheLoggerItIsGivenFromItsConfiguration) {
    // Stays empty until makeLog runs, which is how the test tells that constructing the context
    // made no logger.
    std::optional<std::string> seen;
    const AgentContext context({.programPath = kProgram, .makeLog = [&](const AgentContext& made) {
                                    seen = made.configuration().subsystem();
                                    return std::make_unique<BXLog>(std::string("com.example.context"), 5, true);
                                }});
    // Made at the first line, from the context's configuration.
    EXPECT_FALSE(seen);
    // This first log() call runs makeLog, so it has to come before the check of what makeLog saw.
    EXPECT_EQ(context.log().subsystem(), "com.example.context");
    EXPECT_EQ(seen, context.configuration().subsystem());
    EXPECT_EQ(context.log().persistenceLevel(), 5);
    EXPECT_FALSE(context.log().observesConfigurationChanges());
}

// The log path reaches the logger of the context made last, and the one before again once it is gone.
TEST(AgentContext, LogLinesGoToTheCurrentContextsLogger) {
    AgentContext* const before = AgentContext::current();
    ASSERT_NE(before, nullptr) << "the test program's main makes one";
    // Attached to the outer logger for the whole test, so it can show both that the inner line
    // stays away and that the later one arrives.
    Lines outer(before->log());
    {
        AgentContext inner({.programPath = kProgram, .makeLog = [](const AgentContext&) {
                                return std::make_unique<BXLog>(std::string("com.example.inner"), 3, false);
                            }});
        ASSERT_EQ(AgentContext::current(), &inner);
        // Declared after the context, so it is destroyed first and detaches while the inner logger
        // still exists.
        Lines innerLines(inner.log());
        writeToLog(BXLogCategoryDefault, BXLogLevelError, __FILE__, __LINE__, __func__, "to the inner %d", 1);
        EXPECT_TRUE(innerLines.contains("to the inner 1"));
        EXPECT_FALSE(outer.contains("to the inner 1"));
    }
    // The block's end has destroyed the inner context, whose destructor put the saved pointer
    // back.
    EXPECT_EQ(AgentContext::current(), before);
    writeToLog(BXLogCategoryDefault, BXLogLevelError, __FILE__, __LINE__, __func__, "to the outer %d", 2);
    EXPECT_TRUE(outer.contains("to the outer 2"));
}
