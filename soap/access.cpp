/* The prologue every operation of the service starts with: the service's
 * namespace table for the reply, then the access check of the requester
 * against the operation's access tag.  Called first thing on the host's
 * worker thread of the request, before anything of the request is read.
 */
#include "tev/frame.h"
#include "tev/host.h"

int
tev_operation_allowed(struct soap *soap, const char *access_tag)
{
    if (wssecurity_uh_allowed_access(soap, access_tag))
        return 1;
    soap_fault_generic(soap, WSD_FAULT_NOT_AUTHORIZED, NULL);
    return 0;
}

int
tev_operation_begin(struct soap *soap, const char *access_tag)
{
    tev_set_namespaces(soap);
    return tev_operation_allowed(soap, access_tag);
}
