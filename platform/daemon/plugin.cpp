/* Service plug-ins: shared libraries opened with GModule at start.
 *
 * Opening a plug-in runs its library constructor, which hands its
 * registration callback to libwsd (wsd_services_register_init); main() runs
 * the callbacks afterwards.  The daemon reaches a plug-in only through the
 * symbols it exports (wsd_plugins_symbol).  Called from the start-up and
 * stop thread only; the symbol table is read-only while serving.
 *
 * With no Plugins configured, the daemon loads every "*.so" of its
 * installed plug-in folder (WSD_PLUGIN_DIR_FROM_SBIN from the daemon's own
 * folder: a staged tree loads its own plug-ins), in name order.  From the
 * build tree there is no such folder, and nothing is loaded.
 */
#include <string.h>

#include <gmodule.h>

#include "wsd.h"
#include "plugin.h"
#include "config.h"
#include "daemon_error.h"

static GPtrArray *modules;   /* GModule *, owned, in load order */

static gint
compare_names(gconstpointer a, gconstpointer b)
{
    return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

/* Returns: (transfer full) the plug-ins of the installed folder, sorted. */
static GPtrArray *
installed_plugins(void)
{
    GPtrArray *found = g_ptr_array_new_with_free_func(g_free);
    g_autofree char *self = g_file_read_link("/proc/self/exe", NULL);
    if (!self)
        return found;
    g_autofree char *bin = g_path_get_dirname(self);
    g_autofree char *folder = g_canonicalize_filename(WSD_PLUGIN_DIR_FROM_SBIN, bin);
    g_autoptr(GDir) dir = g_dir_open(folder, 0, NULL);
    if (!dir)
        return found;
    for (const char *name; (name = g_dir_read_name(dir));)
        if (g_str_has_suffix(name, ".so"))
            g_ptr_array_add(found, g_build_filename(folder, name, NULL));
    g_ptr_array_sort(found, compare_names);
    return found;
}

gboolean
wsd_plugins_load(const wsd_config *config, GError **error)
{
    if (!g_module_supported()) {
        g_set_error(error, WSD_DAEMON_ERROR, 0, "this system cannot load plug-ins");
        return FALSE;
    }
    if (!modules)
        modules = g_ptr_array_new();
    g_autoptr(GPtrArray) plugins =
        config->plugins->len > 0 ? g_ptr_array_ref(config->plugins) : installed_plugins();
    for (guint i = 0; i < plugins->len; i++) {
        const char *path = static_cast<const char *>(plugins->pdata[i]);
        /* Local binding: plug-ins see libwsd and their own symbols, not each
         * other's. */
        GModule *module = g_module_open(path, G_MODULE_BIND_LOCAL);
        if (!module) {
            g_set_error(error, WSD_DAEMON_ERROR, 0, "cannot load plug-in %s: %s", path,
                        g_module_error());
            return FALSE;
        }
        g_ptr_array_add(modules, module);
        g_message("loaded plug-in %s", path);
    }
    return TRUE;
}

gpointer
wsd_plugins_symbol(const char *name)
{
    for (guint i = 0; modules && i < modules->len; i++) {
        gpointer symbol = NULL;
        if (g_module_symbol(static_cast<GModule *>(modules->pdata[i]), name, &symbol) && symbol)
            return symbol;
    }
    return NULL;
}

void
wsd_plugins_unload(void)
{
    if (!modules)
        return;
    /* In reverse load order, as the libraries may depend on one another. */
    for (guint i = modules->len; i > 0; i--)
        g_module_close(static_cast<GModule *>(modules->pdata[i - 1]));
    g_clear_pointer(&modules, g_ptr_array_unref);
}
