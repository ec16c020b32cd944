// Device and host databases: the loop-ID map rebuild and the slot partition. Until discovery
// lands (T5) no entry is ever in use, so the rebuild only clears the map and takes loop ID 0x81,
// and the partition has nothing to move.
#include "tvport/core/devext.h"
#include "tvport/discovery/discovery.h"

VOID TvCleanupLoopIdTable(TvDeviceExtension* Adapter, BOOLEAN ClearOnly) {
    UNREFERENCED_PARAMETER(ClearOnly);
    TvDebug(TV_DBG_FLOW, Adapter, "TvCleanupLoopIdTable: Initialize/cleanup LID table\n");
    for (ULONG w = 0; w < TV_LOOP_ID_WORDS; w++) {
        Adapter->LoopIdTable[w] = 0;
    }
    Adapter->LoopIdTable[TV_LOOP_ID_RESERVED / 32] |= 1u << (TV_LOOP_ID_RESERVED % 32);
}

BOOLEAN TvChangePPandVPDeviceSlots(TvDeviceExtension* Adapter, USHORT FirstPort, USHORT NumPorts,
                                   USHORT SlotsPerPort) {
    UNREFERENCED_PARAMETER(Adapter);  // placeholder until discovery (T5)
    UNREFERENCED_PARAMETER(FirstPort);
    UNREFERENCED_PARAMETER(NumPorts);
    UNREFERENCED_PARAMETER(SlotsPerPort);
    return TRUE;
}

// Placeholder until discovery (T5): no port list is read, the update reports done.
ULONG TvUpdateDeviceDatabase(TvDeviceExtension* Adapter) {
    UNREFERENCED_PARAMETER(Adapter);
    return 0;
}

// Placeholder until discovery (T5): no entry is handed out, as for a full database.
USHORT TvGetAvailDeviceData(TvDeviceExtension* Adapter) {
    UNREFERENCED_PARAMETER(Adapter);
    return TV_DB_NONE;
}

VOID TvFreeLoopId(TvDeviceExtension* Adapter, USHORT LoopId) {
    if (LoopId < TV_LOOP_ID_WORDS * 32) {
        Adapter->LoopIdTable[LoopId / 32] &= ~(1u << (LoopId % 32));
    }
}

VOID TvNotifyBusChange(TvDeviceExtension* Adapter, UCHAR Buses) {
    Adapter->BusChange = Buses;
    TvDebug(TV_DBG_ALWAYS, Adapter, "BUS_CHANGE_NOTIFICATION: BChange %x CurrRcpConfig %x\n",
            Adapter->BusChange, Adapter->CurrRcpConfig);
    for (ULONG bus = 0; bus < Adapter->NBus; bus++) {
        if (Adapter->BusChange & 1) {
            StorPortNotification(BusChangeDetected, Adapter, (UCHAR)bus);
            StorPortQuerySystemTime(&Adapter->BusChangeTime);
            Adapter->BusChangeCount++;
        }
        Adapter->BusChange >>= 1;
    }
    TvNotifyNPIVBus(Adapter);
}
