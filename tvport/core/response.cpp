// Response-queue processing. Until the response path lands a queue's DPC and the inline calls
// of the interrupt service have nothing to do.
#include "tvport/core/io.h"

VOID TvProcRspQueue(PSTOR_DPC Dpc, PVOID HwDeviceExtension, PVOID Queue, PVOID QueueIndex) {
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(HwDeviceExtension);
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(QueueIndex);
}

ULONG TvProcRspQueueMq(TvDeviceExtension* Adapter, ULONG QueueIndex) {
    UNREFERENCED_PARAMETER(Adapter);  // placeholder until T4-tvport-io-path
    UNREFERENCED_PARAMETER(QueueIndex);
    return 0;
}

ULONG TvProcRspQueueMq2G(TvDeviceExtension* Adapter, ULONG Queue) {
    UNREFERENCED_PARAMETER(Adapter);  // placeholder until T4-tvport-io-path
    UNREFERENCED_PARAMETER(Queue);
    return 0;
}
