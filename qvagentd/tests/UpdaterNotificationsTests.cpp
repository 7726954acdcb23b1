// The daemon's own updater notifications: the endpoint each engine updater reports, kept under its code for
// the updater start that waits for it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Mac/Common/Logging/BXLog.h"
#include "qvagentd/DefaultServices.h"
#include "tests/support/TraceLines.h"

namespace {

// The name becomes part of the socket path, so a test can tell from socketPath() which report an
// endpoint came from.
std::shared_ptr<const ns::NSXPCListenerEndpoint> endpoint(const std::string& name) {
    return std::make_shared<const ns::NSXPCListenerEndpoint>("/tmp/updater-" + name);
}

// Reports 70 codes in order, then two of them again. With room for 64, codes 0 to 5 must be gone
// and 6 to 69 remain, since 70 - 64 = 6.
TEST(UpdaterNotifications, TheNewestEndpointOfTheNewest64CodesIsKept) {
    qvagentd::DefaultUpdaterNotifications notifications;
    EXPECT_EQ(notifications.accessQueue()->label(), "com.brellix.agent.UpdaterNotifications.access");
    std::vector<ns::UUID> codes;
    for (int i = 0; i < 70; ++i) {
        codes.push_back(ns::UUID::random());
        notifications.updateRunning(codes.back(), endpoint(std::to_string(i)));
    }
    // Reported again, the second code is the newest and keeps its newest endpoint.
    notifications.updateRunning(codes[6], endpoint("again"));
    // A null endpoint replaces the one reported earlier, so the lookup below must come back empty
    // although this code is among the newest 64.
    notifications.updateRunning(codes[7], nullptr);

    // These are the six oldest codes. That 8 to 69 are still found further down shows that the
    // repeated reports of codes 6 and 7 pushed nothing else out.
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(notifications.endpointFor(codes[i])) << i;
    ASSERT_TRUE(notifications.endpointFor(codes[6]));
    EXPECT_EQ(notifications.endpointFor(codes[6])->socketPath(), "/tmp/updater-again");
    EXPECT_FALSE(notifications.endpointFor(codes[7]));
    for (int i = 8; i < 70; ++i) {
        const auto kept = notifications.endpointFor(codes[i]);
        ASSERT_TRUE(kept) << i;
        // The index is in the path, so this also proves that no code was given another one's
        // endpoint.
        EXPECT_EQ(kept->socketPath(), "/tmp/updater-" + std::to_string(i));
    }
    // A code that was never reported yields null.
    EXPECT_FALSE(notifications.endpointFor(ns::UUID::random()));
}

TEST(UpdaterNotifications, EachReportIsLoggedWithoutWhereTheUpdaterListens) {
    // Every level reaches the lines.
    BXLog::setLogFactory([] { return std::make_unique<BXLog>(std::string("test.updaternotifications"), 5, false); });
    bxtest::TraceLines lines;
    qvagentd::DefaultUpdaterNotifications notifications;
    const ns::UUID code = ns::UUID::random();
    // The name serves as a marker: it would turn up in the lines if the socket path were logged
    // anywhere.
    notifications.updateRunning(code, endpoint("secret-socket"));
    notifications.updateRunning(code, nullptr);
    // Looked up before the lines are counted, so the counts below also cover whatever a lookup
    // logs.
    notifications.endpointFor(code);
    // The endpoint may appear by its class name only, and a null one as "(null)", each in exactly
    // one line.
    EXPECT_EQ(lines.Count("[<>] " + code.UUIDString() + ", <NSXPCListenerEndpoint>"), 1u);
    EXPECT_EQ(lines.Count("[<>] " + code.UUIDString() + ", (null)"), 1u);
    EXPECT_EQ(lines.CountContaining("secret-socket"), 0u);
}

}  // namespace
