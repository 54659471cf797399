/* SIGHUP: the settings that can change while the daemon runs are taken
 * from the configuration file again: access (UsersFile, AllowAnonymous,
 * CreatedWindow), the declarations file, the subscription caps
 * (MaxSubscriptionLifetime, MaxPullTimeout, AccountSubscriptionsShare) and
 * LogLevel.  Everything else
 * (listen addresses, threads, plug-ins, ...) is kept, and a change to it
 * is logged as waiting for a restart.
 *
 * Runs on main()'s thread, between sigwait() calls; the running
 * configuration is that thread's alone, so no lock guards it.  The
 * access settings and the framework's declarations have locks of their
 * own for the threads that read them.
 */
#include <string.h>

#include <utility>

#include "wsd.h"
#include "reload.h"
#include "config.h"
#include "log.h"
#include "eventfw.h"

/* The topics the declarations file declared when it was last loaded, so
 * that a reload withdraws the ones taken out of the file; topics declared
 * through the control socket are left alone.  (owned, char *) */
static GPtrArray *file_topics;

/* Returns: (transfer full) the topic groups of the declarations @path. */
static GPtrArray *
topics_of(const char *path)
{
    GPtrArray *topics = g_ptr_array_new_with_free_func(g_free);
    g_autoptr(GKeyFile) file = g_key_file_new();
    if (!g_key_file_load_from_file(file, path, G_KEY_FILE_NONE, NULL))
        return topics;
    g_auto(GStrv) groups = g_key_file_get_groups(file, NULL);
    for (char **g = groups; *g; g++)
        if (strcmp(*g, "Namespaces") != 0)
            g_ptr_array_add(topics, g_strdup(*g));
    return topics;
}

static gboolean
contains(const GPtrArray *list, const char *text)
{
    for (guint i = 0; list && i < list->len; i++)
        if (strcmp(static_cast<const char *>(list->pdata[i]), text) == 0)
            return TRUE;
    return FALSE;
}

gboolean
wsd_declarations_load(const char *path, guint *withdrawn, GError **error)
{
    if (withdrawn)
        *withdrawn = 0;
    g_autoptr(GPtrArray) topics = path ? topics_of(path) : g_ptr_array_new_with_free_func(g_free);
    if (path && !event_framework_load_declarations(path, error))
        return FALSE;
    for (guint i = 0; file_topics && i < file_topics->len; i++) {
        const char *topic = static_cast<const char *>(file_topics->pdata[i]);
        if (!contains(topics, topic) && event_framework_withdraw(topic, NULL) && withdrawn)
            (*withdrawn)++;
    }
    g_clear_pointer(&file_topics, g_ptr_array_unref);
    file_topics = static_cast<GPtrArray *>(g_steal_pointer(&topics));
    return TRUE;
}

void
wsd_declarations_forget(void)
{
    g_clear_pointer(&file_topics, g_ptr_array_unref);
}


static gboolean
same_list(const GPtrArray *a, const GPtrArray *b)
{
    if (!a || !b)
        return a == b;
    if (a->len != b->len)
        return FALSE;
    for (guint i = 0; i < a->len; i++)
        if (strcmp(static_cast<const char *>(a->pdata[i]), static_cast<const char *>(b->pdata[i])) != 0)
            return FALSE;
    return TRUE;
}

static gboolean
same_value(wsd_config *a, wsd_config *b, const wsd_config_key *row)
{
    switch (row->type) {
    case WSD_CONFIG_INT:
        return WSD_CONFIG_FIELD(a, row, int) == WSD_CONFIG_FIELD(b, row, int);
    case WSD_CONFIG_BOOL:
        return !WSD_CONFIG_FIELD(a, row, gboolean) == !WSD_CONFIG_FIELD(b, row, gboolean);
    case WSD_CONFIG_STRING:
    case WSD_CONFIG_CHOICE:
    case WSD_CONFIG_FILE:
    case WSD_CONFIG_PATH:
        return g_strcmp0(WSD_CONFIG_FIELD(a, row, char *), WSD_CONFIG_FIELD(b, row, char *)) == 0;
    case WSD_CONFIG_LIST:
    case WSD_CONFIG_FILE_LIST:
        return same_list(WSD_CONFIG_FIELD(a, row, GPtrArray *), WSD_CONFIG_FIELD(b, row, GPtrArray *));
    }
    return FALSE;
}

/* Moves the value of @row from @from into @to (the old one goes to @from,
 * and is freed with it). */
static void
swap_value(wsd_config *to, wsd_config *from, const wsd_config_key *row)
{
    switch (row->type) {
    case WSD_CONFIG_INT:
        std::swap(WSD_CONFIG_FIELD(to, row, int), WSD_CONFIG_FIELD(from, row, int));
        return;
    case WSD_CONFIG_BOOL:
        std::swap(WSD_CONFIG_FIELD(to, row, gboolean), WSD_CONFIG_FIELD(from, row, gboolean));
        return;
    case WSD_CONFIG_STRING:
    case WSD_CONFIG_CHOICE:
    case WSD_CONFIG_FILE:
    case WSD_CONFIG_PATH:
        std::swap(WSD_CONFIG_FIELD(to, row, char *), WSD_CONFIG_FIELD(from, row, char *));
        return;
    case WSD_CONFIG_LIST:
    case WSD_CONFIG_FILE_LIST:
        std::swap(WSD_CONFIG_FIELD(to, row, GPtrArray *), WSD_CONFIG_FIELD(from, row, GPtrArray *));
        return;
    }
}

void
wsd_reload(wsd_config *running)
{
    g_autoptr(GError) error = NULL;
    wsd_config fresh;
    if (!wsd_config_load(&fresh, running->path, &error)) {
        g_auto(GStrv) lines = g_strsplit(error->message, "\n", -1);
        g_autofree char *problems = g_strjoinv("; ", lines);
        g_warning("reload: cannot read the configuration %s: %s; nothing changed", running->path, problems);
        return;
    }
    /* --listen given at start stays in force. */
    g_ptr_array_unref(fresh.listen);
    fresh.listen = g_ptr_array_ref(running->listen);

    for (guint i = 0; i < fresh.unknown_keys->len; i++)
        g_warning("%s: %s: unknown key, ignored", running->path,
                  static_cast<const char *>(fresh.unknown_keys->pdata[i]));
    g_autoptr(GPtrArray) missing = wsd_config_check_files(&fresh, TRUE);
    for (guint i = 0; i < missing->len; i++)
        g_warning("%s: %s", running->path, static_cast<const char *>(missing->pdata[i]));

    g_autoptr(GString) done = g_string_new(NULL);
    g_autoptr(GString) failed = g_string_new(NULL);

    wsd_access_settings access = {fresh.users_file, fresh.allow_anonymous, fresh.created_window};
    if (wsd_access_configure(&access, &error)) {
        g_string_append_printf(done, "%saccess (users file %s)", done->len ? ", " : "",
                               fresh.users_file ? fresh.users_file : "none");
        if (fresh.allow_anonymous && !running->allow_anonymous)
            g_warning("AllowAnonymous is set: every operation is open to everybody; "
                      "never use this on a device that a network can reach");
    } else {
        g_string_append_printf(failed, "%saccess kept: %s", failed->len ? "; " : "", error->message);
        g_clear_error(&error);
        /* What failed keeps its running values. */
        std::swap(fresh.users_file, running->users_file);
        fresh.allow_anonymous = running->allow_anonymous;
        fresh.created_window = running->created_window;
    }

    guint withdrawn = 0;
    if (wsd_declarations_load(fresh.declarations_file, &withdrawn, &error)) {
        g_string_append_printf(done, "%sdeclarations (%s", done->len ? ", " : "",
                               fresh.declarations_file ? fresh.declarations_file : "none");
        if (withdrawn)
            g_string_append_printf(done, ", %u topic(s) withdrawn", withdrawn);
        g_string_append_c(done, ')');
    } else {
        g_string_append_printf(failed, "%sdeclarations kept: %s", failed->len ? "; " : "", error->message);
        g_clear_error(&error);
        std::swap(fresh.declarations_file, running->declarations_file);
    }

    /* In force for the next request; what is granted already stays. */
    wsd_subscription_caps caps = {fresh.max_subscription_lifetime, fresh.max_pull_timeout,
                                  fresh.account_subscriptions_share};
    wsd_subscription_caps_configure(&caps);
    g_string_append_printf(done, "%ssubscription caps", done->len ? ", " : "");

    wsd_log_set_level(fresh.log_level);
    g_string_append_printf(done, "%slog level %s", done->len ? ", " : "", fresh.log_level);

    /* Take the reloadable values; list the others that changed. */
    g_autoptr(GString) restart = g_string_new(NULL);
    gsize n = 0;
    const wsd_config_key *rows = wsd_config_keys(&n);
    for (gsize i = 0; i < n; i++) {
        if (rows[i].flags & WSD_CONFIG_RELOADABLE)
            swap_value(running, &fresh, &rows[i]);
        else if (!same_value(running, &fresh, &rows[i]))
            g_string_append_printf(restart, "%s[%s] %s", restart->len ? ", " : "", rows[i].group, rows[i].key);
    }
    wsd_config_clear(&fresh);

    g_message("reloaded %s: %s", running->path, done->str);
    if (failed->len)
        g_warning("reload: %s", failed->str);
    if (restart->len)
        g_message("reload: changed, in force after a restart: %s", restart->str);
}
