// Device and host databases: the loop-ID map rebuild and the slot partition. Until discovery
// lands (T5) no entry is ever in use, so the rebuild only clears the map and takes loop ID 0x81,
// and the partition has nothing to move.
#include "tvport/core/devext.h"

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
