/* The subscriptions table: the limit, ids, attach and detach, removal,
 * renewal and synchronisation points, against the real framework. */
#include "store_fixture.h"

using namespace store_test;

namespace {

using TableBasics = TableTest;

struct LimitCase {
    const char *configured; /* EventSubscriptionsLimit, NULL: key missing */
    int attempts;
    int accepted;
};

class SubscriptionsLimitTest : public TableTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(SubscriptionsLimitTest, AddsBeyondTheLimitAreRefusedAndCreateNothing)
{
    const LimitCase &c = GetParam();
    set_limits("64", c.configured);

    int accepted = 0;
    for (int i = 0; i < c.attempts; i++) {
        subscribe_expression *expression = subscribe_expression_new();
        char *id = reinterpret_cast<char *>(0x1);
        tev_subscription *subscription = reinterpret_cast<tev_subscription *>(0x1);
        if (tev_subscriptions_table_add(table, expression, 60, &id, &subscription, 0, NULL)) {
            accepted++;
            g_free(id);
        } else {
            /* Nothing handed out, and the expression is still ours to free. */
            EXPECT_EQ(id, reinterpret_cast<char *>(0x1));
            EXPECT_EQ(subscription, reinterpret_cast<tev_subscription *>(0x1));
            subscribe_expression_free(expression);
        }
    }
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(int(g_hash_table_size(table->subscriptions)), c.accepted);
    /* A refused add arms no timer: one per accepted subscription. */
    g_mutex_lock(&table->lock);
    GList *values = g_hash_table_get_values(table->subscriptions);
    for (GList *l = values; l; l = l->next)
        EXPECT_NE(tev_subscription_get_expiry_source_id(static_cast<tev_subscription *>(l->data)),
                  0u);
    g_list_free(values);
    g_mutex_unlock(&table->lock);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SubscriptionsLimitTest,
    ::testing::Values(LimitCase{"2", 3, 2}, LimitCase{"0", 2, 0},
                      /* -1 is 4294967295 as an unsigned count: never refused */
                      LimitCase{"-1", 70, 70}, LimitCase{"-2", 70, 70},
                      /* not configured, or not a number: 64 */
                      LimitCase{NULL, 66, 64}, LimitCase{"many", 66, 64}),
    [](const ::testing::TestParamInfo<LimitCase> &info) {
        std::string name = info.param.configured ? info.param.configured : "missing";
        if (name[0] == '-')
            name = "minus" + name.substr(1);
        return "limit_" + name;
    });

TEST_F(TableBasics, AnEditedLimitTakesEffectAtTheNextAdd)
{
    set_limits("64", "1");
    std::string first;
    add(60, 0, &first);
    subscribe_expression *expression = subscribe_expression_new();
    EXPECT_FALSE(tev_subscriptions_table_add(table, expression, 60, NULL, NULL, 0, NULL));

    set_limits("64", "2");
    EXPECT_TRUE(tev_subscriptions_table_add(table, expression, 60, NULL, NULL, 0, NULL));
    EXPECT_EQ(g_hash_table_size(table->subscriptions), 2u);
}

TEST_F(TableBasics, IdsAreExactDecimalStrings)
{
    std::string id;
    tev_subscription *subscription = add(60, 0, &id);
    g_autofree char *expected =
        g_strdup_printf("%d", tev_subscription_get_consumer_subscription_id(subscription));
    EXPECT_EQ(id, expected);
    EXPECT_NE(tev_subscription_get_consumer_subscription_id(subscription), 0);
    /* The key of the table is the subscription's own string. */
    gpointer key = NULL;
    ASSERT_TRUE(g_hash_table_lookup_extended(table->subscriptions, id.c_str(), &key, NULL));
    EXPECT_EQ(key, tev_subscription_get_id(subscription));

    for (const std::string &other : {"0" + id, " " + id, id + " ", std::string("")}) {
        EXPECT_FALSE(tev_subscriptions_table_remove(table, other.c_str(), NULL)) << "'" << other << "'";
        EXPECT_FALSE(tev_subscriptions_table_renew(table, other.c_str(), time(NULL) + 10, NULL));
        EXPECT_FALSE(tev_subscriptions_table_set_synchronization_point(table, other.c_str(), NULL));
        GError *error = NULL;
        EXPECT_EQ(tev_subscriptions_table_attach_pull(table, other.c_str(), 5, NULL, &error), nullptr);
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(g_error_matches(error, TEV_TABLE_ERROR, TEV_TABLE_ERROR_NOT_FOUND));
        EXPECT_EQ(std::string(error->message),
                  "Subscriptions table do not contain subscription with id: " + other);
        g_error_free(error);
    }
    EXPECT_FALSE(g_main_context_pending(NULL)); /* nothing was scheduled */
    EXPECT_TRUE(is_in_table(id));
}

TEST_F(TableBasics, TheErrorDomainIsNamedAfterTheTable)
{
    EXPECT_EQ(tev_subscriptions_table_error_quark(),
              g_quark_from_string("SubscriptionsTableError"));
}

TEST_F(TableBasics, APushSubscriptionIsAttachedFromTheStart)
{
    std::string id;
    tev_subscription *subscription = add(60, 1, &id);
    EXPECT_TRUE(tev_subscription_is_attached(subscription));
    EXPECT_FALSE(tev_subscription_is_pull(subscription));

    GError *error = NULL;
    EXPECT_EQ(tev_subscriptions_table_attach_pull(table, id.c_str(), 5, NULL, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, TEV_TABLE_ERROR, TEV_TABLE_ERROR_ALREADY_ATTACHED));
    EXPECT_EQ(std::string(error->message),
              "Consumer is already attached to subscription id: " + id);
    g_error_free(error);

    /* The push sender's detach: not closing, so it stays in the table. */
    tev_subscriptions_table_detach(table, subscription);
    EXPECT_FALSE(tev_subscription_is_attached(subscription));
}

TEST_F(TableBasics, OnePullReaderAtATimeAndDetachLetsTheNextOneIn)
{
    std::string id;
    add(60, 0, &id);
    GError *error = NULL;
    tev_subscription *reader = tev_subscriptions_table_attach_pull(table, id.c_str(), 7, NULL, &error);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(error, nullptr);
    EXPECT_TRUE(tev_subscription_is_attached(reader));

    EXPECT_EQ(tev_subscriptions_table_attach_pull(table, id.c_str(), 30, NULL, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, TEV_TABLE_ERROR, TEV_TABLE_ERROR_ALREADY_ATTACHED));
    g_clear_error(&error);
    EXPECT_EQ(reader->pull_timeout, 7); /* the first reader's */

    tev_subscriptions_table_detach(table, reader);
    EXPECT_TRUE(is_in_table(id));
    tev_subscription *next = tev_subscriptions_table_attach_pull(table, id.c_str(), 30, NULL, &error);
    EXPECT_EQ(next, reader);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(next->pull_timeout, 30);
    tev_subscriptions_table_detach(table, next);
}

TEST_F(TableBasics, RemoveTakesOutAtOnceAndDestroysOnTheMainLoop)
{
    DestroyProbe probe;
    std::string id;
    tev_subscription *subscription = add(60, 0, &id);
    tev_subscription_set_push_context(subscription, probe.make_context());
    for (int i = 0; i < 2; i++)
        tev_subscription_event_cb(make_marked_event("tns1:StoreTest/Remove", i), subscription);

    EXPECT_TRUE(tev_subscriptions_table_remove(table, id.c_str(), NULL));
    EXPECT_FALSE(is_in_table(id));
    GError *error = NULL;
    EXPECT_EQ(tev_subscriptions_table_attach_pull(table, id.c_str(), 5, NULL, &error), nullptr);
    EXPECT_TRUE(g_error_matches(error, TEV_TABLE_ERROR, TEV_TABLE_ERROR_NOT_FOUND));
    g_clear_error(&error);
    EXPECT_FALSE(tev_subscriptions_table_remove(table, id.c_str(), NULL));

    /* Still alive until the main loop finalises it, with its messages. */
    EXPECT_EQ(probe.freed.load(), 0);
    EXPECT_EQ(g_async_queue_length(tev_subscription_get_queue(subscription)), 2);
    EXPECT_TRUE(run_until([&] { return probe.freed.load() == 1; }));
}

TEST_F(TableBasics, DetachOfAClosingSubscriptionDestroysIt)
{
    DestroyProbe probe;
    std::string id;
    add(60, 0, &id);
    GError *error = NULL;
    tev_subscription *reader = tev_subscriptions_table_attach_pull(table, id.c_str(), 5, NULL, &error);
    ASSERT_NE(reader, nullptr);
    tev_subscription_set_push_context(reader, probe.make_context());
    tev_subscription_event_cb(make_marked_event("tns1:StoreTest/Closing", 1), reader);

    EXPECT_TRUE(tev_subscriptions_table_remove(table, id.c_str(), NULL));
    run_pending(); /* finalisation closes it: a reader holds it */
    EXPECT_EQ(probe.freed.load(), 0);
    g_mutex_lock(&table->lock);
    EXPECT_TRUE(tev_subscription_is_closing(reader));
    g_mutex_unlock(&table->lock);

    /* The message first, then the stop item; both stay queued for detach. */
    tev_subscriptions_table_detach(table, reader);
    EXPECT_EQ(probe.freed.load(), 1);
}

TEST_F(TableBasics, TableFreeDestroysTheSubscriptionsStillInIt)
{
    DestroyProbe pull_probe, push_probe;
    tev_subscription *pull = add(60, 0);
    tev_subscription *push = add(60, 1);
    tev_subscription_set_push_context(pull, pull_probe.make_context());
    tev_subscription_set_push_context(push, push_probe.make_context());

    /* The host frees the table last, when no main-loop callback of the
     * service will run any more: drop the timers the way the host's loop
     * would never run them. */
    g_source_remove(tev_subscription_get_expiry_source_id(pull));
    g_source_remove(tev_subscription_get_expiry_source_id(push));
    tev_subscriptions_table_free(table);
    table = tev_subscriptions_table_new(); /* for TearDown */
    EXPECT_EQ(pull_probe.freed.load(), 1);
    EXPECT_EQ(push_probe.freed.load(), 1);
}

TEST_F(TableBasics, RenewTakesEffectOnTheMainLoop)
{
    DestroyProbe probe;
    std::string id;
    tev_subscription *subscription = add(300, 0, &id);
    tev_subscription_set_push_context(subscription, probe.make_context());
    guint first_timer = tev_subscription_get_expiry_source_id(subscription);

    time_t now = time(NULL);
    EXPECT_TRUE(tev_subscriptions_table_renew(table, id.c_str(), now - 5, NULL));
    /* The time is in force at once, the timer follows on the main loop. */
    EXPECT_EQ(tev_subscription_get_termination_time(subscription), now - 5);
    EXPECT_EQ(tev_subscription_get_expiry_source_id(subscription), first_timer);
    EXPECT_TRUE(is_in_table(id));

    /* A time that is over: re-armed for 0 seconds, then expired. */
    EXPECT_TRUE(run_until([&] { return probe.freed.load() == 1; }));
    EXPECT_FALSE(is_in_table(id));
}

TEST_F(TableBasics, RenewThenRemoveBeforeTheMainLoopRuns)
{
    DestroyProbe probe;
    std::string id;
    tev_subscription *subscription = add(300, 0, &id);
    tev_subscription_set_push_context(subscription, probe.make_context());
    EXPECT_TRUE(tev_subscriptions_table_renew(table, id.c_str(), time(NULL) + 600, NULL));
    EXPECT_TRUE(tev_subscriptions_table_remove(table, id.c_str(), NULL));
    run_pending(); /* the re-arm finds nothing; finalisation destroys it once */
    EXPECT_EQ(probe.freed.load(), 1);
}

TEST_F(TableBasics, SynchronizationPointRedeliversPropertyStates)
{
    std::string topic = declare_property("Sync");
    std::string id;
    tev_subscription *subscription = add(60, 0, &id);

    std::string marker_topic = declare_plain("SyncMarker");
    auto wait_for_marker = [&](int n, std::vector<tev_queue_item *> &items) {
        raise_plain(marker_topic, n);
        return run_until([&] {
            std::vector<tev_queue_item *> more = drain_queue(subscription);
            items.insert(items.end(), more.begin(), more.end());
            return !items.empty() && item_marker(items.back()) == n;
        });
    };

    raise_property(topic, "a", "true");
    raise_property(topic, "a", "true"); /* same state again: not delivered */
    std::vector<tev_queue_item *> items;
    ASSERT_TRUE(wait_for_marker(1, items));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]->property_operation, TEV_PROPERTY_INITIALIZED);
    free_items(items);

    EXPECT_TRUE(tev_subscriptions_table_set_synchronization_point(table, id.c_str(), NULL));
    ASSERT_TRUE(run_until([&] {
        std::vector<tev_queue_item *> more = drain_queue(subscription);
        items.insert(items.end(), more.begin(), more.end());
        return !items.empty();
    }));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]->property_operation, TEV_PROPERTY_INITIALIZED);
    EXPECT_STREQ(tev_queue_item_get_topic(items[0]), topic.c_str());
    free_items(items);
}

} // namespace

/* ---- ownership ------------------------------------------------------------ */

namespace owners {

const tev_requester alice = {"alice", 0, NULL};
const tev_requester bob = {"bob", 0, NULL};
const tev_requester anonymous = {"", 0, NULL};
const tev_requester admin = {"admin", 1, NULL};

/* What each operation on @id finds for @requester: 1 found, 0 as unknown. */
struct Seen {
    int renew, synchronize, attach, remove;
};

Seen
operations_on(tev_subscriptions_table *table, const std::string &id, const tev_requester *requester)
{
    Seen seen;
    seen.renew = tev_subscriptions_table_renew(table, id.c_str(), time(NULL) + 60, requester);
    seen.synchronize = tev_subscriptions_table_set_synchronization_point(table, id.c_str(), requester);
    g_autoptr(GError) error = NULL;
    tev_subscription *reader =
        tev_subscriptions_table_attach_pull(table, id.c_str(), 1, requester, &error);
    /* A push subscription has its reader: only a requester that may see it
     * learns so; the others are told the id is unknown. */
    seen.attach = reader || g_error_matches(error, TEV_TABLE_ERROR, TEV_TABLE_ERROR_ALREADY_ATTACHED);
    if (reader)
        tev_subscriptions_table_detach(table, reader);
    else
        EXPECT_TRUE(error) << requester->account;
    seen.remove = tev_subscriptions_table_remove(table, id.c_str(), requester);
    return seen;
}

} // namespace owners

TEST_F(TableBasics, AnotherAccountsSubscriptionIsAnUnknownId)
{
    using namespace owners;
    const struct {
        const tev_requester *maker;
        const tev_requester *requester;
        int sees;
    } cases[] = {
        {&alice, &alice, 1},     {&alice, &bob, 0},         {&alice, &anonymous, 0},
        {&alice, &admin, 1},     {&anonymous, &anonymous, 1}, {&anonymous, &alice, 0},
        {&admin, &alice, 0},     {&alice, nullptr, 1},      /* the service itself */
    };
    for (int is_push = 0; is_push <= 1; is_push++) {
        for (const auto &c : cases) {
            char *raw = NULL;
            tev_subscription *subscription = NULL;
            ASSERT_TRUE(tev_subscriptions_table_add(table, subscribe_expression_new(), 60, &raw,
                                                    &subscription, is_push, c.maker));
            std::string id = raw;
            g_free(raw);
            std::string what = std::string(c.maker->account) + " by " +
                               (c.requester ? c.requester->account : "(service)") +
                               (is_push ? ", push" : ", pull point");
            Seen seen = operations_on(table, id, c.requester);
            EXPECT_EQ(seen.renew, c.sees) << what;
            EXPECT_EQ(seen.synchronize, c.sees) << what;
            EXPECT_EQ(seen.attach, c.sees) << what;
            EXPECT_EQ(seen.remove, c.sees) << what;
            EXPECT_EQ(is_in_table(id), !c.sees) << what;
            /* The owner still finds what another account could not touch. */
            if (!c.sees) {
                EXPECT_TRUE(tev_subscriptions_table_remove(table, id.c_str(), c.maker)) << what;
            }
            run_pending();
            /* A push subscription is closed, not destroyed: its sender's
             * detach destroys it. */
            if (is_push)
                tev_subscriptions_table_detach(table, subscription);
        }
    }
}

struct ShareCase {
    const char *limit;      /* EventSubscriptionsLimit */
    int per_account;        /* what one account below Administrator may hold (half) */
};

class AccountShareTest : public TableTest, public ::testing::WithParamInterface<ShareCase> {};

/* One account fills its share; the others, and administrators, are still
 * served up to the limit, and an account that ends one may make one. */
TEST_P(AccountShareTest, OneAccountHoldsAtMostItsShare)
{
    using namespace owners;
    const ShareCase &c = GetParam();
    set_limits("64", c.limit);

    auto try_add = [&](const tev_requester *requester, std::string *out_id = nullptr) {
        subscribe_expression *expression = subscribe_expression_new();
        char *id = NULL;
        if (tev_subscriptions_table_add(table, expression, 60, &id, NULL, 0, requester)) {
            if (out_id)
                *out_id = id;
            g_free(id);
            return true;
        }
        subscribe_expression_free(expression);
        return false;
    };

    std::string first;
    for (int i = 0; i < c.per_account; i++)
        ASSERT_TRUE(try_add(&alice, i == 0 ? &first : nullptr)) << i;
    EXPECT_FALSE(try_add(&alice)) << "beyond the share";
    EXPECT_TRUE(try_add(&bob)) << "another account is still served";
    EXPECT_TRUE(try_add(&admin)) << "administrators are not bound by the share";

    EXPECT_TRUE(tev_subscriptions_table_remove(table, first.c_str(), &alice));
    EXPECT_TRUE(try_add(&alice)) << "the ended one's place is free again";
    EXPECT_FALSE(try_add(&alice));
}

INSTANTIATE_TEST_SUITE_P(
    Shares, AccountShareTest,
    ::testing::Values(ShareCase{"64", 32}, ShareCase{"7", 3}, ShareCase{"3", 1}),
    [](const ::testing::TestParamInfo<ShareCase> &info) {
        return "limit_" + std::string(info.param.limit);
    });

/* Half, but never below one; no limit has no share. */
TEST_F(TableBasics, ShareOfTheLimit)
{
    EXPECT_EQ(tev_subscriptions_account_limit(-1), -1);
    EXPECT_EQ(tev_subscriptions_account_limit(0), 0);
    EXPECT_EQ(tev_subscriptions_account_limit(1), 1);
    EXPECT_EQ(tev_subscriptions_account_limit(64), 32);
}
