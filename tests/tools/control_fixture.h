/* A fixture for the tests that speak to a control socket: the demo
 * device's declarations and a control socket in a fresh temporary folder,
 * served in this process. */
#ifndef TESTS_TOOLS_CONTROL_FIXTURE_H
#define TESTS_TOOLS_CONTROL_FIXTURE_H

#include <glib/gstdio.h>

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>

#include "framework_fixture.h"

class ControlSocketTest : public FrameworkTest {
protected:
    void SetUp() override
    {
        FrameworkTest::SetUp();
        dir_ = g_dir_make_tmp("eventfw-control-XXXXXX", NULL);
        ASSERT_NE(dir_, nullptr);
        path_ = std::string(dir_) + "/events.sock";
        g_autoptr(GError) error = NULL;
        ASSERT_TRUE(event_framework_load_declarations(source_path("config/declarations.conf").c_str(), &error))
            << error->message;
        if (start_at_setup_) {
            ASSERT_TRUE(event_control_start(path_.c_str(), &error)) << error->message;
        }
    }
    void TearDown() override
    {
        event_control_stop();
        remove_tree(dir_);
        g_free(dir_);
        FrameworkTest::TearDown();
    }
    static void remove_tree(const char *path)
    {
        if (g_file_test(path, G_FILE_TEST_IS_DIR) && !g_file_test(path, G_FILE_TEST_IS_SYMLINK)) {
            GDir *dir = g_dir_open(path, 0, NULL);
            while (const char *name = dir ? g_dir_read_name(dir) : NULL) {
                g_autofree char *child = g_build_filename(path, name, NULL);
                remove_tree(child);
            }
            if (dir)
                g_dir_close(dir);
            g_rmdir(path);
        } else {
            g_unlink(path);
        }
    }
    std::string file(const char *name, const std::string &content)
    {
        std::string path = std::string(dir_) + "/" + name;
        g_file_set_contents(path.c_str(), content.c_str(), -1, NULL);
        return path;
    }
    /* Returns: (transfer full) a connection to @path, or NULL. */
    static GSocketConnection *connect_to(const std::string &path)
    {
        g_autoptr(GSocketClient) client = g_socket_client_new();
        g_autoptr(GSocketAddress) address = g_unix_socket_address_new(path.c_str());
        return g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), NULL, NULL);
    }

    bool start_at_setup_ = true;
    char *dir_ = nullptr;
    std::string path_;
};

#endif
