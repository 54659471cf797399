/* The shared fixture of the store tests and their main(): one limits file
 * and one running event framework per test process. */
#include "store_fixture.h"

#include <glib/gstdio.h>

#include <cstdlib>

namespace store_test {

/* ---- destruction probe ------------------------------------------------ */

static const char probe_plugin_id[] = "store-test-destroy-probe";

static void
probe_delete(struct soap *, struct soap_plugin *plugin)
{
    auto *counter = static_cast<std::shared_ptr<std::atomic<int>> *>(plugin->data);
    (*counter)->fetch_add(1);
    delete counter;
}

static int
probe_create(struct soap *, struct soap_plugin *plugin, void *arg)
{
    plugin->id = probe_plugin_id;
    plugin->data = arg;
    plugin->fcopy = NULL;
    plugin->fdelete = probe_delete;
    return SOAP_OK;
}

struct soap *
DestroyProbe::make_context()
{
    struct soap *context = soap_new();
    soap_register_plugin_arg(context, probe_create, new std::shared_ptr<std::atomic<int>>(counter));
    return context;
}

/* ---- events ---------------------------------------------------------- */

event *
make_marked_event(const char *topic, int marker)
{
    event *e = event_new(topic);
    g_autofree char *value = g_strdup_printf("%d", marker);
    event_add_key(e, "n", value, EVENT_TYPE_INT, NULL, NULL);
    return e;
}

int
item_marker(const tev_queue_item *item)
{
    for (int i = 0; i < event_get_key_count(item->event); i++)
        if (g_strcmp0(event_get_key_at(item->event, i), "n") == 0)
            return atoi(event_get_value_at(item->event, i));
    return -1;
}

static std::string
unique_topic(const char *name)
{
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string topic = "tns1:StoreTest/";
    for (const char *p : {info->test_suite_name(), info->name()})
        for (; *p; p++)
            if (g_ascii_isalnum(*p))
                topic += *p;
    return topic + "/" + name;
}

static std::vector<std::string> g_declared;

void
withdraw_declared()
{
    for (const std::string &topic : g_declared)
        event_framework_withdraw(topic.c_str(), NULL);
    g_declared.clear();
}

std::string
declare_property(const char *name)
{
    std::string topic = unique_topic(name);
    g_declared.push_back(topic);
    event *declaration = event_new(topic.c_str());
    const char *source_tags[] = {"onvif-source", NULL};
    const char *data_tags[] = {"onvif-data", NULL};
    event_add_key(declaration, "source", NULL, EVENT_TYPE_STRING, NULL, source_tags);
    event_add_key(declaration, "state", NULL, EVENT_TYPE_BOOLEAN, NULL, data_tags);
    event_set_is_property(declaration, TRUE);
    GError *error = NULL;
    EXPECT_TRUE(event_framework_declare(declaration, &error)) << (error ? error->message : "");
    g_clear_error(&error);
    return topic;
}

void
raise_property(const std::string &topic, const char *source, const char *state)
{
    const char *names[] = {"source", "state"};
    const char *values[] = {source, state};
    GError *error = NULL;
    EXPECT_TRUE(event_framework_raise(topic.c_str(), names, values, 2, &error))
        << (error ? error->message : "");
    g_clear_error(&error);
}

std::string
declare_plain(const char *name)
{
    std::string topic = unique_topic(name);
    event *declaration = event_new(topic.c_str());
    const char *data_tags[] = {"onvif-data", NULL};
    event_add_key(declaration, "n", NULL, EVENT_TYPE_INT, NULL, data_tags);
    GError *error = NULL;
    EXPECT_TRUE(event_framework_declare(declaration, &error)) << (error ? error->message : "");
    g_clear_error(&error);
    return topic;
}

void
raise_plain(const std::string &topic, int n)
{
    g_autofree char *value = g_strdup_printf("%d", n);
    const char *names[] = {"n"};
    const char *values[] = {value};
    GError *error = NULL;
    EXPECT_TRUE(event_framework_raise(topic.c_str(), names, values, 1, &error))
        << (error ? error->message : "");
    g_clear_error(&error);
}

std::vector<tev_queue_item *>
drain_queue(tev_subscription *subscription)
{
    std::vector<tev_queue_item *> items;
    while (void *item = g_async_queue_try_pop(tev_subscription_get_queue(subscription)))
        items.push_back(static_cast<tev_queue_item *>(item));
    return items;
}

void
free_items(std::vector<tev_queue_item *> &items)
{
    for (tev_queue_item *item : items)
        tev_queue_item_free(item);
    items.clear();
}

/* ---- table fixture ---------------------------------------------------- */

void
TableTest::SetUp()
{
    set_limits("64", "64");
    table = tev_subscriptions_table_new();
}

/* Takes out and finalises whatever the test left in the table, so that no
 * timer or idle callback outlives the table. */
void
TableTest::TearDown()
{
    std::vector<std::string> ids;
    g_mutex_lock(&table->lock);
    GList *keys = g_hash_table_get_keys(table->subscriptions);
    for (GList *l = keys; l; l = l->next)
        ids.push_back(static_cast<const char *>(l->data));
    g_list_free(keys);
    g_mutex_unlock(&table->lock);

    for (const std::string &id : ids)
        tev_subscriptions_table_remove(table, id.c_str(), NULL);
    run_pending();
    tev_subscriptions_table_free(table);
    table = nullptr;
    withdraw_declared();
}

tev_subscription *
TableTest::add(int lifetime_seconds, int is_push, std::string *out_id)
{
    char *id = NULL;
    tev_subscription *subscription = NULL;
    subscribe_expression *expression = subscribe_expression_new();
    if (!tev_subscriptions_table_add(table, expression, lifetime_seconds, &id, &subscription,
                                     is_push, NULL)) {
        subscribe_expression_free(expression);
        ADD_FAILURE() << "the table refused a subscription";
        return nullptr;
    }
    if (out_id)
        *out_id = id;
    g_free(id);
    return subscription;
}

bool
TableTest::is_in_table(const std::string &id)
{
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&table->lock);
    return g_hash_table_contains(table->subscriptions, id.c_str());
}

} // namespace store_test

int
main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);

    /* TEV_LIMITS_FILE names the process's limits file from the start. */
    tev_test::process_limits();

    event_framework_init();
    int result = RUN_ALL_TESTS();
    event_framework_shutdown();

    return result;
}
