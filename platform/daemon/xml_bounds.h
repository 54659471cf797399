/* The XML shape bounds a request must keep before gSOAP parses it
 * (attributes per element, namespace declarations per request).  A pure
 * check of bytes, called from any thread.
 */
#ifndef WSD_DAEMON_XML_BOUNDS_H
#define WSD_DAEMON_XML_BOUNDS_H

#include <glib.h>

#define WSD_MAX_XML_ATTRIBUTES 64     /* on one element */
#define WSD_MAX_XML_NAMESPACES 256    /* declarations in one request */

/* NULL when @data keeps within the bounds, else why it does not
 * (transfer none, static). */
const char *wsd_xml_bounds_check(const guint8 *data, gsize length);

#endif
