/* Rendering: the tt:Message element of one queued message, and the topic set
 * that describes every declared event.  Everything built lives in the SOAP
 * context passed in. */
#ifndef TEV_RENDER_H
#define TEV_RENDER_H

#include <glib.h>

#include "tev/store.h"
#include "soapH.h"

G_BEGIN_DECLS

void tev_build_message(tev_queue_item *item, struct soap *soap, struct soap_dom_element *element);
void tev_build_item_list(struct soap *soap, struct soap_dom_element *group_element,
                         const event *event, const char *group_tag);
size_t tev_string_recv(struct soap *soap, char *buffer, size_t length);

void tev_build_topic_set(struct soap *soap, struct soap_dom_element *elements, GNode *node,
                         int depth, const char *parent_prefix);
void tev_build_item_descriptions(struct soap *soap, struct soap_dom_element *message_description,
                                 const event *declaration, const char *group_name,
                                 const char *group_tag);
void tev_build_item_description(struct soap *soap, struct soap_dom_element *group,
                                const event *declaration, int key_index,
                                const char *element_name);

G_END_DECLS

#endif
