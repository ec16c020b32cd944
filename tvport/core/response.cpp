// Response-queue processing. Until the response path lands (T4) a queue's DPC has nothing to do.
#include "tvport/core/io.h"

VOID TvProcRspQueue(PSTOR_DPC Dpc, PVOID HwDeviceExtension, PVOID Queue, PVOID QueueIndex) {
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(HwDeviceExtension);
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(QueueIndex);
}
