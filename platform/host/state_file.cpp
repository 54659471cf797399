/* State files that cannot lie: what the daemon keeps across restarts (the
 * broker entries, the discovery endpoint) written so that a cut or an
 * altered file is seen when it is read again.
 *
 * A file is a first line naming its form, the body, and a closing record
 * written last:
 *
 *     # wsd state file: the [Integrity] record below closes it
 *     ...body...
 *     [Integrity]
 *     SHA256=<64 hex digits of every byte before "[Integrity]">
 *
 * The first line is a comment and the record a group, so a body that is a
 * key file stays one.  A file cut anywhere, or changed by a byte, fails the
 * check.  A file written before this form (no first line) is read as it is
 * and said to be of the older form, for its owner to rewrite.
 *
 * Files are replaced atomically (a temporary renamed over the old file,
 * synced first), readable by the daemon's user only; the temporaries of a
 * write that a stop interrupted are removed by
 * wsd_state_file_remove_temporaries() at start.
 *
 * Pure but for the file system; callable from any thread.
 */
#include <string.h>

#include <glib/gstdio.h>

#include "wsd.h"

#define STATE_HEADER "# wsd state file: the [Integrity] record below closes it\n"
#define STATE_RECORD "[Integrity]\nSHA256="
/* The record: its group line and key, 64 hex digits and a line feed. */
#define STATE_RECORD_LENGTH (sizeof STATE_RECORD - 1 + 64 + 1)

G_DEFINE_QUARK(wsd-state-file-error-quark, wsd_state_file_error)

char *
wsd_state_file_read(const char *path, gsize *length, gboolean *older_form, GError **error)
{
    g_autofree char *text = NULL;
    gsize size = 0;
    if (older_form)
        *older_form = FALSE;
    if (!g_file_get_contents(path, &text, &size, error))
        return NULL;
    gsize header = sizeof STATE_HEADER - 1;
    if (size >= header && memcmp(text, STATE_HEADER, header) == 0) {
        gsize body_end = size >= header + STATE_RECORD_LENGTH ? size - STATE_RECORD_LENGTH : 0;
        const char *record = text + body_end;
        gboolean closed = body_end >= header && memcmp(record, STATE_RECORD, sizeof STATE_RECORD - 1) == 0 &&
                          text[size - 1] == '\n';
        if (closed) {
            g_autofree char *digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, (const guchar *)text, body_end);
            closed = memcmp(digest, record + sizeof STATE_RECORD - 1, 64) == 0;
        }
        if (!closed) {
            g_set_error(error, WSD_STATE_FILE_ERROR, WSD_STATE_FILE_DAMAGED,
                        "%s is damaged: cut short or altered (its closing record does not check)", path);
            return NULL;
        }
        if (length)
            *length = body_end - header;
        return g_strndup(text + header, body_end - header);
    }
    /* A first line cut short, or nothing at all: no file of the older form
     * begins so (theirs began with their content), and an empty one cannot
     * be told from one cut to nothing. */
    if (size < header && memcmp(text, STATE_HEADER, size) == 0) {
        g_set_error(error, WSD_STATE_FILE_ERROR, WSD_STATE_FILE_DAMAGED,
                    size ? "%s is damaged: cut short in its first line"
                         : "%s is empty: cut short, or left so by an older version (remove it to start afresh)",
                    path);
        return NULL;
    }
    if (older_form)
        *older_form = TRUE;
    if (length)
        *length = size;
    return g_steal_pointer(&text);
}

gboolean
wsd_state_file_write(const char *path, const char *body, gssize length, GError **error)
{
    gsize body_length = length < 0 ? strlen(body) : (gsize)length;
    g_autoptr(GString) text = g_string_sized_new(sizeof STATE_HEADER + body_length + STATE_RECORD_LENGTH + 1);
    g_string_append(text, STATE_HEADER);
    g_string_append_len(text, body, (gssize)body_length);
    if (body_length && body[body_length - 1] != '\n')
        g_string_append_c(text, '\n');
    g_autofree char *digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, (const guchar *)text->str, text->len);
    g_string_append(text, STATE_RECORD);
    g_string_append(text, digest);
    g_string_append_c(text, '\n');
    return g_file_set_contents_full(path, text->str, (gssize)text->len, G_FILE_SET_CONTENTS_CONSISTENT, 0600,
                                    error);
}

/* The name of a temporary of @base: "@base." and six letters or digits. */
static gboolean
is_temporary_of(const char *name, const char *base)
{
    gsize n = strlen(base);
    if (strncmp(name, base, n) != 0 || name[n] != '.' || strlen(name + n + 1) != 6)
        return FALSE;
    for (const char *p = name + n + 1; *p; p++)
        if (!g_ascii_isalnum(*p))
            return FALSE;
    return TRUE;
}

guint
wsd_state_file_remove_temporaries(const char *path)
{
    g_autofree char *folder = g_path_get_dirname(path);
    g_autofree char *base = g_path_get_basename(path);
    g_autoptr(GDir) dir = g_dir_open(folder, 0, NULL);
    if (!dir)
        return 0;
    guint removed = 0;
    const char *name;
    while ((name = g_dir_read_name(dir))) {
        if (!is_temporary_of(name, base))
            continue;
        g_autofree char *temporary = g_build_filename(folder, name, NULL);
        if (g_file_test(temporary, G_FILE_TEST_IS_REGULAR) && !g_file_test(temporary, G_FILE_TEST_IS_SYMLINK) &&
            g_unlink(temporary) == 0)
            removed++;
    }
    if (removed)
        g_message("%s: %u temporary file(s) of an interrupted write removed", path, removed);
    return removed;
}
