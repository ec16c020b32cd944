// The retry timer: the adapter's only periodic work, once a second for the adapter's life. Owns
// the order of the tick's work, its counters and thresholds, and the retry queue; the work itself
// belongs to the dump, recovery and discovery. Reads the host status and semaphore registers;
// never touches the rings itself.
#include "tvport/core/recovery.h"

#include "tvport/core/chip.h"
#include "tvport/core/io.h"
#include "tvport/mgmt/wmi.h"
#include "tvport/discovery/fabric_priority.h"
#include "tvport/core/mailbox.h"
#include "tvport/core/iocb.h"
#include "tvport/core/queues.h"
#include "tvport/core/srbext.h"
#include "tvport/diag/dump.h"
#include "tvport/diag/led.h"
#include "tvport/discovery/discovery.h"
#include "tvport/discovery/discovery_api.h"
#include "tvport/discovery/fdmi.h"
#include "tvport/discovery/iodesc.h"
#include "tvport/discovery/npiv.h"
#include "tvport/discovery/rcv_els.h"
#include "tvport/discovery/target_link_speed.h"

// The retry queue: a request waits while its device is not ready, one tick at a time, until
// its time-out less this margin (and only when the time-out is above the floor).
#define TV_RQ_NOT_READY_FLOOR 3
#define TV_RQ_NOT_READY_MARGIN 4

// Adapter presence: the host status register of either layout, read once a tick.
#define TV_RT_REG_HOST_STATUS_24XX 0x44
#define TV_RT_REG_HOST_STATUS_OLD 0x18
#define TV_RT_ALL_ONES 0xFFFFFFFF
#define TV_RT_VANISH_LIMIT 5       // all-ones ticks before the adapter counts as gone
#define TV_RT_DISABLED_MESSAGES 5  // chip-disabled messages written at most
#define TV_RT_REENABLE_TICKS 240   // a disabled adapter's recovery attempt, in link-down seconds
#define TV_RT_LOOP_ID_NONE 0xFFFF

// Name-server re-login and watchdog.
#define TV_RT_NS_RELOGIN_LIMIT 21   // attempts after which re-login stops
#define TV_RT_NS_RELOGIN_PERIOD 22  // ticks between attempts
#define TV_RT_NS_WATCHDOG_MARGIN 2  // ticks beyond the firmware's own time-out
#define TV_RT_SNS_RSCN 9            // SnsState: RSCN processing
#define TV_RT_SNS_RELOGIN 10        // SnsState: the timer's relogin scan
#define TV_RT_NSRS_RETRY_QUERY 1    // NameServerRetryState: query retried before the retry queue

// Device relogin (TvSnsReLoginNext's minimum retry count and its "nothing left" answer).
#define TV_RT_RELOGIN_ONLINE_CHECK 4
#define TV_RT_RELOGIN_SCAN 0
#define TV_RT_RELOGIN_NOTHING_LEFT 1
#define TV_RT_IODESC_USED_MASK 0x07FF        // IoDescUsage bits 1-11: descriptors in use
#define TV_RT_IODESC_RETRY_BITS 0xF000       // IoDescSlot: the retry count in the top four bits
#define TV_RT_DF_RELOGIN_PENDING 0x00040000  // DeviceFlags bit 18: cleared once a login is queued
#define TV_RT_IOD_HOST_CONTEXT 0x0001        // DeferFlags bit 0: the deferred entry is a host entry
#define TV_RT_IOD_RELOGIN 0x0002             // DeferFlags bit 1: relogin deferred to the timer
#define TV_RT_DF_LINK_SPEED_WANTED 0x00000080  // DeviceFlags bit 7
#define TV_RT_DF_LINK_SPEED_DONE 0x00000100    // DeviceFlags bit 8

// Virtual ports.
#define TV_RT_NEW_VP_WAIT 2  // ticks a new virtual port may wait for its RSCN
#define TV_RT_VP_ACTIVE 2
#define TV_RT_VP_ENABLE_PENDING 6
#define TV_RT_VPS_RSCN_HELD 0x0002      // VpSlotFlags bit 1
#define TV_RT_VPS_DEFER_CREATE 0x0010   // VpSlotFlags bit 4
#define TV_RT_VPS_CREATE_PENDED 0x0020  // VpSlotFlags bit 5: a management create waits
#define TV_RT_VP_CREATE_WAIT 58         // seconds a pended create waits for its completion
#define TV_RT_VP_CREATE_STATUS 1

// Fabric services' delays.
#define TV_RT_LINK_SPEED_START 35  // the pass starts on the tick after the delay passed this
#define TV_RT_LINK_SPEED_READY 38
#define TV_RT_FDMI_START 30
#define TV_RT_FDMI_REJECTS 2
#define TV_RT_FDMI_RETRIES 2  // attempts of an FDMI step when first sent
#define TV_RT_FDMI_ENABLED 1
#define TV_RT_FDMI_RUNNING 0x0001
#define TV_RT_FDMI_WATCHDOG_MARGIN 1
#define TV_RT_TOPOLOGY_FABRIC 1
#define TV_RT_TOPOLOGY_FABRIC_LOOP 3
#define TV_RT_REGISTER_FIRST 1  // the registration chain from its first registration

// MCTP dump and the NIC firmware restart.
#define TV_RT_REG_HOST_SEMAPHORE 0x58
#define TV_RT_MBC_RESTART_NIC_FW 0x003D

// Flag bits the timer reads, by word.
#define TV_RT_AF_CHECK_ONLINE 0x00020000
#define TV_RT_AF_FULL_FABRIC_UPDATE 0x00040000
#define TV_RT_AF_ABORT_NS_PASS 0x04000000
#define TV_RT_AF_VANISHED (TV_AF_SYSTEM_ERROR | TV_AF_DISABLED)
#define TV_RT_EF_REGISTRATION 0x00000400
#define TV_RT_EF_DELAYED_UPDATE 0x00040000
#define TV_RT_EF_RSCN_RETRY 0x80000000
#define TV_RT_XF_LINK_SPEED_PASS 0x00002000  // set at the end of initialisation
#define TV_RT_XF_LINK_SPEED_READY 0x00040000
#define TV_RT_XF_FDMI_REREGISTER 0x04000000
#define TV_RT_XF3_MCTP_WANTED 0x02000000
#define TV_RT_XF3_MCTP_TAKEN 0x04000000
#define TV_RT_XF5_HBA_REGISTERED 0x00000002
#define TV_RT_XF5_DPORT_ACTIVE 0x00000020
#define TV_RT_XF5_DPORT_BY_ADAPTER 0x00000040
#define TV_RT_XF5_DPORT_RESULT 0x00000080
#define TV_RT_XF5_DPORT_BY_SWITCH 0x00000100
#define TV_RT_XF5_RSCN_DEFERRED 0x00000800
#define TV_RT_XF5_LUN_PRIORITY 0x00010000
#define TV_RT_XF5_GFO_DUE 0x00020000
#define TV_RT_XF5_IODESC_RELOGIN 0x00800000
#define TV_RT_VPF_NEW_VP 0x00000001
#define TV_RT_VPF_CREATE_ALLOWED 0x00000800
#define TV_RT_VPF_DB_CHECK 0x00002000
#define TV_RT_VPF_EVFP 0x40000000
#define TV_RT_VPF_EVFP_DUE 0x80000000
#define TV_RT_QOM_DPC_KICK (TV_QOM_SHARED_REQUEST_QUEUE | TV_QOM_FIXED_QOS_TABLE)
#define TV_RT_DPC_BOTH (TV_DPC_READY | TV_DPC_RESPONSES_IN_DPC)

namespace {

VOID TvRtRearm(TvDeviceExtension* Adapter) {
    StorPortNotification(RequestTimerCall, Adapter, TvRetryTimer, (ULONG)TV_RETRY_TIMER_PERIOD_US);
}

// One tick of a running capture: a flash access cannot hold the adapter during a dump; the
// dump delay lets ticks pass between the capture's parts.
VOID TvRtDumpTick(TvDeviceExtension* Adapter) {
    Adapter->AdditionalFlags &= (UCHAR)~TV_ADF_FLASH_ACCESS;
    if (Adapter->FwDumpDelay != 0) {
        Adapter->FwDumpDelay--;
        return;
    }
    TvRCPTraceDebugDump24(Adapter, Adapter->FwDumpReason);
}

// The end of a Storport pause: the pause count runs down once a second.
VOID TvRtPauseTick(TvDeviceExtension* Adapter) {
    if (Adapter->PauseSeconds != 0) {
        Adapter->PauseSeconds--;
    }
    TvDebug(TV_DBG_STARTUP, Adapter, "TvRetryTimer: flag %x Pause %x", Adapter->AdapterFlags,
            Adapter->PauseSeconds);
    if (Adapter->PauseSeconds == 0) {
        StorPortResume(Adapter);
        Adapter->AdapterFlags &= ~TV_AF_PAUSED;
        TvDebug(TV_DBG_ERROR, Adapter, "TvRetryTimer: Pause expires %x %x", Adapter->AdapterFlags,
                Adapter->PauseSeconds);
    }
}

// A ready device's request goes out again: the loop ID and port ID it has now, and the firmware
// time-out less the seconds it waited (command entries only).
VOID TvRqResubmit(TvDeviceExtension* Adapter, PVOID Srb, TvDeviceDataEntry* Device) {
    TvSrbExtension* extension = TvSrbx(Srb);
    TvIocb* entry = (TvIocb*)extension->Entries;
    if (entry->EntryType == TV_ET_COMMAND || entry->EntryType == TV_ET_COMMAND_IU) {
        // Both command layouts keep the loop ID, time-out and port ID in the same places.
        TvCommandIocb* command = (TvCommandIocb*)entry;
        command->LoopId = Device->LoopId;
        command->PortId[0] = Device->PortId[2];
        command->PortId[1] = Device->PortId[1];
        command->PortId[2] = Device->PortId[0];
        command->Timeout = TvCommandTimeout(Adapter, (USHORT)SrbGetTimeOutValue(Srb),
                                            extension->WaitSeconds, command->Timeout);
    }
    TvSendOrQueueCommand(Adapter, Srb);
}

}  // namespace

static_assert(FIELD_OFFSET(TvIuCommandIocb, LoopId) == FIELD_OFFSET(TvCommandIocb, LoopId));
static_assert(FIELD_OFFSET(TvIuCommandIocb, Timeout) == FIELD_OFFSET(TvCommandIocb, Timeout));
static_assert(FIELD_OFFSET(TvIuCommandIocb, PortId) == FIELD_OFFSET(TvCommandIocb, PortId));

UCHAR TvRetryQueue(TvDeviceExtension* Adapter, PVOID Unused) {
    UNREFERENCED_PARAMETER(Unused);
    for (ULONG q = 0; q < Adapter->NumQueueDescriptors; q++) {
        TvQueueDescriptor* queue = TvGetQueueDescriptor(Adapter, q);
        if (queue == nullptr) {
            continue;
        }
        PVOID srb = queue->RetryHead;
        while (TvIsSrbEntry(Adapter, srb)) {
            TvSrbExtension* extension = TvSrbx(srb);
            PVOID next = extension->Link;  // the request may leave the list below
            TvDeviceDataEntry* device = (TvDeviceDataEntry*)extension->Device;
            const ULONG to = SrbGetTimeOutValue(srb);
            const USHORT w = extension->WaitSeconds;
            UCHAR path = 0;
            UCHAR target = 0;
            UCHAR lun = 0;
            TvSrbAddress(srb, &path, &target, &lun);
            const UCHAR ds = device != nullptr ? device->DeviceState : (UCHAR)TV_DS_OFFLINE;
            if (ds == TV_DS_ONLINE && Adapter->AdapterState == TV_AS_READY) {
                TvDequeueRetryCommand(Adapter, srb);
                TvRqResubmit(Adapter, srb, device);
            } else if (ds != TV_DS_OFFLINE) {
                if (to > TV_RQ_NOT_READY_FLOOR && w < to - TV_RQ_NOT_READY_MARGIN) {
                    extension->WaitSeconds++;
                    TvDebug(
                        TV_DBG_STARTUP, Adapter,
                        "%x:%x:TvRetryQueue: Srb=%p to=%x Tid=%x Lun=%x retrycnt=%x, ds=%x not rdy, bump retry cnt\n",
                        Adapter->DeviceId, Adapter, srb, to, target, lun, w, ds);
                } else {
                    TvDequeueRetryCommand(Adapter, srb);
                    SrbSetSrbStatus(srb, SRB_STATUS_TIMEOUT);
                    TvDebug(
                        TV_DBG_ERROR, Adapter,
                        "%x:%x:TvRetryQueue: Srb=%p to=%x PathId=%x Tid=%x Lun=%x retrycnt=%x, ds=%x not rdy, return SELTO %x\n",
                        Adapter->DeviceId, Adapter, srb, to, path, target, lun, w, ds,
                        SRB_STATUS_TIMEOUT);
                    TvDeliverRequest(Adapter, srb);
                }
            } else {
                TvDequeueRetryCommand(Adapter, srb);
                SrbSetSrbStatus(srb, SRB_STATUS_SELECTION_TIMEOUT);
                TvDebug(
                    TV_DBG_ERROR, Adapter,
                    "%x:%x:TvRetryQueue: Srb=%p to=%x Pathid=%x Tid=%x Lun=%x retrycnt=%x, ds=%x OFFLINE, return SELTO %x\n",
                    Adapter->DeviceId, Adapter, srb, to, path, target, lun, w, ds,
                    SRB_STATUS_SELECTION_TIMEOUT);
                TvDeliverRequest(Adapter, srb);
            }
            srb = next;
        }
    }
    return 1;
}

namespace {

ULONG TvIoDescUsedCount(TvDeviceExtension* Adapter) {
    return (Adapter->IoDescUsage >> 1) & TV_RT_IODESC_USED_MASK;
}

// The next descriptor in use from *Index on while fewer than Used were seen (both advanced past
// it), or NULL.
TvIoDesc* TvRtNextInUse(TvDeviceExtension* Adapter, PULONG Index, PULONG Seen, ULONG Used) {
    for (; *Index < TV_IO_DESCRIPTORS && *Seen < Used; (*Index)++) {
        TvIoDesc* d = &Adapter->IoDescs[*Index];
        if (d->IoDescFlags & TV_IOD_IN_USE) {
            (*Index)++;
            (*Seen)++;
            return d;
        }
    }
    return nullptr;
}

// The host status register of the adapter's layout.
ULONG TvRtReadHostStatus(TvDeviceExtension* Adapter) {
    const ULONG offset = (Adapter->AdapterFlags & TV_AF_LAYOUT_24XX) ? TV_RT_REG_HOST_STATUS_24XX
                                                                     : TV_RT_REG_HOST_STATUS_OLD;
    return StorPortReadRegisterUlong(Adapter, (PULONG)(Adapter->Regs24 + offset));
}

// Relogins a login descriptor deferred to the timer.
VOID TvRtIoDescRelogin(TvDeviceExtension* Adapter) {
    Adapter->ExtraFlags5 &= ~TV_RT_XF5_IODESC_RELOGIN;
    const ULONG used = TvIoDescUsedCount(Adapter);
    TvDebug(
        TV_DBG_STARTUP, Adapter,
        "TvRetryTimer: Go through all IO Desc entries to check to see if any entry needs to retry login, IoDescUsedCount %d",
        used);
    ULONG next = 0;
    ULONG seen = 0;
    for (TvIoDesc* d; (d = TvRtNextInUse(Adapter, &next, &seen, used)) != nullptr;) {
        if ((d->DeferFlags & TV_RT_IOD_RELOGIN) == 0 || d->DeferEntry == nullptr) {
            continue;
        }
        TvDebug(
            TV_DBG_STARTUP, Adapter,
            "TvRetryTimer: Found IoDesc that needs to do relogin, retrieve context and issue PLOGI");
        d->DeferFlags &= (USHORT)~TV_RT_IOD_RELOGIN;
        USHORT loopId = 0;
        UCHAR vp = 0;
        PULONG flags = nullptr;
        if (d->DeferFlags & TV_RT_IOD_HOST_CONTEXT) {
            TvHostDataEntry* host = (TvHostDataEntry*)d->DeferEntry;
            loopId = host->LoopId;
            vp = host->VpIndex;
            flags = &host->HostFlags;
        } else {
            TvDeviceDataEntry* device = (TvDeviceDataEntry*)d->DeferEntry;
            loopId = device->LoopId;
            vp = device->VpIndex;
            flags = &device->DeviceFlags;
        }
        if (TvLoginPublicDeviceIocb(Adapter, loopId, d->DeferPortId, vp, 0, d->Signature) != 0) {
            *flags |= TV_DF_NOT_READY;
        } else {
            *flags &= ~TV_RT_DF_RELOGIN_PENDING;
        }
    }
}

// The pended D-Port request ends with SUCCESS (its own status words tell the result).
VOID TvRtCompleteDPort(TvDeviceExtension* Adapter) {
    PVOID srb = Adapter->DPortSrb;
    Adapter->DPortSrb = nullptr;
    if (srb != nullptr) {
        SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        TvDeliverRequest(Adapter, srb);
    }
}

// D-Port test time-outs and results.
VOID TvRtDPort(TvDeviceExtension* Adapter) {
    const ULONG f = Adapter->ExtraFlags5;
    if ((f & TV_RT_XF5_DPORT_BY_ADAPTER) == 0 && (f & TV_RT_XF5_DPORT_BY_SWITCH)) {
        if (Adapter->DPortSwitchTimeout == 0) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvRetryTimer: D-Port Diag started by switch now times out");
            Adapter->ExtraFlags5 &= ~TV_RT_XF5_DPORT_BY_SWITCH;
        } else {
            Adapter->DPortSwitchTimeout--;
        }
    } else if ((f & TV_RT_XF5_DPORT_BY_ADAPTER) && (f & TV_RT_XF5_DPORT_RESULT)) {
        Adapter->ExtraFlags5 &= ~(TV_RT_XF5_DPORT_BY_ADAPTER | TV_RT_XF5_DPORT_RESULT);
        TvDPortDiagCompletion(Adapter);
        TvDebug(TV_DBG_ERROR, Adapter, "TvRetryTimer: complete D-Port Diag pending ioctl to OS");
        TvRtCompleteDPort(Adapter);
    } else if (f & TV_RT_XF5_DPORT_BY_ADAPTER) {
        if (Adapter->DPortAdapterTimeout == 0) {
            Adapter->ExtraFlags5 &= ~TV_RT_XF5_DPORT_BY_ADAPTER;
            TvDebug(
                TV_DBG_ERROR, Adapter,
                "TvRetryTimer: D-Port Diag started by HBA now times out, returning pending ioctl with timeout status");
            TvRtCompleteDPort(Adapter);
        } else {
            Adapter->DPortAdapterTimeout--;
        }
    }
}

// TRUE when the adapter has just been found gone (the tick goes on with the disabled
// adapter's work). Two all-ones reads in one tick count as gone at once.
BOOLEAN TvRtPresence(TvDeviceExtension* Adapter) {
    Adapter->TimerDmaShutDown = 0;
    if (TvRtReadHostStatus(Adapter) != TV_RT_ALL_ONES) {
        Adapter->VanishCount = 0;
        return FALSE;
    }
    if (TvRtReadHostStatus(Adapter) == TV_RT_ALL_ONES) {
        Adapter->VanishCount = TV_RT_VANISH_LIMIT;
    }
    if (Adapter->VanishCount < TV_RT_VANISH_LIMIT) {
        Adapter->VanishCount++;
        return FALSE;
    }
    Adapter->AdapterFlags |= TV_RT_AF_VANISHED;
    return TRUE;
}

// Name-server re-login after the name server logged the port out, or the RSCN work the
// logout deferred.
VOID TvRtNameServerRelogin(TvDeviceExtension* Adapter) {
    if (Adapter->ExtraFlags5 & TV_XF5_NS_LOGIN_NEEDED) {
        if (Adapter->LoginNSRetryCnt < TV_RT_NS_RELOGIN_LIMIT &&
            Adapter->LoginNSTickCnt % TV_RT_NS_RELOGIN_PERIOD == 0 &&
            (Adapter->ExtraFlags5 & TV_XF5_NS_LOGIN_BUSY) == 0) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvRetryTimer: Re-login Name Server, LoginNSRetryCnt %d",
                    Adapter->LoginNSRetryCnt);
            Adapter->LoginNSTickCnt = 0;
            if (TvLoginToNSIntr(Adapter)) {
                Adapter->ExtraFlags5 |= TV_XF5_NS_LOGIN_BUSY;
            } else {
                TvDebug(TV_DBG_ERROR, Adapter,
                        "TvRetryTimer: Failed to send Re-login to Name Server");
            }
        }
        Adapter->LoginNSTickCnt++;
    } else if (Adapter->ExtraFlags5 & TV_RT_XF5_RSCN_DEFERRED) {
        TvDebug(
            TV_DBG_ERROR, Adapter,
            "TvLoginNSStatus: restarting pending processing RSCN due to previous NS logged out status");
        Adapter->ExtraFlags5 &= ~TV_RT_XF5_RSCN_DEFERRED;
        TvIFProcRscnEntry(Adapter);
    }
}

// The semaphore register the MCTP dump shares with the NIC function: written, fenced, read back.
ULONG TvRtHostSemaphore(TvDeviceExtension* Adapter, ULONG Value) {
    PULONG reg = (PULONG)(Adapter->Regs24 + TV_RT_REG_HOST_SEMAPHORE);
    StorPortWriteRegisterUlong(Adapter, reg, Value);
    MemoryBarrier();
    return StorPortReadRegisterUlong(Adapter, reg);
}

// The MCTP dump and the NIC firmware's restart, under the host semaphore.
VOID TvRtMctpDump(TvDeviceExtension* Adapter) {
    const ULONG taken = TvRtHostSemaphore(Adapter, 1);
    if (taken == 1) {
        TvDebug(TV_DBG_ALWAYS, Adapter, "TvRetryTimer: mctp dump needed %x extraf3 %x [h2hsem %x ",
                Adapter->DeviceId, Adapter->ExtraFlags3, taken);
        if (TvRCPDebugDumpMCTP(Adapter)) {
            Adapter->ExtraFlags3 |= TV_RT_XF3_MCTP_TAKEN;
        }
        if ((Adapter->ExtraFlags2 & TV_XF2_RESETS_DISABLED) == 0) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvRetryTimer: %x restart nic", Adapter->DeviceId);
            TvMailboxWords out = {};
            TvMailboxWords in = {};
            in[0] = TV_RT_MBC_RESTART_NIC_FW;
            if (!TvMailboxCommandEx(Adapter, out, 1, 2, in)) {
                TvDebug(
                    TV_DBG_ERROR, Adapter,
                    "TvRetryTimer: MBOX_CMD_RESTART_NIC_FW cmd failed, Status %x %x %x %x %x %x",
                    out[0], out[1], out[2], out[3], out[4], out[5]);
            }
        } else {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvRetryTimer: Recovery Reset disabled. Skip %x restart nic",
                    Adapter->DeviceId);
        }
        const ULONG left = TvRtHostSemaphore(Adapter, 0);
        if (left == 0) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvRetryTimer: %x extraf3 %x [h2hsem]",
                    Adapter->DeviceId, Adapter->ExtraFlags3);
        } else {
            TvDebug(TV_DBG_ERROR, Adapter, "TvRetryTimer: h2hsem %x not cleared [h2hsem %x]", left,
                    left);
        }
    } else {
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvRetryTimer: clr mctp dump needed no h2hmem %x extraf3 %x h2hsem %x ",
                Adapter->DeviceId, Adapter->ExtraFlags3, taken);
    }
    Adapter->ExtraFlags3 &= ~TV_RT_XF3_MCTP_WANTED;
}

// A disabled adapter's requests end NO_HBA; every 240 seconds an adapter that was not
// found gone is tried again. TRUE when the tick goes on with the watchdogs.
BOOLEAN TvRtDisabled(TvDeviceExtension* Adapter) {
    if (Adapter->DisabledReports < TV_RT_DISABLED_MESSAGES) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvRetryTimer: Adapter/RCP chip disabled, AF %x",
                Adapter->AdapterFlags);
        Adapter->DisabledReports++;
    }
    Adapter->LoopDownCount++;
    // The firmware of an adapter disabled while it still runs (a temperature shutdown) could
    // still write into the buffers of the requests ended below: its DMA goes off first.
    if (!Adapter->TimerDmaShutDown && TvRtReadHostStatus(Adapter) != TV_RT_ALL_ONES) {
        (VOID) TvShutdownDma(Adapter);
        Adapter->TimerDmaShutDown = 1;
    }
    for (ULONG q = 0; q < Adapter->NumQueueDescriptors; q++) {
        TvQueueDescriptor* queue = TvGetQueueDescriptor(Adapter, q);
        if (queue != nullptr && queue->OutstandingCount != 0) {
            TvFlushOutstanding(Adapter, queue, SRB_STATUS_NO_HBA, TRUE);
        }
    }
    if ((Adapter->AdapterFlags & TV_AF_SYSTEM_ERROR) == 0 ||
        Adapter->VanishCount >= TV_RT_VANISH_LIMIT) {
        TvFlushQueues(Adapter, SRB_STATUS_NO_HBA, FALSE);
    }
    if (Adapter->LoopDownCount == TV_RT_REENABLE_TICKS) {
        Adapter->AdapterLoopId = TV_RT_LOOP_ID_NONE;
        if (Adapter->VanishCount == 0) {
            // Recovery keeps a disabled adapter disabled: the attempt enables it first, as the
            // bus reset does after a flash access.
            Adapter->AdapterFlags &= ~(TV_AF_RESTART | TV_AF_DISABLED);
            Adapter->DisabledReports = 0;
            (VOID) TvStorProcSysError(Adapter, nullptr);
        }
        Adapter->LoopDownCount = 0;
        return FALSE;
    }
    return (Adapter->AdapterFlags & TV_AF_SYSTEM_ERROR) &&
           Adapter->VanishCount < TV_RT_VANISH_LIMIT;
}

// A name-server command the firmware never answered (its own time-out passed by the
// margin) ends in recovery; TRUE when the tick ends.
BOOLEAN TvRtNameServerWatchdog(TvDeviceExtension* Adapter) {
    if (Adapter->SnsState == 0 || Adapter->SnsTOLmt == 0) {
        return FALSE;
    }
    Adapter->SnsTOCnt++;
    if (Adapter->SnsTOCnt > (ULONG)Adapter->SnsTOLmt + TV_RT_NS_WATCHDOG_MARGIN) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvRetryTimer: Fatal error, Sns cmd %x timed out (cnt %x > limit %x)",
                Adapter->SnsCmd, Adapter->SnsTOCnt, Adapter->SnsTOLmt);
        (VOID) TvStorProcSysError(Adapter, nullptr);
        return TRUE;
    }
    if (Adapter->SnsState == TV_RT_SNS_RSCN && (Adapter->ExtendedFlags & TV_RT_EF_RSCN_RETRY)) {
        Adapter->SnsState = 0;
        Adapter->RscnOut = Adapter->RscnOut == 0 ? TV_RSCN_QUEUE_WORDS - 1 : Adapter->RscnOut - 1;
        TvDebug(TV_DBG_ERROR, Adapter, "TvRetryTimer: Retrying last RSCN %08x, TO Cnt %x",
                Adapter->CurrentRscn, Adapter->SnsTOCnt);
        TvIFProcRscnEntry(Adapter);
    }
    return FALSE;
}

// Login descriptors older than 2.5 x the fabric time-out are ended; while the link is
// ready, or while a name-server pass waits, that ends in recovery. TRUE when the tick ends.
BOOLEAN TvRtIoDescWatchdog(TvDeviceExtension* Adapter) {
    const ULONG used = TvIoDescUsedCount(Adapter);
    if (used == 0) {
        return FALSE;
    }
    const USHORT limit = (USHORT)(Adapter->RATov / 2 + 2 * Adapter->RATov);
    BOOLEAN fatal = FALSE;
    ULONG next = 0;
    ULONG seen = 0;
    for (TvIoDesc* d; (d = TvRtNextInUse(Adapter, &next, &seen, used)) != nullptr;) {
        d->IoDescAge++;
        if (d->IoDescAge > limit || fatal) {
            TvDebug(TV_DBG_STARTUP, Adapter,
                    "TvRetryTimer: IO descriptor timeout, Index %x Signature %x", next - 1,
                    d->Signature);
            TvFreeIoDesc(Adapter, d);
            // A name-server pass that sent the login waits for its status, which never comes
            // once the descriptor is gone: the pass would hold the adapter in its update, with
            // every device not ready, for good. That also ends in recovery.
            if (Adapter->AdapterState == TV_AS_READY || Adapter->SnsState != 0) {
                fatal = TRUE;
            }
        }
    }
    if (!fatal) {
        return FALSE;
    }
    (VOID) TvStorProcSysError(Adapter, nullptr);
    return TRUE;
}

// An offline entry of either database is marked for relogin: needs-login flag, no retries
// counted, not ready.
VOID TvRtSetRelogin(TvDeviceExtension* Adapter, PCSTR Database, USHORT LoopId, const UCHAR* PortId,
                    const UCHAR* N, PULONG Flags, PUSHORT Slot, PUCHAR State) {
    TvDebug(
        TV_DBG_ERROR, Adapter,
        "TvRetryTimer: Relogin set for LID %04x PID %02x%02x%02x PN %02x%02x%02x%02x%02x%02x%02x%02x (%s DB)",
        LoopId, PortId[0], PortId[1], PortId[2], N[0], N[1], N[2], N[3], N[4], N[5], N[6], N[7],
        Database);
    *Flags |= TV_DF_NOT_READY;
    *Slot &= (USHORT)~TV_RT_IODESC_RETRY_BITS;
    *State = TV_DS_NOT_READY;
}

// The relogin scan: once a logout has freed a login after the firmware ran out, every
// offline public device and host is marked for relogin.
VOID TvRtMarkForRelogin(TvDeviceExtension* Adapter) {
    const ULONG both = TV_EF_NO_MORE_LOGINS | TV_EF_LOGOUT_SINCE_NO_LOGINS;
    if ((Adapter->ExtendedFlags & both) != both) {
        return;
    }
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvRetryTimer: Login now available after maxing out logins (DeviceId %x)",
            Adapter->DeviceId);
    Adapter->ExtendedFlags &= ~both;
    const ULONG mark = Adapter->DeviceDatabase != nullptr ? TvDeviceHighWater(Adapter) : 0;
    for (ULONG i = 0; i < mark; i++) {
        TvDeviceDataEntry* e = &Adapter->DeviceDatabase[i];
        if (e->DeviceState == TV_DS_OFFLINE && (e->DeviceFlags & TV_DF_PUBLIC) &&
            (e->DeviceFlags & TV_DF_NOT_READY) == 0) {
            TvRtSetRelogin(Adapter, "Target", e->LoopId, e->PortId, e->PortName, &e->DeviceFlags,
                           &e->IoDescSlot, &e->DeviceState);
            e->LoginRetryCnt = 0;
        }
    }
    for (ULONG i = 0;
         Adapter->HostDatabase != nullptr && i <= Adapter->LastHostSlot && i < Adapter->NumHost;
         i++) {
        TvHostDataEntry* h = &Adapter->HostDatabase[i];
        const ULONG f = h->HostFlags;
        if ((f & TV_DF_IN_USE) && (f & TV_DF_PUBLIC) && (f & TV_DF_INITIATOR_ONLY) == 0 &&
            (f & TV_DF_NOT_READY) == 0 && h->HostState == TV_DS_OFFLINE) {
            TvRtSetRelogin(Adapter, "Host", h->LoopId, h->PortId, h->PortName, &h->HostFlags,
                           &h->IoDescSlot, &h->HostState);
            h->LoginRetryCnt = 0;
        }
    }
}

// Port updates, device checks, the retry queue and the link-down count.
// TRUE when the tick ends.
BOOLEAN TvRtDeviceWork(TvDeviceExtension* Adapter) {
    if (Adapter->ExtendedFlags & TV_RT_EF_DELAYED_UPDATE) {
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvRetryTimer: AF %x, flag to delay update if update is in process is set ",
                Adapter->AdapterFlags);
        Adapter->ExtendedFlags &= ~TV_RT_EF_DELAYED_UPDATE;
        Adapter->CurrentVpIndex = 0;
        (VOID) TvUpdateFlPortsIntrVp(Adapter, 0);
    }
    const SHORT newVp = (SHORT)Adapter->NewVpIndex;
    if ((Adapter->VPFlags & TV_RT_VPF_NEW_VP) && newVp > 0 && newVp < (SHORT)Adapter->MaxVp &&
        Adapter->VpTable != nullptr && Adapter->CurrentVpIndex == 0 &&
        (Adapter->ExtendedFlags & TV_RT_EF_REGISTRATION) == 0) {
        const ULONG held = (Adapter->VpTable[newVp].VpSlotFlags & TV_RT_VPS_RSCN_HELD) ? 1 : 0;
        if (!held && Adapter->NewVpWait < TV_RT_NEW_VP_WAIT) {
            Adapter->NewVpWait++;
        } else {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvRetryTimer: calling  TvUpdateFlPortsIntrNewVp vp%x svp %x tm %x hrscn%x",
                    Adapter->CurrentVpIndex, newVp, Adapter->NewVpWait, held);
            (VOID) TvUpdateFlPortsIntrNewVp(Adapter, (USHORT)newVp);
            Adapter->VPFlags &= ~TV_RT_VPF_NEW_VP;
            Adapter->NewVpWait = 0;
        }
    }
    if (Adapter->AdapterFlags & TV_RT_AF_CHECK_ONLINE) {
        if (Adapter->SnsState == 0 && Adapter->AdapterState != TV_AS_LINK_DOWN) {
            TvDebug(TV_DBG_FLOW, Adapter, "TvRetryTimer: Check online device, AF %x",
                    Adapter->AdapterFlags);
            if (TvSnsReLoginNext(Adapter, 0, 0, TV_RT_RELOGIN_ONLINE_CHECK) ==
                TV_RT_RELOGIN_NOTHING_LEFT) {
                Adapter->LoopDownCount = 0;
            }
        }
        if (!TvCheckOnlineDevice(Adapter, 0)) {
            return TRUE;
        }
    }
    if (Adapter->VPFlags & TV_RT_VPF_DB_CHECK) {
        TvCheckDeviceDatabaseVp(Adapter);
    }
    if (Adapter->AdapterState == TV_AS_READY) {
        if (Adapter->NameServerRetryState == TV_RT_NSRS_RETRY_QUERY && Adapter->SnsState == 0 &&
            (Adapter->AdapterFlags & TV_RT_AF_ABORT_NS_PASS) == 0 &&
            !TvCheckNameServer(Adapter, 0)) {
            return TRUE;
        }
        (VOID) TvRetryQueue(Adapter, nullptr);
        TvRtMarkForRelogin(Adapter);
        if (Adapter->SnsState == 0) {
            Adapter->SnsState = TV_RT_SNS_RELOGIN;
            if (TvSnsReLoginNext(Adapter, 0, 0, TV_RT_RELOGIN_SCAN) == TV_RT_RELOGIN_NOTHING_LEFT) {
                Adapter->LoopDownCount = 0;
                Adapter->SnsState = 0;
            }
        }
        return FALSE;
    }
    Adapter->LoopDownCount++;
    if (Adapter->LoopDownCount <= Adapter->LinkDownTimeout || Adapter->LinkDownTimerArmed != 1 ||
        TvMarkDeviceOffline(Adapter, 0)) {
        if (Adapter->SnsState != 0) {
            TvQueueDescriptor* q0 = TvGetQueueDescriptor(Adapter, 0);
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvRetryTimer: SnsState %x SnsCmd %x SnsTOLmt %x SnsTOCnt %x RespPtr %x AS %x ",
                    Adapter->SnsState, Adapter->SnsCmd, Adapter->SnsTOLmt, Adapter->SnsTOCnt,
                    q0 != nullptr ? q0->ResponseOut : 0, Adapter->AdapterState);
        }
        (VOID) TvRetryQueue(Adapter, nullptr);
        return FALSE;
    }
    return TRUE;
}

// The name-server registration chain of the current port.
VOID TvRtStartRegistration(TvDeviceExtension* Adapter) {
    const UCHAR* portId = Adapter->AdapterPortId;
    if (Adapter->CurrentVpIndex != 0) {
        if (Adapter->VpTable == nullptr || Adapter->CurrentVpIndex >= Adapter->MaxVp) {
            return;
        }
        portId = Adapter->VpTable[Adapter->CurrentVpIndex].PortId;
    }
    (VOID) TvRegisterRcpDeviceIntr(Adapter, portId, TV_RT_REGISTER_FIRST, TvSnsRfc4ScsiCB);
}

// An FDMI command left unanswered.
VOID TvRtFdmiWatchdog(TvDeviceExtension* Adapter) {
    TvDebug(TV_DBG_FLOW, Adapter,
            "TvRetryTimer: SnsState %x FdmiCmd %x FdmiTimeoutLmt %x FdmiTimeoutCnt %x FdmiState %x",
            Adapter->SnsState, Adapter->FdmiCmd, Adapter->FdmiTimeoutLmt, Adapter->FdmiTimeoutCnt,
            Adapter->FdmiState);
    Adapter->FdmiTimeoutCnt++;
    if ((ULONG)Adapter->FdmiTimeoutLmt + TV_RT_FDMI_WATCHDOG_MARGIN >= Adapter->FdmiTimeoutCnt) {
        return;
    }
    Adapter->FdmiTimeoutCnt = 0;
    TvDebug(TV_DBG_ALWAYS, Adapter, "TvRetryTimer: IOSB for FDMI cmd %x is going to be timed out",
            Adapter->FdmiCmd);
    TvFdmiQuit(Adapter);
}

BOOLEAN TvRtLinkSpeedCandidate(TvDeviceDataEntry* e) {
    ULONG named = 0;
    for (ULONG i = 0; i < sizeof(e->PortName); i++) {
        named |= e->PortName[i];
    }
    return (e->DeviceFlags & TV_RT_DF_LINK_SPEED_WANTED) &&
           (e->DeviceFlags & TV_RT_DF_LINK_SPEED_DONE) == 0 && e->DeviceState == TV_DS_ONLINE &&
           named != 0 && e->TargetLinkSpeed == 0;
}

// The pass: ask a target for its link speed, or hand the speeds learnt to the firmware.
VOID TvRtLinkSpeedPass(TvDeviceExtension* Adapter) {
    const ULONG mark = Adapter->DeviceDatabase != nullptr ? TvDeviceHighWater(Adapter) : 0;
    const BOOLEAN fabric = Adapter->CurrRcpConfig == TV_RT_TOPOLOGY_FABRIC ||
                           Adapter->CurrRcpConfig == TV_RT_TOPOLOGY_FABRIC_LOOP;
    BOOLEAN setSpeeds = TRUE;
    if ((Adapter->ExtraFlags & TV_XF_TGLS) && fabric) {
        for (Adapter->LinkSpeedIndex = 0; Adapter->LinkSpeedIndex < mark;
             Adapter->LinkSpeedIndex++) {
            TvDeviceDataEntry* e = &Adapter->DeviceDatabase[Adapter->LinkSpeedIndex];
            const UCHAR* n = e->PortName;
            TvDebug(
                TV_DBG_STARTUP, Adapter,
                "TvRetryTimer: Target has LinkSpeed=%d in DB at wDeviceIndex=%d wwpn=%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x vp=%d",
                e->TargetLinkSpeed, Adapter->LinkSpeedIndex, n[0], n[1], n[2], n[3], n[4], n[5],
                n[6], n[7], e->VpIndex);
            if (!TvRtLinkSpeedCandidate(e)) {
                continue;
            }
            setSpeeds = FALSE;
            if (Adapter->MsLoginByte == 0) {
                TvDebug(TV_DBG_STARTUP, Adapter,
                        "TvRetryTimer: Send TvTargetLSLoginToMSIntr at wDeviceIndex=%d",
                        Adapter->LinkSpeedIndex);
                TvTargetLSLoginToMSIntr(Adapter);
            } else {
                TvDebug(TV_DBG_STARTUP, Adapter,
                        "TvRetryTimer: Send TvTargetLSIssueCmdIntr at wDeviceIndex=%d",
                        Adapter->LinkSpeedIndex);
                TvTargetLSIssueCmdIntr(Adapter, TV_TGLS_GFPN);
            }
            break;
        }
        if (mark == 0) {
            setSpeeds = FALSE;  // an empty database has nothing to hand over
        }
    }
    if (!setSpeeds) {
        return;
    }
    for (ULONG i = 0; i < mark; i++) {
        TvDeviceDataEntry* e = &Adapter->DeviceDatabase[i];
        if (e->DeviceState == TV_DS_ONLINE && e->TargetLinkSpeed != 0) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvRetryTimer: Start setting linkspeed to firmware");
            TvTargetLSSetLinkSpeedIntr(Adapter, e, e->TargetLinkSpeed);
            return;
        }
    }
}

// The target link-speed delay and pass.
VOID TvRtLinkSpeed(TvDeviceExtension* Adapter) {
    if ((Adapter->ExtraFlags & TV_RT_XF_LINK_SPEED_PASS) &&
        (Adapter->AdapterFlags & TV_AF_RESTART) == 0) {
        const UCHAR before = Adapter->LinkSpeedDelay++;
        if (before > TV_RT_LINK_SPEED_START) {
            Adapter->ExtraFlags &= ~TV_RT_XF_LINK_SPEED_PASS;
            TvRtLinkSpeedPass(Adapter);
        }
    } else if (Adapter->LinkSpeedDelay > TV_RT_LINK_SPEED_START) {
        if (++Adapter->LinkSpeedDelay > TV_RT_LINK_SPEED_READY) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvRetryTimer: tgls ioctl ready");
            Adapter->ExtraFlags |= TV_RT_XF_LINK_SPEED_READY;
            Adapter->LinkSpeedDelay = 0;
        }
    }
}

// The lowest-numbered virtual port whose creation was deferred is created.
VOID TvRtCreateDeferredVp(TvDeviceExtension* Adapter) {
    TvVpTableEntry* table = Adapter->VpTable;
    if (table == nullptr || table[0].State != TV_RT_VP_ACTIVE ||
        ((Adapter->ExtendedFlags & TV_EF_FAMILY_25XX) &&
         (Adapter->VPFlags & TV_RT_VPF_CREATE_ALLOWED) == 0)) {
        return;
    }
    for (USHORT i = 1; i < Adapter->MaxVp; i++) {
        TvVpTableEntry* vp = &table[i];
        if (vp->State != TV_RT_VP_ENABLE_PENDING) {
            continue;
        }
        const USHORT deferred = (USHORT)(vp->VpSlotFlags & TV_RT_VPS_DEFER_CREATE);
        TvDebug(TV_DBG_STARTUP, Adapter, "TvRetryTimer: Creating VP %02x DeferVPCreate %02x", i,
                deferred);
        if (!deferred) {
            continue;
        }
        const UCHAR* n = vp->PortName;
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvRetryTimer: Creating VP %02x PN %02X%02X%02X%02X%02X%02X%02X%02X", i, n[0], n[1],
                n[2], n[3], n[4], n[5], n[6], n[7]);
        TvInitVpWithPortQoS(Adapter, i);
        // Options 0x3801: command byte 1 (enable) and options byte 0x38.
        TvVpRingModifyRequest request = {};
        request.VpIndex = (UCHAR)i;
        request.Command = VP_MODIFY_ENABLE;
        request.Options = TV_VPM_OPTIONS;
        StorPortMoveMemory(request.PortName, vp->PortName, sizeof(request.PortName));
        StorPortMoveMemory(request.NodeName, vp->NodeName, sizeof(request.NodeName));
        if ((Adapter->ExtendedFlags & TV_EF_FAMILY_25XX) && (Adapter->VPFlags & TV_RT_VPF_EVFP)) {
            request.VfId = vp->VfId;
            request.Priority = vp->Priority != 0 ? vp->Priority : table[0].Priority;
            request.HopCount = vp->HopCount;
            TvDebug(TV_DBG_ERROR, Adapter, "TvRetryTimer: VFID %x Priority %x HopCt %x",
                    request.VfId, request.Priority, request.HopCount);
        }
        TvSendVPModifyIocb24(Adapter, &request);
        vp->VpSlotFlags &= (USHORT)~TV_RT_VPS_DEFER_CREATE;
        return;
    }
}

// A management create of a virtual port not completed by the firmware in time.
VOID TvRtPendedCreates(TvDeviceExtension* Adapter) {
    for (USHORT i = 1; Adapter->VpTable != nullptr && i < Adapter->MaxVp; i++) {
        TvVpTableEntry* vp = &Adapter->VpTable[i];
        if ((vp->VpSlotFlags & TV_RT_VPS_CREATE_PENDED) == 0) {
            continue;
        }
        TvDebug(TV_DBG_ERROR, Adapter, "TvRetryTimer: TCount=%08x ", vp->TCount);
        if (vp->TCount < TV_RT_VP_CREATE_WAIT) {
            vp->TCount++;
            continue;
        }
        vp->VpSlotFlags &= (USHORT)~TV_RT_VPS_CREATE_PENDED;
        vp->TCount = 0;
        TvDebug(TV_DBG_ERROR, Adapter, "TvRetryTimer: MSFCCompleteCreateVPEx: Status=%08x ",
                TV_RT_VP_CREATE_STATUS);
        PVOID srb = vp->PendingCreate;
        vp->PendingCreate = nullptr;
        if (srb != nullptr) {
            TvCompleteWmiRequest(Adapter, srb, nullptr, SRB_STATUS_SUCCESS, 0);
            SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
            TvDeliverRequest(Adapter, srb);
        }
    }
}

// FDMI registration once its delay has passed and discovery is quiet.
VOID TvRtFdmiStart(TvDeviceExtension* Adapter) {
    const UCHAR before = Adapter->FdmiDelay++;
    if (before <= TV_RT_FDMI_START) {
        return;
    }
    if (Adapter->AdapterFlags & TV_RT_AF_FULL_FABRIC_UPDATE) {
        Adapter->ExtraFlags &= ~TV_XF_FDMI_REQUESTED;
        return;
    }
    if (Adapter->SnsState != 0 || (Adapter->AdapterFlags & TV_RT_AF_CHECK_ONLINE) ||
        Adapter->CurrentVpIndex != 0 || (Adapter->FdmiState & TV_RT_FDMI_RUNNING)) {
        return;
    }
    Adapter->FdmiDelay = 0;
    Adapter->ExtraFlags &= ~(TV_XF_FDMI_REQUESTED | TV_RT_XF_FDMI_REREGISTER);
    if (Adapter->FdmiEnabled != TV_RT_FDMI_ENABLED ||
        (Adapter->ExtraFlags5 & TV_RT_XF5_HBA_REGISTERED)) {
        return;
    }
    TvDebug(TV_DBG_ERROR, Adapter, "TvRetryTimer: Start FDMI sequence");
    Adapter->FdmiState = TV_RT_FDMI_RUNNING;
    Adapter->FdmiRejectCnt = TV_RT_FDMI_REJECTS;
    if (Adapter->MsLoginByte == 0) {
        TvFdmiLoginToMSIntr(Adapter, TV_RT_FDMI_RETRIES);
    } else {
        TvDebug(TV_DBG_ERROR, Adapter, "TvRetryTimer: calling TvFdmiRegisterHbaIntr");
        TvFdmiRegisterHbaIntr(Adapter, TV_RT_FDMI_RETRIES);
    }
}

// The fabric services' periodic work and the DPC kick.
VOID TvRtFabricWork(TvDeviceExtension* Adapter) {
    // The RDP held for this tick is answered; the EVFP parameters are read when asked for.
    TvRcvElsTimerTick(Adapter);
    if (Adapter->FdmiState != 0) {
        TvRtFdmiWatchdog(Adapter);
    }
    TvRtLinkSpeed(Adapter);
    const BOOLEAN quiet = Adapter->SnsState == 0 && Adapter->AdapterState != TV_AS_LINK_DOWN;
    const ULONG gfo = TV_RT_XF5_LUN_PRIORITY | TV_RT_XF5_GFO_DUE;
    if ((Adapter->ExtraFlags5 & gfo) == gfo && quiet) {
        Adapter->ExtraFlags5 &= ~TV_RT_XF5_GFO_DUE;
        TvSendGFO(Adapter);
    }
    if ((Adapter->ExtraFlags & TV_XF_FABRIC_REREGISTER) && quiet) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvRetryTimer: Prepare to start RegisterDIZ sequence");
        Adapter->ExtraFlags &= ~TV_XF_FABRIC_REREGISTER;
        Adapter->ExtendedFlags |= TV_RT_EF_REGISTRATION;
        TvRtStartRegistration(Adapter);
    }
    TvRtCreateDeferredVp(Adapter);
    TvRtPendedCreates(Adapter);
    if (Adapter->ExtraFlags & TV_XF_FDMI_REQUESTED) {
        TvRtFdmiStart(Adapter);
    }
    if ((Adapter->Qom & TV_RT_QOM_DPC_KICK) && Adapter->DpcRequested == 1 &&
        (Adapter->AdapterFlags & TV_AF_RESTART) == 0 &&
        (Adapter->DpcWord & TV_RT_DPC_BOTH) == TV_RT_DPC_BOTH) {
        (VOID) StorPortIssueDpc(Adapter, &Adapter->AdapterDpc, nullptr, nullptr);
    }
}

// One tick after the guards, its work in order.
VOID TvRtTick(TvDeviceExtension* Adapter) {
    if (Adapter->StartRunning) {
        // The tick fell into one of a start's stalls. The start owns the chip and the mailbox
        // and resets and retries on its own; it returns when it finds a dump in progress. A
        // capture or a recovery (a declined dump's request) waits for its end. A first start
        // sets no restart bit, so the re-initialisation guard below would not hold it off.
        TvDebug(TV_DBG_STARTUP, Adapter, "TvRetryTimer: HBA is initialising, AF %x",
                Adapter->AdapterFlags);
        return;
    }
    if (Adapter->FwDumpFlag & TV_FWD_IN_PROGRESS) {
        TvRtDumpTick(Adapter);
        return;
    }
    if (Adapter->AdapterFlags & TV_AF_STOPPED) {
        return;  // a stopped adapter keeps the timer running idle
    }
    if ((Adapter->AdapterFlags & (TV_AF_RESTART | TV_AF_DISABLED)) == TV_AF_RESTART) {
        // A re-initialisation is running (the tick can fall into one of its stalls).
        TvDebug(TV_DBG_ERROR, Adapter, "TvRetryTimer: HBA is in REINIT State %x",
                Adapter->AdapterFlags);
        return;
    }
    if (Adapter->ExtraFlags5 & TV_RT_XF5_IODESC_RELOGIN) {
        TvRtIoDescRelogin(Adapter);
    }
    if (Adapter->ExtraFlags5 & TV_RT_XF5_DPORT_ACTIVE) {
        TvRtDPort(Adapter);
    }
    const BOOLEAN vanished = (Adapter->AdapterFlags & TV_AF_DISABLED) == 0 && TvRtPresence(Adapter);
    if (!vanished) {
        if (Adapter->FwDumpFlag & TV_FWD_IN_PROGRESS) {
            TvRtDumpTick(Adapter);
            return;
        }
        if (Adapter->AdditionalFlags & TV_ADF_FLASH_ACCESS) {
            return;
        }
        Adapter->TimerTicks++;
        Adapter->WorkingTicks++;
        if (Adapter->AdapterState > TV_AS_LOOP_INIT) {
            TvRtNameServerRelogin(Adapter);
        }
        if ((Adapter->ExtendedFlags & TV_EF_FAMILY_26XX) &&
            (Adapter->ExtraFlags3 & TV_RT_XF3_MCTP_WANTED)) {
            TvRtMctpDump(Adapter);
            return;
        }
        if (Adapter->AdapterFlags & TV_AF_PAUSED) {
            TvRtPauseTick(Adapter);
        }
        if (Adapter->LedBeacon != 0) {
            TvBlinkLED(Adapter);
        }
        if (Adapter->AdapterFlags & TV_AF_RECOVERY_REQUESTED) {
            // A declined dump left its recovery here.
            Adapter->AdapterFlags &= ~TV_AF_RECOVERY_REQUESTED;
            TvDebug(TV_DBG_ERROR, Adapter, "TvRetryTimer: recovery requested without a dump, AF %x",
                    Adapter->AdapterFlags);
            (VOID) TvStorProcSysError(Adapter, nullptr);
            return;
        }
    }
    if ((Adapter->AdapterFlags & TV_AF_DISABLED) && !TvRtDisabled(Adapter)) {
        return;
    }
    if (TvRtNameServerWatchdog(Adapter) || TvRtIoDescWatchdog(Adapter)) {
        return;
    }
    if (Adapter->AdapterFlags & TV_AF_SYSTEM_ERROR) {
        return;  // recovery is on its way: the rest of the tick waits for it
    }
    if (TvRtDeviceWork(Adapter)) {
        return;
    }
    TvRtFabricWork(Adapter);
}

}  // namespace

// DISPATCH_LEVEL under Storport's timer serialisation (the start-I/O lock); takes no lock of its
// own. Every path re-arms except the guard of a missing record.
VOID TvRetryTimer(PVOID DeviceExtension) {
    TV_ASSERT_IRQL(DISPATCH_LEVEL);
    TvDeviceExtension* adapter = (TvDeviceExtension*)DeviceExtension;
    if (adapter == nullptr) {
        TvDebug(TV_DBG_ALWAYS, adapter, "TvRetryTimer: Invalid pDevExt %x", adapter);
        return;
    }
    if ((adapter->Qom & TV_QOM_NUMA_PERF) && adapter->QueueDescriptorTable == nullptr) {
        // A Stop frees the table and the start re-arms no timer that is still marked armed:
        // without the re-arm no periodic work would run after a Restart.
        TvDebug(TV_DBG_ALWAYS, adapter, "TvRetryTimer: NULL qdt");
        TvRtRearm(adapter);
        return;
    }
    TvRtTick(adapter);
    TvRtRearm(adapter);
}
