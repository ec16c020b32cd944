// Port QoS of virtual ports: the QoS value rules and the set-up of a stored VP's QoS group while
// the VP records are loaded. Touches only the QoS level table and the VP's QosIndex; nothing is
// sent to the firmware here.
#include "tvport/discovery/discovery.h"

// A QoS value: bit 7 set, a bandwidth share of 1 to 100 percent in bits 0-6; else a priority
// level of 1 to 5. 0 is not valid here: the callers decide what it stands for.
BOOLEAN TvQosValueValid(UCHAR Value) {
    const UCHAR level = (UCHAR)(Value & TV_QOS_VALUE_MASK);
    if (Value & TV_QOS_BANDWIDTH) {
        return level >= 1 && level <= TV_QOS_MAX_PERCENT;
    }
    return level >= 1 && level <= TV_QOS_MAX_PRIORITY;
}

// Find-adapter (the VP records loaded from flash or the registry).
BOOLEAN TvSetupVpPortQoS(TvDeviceExtension* Adapter, USHORT VpIndex, UCHAR QosValue) {
    if ((Adapter->Qom & TV_QOM_QOS_GROUPS) == 0) {
        TvDebug(TV_DBG_STARTUP, Adapter, "TvSetupVpPortQoS: QOS not enabled\n");
        return FALSE;
    }
    if (VpIndex < 1 || VpIndex >= Adapter->MaxVp || Adapter->VpTable == nullptr) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvSetupVpPortQoS: Invalid VP index %d (%d)\n", VpIndex,
                Adapter->MaxVp);
        return FALSE;
    }
    TvVpTableEntry* vp = &Adapter->VpTable[VpIndex];
    const USHORT levels = Adapter->QosGroupCount;
    if (VpIndex > levels || levels + 1 >= TV_QOS_LEVELS) {
        vp->QosIndex = (UCHAR)(levels + 1);  // the shared group; the value is not used
        return TRUE;
    }
    UCHAR value = QosValue == 0 ? TV_QOS_DEFAULT_PRIORITY : QosValue;
    if (!TvQosValueValid(value)) {
        if (value & TV_QOS_BANDWIDTH) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvSetVpPortQoS: Invalid Bw QoS value 0x%02x for Vp %d set to 1\n", value,
                    VpIndex);
        } else {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvSetVpPortQoS: Invalid Pri QoS value 0x%02x for Vp %d set to 1\n", value,
                    VpIndex);
        }
        value = TV_QOS_DEFAULT_PRIORITY;
    }
    Adapter->QosLevels[VpIndex] = value;
    vp->QosIndex = (UCHAR)VpIndex;
    return TRUE;
}
