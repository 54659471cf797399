/* Loads the plug-in as a C host would: dlopen with RTLD_NOW, so that every
 * import must resolve against the platform libraries at once, then looks up
 * each entry point by its C name. */
#include <dlfcn.h>
#include <stdio.h>

static const char *const entry_points[] = {
    "__tev1__GetCurrentMessage",
    "__tev1__Subscribe",
    "__tev2__CreatePullPointSubscription",
    "__tev2__GetEventProperties",
    "__tev2__GetServiceCapabilities",
    "__tev3__Renew",
    "__tev3__Unsubscribe",
    "__tev4__PullMessages",
    "__tev4__Seek",
    "__tev4__SetSynchronizationPoint",
    "tev_get_subscriptions_limit",
    "tev_push_events",
    "tev_subscriptions_table_free",
    "tev_subscriptions_table_new",
    "tev_userdata_free",
    "tev_userdata_get_subscription",
    "tev_userdata_new",
};

int
main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s PLUGIN\n", argv[0]);
        return 2;
    }
    void *module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        fprintf(stderr, "dlopen(RTLD_NOW) failed: %s\n", dlerror());
        return 1;
    }
    int missing = 0;
    for (size_t i = 0; i < sizeof entry_points / sizeof entry_points[0]; i++) {
        dlerror();
        if (!dlsym(module, entry_points[i])) {
            fprintf(stderr, "no entry point %s: %s\n", entry_points[i], dlerror());
            missing++;
        }
    }
    dlclose(module);
    if (missing)
        return 1;
    printf("loaded with RTLD_NOW, every entry point found\n");
    return 0;
}
