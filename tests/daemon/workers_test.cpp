/* The shipped configuration keeps the device responsive while every pull
 * point it announces (MaxPullPoints) has a PullMessages waiting: each waiting
 * call holds a worker thread, so the worker pool must be larger than that. */
#include <gtest/gtest.h>
#include <glib.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon_fixture.h"

namespace {

const char kVendorNs[] = "http://www.orlan.example/2009/event";

/* A setting of the configuration that ships with the daemon. */
std::string
shipped_setting(const char *group, const char *key)
{
    g_autoptr(GKeyFile) file = g_key_file_new();
    std::string path = std::string(WSD_TEST_SOURCE_DIR) + "/config/wsd.conf";
    if (!g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, NULL))
        return "";
    g_autofree char *value = g_key_file_get_string(file, group, key, NULL);
    return value ? value : "";
}

std::string
created_id(const std::string &body)
{
    size_t at = body.find("SubscriptionId");
    return at == std::string::npos ? "" : between(body, ">", "<", at);
}

TEST(Workers, EveryAnnouncedPullPointCanWaitWhileTheDeviceStillAnswers)
{
    std::string workers = shipped_setting("Daemon", "WorkerThreads");
    ASSERT_FALSE(workers.empty());
    DaemonOptions options;
    options.settings["Daemon/WorkerThreads"] = workers;
    Daemon daemon(options);
    ASSERT_TRUE(daemon.start()) << daemon.log();
    int port = daemon.port();

    /* The limits file of the fixture holds 64 subscriptions: 32 pull points
     * are announced. */
    const int pull_points = 32;
    std::vector<std::unique_ptr<Connection>> waiting;
    for (int i = 0; i < pull_points; i++) {
        Connection create("127.0.0.1", port);
        create.send(post("/onvif/services", soap12("<tev:CreatePullPointSubscription/>"), port));
        std::string id = created_id(create.read_response().body);
        ASSERT_FALSE(id.empty()) << daemon.log();
        auto pull = std::make_unique<Connection>("127.0.0.1", port);
        std::string header = "<v:SubscriptionId xmlns:v=\"" + std::string(kVendorNs) + "\">" + id +
                             "</v:SubscriptionId>";
        pull->send(post("/onvif/services",
                        soap12("<tev:PullMessages><tev:Timeout>PT30S</tev:Timeout>"
                               "<tev:MessageLimit>10</tev:MessageLimit></tev:PullMessages>",
                               header),
                        port));
        waiting.push_back(std::move(pull));
    }

    /* With every pull waiting, a device service request is still served; a
     * starved pool would leave it queued until a pull's 30 s are over. */
    Connection probe("127.0.0.1", port);
    probe.send(post("/onvif/device_service", soap12("<tds:GetSystemDateAndTime/>"), port));
    HttpResponse answer = probe.read_response(10.0);
    EXPECT_EQ(answer.status, 200) << daemon.log();

    EXPECT_EQ(daemon.stop(10.0), 0) << daemon.log();
}

}  // namespace
