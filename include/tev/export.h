/* Export marks.  Every library of the system is built with hidden
 * visibility; only what these macros mark leaves it, under plain C names.
 *
 * TEV_EXPORT: the plug-in's entry points (libtev_service.so).
 * WSD_API: the host services of libwsd (tev/host.h and libwsd's own API).
 * EVENTFW_API: the event framework's functions (libeventfw.so).
 *
 * In a header the plug-in includes, WSD_API and EVENTFW_API mark
 * declarations of functions it imports, which the mark leaves unchanged. */
#ifndef TEV_EXPORT_H
#define TEV_EXPORT_H
#ifdef __cplusplus
#define TEV_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define TEV_EXPORT __attribute__((visibility("default")))
#endif
#define WSD_API __attribute__((visibility("default")))
#define EVENTFW_API __attribute__((visibility("default")))
#endif
