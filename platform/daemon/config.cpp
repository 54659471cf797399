/* The daemon's configuration: one GLib key file (config/wsd.conf documents
 * every key), read through the table of known keys (config_keys.cpp).
 * Read by main() on the start-up thread before any other thread runs, and
 * again on SIGHUP into a fresh wsd_config; a wsd_config is read-only once
 * loaded.
 *
 * Relative paths in the file are taken from the file's own folder, so a
 * configuration and the files it names can move together.
 */
#include <errno.h>
#include <string.h>

#include <glib/gstdio.h>

#include "config.h"


static const wsd_config_key *
find_key(const char *group, const char *key)
{
    gsize n = 0;
    const wsd_config_key *rows = wsd_config_keys(&n);
    for (gsize i = 0; i < n; i++)
        if (strcmp(rows[i].group, group) == 0 && strcmp(rows[i].key, key) == 0)
            return &rows[i];
    return NULL;
}

/* Returns: (transfer full) the stripped value, NULL when absent or empty. */
static char *
get_text(GKeyFile *file, const wsd_config_key *row)
{
    g_autofree char *value = g_key_file_get_string(file, row->group, row->key, NULL);
    if (value)
        g_strstrip(value);
    if (!value || !*value)
        return NULL;
    return g_steal_pointer(&value);
}

/* Returns: (transfer full) the non-empty items of @values. */
static GPtrArray *
non_empty(char **values)
{
    GPtrArray *list = g_ptr_array_new_with_free_func(g_free);
    for (char **v = values; v && *v; v++) {
        g_strstrip(*v);
        if (**v)
            g_ptr_array_add(list, g_strdup(*v));
    }
    return list;
}

/* Returns: (transfer full) the items of a list value (';'-separated, as the
 * key file writes lists); an absent key gives an empty list. */
static GPtrArray *
get_list(GKeyFile *file, const wsd_config_key *row)
{
    g_auto(GStrv) values = g_key_file_get_string_list(file, row->group, row->key, NULL, NULL);
    return non_empty(values);
}

/* Returns: (transfer full) @path made absolute against @base, or NULL for
 * an empty one. */
static char *
resolve_path(const char *base, const char *path)
{
    if (!path || !*path)
        return NULL;
    return g_canonicalize_filename(path, base);
}

static void
refuse(GString *errors, GKeyFile *file, const wsd_config_key *row, const char *why)
{
    g_autofree char *value = g_key_file_get_value(file, row->group, row->key, NULL);
    g_string_append_printf(errors, "[%s] %s: \"%s\" %s\n", row->group, row->key, value ? value : "", why);
}

/* Fills the field of @row; on a value it cannot use, appends a line that
 * names the setting to @errors and leaves the default in the field. */
static void
read_row(wsd_config *config, GKeyFile *file, const wsd_config_key *row, const char *base,
         GString *errors)
{
    gboolean present = g_key_file_has_key(file, row->group, row->key, NULL);
    g_autoptr(GError) local = NULL;
    switch (row->type) {
    case WSD_CONFIG_INT: {
        int value = row->int_default;
        if (row->inherit) {
            const wsd_config_key *from = find_key(row->group, row->inherit);
            g_assert(from && from->type == WSD_CONFIG_INT && from < row);
            value = WSD_CONFIG_FIELD(config, from, int);
        }
        WSD_CONFIG_FIELD(config, row, int) = value;
        if (!present)
            return;
        value = g_key_file_get_integer(file, row->group, row->key, &local);
        if (local) {
            refuse(errors, file, row, "is not an integer");
        } else if (value < row->min || value > row->max) {
            g_string_append_printf(errors, "[%s] %s: %d is not within %d..%d\n", row->group, row->key,
                                   value, row->min, row->max);
        } else {
            WSD_CONFIG_FIELD(config, row, int) = value;
        }
        return;
    }
    case WSD_CONFIG_BOOL: {
        WSD_CONFIG_FIELD(config, row, gboolean) = row->int_default;
        if (!present)
            return;
        gboolean value = g_key_file_get_boolean(file, row->group, row->key, &local);
        if (local)
            refuse(errors, file, row, "is not a boolean (true or false)");
        else
            WSD_CONFIG_FIELD(config, row, gboolean) = value;
        return;
    }
    case WSD_CONFIG_STRING:
    case WSD_CONFIG_CHOICE: {
        g_autofree char *value = get_text(file, row);
        if (value && row->type == WSD_CONFIG_CHOICE && !g_strv_contains(row->choices, value)) {
            g_autofree char *known = g_strjoinv(", ", const_cast<char **>(row->choices));
            g_string_append_printf(errors, "[%s] %s: \"%s\" is not one of %s\n", row->group, row->key,
                                   value, known);
            g_clear_pointer(&value, g_free);
        }
        WSD_CONFIG_FIELD(config, row, char *) = value ? g_steal_pointer(&value) : g_strdup(row->text_default);
        return;
    }
    case WSD_CONFIG_LIST: {
        GPtrArray *list = get_list(file, row);
        if (list->len == 0 && row->text_default) {
            g_auto(GStrv) fallback = g_strsplit(row->text_default, ";", -1);
            g_ptr_array_unref(list);
            list = non_empty(fallback);
        }
        WSD_CONFIG_FIELD(config, row, GPtrArray *) = list;
        return;
    }
    case WSD_CONFIG_FILE_LIST: {
        g_autoptr(GPtrArray) items = get_list(file, row);
        GPtrArray *list = g_ptr_array_new_with_free_func(g_free);
        for (guint i = 0; i < items->len; i++)
            g_ptr_array_add(list, resolve_path(base, static_cast<char *>(items->pdata[i])));
        WSD_CONFIG_FIELD(config, row, GPtrArray *) = list;
        return;
    }
    case WSD_CONFIG_FILE:
    case WSD_CONFIG_PATH: {
        g_autofree char *value = get_text(file, row);
        WSD_CONFIG_FIELD(config, row, char *) = resolve_path(base, value);
        return;
    }
    }
    g_assert_not_reached();
}

static void
find_unknown_keys(wsd_config *config, GKeyFile *file)
{
    config->unknown_keys = g_ptr_array_new_with_free_func(g_free);
    g_auto(GStrv) groups = g_key_file_get_groups(file, NULL);
    for (char **g = groups; *g; g++) {
        g_auto(GStrv) keys = g_key_file_get_keys(file, *g, NULL, NULL);
        for (char **k = keys; keys && *k; k++)
            if (!find_key(*g, *k))
                g_ptr_array_add(config->unknown_keys, g_strdup_printf("[%s] %s", *g, *k));
    }
}

gboolean
wsd_config_load(wsd_config *config, const char *path, GError **error)
{
    g_return_val_if_fail(config && path, FALSE);
    memset(config, 0, sizeof *config);

    g_autoptr(GKeyFile) file = g_key_file_new();
    if (!g_key_file_load_from_file(file, path, G_KEY_FILE_NONE, error))
        return FALSE;

    g_autofree char *absolute = g_canonicalize_filename(path, NULL);
    g_autofree char *base = g_path_get_dirname(absolute);
    config->path = g_strdup(path);

    g_autoptr(GString) errors = g_string_new(NULL);
    gsize n = 0;
    const wsd_config_key *rows = wsd_config_keys(&n);
    for (gsize i = 0; i < n; i++)
        read_row(config, file, &rows[i], base, errors);
    find_unknown_keys(config, file);

    if (errors->len > 0) {
        /* Reported along, so that one look at the error shows every
         * problem of the file. */
        for (guint i = 0; i < config->unknown_keys->len; i++)
            g_string_append_printf(errors, "%s: unknown key\n",
                                   static_cast<const char *>(config->unknown_keys->pdata[i]));
        g_string_truncate(errors, errors->len - 1);
        g_set_error_literal(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE, errors->str);
        wsd_config_clear(config);
        return FALSE;
    }
    return TRUE;
}

static void
check_file(GPtrArray *problems, const wsd_config_key *row, const char *file)
{
    if (g_access(file, R_OK) == 0 && !g_file_test(file, G_FILE_TEST_IS_DIR))
        return;
    const char *reason = g_file_test(file, G_FILE_TEST_IS_DIR) ? "is a folder" : g_strerror(errno);
    g_ptr_array_add(problems, g_strdup_printf("[%s] %s: %s: %s", row->group, row->key, file, reason));
}

GPtrArray *
wsd_config_check_files(const wsd_config *config, gboolean warn_only)
{
    GPtrArray *problems = g_ptr_array_new_with_free_func(g_free);
    gsize n = 0;
    const wsd_config_key *rows = wsd_config_keys(&n);
    for (gsize i = 0; i < n; i++) {
        const wsd_config_key *row = &rows[i];
        if (!(row->flags & WSD_CONFIG_MISSING_WARNS) != !warn_only)
            continue;
        if (row->type == WSD_CONFIG_FILE) {
            const char *file = WSD_CONFIG_CFIELD(config, row, char *);
            if (file)
                check_file(problems, row, file);
        } else if (row->type == WSD_CONFIG_FILE_LIST) {
            const GPtrArray *files = WSD_CONFIG_CFIELD(config, row, GPtrArray *);
            for (guint j = 0; files && j < files->len; j++)
                check_file(problems, row, static_cast<const char *>(files->pdata[j]));
        }
    }
    return problems;
}

void
wsd_config_set_listen(wsd_config *config, char **addresses)
{
    if (!addresses || !*addresses)
        return;
    g_ptr_array_set_size(config->listen, 0);
    for (char **a = addresses; *a; a++)
        g_ptr_array_add(config->listen, g_strdup(*a));
}

void
wsd_config_clear(wsd_config *config)
{
    gsize n = 0;
    const wsd_config_key *rows = wsd_config_keys(&n);
    for (gsize i = 0; i < n; i++) {
        switch (rows[i].type) {
        case WSD_CONFIG_STRING:
        case WSD_CONFIG_CHOICE:
        case WSD_CONFIG_FILE:
        case WSD_CONFIG_PATH:
            g_clear_pointer(&WSD_CONFIG_FIELD(config, &rows[i], char *), g_free);
            break;
        case WSD_CONFIG_LIST:
        case WSD_CONFIG_FILE_LIST:
            g_clear_pointer(&WSD_CONFIG_FIELD(config, &rows[i], GPtrArray *), g_ptr_array_unref);
            break;
        case WSD_CONFIG_INT:
        case WSD_CONFIG_BOOL:
            break;
        }
    }
    g_clear_pointer(&config->path, g_free);
    g_clear_pointer(&config->unknown_keys, g_ptr_array_unref);
}
