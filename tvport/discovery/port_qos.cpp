// Port QoS of virtual ports: the QoS value rules, the set-up of a stored VP's QoS group while the
// VP records are loaded, and a VP's group registered, changed, read and deleted. Owns the QoS
// level table entries of the groups and the VPs' QosIndex; the queues' MULTI_QUEUE_INIT forms
// are multiqueue.cpp's.
#include "tvport/core/multiqueue.h"
#include "tvport/discovery/discovery.h"

// A QoS value: bit 7 set, a bandwidth share of 1 to 100 percent in bits 0-6; else a priority
// level of 1 to 5. 0 is not valid here: the callers decide what it stands for.
BOOLEAN TvQosValueValid(UCHAR Value) {
    const UCHAR level = (UCHAR)(Value & TV_QOS_VALUE_MASK);
    // A share of 100 percent is 0xE4 and passes; 0xE5 masks to 101 and 0x80 to 0, so both are
    // refused. Without bit 7 the small priority range applies, so 0x06 fails although 0x86, a 6
    // percent share, is valid.
    if (Value & TV_QOS_BANDWIDTH) {
        return level >= 1 && level <= TV_QOS_MAX_PERCENT;
    }
    return level >= 1 && level <= TV_QOS_MAX_PRIORITY;
}

// Find-adapter (the VP records loaded from flash or the registry).
BOOLEAN TvSetupVpPortQoS(TvDeviceExtension* Adapter, USHORT VpIndex, UCHAR QosValue) {
    // Fills in only the table entry and the VP's QosIndex; no firmware call is made here. Unlike
    // TvInitVpMqQos, it replaces an unusable stored value by the default instead of refusing it,
    // so a bad record still leaves the VP with a group.
    if ((Adapter->Qom & TV_QOM_QOS_GROUPS) == 0) {
        TvDebug(TV_DBG_STARTUP, Adapter, "TvSetupVpPortQoS: QOS not enabled\n");
        return FALSE;
    }
    // The bound is MaxVp alone; the routines that register, change or delete a group also require
    // the index to be below VpCount.
    if (VpIndex < 1 || VpIndex >= Adapter->MaxVp || Adapter->VpTable == nullptr) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvSetupVpPortQoS: Invalid VP index %d (%d)\n", VpIndex,
                Adapter->MaxVp);
        return FALSE;
    }
    TvVpTableEntry* vp = &Adapter->VpTable[VpIndex];
    const USHORT levels = Adapter->QosGroupCount;
    // With 15 levels, VP 15 is the last with a group of its own, and VPs 16 and 17 both get group
    // 16. When levels + 1 reaches TV_QOS_LEVELS every VP takes this branch, so no table entry is
    // written.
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

namespace {

// A null Routine asks for the same test without the trace; TvUpdateVpMqQos uses it that way.
BOOLEAN TvQosGroupsOn(TvDeviceExtension* Adapter, PCSTR Routine) {
    if (Adapter->Qom & TV_QOM_QOS_GROUPS) {
        return TRUE;
    }
    if (Routine != nullptr) {
        TvDebug(TV_DBG_STARTUP, Adapter, "%s: QOS not enabled\n", Routine);
    }
    return FALSE;
}

// Index 0 is refused because a QosIndex of 0 means "no group". The table pointer is tested here
// too, so callers may index VpTable once this returns TRUE.
BOOLEAN TvVpIndexValid(TvDeviceExtension* Adapter, USHORT VpIndex) {
    return (BOOLEAN)(Adapter->VpTable != nullptr && VpIndex >= 1 && VpIndex < Adapter->VpCount &&
                     VpIndex < Adapter->MaxVp);
}

// The refusal of an invalid value for VpIndex's own group, as the creating routines word it.
VOID TvTraceInvalidQos(TvDeviceExtension* Adapter, UCHAR Value, USHORT VpIndex) {
    if (Value & TV_QOS_BANDWIDTH) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvInitVpMqQos: Invalid Bw QoS value 0x%02x for Vp %d\n",
                Value, VpIndex);
    } else {
        TvDebug(TV_DBG_ERROR, Adapter, "TvInitVpMqQos: Invalid Pri QoS value 0x%02x for Vp %d\n",
                Value, VpIndex);
    }
}

// The group of VpIndex: its own up to the QoS levels, else the shared one.
USHORT TvQosGroupOf(TvDeviceExtension* Adapter, USHORT VpIndex) {
    const USHORT levels = Adapter->QosGroupCount;
    return VpIndex > levels ? (USHORT)(levels + 1) : VpIndex;
}

}  // namespace

// Registers the VP's group with a value given by the caller. TvInitMqQosFw is passed only the
// group number, so the value has to be in QosLevels before that call, and the old one is kept for
// putting back.
UCHAR TvInitVpMqQos(TvDeviceExtension* Adapter, USHORT VpIndex, UCHAR QosValue) {
    if (!TvQosGroupsOn(Adapter, "TvInitVpMqQos")) {
        return FALSE;
    }
    if (!TvVpIndexValid(Adapter, VpIndex)) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvInitVpMqQos: Invalid VpIndex %d nvp %d\n", VpIndex,
                Adapter->VpCount);
        return FALSE;
    }
    const USHORT group = TvQosGroupOf(Adapter, VpIndex);
    const BOOLEAN own = (BOOLEAN)(VpIndex <= Adapter->QosGroupCount);
    const UCHAR old = Adapter->QosLevels[group];
    // A shared entry serves several VPs, so one VP's value must not overwrite it; a nonzero value
    // is only traced.
    if (!own) {
        if (QosValue != 0) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvInitVpMqQos: VpIndex %d use nonQoS queue ignore QoS value (0x%02x)\n",
                    VpIndex, QosValue);
        }
    } else {
        const UCHAR value = QosValue == 0 ? (UCHAR)TV_QOS_DEFAULT_PRIORITY : QosValue;
        // This check comes before the table write, so a refused value leaves the entry and
        // QosIndex as they were and sends nothing.
        if (!TvQosValueValid(value)) {
            TvTraceInvalidQos(Adapter, value, VpIndex);
            return FALSE;
        }
        Adapter->QosLevels[group] = value;
    }
    TvVpTableEntry* vp = &Adapter->VpTable[VpIndex];
    const BOOLEAN registered = TvInitMqQosFw(Adapter, group);
    if (registered) {
        vp->QosIndex = (UCHAR)group;
        TvDebug(TV_DBG_ERROR, Adapter, "TvInitVpMqQos: VpIndex %d PortQoSg 0x%x OK\n", VpIndex,
                group);
    } else {
        // Only an own group's entry was overwritten above, so only that one is restored.
        if (own) {
            Adapter->QosLevels[group] = old;
        }
        // With 0 here, later updates and removals treat the VP as having no group until a
        // registration succeeds.
        vp->QosIndex = 0;
        TvDebug(TV_DBG_ERROR, Adapter, "TvInitVpMqQos: VpIndex %d PortQoSg 0x%x Failed\n", VpIndex,
                group);
    }
    return registered;
}

// Registers the group with the value already in QosLevels, for instance one left by
// TvSetupVpPortQoS.
UCHAR TvInitVpWithPortQoS(TvDeviceExtension* Adapter, USHORT VpIndex) {
    if (!TvQosGroupsOn(Adapter, "TvInitVpMqQos")) {
        return FALSE;
    }
    if (!TvVpIndexValid(Adapter, VpIndex)) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvInitVpMqQos: Invalid VpIndex %d nvp 0x%02x\n", VpIndex,
                Adapter->VpCount);
        return FALSE;
    }
    const USHORT group = TvQosGroupOf(Adapter, VpIndex);
    // An entry of 0 is refused here, not turned into the default as in TvInitVpMqQos. The shared
    // group's entry is not checked.
    if (VpIndex <= Adapter->QosGroupCount && !TvQosValueValid(Adapter->QosLevels[group])) {
        TvTraceInvalidQos(Adapter, Adapter->QosLevels[group], VpIndex);
        return FALSE;
    }
    TvVpTableEntry* vp = &Adapter->VpTable[VpIndex];
    const BOOLEAN registered = TvInitMqQosFw(Adapter, group);
    vp->QosIndex = registered ? (UCHAR)group : (UCHAR)0;
    if (registered) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvInitVpWithPortQoS: VP %02x PortQoSg 0x%x OK\n", VpIndex,
                group);
    } else {
        TvDebug(TV_DBG_ERROR, Adapter, "TvInitVpWithPortQoS: VP %02x PortQoSg 0x%x Failed\n",
                VpIndex, group);
    }
    return registered;
}

// Returns 0 when refused, which is not a valid QoS value. The entry is found from the VP index,
// not from QosIndex, so a nonzero result does not show that the group is registered.
UCHAR TvGetVpPortQoS(TvDeviceExtension* Adapter, USHORT VpIndex) {
    if (!TvQosGroupsOn(Adapter, "TvGetVpPortQoS") || !TvVpIndexValid(Adapter, VpIndex)) {
        return 0;
    }
    return Adapter->QosLevels[TvQosGroupOf(Adapter, VpIndex)];
}

UCHAR TvUpdateVpMqQos(TvDeviceExtension* Adapter, USHORT VpIndex, UCHAR Bandwidth, UCHAR Value) {
    if (!TvQosGroupsOn(Adapter, nullptr)) {
        return FALSE;
    }
    if (!TvVpIndexValid(Adapter, VpIndex)) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvUpdateVpMqQos: Invalid VpIndex (%d)\n", VpIndex);
        return FALSE;
    }
    // Taken from the VP entry, not worked out from VpIndex, so that a group never registered or
    // already deleted shows up as 0.
    const USHORT group = Adapter->VpTable[VpIndex].QosIndex;
    if (group == 0) {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvUpdateVpMqQos: Not update uninitialized/deleted port QoSg %d queue on vp 0x%02x\n",
            group, VpIndex);
        return FALSE;
    }
    const USHORT shared = (USHORT)(Adapter->QosGroupCount + 1);
    // Reported as success with nothing changed or sent, since the shared entry also belongs to
    // other VPs.
    if (VpIndex > Adapter->QosGroupCount || group == shared) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvUpdateVpMqQos: Not update nonQoSg (%d) queue \n", group);
        return TRUE;
    }
    const UCHAR old = Adapter->QosLevels[group];
    // Stored before the firmware call, which is given no value of its own. A 50 percent share is
    // passed as Bandwidth TRUE with Value 0xB2.
    Adapter->QosLevels[group] = Value;
    if (TvUpdateMqQosFw(Adapter, VpIndex, Bandwidth)) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvUpdateVpMqQos: VpIndex %d PortQoSg %d QoS 0x%x OK\n",
                VpIndex, group, Value);
        return TRUE;
    }
    // The firmware refused the change, so the table goes back to the previous value.
    Adapter->QosLevels[group] = old;
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvUpdateVpMqQos: VpIndex %d PortQoSg %d QoS 0x%02x->0x%02x Failed \n", VpIndex, group,
            old, Value);
    return FALSE;
}

UCHAR TvRemoveVpMqQos(TvDeviceExtension* Adapter, USHORT VpIndex) {
    if (!TvQosGroupsOn(Adapter, "TvRemoveVpMqQos")) {
        return FALSE;
    }
    if (!TvVpIndexValid(Adapter, VpIndex)) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvRemoveVpMqQos: Invalid VpIndex (%d)\n", VpIndex);
        return FALSE;
    }
    TvVpTableEntry* vp = &Adapter->VpTable[VpIndex];
    const USHORT group = vp->QosIndex;
    if (group == 0) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvRemoveVpMqQos: Not delete uninitialized/deleted port QoSg %d queue on vp %d\n",
                group, VpIndex);
        return FALSE;
    }
    // Cleared before the scan below, which would otherwise find this VP itself and always keep the
    // shared group. It stays 0 on the FALSE returns too, so a repeated call stops at the check
    // above.
    vp->QosIndex = 0;
    if (VpIndex > Adapter->QosGroupCount) {
        const USHORT shared = (USHORT)(Adapter->QosGroupCount + 1);
        if (group != shared) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvRemoveVpMqQos: nonQoSg %d != nonqosgid(%d)\n", group,
                    shared);
            return FALSE;
        }
        // The shared group is deleted only with its last user. If VPs 16 and 17 both hold group
        // 16, removing 16 returns FALSE with the queues kept, and removing 17 then deletes them.
        // FALSE therefore does not always mean a firmware failure.
        for (USHORT v = 1; v < Adapter->VpCount && v < Adapter->MaxVp; v++) {
            if (Adapter->VpTable[v].QosIndex == shared) {
                TvDebug(TV_DBG_ERROR, Adapter, "TvRemoveVpMqQos: nonQoSg %d queue in use (vp %d)\n",
                        group, v);
                return FALSE;
            }
        }
    }
    // QosLevels is not cleared by this routine; QosIndex alone records that the VP has given up
    // its group.
    const BOOLEAN deleted = TvDeleteMqQos(Adapter, group);
    TvDebug(TV_DBG_ERROR, Adapter, "TvRemoveVpMqQos: VpIndex %d TvDeleteMqQos ret %x PortQoSg %d\n",
            VpIndex, deleted, group);
    return deleted;
}
