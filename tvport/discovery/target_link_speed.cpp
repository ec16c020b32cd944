// Per-target link speed: the management-server logins, GFPN_ID and GPSC per device that needs
// a speed, and the set-speed chain (PORT_PARAMS as a mailbox entry) over every device with a
// recorded speed. Runs from the retry timer and from the response-queue processing; one entry is
// outstanding at a time, in the link-speed buffer, apart from the name-server context.
#include "tvport/discovery/target_link_speed.h"

#include <wdm.h>

#include "tvport/core/io.h"
#include "tvport/core/mailbox.h"
#include "tvport/core/response.h"
#include "tvport/core/textlib.h"
#include "tvport/discovery/devdb.h"
#include "tvport/discovery/discovery_api.h"
#include "tvport/discovery/discovery_types.h"

#define TV_TGLS_DF_PENDING 0x00000080    // DeviceFlags bit 7: link-speed work pending
#define TV_TGLS_DF_ELSEWHERE 0x00000100  // DeviceFlags bit 8: link speed handled elsewhere
#define TV_TGLS_VP_ACTIVE 2
// Marks the end of a search; it lies outside the device indexes and still fits the 16-bit
// LinkSpeedIndex.
#define TV_TGLS_NONE 0xFFFF

#define TV_MBC_LOGIN_FABRIC_PORT 0x006F
#define TV_MBC_PORT_PARAMS 0x001A
#define TV_PORT_PARAMS_SET 1

#define TV_GS_TYPE_MANAGEMENT 0xFA
#define TV_GS_SUBTYPE_CONFIG_SERVER 0x01
#define TV_GS_GPSC 0x0127
#define TV_GS_TYPE_DIRECTORY 0xFC
#define TV_GS_SUBTYPE_NAME_SERVER 0x02
// The part of the shared buffer cleared before each request: the 16-byte header and the 8 payload
// bytes of GPSC, the longer of the two requests.
#define TV_TGLS_CT_BYTES 24
#define TV_TGLS_GFPN_REQUEST 20
#define TV_TGLS_GFPN_RESPONSE 24
#define TV_TGLS_GPSC_REQUEST 24
// The 16-byte header, then two 16-bit words; the operating speed is the second one, at offset 18.
#define TV_TGLS_GPSC_RESPONSE 20

#define TV_CS_COMPLETE 0x00
// A response shorter than the buffer offered for it still counts as delivered; the CT response
// code then decides.
#define TV_CS_DATA_UNDERRUN 0x15
#define TV_STATUS_CS_24XX 8
#define TV_STATUS_CS_OLD 10

namespace {

// GPSC operating speed, by its first set bit in this order, to the link-speed code.
const struct {
    // Order matters when a port reports several bits: 0x2800 matches 0x2000 first and gives code
    // 0x04, although 0x0800 is set as well.
    USHORT Bit;
    UCHAR Code;
} kGpscSpeeds[] = {{0x8000, 0x01}, {0x4000, 0x02}, {0x2000, 0x04}, {0x1000, 0x10},
                   {0x0800, 0x08}, {0x0400, 0x16}, {0x0100, 0x32}};

// Link-speed code to the firmware's PORT_PARAMS speed code (10 Gb/s has none).
const struct {
    // Code 0x10 from the table above has no row here, so such a device keeps its recorded speed
    // but gets no PORT_PARAMS.
    UCHAR Code;
    UCHAR Firmware;
} kFirmwareSpeeds[] = {{0x01, 0}, {0x02, 1}, {0x04, 3}, {0x08, 4}, {0x16, 5}, {0x32, 6}, {0x64, 7}};

// Success is returned apart from the code because 0 is a valid firmware code, the one for 0x01. On
// FALSE the caller's value is left as it was.
BOOLEAN TvTglsFirmwareCode(UCHAR Speed, PUSHORT Code) {
    for (const auto& s : kFirmwareSpeeds) {
        if (s.Code == Speed) {
            *Code = s.Firmware;
            return TRUE;
        }
    }
    return FALSE;
}

// ORs the eight bytes together, so a single nonzero byte is enough to count as a name.
BOOLEAN TvTglsNamed(const UCHAR* Name) {
    ULONG named = 0;
    for (ULONG i = 0; i < 8; i++) {
        named |= Name[i];
    }
    return named != 0;
}

// The exclusive end for walks over the database: the smaller of the high-water mark and NumDb, so
// 12 and 8 give 8. Without a database it is 0, and the walks then end before touching an entry.
ULONG TvTglsEnd(TvDeviceExtension* Adapter) {
    const ULONG mark = Adapter->DeviceDatabase != nullptr ? TvDeviceHighWater(Adapter) : 0;
    return mark < Adapter->NumDb ? mark : Adapter->NumDb;
}

// Gives the entry at LinkSpeedIndex, or null when there is no database or the index is outside it;
// callers have to handle the null.
TvDeviceDataEntry* TvTglsDevice(TvDeviceExtension* Adapter) {
    if (Adapter->DeviceDatabase == nullptr || Adapter->LinkSpeedIndex >= Adapter->NumDb) {
        return nullptr;
    }
    return &Adapter->DeviceDatabase[Adapter->LinkSpeedIndex];
}

// The entry at the device index still holds the device its step began with (compaction moves
// entries down).
BOOLEAN TvTglsSameDevice(TvDeviceExtension* Adapter) {
    const TvDeviceDataEntry* d = TvTglsDevice(Adapter);
    // RtlCompareMemory returns the number of equal bytes, so a full match is 8 and not 0 as with
    // memcmp.
    return d != nullptr && RtlCompareMemory(d->PortName, Adapter->TglsDevicePortName, 8) == 8;
}

// Reads the entry without a check, so Index must be below TvTglsEnd, as it is in the walk that
// calls this.
VOID TvTglsTraceDevice(TvDeviceExtension* Adapter, PCSTR Form, ULONG Index) {
    const TvDeviceDataEntry* e = &Adapter->DeviceDatabase[Index];
    const UCHAR* n = e->PortName;
    TvDebug(
        TV_DBG_STARTUP, Adapter,
        "TvTargetLSStatus: %sTarget has LinkSpeed=%d in DB at wDeviceIndex=%d wwpn=%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x vp=%d\n",
        Form, e->TargetLinkSpeed, Index, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7],
        e->VpIndex);
}

// The next device from First on that still needs a query: speed not handled elsewhere, work
// pending or a virtual port's device while per-target speed is on, no recorded speed, a name.
ULONG TvTglsNextQuery(TvDeviceExtension* Adapter, ULONG First, PCSTR Form) {
    const BOOLEAN enabled = (Adapter->ExtraFlags & TV_XF_TGLS) != 0;
    for (ULONG i = First; i < TvTglsEnd(Adapter); i++) {
        const TvDeviceDataEntry* e = &Adapter->DeviceDatabase[i];
        TvTglsTraceDevice(Adapter, Form, i);
        // For the physical port's devices only the pending bit counts. A virtual port's device
        // stays wanted without that bit while the option is on, so within a pass it is the
        // advancing index, not the cleared bit, that keeps a failed device from being asked again
        // at once.
        const BOOLEAN wanted =
            (e->DeviceFlags & TV_TGLS_DF_PENDING) || (e->VpIndex != 0 && enabled);
        if ((e->DeviceFlags & TV_TGLS_DF_ELSEWHERE) == 0 && wanted && e->TargetLinkSpeed == 0 &&
            TvTglsNamed(e->PortName)) {
            return i;
        }
    }
    return TV_TGLS_NONE;
}

ULONG TvTglsNextWithSpeed(TvDeviceExtension* Adapter, ULONG First) {
    for (ULONG i = First; i < TvTglsEnd(Adapter); i++) {
        // Looks at the recorded speed alone, not at the pending bit, so a speed recorded before
        // this pass is sent to the firmware again.
        if (Adapter->DeviceDatabase[i].TargetLinkSpeed != 0) {
            return i;
        }
    }
    return TV_TGLS_NONE;
}

// Changes only the state; the device index and the saved port name keep their last values.
VOID TvTglsStop(TvDeviceExtension* Adapter) {
    Adapter->TglsState = TV_TGLS_IDLE;
}

// Sets the speed of the first device from First on with a recorded speed; Form names the step
// that led here in the trace. With none the pass ends.
VOID TvTglsSetFrom(TvDeviceExtension* Adapter, ULONG First, PCSTR Form) {
    // First may already be past the last device; the search then finds nothing and the pass ends
    // here.
    const ULONG i = TvTglsNextWithSpeed(Adapter, First);
    if (i == TV_TGLS_NONE) {
        TvTglsStop(Adapter);
        return;
    }
    TvDeviceDataEntry* e = &Adapter->DeviceDatabase[i];
    TvDebug(
        TV_DBG_STARTUP, Adapter,
        "TvTargetLSStatus: (%s status) Setting TargetLS wDeviceIndex=%d LID %04x linkSpeed=%d\n",
        Form, i, e->LoopId, e->TargetLinkSpeed);
    TvTargetLSSetLinkSpeedIntr(Adapter, e, e->TargetLinkSpeed);
}

// After GFPN_ID or GPSC: the next device that needs a query, else the set-speed chain from the
// first device with a recorded speed.
VOID TvTglsNextDevice(TvDeviceExtension* Adapter, ULONG First, PCSTR Form, PCSTR WalkForm) {
    const ULONG i = TvTglsNextQuery(Adapter, First, WalkForm);
    if (i != TV_TGLS_NONE) {
        // The index has to be set before the command is issued, because the command takes its
        // device from it.
        Adapter->LinkSpeedIndex = (USHORT)i;
        TvTargetLSIssueCmdIntr(Adapter, TV_TGLS_GFPN);
        return;
    }
    TvDebug(
        TV_DBG_STARTUP, Adapter,
        "TvTargetLSStatus: (%s status) No more targets to get link speed, start setting link speed to firmware if needed\n",
        Form);
    // Starts again at index 0, since the speeds gathered by the queries belong to devices the walk
    // has already passed.
    TvTglsSetFrom(Adapter, 0, Form);
}

// Where the pass goes on after a query: past the device, or at the same index when the entry now
// holds another device (its predecessor was released and the entries moved down).
ULONG TvTglsAfter(TvDeviceExtension* Adapter, BOOLEAN Same) {
    // Say index 5 was queried. If its device is still there, the walk goes on at 6; if the old
    // entry 6 has moved down to 5, going on at 6 would skip it, so 5 is returned.
    if (!Same) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvTargetLSStatus: wDeviceIndex=%d holds another device now, move on\n",
                Adapter->LinkSpeedIndex);
        return Adapter->LinkSpeedIndex;
    }
    // Added as a 32-bit value, so an index of 0xFFFF gives 0x10000 and ends the walk instead of
    // wrapping to 0.
    return (ULONG)Adapter->LinkSpeedIndex + 1;
}

USHORT TvTglsTimeout(TvDeviceExtension* Adapter) {
    // Twice RATov plus one, so a value of 10 gives 21.
    return (USHORT)(2 * (ULONG)Adapter->RATov + 1);
}

}  // namespace

ULONG TvTargetLSSendSrblessCtCommandToRcp(TvDeviceExtension* Adapter, UCHAR Server,
                                          ULONG64 CommandPhysical, ULONG CommandLength,
                                          ULONG64 ResponsePhysical, ULONG ResponseLength,
                                          USHORT Timeout) {
    // The request goes out for the virtual port that owns the device being queried, so
    // LinkSpeedIndex must be right before this is called; without a device it is port 0.
    const TvDeviceDataEntry* d = TvTglsDevice(Adapter);
    const UCHAR vp = d != nullptr ? d->VpIndex : 0;
    TvCtPassThroughIocb entry;
    TvBuildCtPassThrough(Adapter, &entry, Server, CommandPhysical, CommandLength, ResponsePhysical,
                         ResponseLength, Timeout, vp);
    // The signature differs from the name-server one, which keeps these completions apart from
    // other CT requests in the outstanding table.
    const ULONG result = TvPostInternalEntry(Adapter, (PUCHAR)&entry, AQ_IOCB_SIG_TARGET_LS);
    // Two results get a trace of their own here; any other failure is just returned, and the
    // caller reports the number and stops the pass.
    if (result == TV_POST_RING_FULL) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvTargetLSSendSrblessCtCommandToRcp: Request Q is full\n");
    } else if (result == TV_POST_NO_SLOT) {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvTargetLSSendSrblessCtCommandToRcp: No tag handles left\n");
    }
    return result;
}

ULONG TvTargetLSSendSrblessMbxCommandToRcp(TvDeviceExtension* Adapter, const USHORT* Words) {
    // A login is sent for the port now being logged in. PORT_PARAMS goes out with 0 here and
    // carries its device's virtual port in word 9 instead.
    const UCHAR vp = Words[0] == TV_MBC_LOGIN_FABRIC_PORT ? (UCHAR)Adapter->TglsPortIndex : 0;
    return TvPostSrblessMbxEntry(Adapter, Words, vp, AQ_IOCB_SIG_TARGET_LS);
}

// Logs in one port, the one at TglsPortIndex. TvTargetLSStatus calls it again for the next active
// port, so the logins run one after another.
VOID TvTargetLSLoginToMSIntr(TvDeviceExtension* Adapter) {
    Adapter->TglsState = TV_TGLS_MS_LOGIN;
    TvMailboxWords words = {};
    words[0] = TV_MBC_LOGIN_FABRIC_PORT;
    words[1] = TvGetVpMsLoopId(Adapter, Adapter->TglsPortIndex);
    words[2] = 0x00FF;  // FFFFFA: domain, then area and AL_PA
    words[3] = 0xFFFA;
    words[4] = 0;  // control flags 0
    TvDebug(TV_DBG_STARTUP, Adapter, "TvTargetLSLoginToMSIntr: Login to MS using LID %04x\n",
            words[1]);
    // Without a posted entry no completion will come to move the pass on, so the state must go
    // back to idle here.
    if (TvTargetLSSendSrblessMbxCommandToRcp(Adapter, words) != TV_POST_SENT) {
        TvTglsStop(Adapter);
    }
}

VOID TvTargetLSIssueCmdIntr(TvDeviceExtension* Adapter, UCHAR Step) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvTargetLSIssueCmdIntr: TGLSCmd %d\n", Step);
    // Set before the entry is posted, because the completion is interpreted by this state alone.
    Adapter->TglsState = Step;
    TvDeviceDataEntry* d = TvTglsDevice(Adapter);
    PUCHAR ct = Adapter->UncachedRegion[TV_UR_LINK_SPEED];
    if (d == nullptr || ct == nullptr) {
        TvTglsStop(Adapter);
        return;
    }
    const ULONG64 physical = Adapter->UncachedRegionPhysical[TV_UR_LINK_SPEED];
    // Remembers which device the step is for, so that the completion can tell whether the database
    // was compacted in the meantime.
    RtlCopyMemory(Adapter->TglsDevicePortName, d->PortName, 8);
    // Request and response share this buffer, so this also wipes the previous response. Whatever
    // is needed from it, such as the switch port name from GFPN_ID, must have been copied out
    // before.
    TvZeroMemory(ct, TV_TGLS_CT_BYTES);
    ct[0] = 0x01;
    ULONG result;
    if (Step == TV_TGLS_GFPN) {
        ct[4] = TV_GS_TYPE_DIRECTORY;
        ct[5] = TV_GS_SUBTYPE_NAME_SERVER;
        FcWriteBe16(ct, 8, TV_GS_GFPN_ID);
        // The address fills the last three bytes of a 4-byte field; offset 16 stays zero from the
        // clearing.
        ct[17] = d->PortId[0];
        ct[18] = d->PortId[1];
        ct[19] = d->PortId[2];
        const UCHAR* n = d->PortName;
        TvDebug(
            TV_DBG_STARTUP, Adapter,
            "TvTargetLSIssueCmdIntr: Send GFPN TargetPN=%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x PortID=%02x%02x%02x\n",
            n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], d->PortId[0], d->PortId[1],
            d->PortId[2]);
        // The response is written over the request at the same address, which works because only
        // one entry is outstanding at a time.
        result = TvTargetLSSendSrblessCtCommandToRcp(Adapter, TV_CT_SERVER_NAME, physical,
                                                     TV_TGLS_GFPN_REQUEST, physical,
                                                     TV_TGLS_GFPN_RESPONSE, TvTglsTimeout(Adapter));
    } else {
        // Any step other than TV_TGLS_GFPN ends up here, so callers must pass no other value than
        // TV_TGLS_GPSC.
        ct[4] = TV_GS_TYPE_MANAGEMENT;
        ct[5] = TV_GS_SUBTYPE_CONFIG_SERVER;
        FcWriteBe16(ct, 8, TV_GS_GPSC);
        // GPSC asks about the switch port and not the device, hence the name saved from the
        // GFPN_ID answer.
        RtlCopyMemory(ct + 16, Adapter->TglsSwitchPortName, 8);
        const UCHAR* n = Adapter->TglsSwitchPortName;
        TvDebug(
            TV_DBG_STARTUP, Adapter,
            "TvTargetLSIssueCmdIntr: Send GPSC SwitchPN=%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x\n",
            n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]);
        result = TvTargetLSSendSrblessCtCommandToRcp(Adapter, TV_CT_SERVER_MANAGEMENT, physical,
                                                     TV_TGLS_GPSC_REQUEST, physical,
                                                     TV_TGLS_GPSC_RESPONSE, TvTglsTimeout(Adapter));
    }
    if (result != TV_POST_SENT) {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvTargetLSIssueCmdIntr: TvSendSrblessCtCommandToRcp failed, retStatus %d, stop sequence\n",
            result);
        // The device keeps its pending bit in this case, so a later pass can pick it up again.
        TvTglsStop(Adapter);
    }
}

// A speed without a firmware code (10 Gb/s) skips its device; the chain goes on with the next
// device that has a recorded speed.
VOID TvTargetLSSetLinkSpeedIntr(TvDeviceExtension* Adapter, TvDeviceDataEntry* Device,
                                UCHAR Speed) {
    // A loop rather than a call to itself, so a long run of devices without a firmware code does
    // not deepen the stack.
    for (;;) {
        Adapter->TglsState = TV_TGLS_SET_SPEED;
        // The index comes from pointer arithmetic, so Device must point into DeviceDatabase.
        const ULONG index = (ULONG)(Device - Adapter->DeviceDatabase);
        Adapter->LinkSpeedIndex = (USHORT)index;
        RtlCopyMemory(Adapter->TglsDevicePortName, Device->PortName, 8);
        USHORT code = 0;
        if (TvTglsFirmwareCode(Speed, &code)) {
            TvDebug(TV_DBG_STARTUP, Adapter,
                    "TvTargetLSSetLinkSpeedIntr: LID %04x linkSpeed=%d wDeviceIndex=%d\n",
                    Device->LoopId, Speed, index);
            TvMailboxWords words = {};
            words[0] = TV_MBC_PORT_PARAMS;
            words[1] = Device->LoopId;
            words[2] = TV_PORT_PARAMS_SET;
            // The firmware's code, not the recorded one: a recorded 0x16 goes out as 5.
            words[3] = code;
            words[9] = Device->VpIndex;
            if (TvTargetLSSendSrblessMbxCommandToRcp(Adapter, words) != TV_POST_SENT) {
                TvTglsStop(Adapter);
            }
            // One entry per call: the completion continues the chain from TvTargetLSStatus.
            return;
        }
        TvDebug(TV_DBG_STARTUP, Adapter,
                "TvTargetLSSetLinkSpeedIntr: LID %04x linkSpeed=%d, Not valid linkSpeed to set\n",
                Device->LoopId, Speed);
        // Starting past the current index makes the loop finite, since each round moves further up
        // the database.
        const ULONG next = TvTglsNextWithSpeed(Adapter, index + 1);
        if (next == TV_TGLS_NONE) {
            TvTglsStop(Adapter);
            return;
        }
        Device = &Adapter->DeviceDatabase[next];
        Speed = Device->TargetLinkSpeed;
    }
}

// Handles the completion of the one outstanding entry: TglsState tells what was asked, and each
// case either issues the next step or ends the pass. The logins come first, then GFPN_ID and GPSC
// device by device, then the set-speed chain.
VOID TvTargetLSStatus(TvDeviceExtension* Adapter, PUCHAR Entry) {
    if (Adapter->AdapterFlags & TV_AF_STOPPED) {
        return;
    }
    // The completion status is at offset 8 in the 24xx layout and at offset 10 in the older one.
    const USHORT cs = FcReadLe16(
        Entry, (Adapter->AdapterFlags & TV_AF_LAYOUT_24XX) ? TV_STATUS_CS_24XX : TV_STATUS_CS_OLD);
    const PUCHAR ct = Adapter->UncachedRegion[TV_UR_LINK_SPEED];
    // Only the GFPN_ID and GPSC cases use this. It takes both a delivered response and an accept
    // code in the buffer; for a login or a set-speed entry the buffer holds no answer of theirs.
    const BOOLEAN accepted = (cs == TV_CS_COMPLETE || cs == TV_CS_DATA_UNDERRUN) && ct != nullptr &&
                             FcReadBe16(ct, 8) == TV_CT_RESPONSE_ACCEPT;
    // Worked out before the switch, because issuing the next step overwrites both the index and
    // the saved name. When the entry now holds another device, d stays null and the result is not
    // recorded for anyone.
    const BOOLEAN same = TvTglsSameDevice(Adapter);
    TvDeviceDataEntry* d = same ? TvTglsDevice(Adapter) : nullptr;
    switch (Adapter->TglsState) {
        case TV_TGLS_MS_LOGIN: {
            if (cs != TV_CS_COMPLETE) {
                Adapter->MsLoginByte = 0;
                TvDebug(TV_DBG_ERROR, Adapter,
                        "TvTargetLSStatus: login to MS unsuccessful, IOCS=%04x\n", cs);
                // One failed login ends the whole pass, including the ports not yet tried.
                TvTglsStop(Adapter);
                return;
            }
            TvDebug(TV_DBG_STARTUP, Adapter,
                    "TvTargetLSStatus: login to MS successful, IOCS=%04x TglsVp=%d\n", cs,
                    Adapter->TglsPortIndex);
            // The walk starts behind the port just logged in and is bounded by both VpCount and
            // MaxVp. With ports 1 and 3 active and 2 not, the logins go 0, 1, 3.
            for (USHORT i = (USHORT)(Adapter->TglsPortIndex + 1);
                 Adapter->VpTable != nullptr && i < Adapter->VpCount && i < Adapter->MaxVp; i++) {
                if (Adapter->VpTable[i].State == TV_TGLS_VP_ACTIVE) {
                    // Set before the login, which reads both its loop id and its virtual port
                    // through this index.
                    Adapter->TglsPortIndex = i;
                    TvTargetLSLoginToMSIntr(Adapter);
                    return;
                }
            }
            Adapter->TglsPortIndex = 0;
            Adapter->MsLoginByte = 1;
            // The query starts at LinkSpeedIndex as it stands; the login steps do not change it.
            TvTargetLSIssueCmdIntr(Adapter, TV_TGLS_GFPN);
            return;
        }
        case TV_TGLS_GFPN:
            if (d != nullptr && accepted) {
                TvDebug(
                    TV_DBG_STARTUP, Adapter,
                    "TvTargetLSStatus: TARGET_LS_CMD_GFPN successful, IOCS=%04x, TGLSDeviceCurIndex=%d\n",
                    cs, Adapter->LinkSpeedIndex);
                // Must come before the GPSC request is built, which clears this part of the
                // buffer.
                RtlCopyMemory(Adapter->TglsSwitchPortName, ct + 16, 8);
                const UCHAR* n = Adapter->TglsSwitchPortName;
                TvDebug(
                    TV_DBG_STARTUP, Adapter,
                    "TvTargetLSStatus: GFPN returns SwitchPN=%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x\n",
                    n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]);
                // LinkSpeedIndex stays the same, so GPSC completes the work on the same device.
                TvTargetLSIssueCmdIntr(Adapter, TV_TGLS_GPSC);
                return;
            }
            if (d != nullptr) {
                TvDebug(
                    TV_DBG_ERROR, Adapter,
                    "TvTargetLSStatus: TARGET_LS_CMD_GFPN unsuccessful, IOCS=%04x TGLSDeviceCurIndex=%d\n",
                    cs, Adapter->LinkSpeedIndex);
                // Takes a physical port's device off the list, so that a failing query is not
                // repeated in each pass.
                d->DeviceFlags &= ~TV_TGLS_DF_PENDING;
            }
            TvTglsNextDevice(Adapter, TvTglsAfter(Adapter, same), "GFPN", "");
            return;
        case TV_TGLS_GPSC:
            if (d != nullptr && accepted) {
                TvDebug(
                    TV_DBG_STARTUP, Adapter,
                    "TvTargetLSStatus: TARGET_LS_CMD_GPSC successful, ResponseCode=%x TGLSDeviceCurIndex=%d\n",
                    FcReadBe16(ct, 8), Adapter->LinkSpeedIndex);
                // Sixteen header bytes and the 16-bit word before it put the operating speed at
                // offset 18.
                const USHORT word = FcReadBe16(ct, 18);
                UCHAR speed = 0;
                for (const auto& s : kGpscSpeeds) {
                    if (word & s.Bit) {
                        speed = s.Code;
                        break;
                    }
                }
                if (speed != 0) {
                    // The pending bit stays set here; it is cleared once the set-speed step for
                    // this device completes.
                    d->TargetLinkSpeed = speed;
                    TvDebug(TV_DBG_STARTUP, Adapter,
                            "TvTargetLSStatus: GPSC returns LinkSpeed=%d\n", speed);
                } else {
                    TvDebug(
                        TV_DBG_ERROR, Adapter,
                        "TvTargetLSStatus: Invalid LinkSpeed returned from MS_CMD_GPSC TargetLinkSpeed=0x%x\n",
                        word);
                    // With no known speed bit there is nothing to set later, so the device's work
                    // ends here.
                    d->DeviceFlags &= ~TV_TGLS_DF_PENDING;
                }
            } else if (d != nullptr) {
                TvDebug(
                    TV_DBG_ERROR, Adapter,
                    "TvTargetLSStatus: TARGET_LS_CMD_GPSC unsuccessful, Response=%x ResponseCode=%x ExplanationCode=%x TGLSDeviceCurIndex=%d\n",
                    ct != nullptr ? FcReadBe16(ct, 8) : 0, ct != nullptr ? ct[13] : 0,
                    ct != nullptr ? ct[14] : 0, Adapter->LinkSpeedIndex);
                d->DeviceFlags &= ~TV_TGLS_DF_PENDING;
            }
            TvTglsNextDevice(Adapter, TvTglsAfter(Adapter, same), "GPSC", "(GPSC status) ");
            return;
        case TV_TGLS_SET_SPEED:
            // This entry is a mailbox command, so the same field carries a mailbox status and is
            // compared with the mailbox value for success, not with TV_CS_COMPLETE.
            if (cs == TV_MBS_COMPLETE) {
                TvDebug(TV_DBG_FLOW, Adapter,
                        "TvTargetLSStatus: Set targetLS successful, StsMailbox0 %x\n", cs);
            } else {
                TvDebug(TV_DBG_FLOW, Adapter,
                        "TvTargetLSStatus: Set targetLS unsuccessful, StsMailbox0 %x\n", cs);
            }
            if (d != nullptr) {
                // Cleared whether or not the firmware took the speed; a refusal is traced but not
                // retried, and the chain goes on.
                d->DeviceFlags &= ~TV_TGLS_DF_PENDING;
            }
            // Continues with the next recorded speed, at the same index if the entries moved down;
            // when none is left, this call sets the state to idle.
            TvTglsSetFrom(Adapter, TvTglsAfter(Adapter, same), "SET_TGLS");
            return;
        default:
            TvDebug(TV_DBG_ERROR, Adapter, "TvTargetLSStatus: no pass, IOCS=%04x\n", cs);
            return;
    }
}
