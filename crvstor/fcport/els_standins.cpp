// RSCN handling the unsolicited ELS responder calls, until the RSCN work builds it. Each fails
// safe: nothing is queued or merged, and the object asks for a full rediscovery instead.
// Adapter lock held.
#include "crvstor/fcport/fcport.h"

// Until the RSCN/logout work: the RSCN starts no name-server read; the object is marked for a
// full rediscovery.
BOOLEAN FcPortIndicateRscn(FcDiscoveryObject* Discovery, const UCHAR* FirstPage, ULONG Count) {
    UNREFERENCED_PARAMETER(FirstPage);
    FcPortTraceNotBuilt(Discovery->shared.port, "FcPortIndicateRscn", Count);
    Discovery->fullRediscovery = 1;
    return FALSE;
}

// Until the RSCN/logout work: nothing is merged (the caller then asks for a full rediscovery).
BOOLEAN FcPortMergeRscnDids(FcDiscoveryObject* Discovery, IocbContext* New) {
    FcPortTraceNotBuilt(Discovery->shared.port, "FcPortMergeRscnDids", New->receivedSId);
    return FALSE;
}

// Until the RSCN/logout work: no page is kept for later, so nothing is queued; the object is
// marked for a full rediscovery.
BOOLEAN FcPortPendRscnFilter(FcDiscoveryObject* Discovery, IocbContext* Context) {
    FcPortTraceNotBuilt(Discovery->shared.port, "FcPortPendRscnFilter", Context->receivedSId);
    Discovery->fullRediscovery = 1;
    return FALSE;
}
