/* The users file: who may authenticate, with which password and ONVIF user
 * level.
 *
 * Format (GLib key file), one group per user, the group name being the
 * user name:
 *
 *     [admin]
 *     Password=...
 *     Level=Administrator
 *
 *     [viewer]
 *     Password=...
 *     Level=User
 *
 * Level is Administrator, Operator or User (any case).  Passwords are kept
 * as written, because both WS-Security PasswordDigest and HTTP digest
 * compute over the password itself: the file must be readable by the
 * daemon alone (a warning is logged when others may read it).  A user
 * without Password, with an empty one, or with an unknown Level is left
 * out with a warning naming the user and the reason; passwords are never
 * logged.
 *
 * Loaded by wsd_access_configure on the daemon's start-up thread; a loaded
 * set is immutable and shared by reference with the worker threads.
 */
#include <string.h>
#include <sys/stat.h>

#include "wsd.h"

struct wsd_users {
    gint ref_count;
    GHashTable *by_name;   /* char * name -> wsd_user *, both owned */
};

typedef struct wsd_user {
    char *password;
    wsd_user_level level;
} wsd_user;

static void
wsd_user_free(gpointer data)
{
    wsd_user *user = static_cast<wsd_user *>(data);
    if (user->password) {
        /* Do not leave the secret in freed memory. */
        memset(user->password, 0, strlen(user->password));
        g_clear_pointer(&user->password, g_free);
    }
    g_free(user);
}

static wsd_users *
wsd_users_new_empty(void)
{
    wsd_users *users = g_new0(wsd_users, 1);
    users->ref_count = 1;
    users->by_name = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, wsd_user_free);
    return users;
}

gboolean
wsd_user_level_from_text(const char *text, wsd_user_level *out_level)
{
    static const struct {
        const char *name;
        wsd_user_level level;
    } levels[] = {
        {"Administrator", WSD_USER_LEVEL_ADMINISTRATOR},
        {"Operator", WSD_USER_LEVEL_OPERATOR},
        {"User", WSD_USER_LEVEL_USER},
    };
    if (!text)
        return FALSE;
    for (const auto &entry : levels) {
        if (g_ascii_strcasecmp(text, entry.name) == 0) {
            *out_level = entry.level;
            return TRUE;
        }
    }
    return FALSE;
}

wsd_users *
wsd_users_load(const char *path, GError **error)
{
    g_return_val_if_fail(path != NULL, NULL);
    g_autoptr(GKeyFile) file = g_key_file_new();
    if (!g_key_file_load_from_file(file, path, G_KEY_FILE_NONE, error))
        return NULL;

    struct stat st;
    if (stat(path, &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)))
        g_warning("Users file %s can be read by other users than the daemon's", path);

    wsd_users *users = wsd_users_new_empty();
    gsize n_groups = 0;
    g_auto(GStrv) groups = g_key_file_get_groups(file, &n_groups);
    for (gsize i = 0; i < n_groups; i++) {
        const char *name = groups[i];
        g_autofree char *password = g_key_file_get_value(file, name, "Password", NULL);
        g_autofree char *level_text = g_key_file_get_string(file, name, "Level", NULL);
        wsd_user_level level;
        if (!*name) {
            g_warning("Users file %s: a user without name is ignored", path);
        } else if (!password || !*password) {
            g_warning("Users file %s: user %s has no password and is ignored", path, name);
        } else if (!wsd_user_level_from_text(level_text, &level)) {
            g_warning("Users file %s: user %s has no valid Level (Administrator, Operator, User) "
                      "and is ignored", path, name);
        } else {
            wsd_user *user = g_new0(wsd_user, 1);
            user->password = g_steal_pointer(&password);
            user->level = level;
            g_hash_table_replace(users->by_name, g_strdup(name), user);
        }
        if (password)
            memset(password, 0, strlen(password));
    }
    return users;
}

wsd_users *
wsd_users_ref(wsd_users *users)
{
    g_atomic_int_inc(&users->ref_count);
    return users;
}

void
wsd_users_unref(wsd_users *users)
{
    if (users && g_atomic_int_dec_and_test(&users->ref_count)) {
        g_hash_table_unref(users->by_name);
        g_free(users);
    }
}

guint
wsd_users_count(const wsd_users *users)
{
    return users ? g_hash_table_size(users->by_name) : 0;
}

gboolean
wsd_users_lookup(const wsd_users *users, const char *name, const char **out_password,
                 wsd_user_level *out_level)
{
    if (!users || !name)
        return FALSE;
    const wsd_user *user = static_cast<const wsd_user *>(g_hash_table_lookup(users->by_name, name));
    if (!user)
        return FALSE;
    *out_password = user->password;
    *out_level = user->level;
    return TRUE;
}
