/* Marks the plug-in's exported functions: plain C names, default visibility.
 * Everything else in the library is hidden. */
#ifndef TEV_EXPORT_H
#define TEV_EXPORT_H
#ifdef __cplusplus
#define TEV_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define TEV_EXPORT __attribute__((visibility("default")))
#endif
#endif
