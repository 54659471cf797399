/* The device's endpoint reference: a urn:uuid: made once and kept in the
 * state folder, so that clients know the device again after a restart.
 * The file is written atomically (a new file renamed over the old one),
 * readable by the daemon's user only, closed by a checksum record
 * (libwsd's state files, state_file.cpp); a damaged file (cut, altered, no
 * urn:uuid:) stops the start with its name rather than being replaced by a
 * new identity.  A file of the older form (the urn:uuid: line alone) is
 * still read.  What an interrupted write left is removed first.
 */
#include <errno.h>
#include <string.h>

#include <glib/gstdio.h>

#include "discovery.h"
#include "wsd.h"

G_DEFINE_QUARK(wsd-discovery-error-quark, wsd_discovery_error)

#define URN_UUID "urn:uuid:"

char *
wsd_discovery_endpoint_load(const char *path, GError **error)
{
    g_autofree char *text = NULL;
    gsize length = 0;
    g_autoptr(GError) read_error = NULL;
    wsd_state_file_remove_temporaries(path);
    text = wsd_state_file_read(path, &length, NULL, &read_error);
    if (!text && g_error_matches(read_error, WSD_STATE_FILE_ERROR, WSD_STATE_FILE_DAMAGED)) {
        g_set_error(error, WSD_DISCOVERY_ERROR, 1,
                    "the discovery endpoint file %s; remove it to give the device a new identity",
                    read_error->message);
        return NULL;
    }
    if (text) {
        g_strstrip(text);
        if (!g_str_has_prefix(text, URN_UUID) || !g_uuid_string_is_valid(text + strlen(URN_UUID))) {
            g_set_error(error, WSD_DISCOVERY_ERROR, 1,
                        "the discovery endpoint file %s is damaged (it holds no urn:uuid:); "
                        "remove it to give the device a new identity",
                        path);
            return NULL;
        }
        return g_ascii_strdown(text, -1);
    }
    if (!g_error_matches(read_error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
        g_set_error(error, WSD_DISCOVERY_ERROR, 2, "cannot read the discovery endpoint file %s: %s", path,
                    read_error->message);
        return NULL;
    }

    g_autofree char *uuid = g_uuid_string_random();
    char *endpoint = g_strconcat(URN_UUID, uuid, NULL);
    g_autofree char *contents = g_strconcat(endpoint, "\n", NULL);
    g_autofree char *folder = g_path_get_dirname(path);
    g_autoptr(GError) write_error = NULL;
    if (g_mkdir_with_parents(folder, 0700) != 0 ||
        !wsd_state_file_write(path, contents, -1, &write_error)) {
        g_set_error(error, WSD_DISCOVERY_ERROR, 3, "cannot write the discovery endpoint file %s: %s", path,
                    write_error ? write_error->message : g_strerror(errno));
        g_free(endpoint);
        return NULL;
    }
    return endpoint;
}
