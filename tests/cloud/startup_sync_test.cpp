/*
 * Runs the startup task against a fake cloud and checks its three requests: the app update, the
 * remote config and the package catalog, in that order. The replies and the store come from the
 * shared fixture, and the recorded requests show what was asked.
 */
#include "cloud/remote_services_fixture.hpp"
#include "cloud/startup_sync.hpp"
#include "cloud/update_check.hpp"

#include <gtest/gtest.h>

namespace vanto::cloud {
namespace {

using namespace testing;

struct StartupSyncTest : RemoteConfigTest { };

TEST_F(StartupSyncTest, RunsTheThreeStepsInOrderAndAFailureStopsNone)
{
    // The first step gets a server error, so the two later requests prove that a failure does not
    // end the task.
    harness.reply(default_update_target(), reply_of(500, ""));
    publish(Json { { "configVersion", "1" } });
    harness.publish({});
    startup_sync_task(harness.context());
    auto requests = harness.cloud.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, default_update_target());
    EXPECT_EQ(requests[1].target, CONFIG_PATH);
    EXPECT_EQ(requests[2].target, PACKAGE_CATALOG_PATH);
    EXPECT_EQ(stored()["configVersion"], "1");
    EXPECT_EQ(harness.stored_catalog()["catalogVersion"], "c1");

    // A restart within thirty minutes asks for the update only.
    harness.store.clock.advance(std::chrono::minutes(10));
    // Three requests from the first run plus one for the update make four.
    startup_sync_task(harness.context());
    EXPECT_EQ(harness.cloud.requests().size(), 4u);
    EXPECT_EQ(harness.cloud.requests().back().target, requests[0].target);
}

TEST_F(StartupSyncTest, WithNoCloudNothingStoredChanges)
{
    // With the server stopped each step fails, and none may leave an empty or partial entry
    // behind.
    harness.cloud.stop();
    startup_sync_task(harness.context());
    EXPECT_TRUE(stored().is_null());
    EXPECT_TRUE(harness.stored_catalog().is_null());
    auto update = store::kv_get(harness.store.ref(), APP_UPDATE_NAMESPACE, APP_UPDATE_KEY);
    ASSERT_TRUE(update);
    EXPECT_FALSE(*update);
}

}
}
