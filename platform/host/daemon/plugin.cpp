/* Service plug-ins: shared libraries opened with GModule at start.
 *
 * Opening a plug-in runs its library constructor, which hands its
 * registration callback to libwsd (wsd_services_register_init); main() runs
 * the callbacks afterwards.  The daemon reaches a plug-in only through the
 * symbols it exports (wsd_plugins_symbol).  Called from the start-up and
 * stop thread only; the symbol table is read-only while serving.
 */
#include <gmodule.h>

#include "daemon.h"

static GPtrArray *modules;   /* GModule *, owned, in load order */

gboolean
wsd_plugins_load(const wsd_config *config, GError **error)
{
    if (!g_module_supported()) {
        g_set_error(error, WSD_DAEMON_ERROR, 0, "this system cannot load plug-ins");
        return FALSE;
    }
    if (!modules)
        modules = g_ptr_array_new();
    for (guint i = 0; i < config->plugins->len; i++) {
        const char *path = static_cast<const char *>(config->plugins->pdata[i]);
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
