// The responder's RSCN handler as the pending-RSCN release calls it, until the unsolicited-ELS
// responder brings its own (this file then goes). Adapter lock held.
#include "crvstor/fcport/fcport.h"

// Replaced by the responder's handler: answers done, so the caller frees the context.
ULONG FcPortElsRscnHandler(IocbContext* Context, BaseObject* Base, BOOLEAN FireEvent) {
    UNREFERENCED_PARAMETER(FireEvent);
    FcPortTraceNotBuilt(Base->f.port, "FcPortElsRscnHandler", Context->receivedSId);
    return FC_RSCN_DONE;
}
