// FCoE FCF discovery and selection: the FCoE asynchronous-event up-calls (slots 25 and 26 on
// FCoE ports), which the recovery work builds. Until then each traces that it is not built.
// Adapter lock held.
#include "crvstor/fcport/fcport.h"

void FcPortFCoEAsynchEventUpCall(PortObject* Port, CrvDeviceExtension* UpperContext, ULONG EventTag,
                                 ULONG Data, ULONG Type) {
    UNREFERENCED_PARAMETER(UpperContext);
    UNREFERENCED_PARAMETER(EventTag);
    UNREFERENCED_PARAMETER(Data);
    FcPortTraceNotBuilt(Port, "FcPortFCoEAsynchEventUpCall", Type);
}

void FcPortContinueFCoEAsynchEvent(PortObject* Port, CrvDeviceExtension* UpperContext) {
    UNREFERENCED_PARAMETER(UpperContext);
    FcPortTraceNotBuilt(Port, "FcPortContinueFCoEAsynchEvent", 0);
}

void Dhi4AbCaptureFCFTableResponse(PortObject* Port, UCHAR ReadNumber, USHORT FcfIndex,
                                   USHORT VlanId, UCHAR Valid, UCHAR Available, USHORT NextIndex,
                                   UCHAR Priority) {
    UNREFERENCED_PARAMETER(ReadNumber);
    UNREFERENCED_PARAMETER(VlanId);
    UNREFERENCED_PARAMETER(Valid);
    UNREFERENCED_PARAMETER(Available);
    UNREFERENCED_PARAMETER(NextIndex);
    UNREFERENCED_PARAMETER(Priority);
    FcPortTraceNotBuilt(Port, "Dhi4AbCaptureFCFTableResponse", FcfIndex);
}
