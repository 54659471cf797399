/* The services registry: which plug-in services the daemon serves, under
 * which paths, with which capabilities text, and the event service's user
 * data.
 *
 * Plug-ins hand their registration callback over from a library constructor
 * (wsd_services_register_init, while the daemon loads them with GModule);
 * the daemon's start-up thread then runs those callbacks once
 * (wsd_services_run_registrations), and they call
 * wsd_services_register_service.  Worker threads only read the registry once
 * serving has begun; registry_lock still guards every access, so a late
 * registration can never tear a lookup.
 */
#include <string.h>

#include "wsd.h"

/* registry_lock guards pending_callbacks and services.  Callbacks run
 * without it: they come back into wsd_services_register_service. */
static GMutex registry_lock;
static GPtrArray *pending_callbacks;   /* wsd_register_fn, not yet called */
static GPtrArray *services;            /* wsd_service *, owned */
static gpointer tev_userdata_slot;     /* (transfer none), atomic */

static void
wsd_service_free(gpointer data)
{
    wsd_service *service = static_cast<wsd_service *>(data);
    g_clear_pointer(&service->ns, g_free);
    g_clear_pointer(&service->paths[0], g_free);
    g_clear_pointer(&service->paths[1], g_free);
    g_clear_pointer(&service->capabilities, g_free);
    g_clear_pointer(&service->config_file, g_free);
    g_free(service);
}

static GPtrArray *
services_locked(void)
{
    if (!services)
        services = g_ptr_array_new_with_free_func(wsd_service_free);
    return services;
}

/* A path as kept and compared: without leading '/', without query or
 * fragment.  Returns: (transfer full). */
static char *
normalize_path(const char *path)
{
    while (*path == '/')
        path++;
    return g_strndup(path, strcspn(path, "?#"));
}

static gboolean
has_path_locked(const wsd_service *service, const char *path)
{
    for (const char *p : service->paths)
        if (p && strcmp(p, path) == 0)
            return TRUE;
    return FALSE;
}

static const wsd_service *
find_by_path_locked(const char *normalized)
{
    if (!services)
        return NULL;
    for (guint i = 0; i < services->len; i++) {
        const wsd_service *service = static_cast<const wsd_service *>(services->pdata[i]);
        if (has_path_locked(service, normalized))
            return service;
    }
    return NULL;
}

void
wsd_services_register_init(wsd_register_fn fn)
{
    g_return_if_fail(fn != NULL);
    g_mutex_lock(&registry_lock);
    if (!pending_callbacks)
        pending_callbacks = g_ptr_array_new();
    g_ptr_array_add(pending_callbacks, reinterpret_cast<gpointer>(fn));
    g_mutex_unlock(&registry_lock);
}

void
wsd_services_run_registrations(void)
{
    /* Take the whole list first: each callback runs once, and a callback
     * that hands over another one is served by the next run. */
    g_mutex_lock(&registry_lock);
    GPtrArray *callbacks = g_steal_pointer(&pending_callbacks);
    g_mutex_unlock(&registry_lock);
    if (!callbacks)
        return;
    for (guint i = 0; i < callbacks->len; i++)
        reinterpret_cast<wsd_register_fn>(callbacks->pdata[i])();
    g_ptr_array_unref(callbacks);
}

int
wsd_services_register_service(const char *ns, const char *path1, const char *path2,
                              const char *capabilities, int version_major, int version_minor,
                              const char *config_file)
{
    if (!ns || !*ns || !path1) {
        g_warning("Service registration without namespace or path refused");
        return -1;
    }
    g_autofree char *first = normalize_path(path1);
    g_autofree char *second = path2 ? normalize_path(path2) : NULL;
    if (!*first || (second && !*second)) {
        g_warning("Service %s: empty service path refused", ns);
        return -1;
    }

    g_mutex_lock(&registry_lock);
    /* A path already served by another service would make dispatch
     * ambiguous: the first registration keeps it. */
    if (find_by_path_locked(first) || (second && find_by_path_locked(second))) {
        g_mutex_unlock(&registry_lock);
        g_warning("Service %s: path /%s or /%s is already registered", ns, first,
                  second ? second : "");
        return -2;
    }
    wsd_service *service = g_new0(wsd_service, 1);
    service->ns = g_strdup(ns);
    service->paths[0] = g_steal_pointer(&first);
    if (second && strcmp(second, service->paths[0]) != 0)
        service->paths[1] = g_steal_pointer(&second);
    service->capabilities = g_strdup(capabilities);
    service->version_major = version_major;
    service->version_minor = version_minor;
    service->config_file = g_strdup(config_file);
    g_ptr_array_add(services_locked(), service);
    g_mutex_unlock(&registry_lock);
    g_info("Service %s registered under /%s%s%s", ns, service->paths[0],
           service->paths[1] ? " and /" : "", service->paths[1] ? service->paths[1] : "");
    return 0;
}

GPtrArray *
wsd_services_get(void)
{
    g_mutex_lock(&registry_lock);
    GPtrArray *all = services_locked();
    g_mutex_unlock(&registry_lock);
    return all;
}

const wsd_service *
wsd_services_find_by_path(const char *path)
{
    g_return_val_if_fail(path != NULL, NULL);
    g_autofree char *normalized = normalize_path(path);
    g_mutex_lock(&registry_lock);
    const wsd_service *service = find_by_path_locked(normalized);
    g_mutex_unlock(&registry_lock);
    return service;
}

const wsd_service *
wsd_services_find_by_namespace(const char *ns)
{
    g_return_val_if_fail(ns != NULL, NULL);
    const wsd_service *found = NULL;
    g_mutex_lock(&registry_lock);
    for (guint i = 0; services && i < services->len && !found; i++) {
        const wsd_service *service = static_cast<const wsd_service *>(services->pdata[i]);
        if (strcmp(service->ns, ns) == 0)
            found = service;
    }
    g_mutex_unlock(&registry_lock);
    return found;
}

void
wsd_services_clear(void)
{
    g_mutex_lock(&registry_lock);
    g_clear_pointer(&services, g_ptr_array_unref);
    g_clear_pointer(&pending_callbacks, g_ptr_array_unref);
    g_mutex_unlock(&registry_lock);
}

void
wsd_set_tev_userdata(struct tev_userdata *userdata)
{
    g_atomic_pointer_set(&tev_userdata_slot, userdata);
}

struct tev_userdata *
wsd_get_tev_userdata(struct soap *soap)
{
    return static_cast<struct tev_userdata *>(g_atomic_pointer_get(&tev_userdata_slot));
}
