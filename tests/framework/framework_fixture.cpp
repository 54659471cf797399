/* The framework test fixture and collector (see framework_fixture.h). */
#include "framework_fixture.h"

Seen
seen_of(const event *e)
{
    Seen seen;
    seen.topic = event_get_topic_text(e) ? event_get_topic_text(e) : "";
    seen.property = event_is_property(e) != 0;
    for (int i = 0; i < event_get_key_count(e); i++) {
        const char *value = event_get_value_at(e, i);
        seen.values[event_get_key_at(e, i)] = value ? value : "(none)";
    }
    seen.thread = g_thread_self();
    return seen;
}

Collector::~Collector()
{
    for (event_notification *n : notifications_)
        notification_free(n);
}

void
Collector::event_cb(event *e, void *user_data)
{
    Collector *self = static_cast<Collector *>(user_data);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->events_.push_back(seen_of(e));
    self->log_.push_back(line_of("event", self->events_.back()));
    event_free(e);
}

void
Collector::notification_cb(event_notification *n, void *user_data)
{
    Collector *self = static_cast<Collector *>(user_data);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->withdrawn_.push_back(seen_of(notification_get_declaration(n)));
    self->log_.push_back(line_of("withdrawn", self->withdrawn_.back()));
    self->notifications_.push_back(n);
}

std::vector<Seen>
Collector::events()
{
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
}

std::vector<std::string>
Collector::log()
{
    std::lock_guard<std::mutex> guard(lock_);
    return log_;
}

std::vector<Seen>
Collector::withdrawn()
{
    std::lock_guard<std::mutex> guard(lock_);
    return withdrawn_;
}

std::vector<event_notification *>
Collector::take_notifications()
{
    std::lock_guard<std::mutex> guard(lock_);
    return std::exchange(notifications_, {});
}

void
FrameworkTest::SetUp()
{
    event_framework_init();
    consumer_ = event_consumer_new("test");
    everything_ = subscribe_expression_new();
}

void
FrameworkTest::TearDown()
{
    event_consumer_free(consumer_);
    subscribe_expression_free(everything_);
    event_framework_shutdown();
}

void
FrameworkTest::declare(const char *topic, bool property, const std::vector<std::string> &source,
                       const std::vector<std::string> &data, const std::vector<std::string> &key)
{
    event *declaration = event_new(topic);
    event_set_is_property(declaration, property);
    g_autoptr(GError) error = NULL;
    for (const auto &item : source)
        ASSERT_TRUE(event_declaration_add_item(declaration, "Source", item.c_str(), &error)) << error->message;
    for (const auto &item : key)
        ASSERT_TRUE(event_declaration_add_item(declaration, "Key", item.c_str(), &error)) << error->message;
    for (const auto &item : data)
        ASSERT_TRUE(event_declaration_add_item(declaration, "Data", item.c_str(), &error)) << error->message;
    ASSERT_TRUE(event_framework_declare(declaration, &error)) << error->message;
}

std::string
FrameworkTest::raise(const char *topic, const Items &items)
{
    std::vector<const char *> names, values;
    for (const auto &item : items) {
        names.push_back(item.first.c_str());
        values.push_back(item.second.c_str());
    }
    g_autoptr(GError) error = NULL;
    if (event_framework_raise(topic, names.data(), values.data(), static_cast<int>(items.size()), &error))
        return "";
    EXPECT_NE(error, nullptr);
    return error ? error->message : "(no error set)";
}

int
FrameworkTest::subscribe(Collector &collector)
{
    return event_consumer_subscribe_full(consumer_, everything_, Collector::event_cb,
                                         Collector::notification_cb, &collector);
}

std::string
source_path(const char *relative)
{
    return std::string(TEV_SOURCE_DIR) + "/" + relative;
}

std::string
line_of(const char *kind, const Seen &seen)
{
    std::string line = std::string(kind) + " " + seen.topic;
    for (const auto &value : seen.values)
        line += " " + value.first + "=" + value.second;
    return line;
}

Gate::Gate()
{
    g_mutex_init(&lock_);
    g_cond_init(&cond_);
}

Gate::~Gate()
{
    g_cond_clear(&cond_);
    g_mutex_clear(&lock_);
}

void
Gate::event_cb(event *e, void *user_data)
{
    Gate *self = static_cast<Gate *>(user_data);
    g_mutex_lock(&self->lock_);
    self->entered_ = true;
    g_cond_broadcast(&self->cond_);
    /* Generous, so that a test that forgot to open ends instead of hanging. */
    gint64 deadline = g_get_monotonic_time() + 60 * G_TIME_SPAN_SECOND;
    while (!self->open_ && !self->timed_out_)
        if (!g_cond_wait_until(&self->cond_, &self->lock_, deadline))
            self->timed_out_ = true;
    g_mutex_unlock(&self->lock_);
    event_free(e);
}

void
Gate::wait_entered()
{
    g_mutex_lock(&lock_);
    while (!entered_)
        g_cond_wait(&cond_, &lock_);
    g_mutex_unlock(&lock_);
}

void
Gate::open()
{
    g_mutex_lock(&lock_);
    open_ = true;
    g_cond_broadcast(&cond_);
    g_mutex_unlock(&lock_);
}

bool
Gate::timed_out()
{
    g_mutex_lock(&lock_);
    bool timed_out = timed_out_;
    g_mutex_unlock(&lock_);
    return timed_out;
}
