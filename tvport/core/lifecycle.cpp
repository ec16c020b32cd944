// The adapter's life after find-adapter: HwInitialize and the passive routine, adapter state,
// adapter control with its stop, restart and running-configuration sequences, and the flush of
// queued requests at stop. Runs at the levels Storport calls it; takes no lock of its own.
#include "tvport/caching/caching.h"
#include "tvport/core/chip.h"
#include "tvport/core/io.h"
#include "tvport/core/lifecycle.h"
#include "tvport/core/mailbox.h"
#include "tvport/core/queues.h"
#include "tvport/core/recovery.h"
#include "tvport/core/srbext.h"

#define TV_PCI_DEVCTL_OFFSET 0x54
#define TV_PCI_DEVCTL_HIGH_OFFSET 0x55
#define TV_PCI_PCIX_COMMAND_OFFSET 0x4E
#define TV_PCI_CTO_OFFSET 0x74
#define TV_PCI_ROM_BASE_OFFSET 0x30
#define TV_REG_INTERRUPT_CONTROL 0x0C
#define TV_REG_OLD_INTERRUPT_CONTROL 0x08
#define TV_ICR_RISC_ENABLE 0x00000008
#define TV_RESTART_PCI_POLLS 30000
#define TV_RESTART_PCI_POLL_US 1000

namespace {

ULONG TvReadConfig(TvDeviceExtension* Adapter, PUCHAR Buffer, ULONG Length) {
    return StorPortGetBusData(Adapter, PCIConfiguration, Adapter->BusNumber, Adapter->SlotNumber,
                              Buffer, Length);
}

VOID TvWriteConfig(TvDeviceExtension* Adapter, PVOID Buffer, ULONG Offset, ULONG Length) {
    StorPortSetBusDataByOffset(Adapter, PCIConfiguration, Adapter->BusNumber, Adapter->SlotNumber,
                               Buffer, Offset, Length);
}

VOID TvWriteRegister32(TvDeviceExtension* Adapter, ULONG Offset, ULONG Value) {
    StorPortWriteRegisterUlong(Adapter, (PULONG)(Adapter->Regs24 + Offset), Value);
}

// Frees one pool block that is present and clears the pointer first, so that nothing can reach
// the block once it is gone.
VOID TvReleaseBlock(TvDeviceExtension* Adapter, PVOID* Block) {
    PVOID block = *Block;
    if (block == nullptr) {
        return;
    }
    *Block = nullptr;
    StorPortFreePool(Adapter, block);
}

VOID TvStopSequence(TvDeviceExtension* Adapter, PVOID Parameters) {
    TvDebug(TV_DBG_ERROR, Adapter, "TvAdapterControl: Clear TraceBuffer marker\n");
    Adapter->InlineTrace.Marker = TV_TRACE_MARKER_STOPPED;
    TvStampQueueTraceMarkers(Adapter, FALSE);

    TvStopAdapter(Adapter, Parameters);

    // Find-adapter's blocks (multi-queue pools, firmware-dump buffers, device-database pool, QoS
    // target databases, the allocated trace ring), then those TvInitializeAdapter acquires.
    TvReleaseFindBlocks(Adapter);
    TvFreeDumpPointers(Adapter);
    for (ULONG i = 0; i < RTL_NUMBER_OF(Adapter->DumpBuffers); i++) {
        TvReleaseBlock(Adapter, &Adapter->DumpBuffers[i]);
    }
    TvReleaseBlock(Adapter, &Adapter->ExchangeBuffer);
    TvReleaseBlock(Adapter, &Adapter->ElsRequestBuffer);
    TvReleaseBlock(Adapter, &Adapter->ElsResponseBuffer);
}

BOOLEAN TvRestartSequence(TvDeviceExtension* Adapter, PVOID Parameters) {
    for (ULONG poll = 0; poll < TV_RESTART_PCI_POLLS; poll++) {
        PCI_COMMON_CONFIG config;
        if (TvReadConfig(Adapter, (PUCHAR)&config, PCI_COMMON_HDR_LENGTH) != 0 &&
            (config.Command & (PCI_ENABLE_IO_SPACE | PCI_ENABLE_MEMORY_SPACE)) != 0) {
            break;
        }
        StorPortStallExecution(TV_RESTART_PCI_POLL_US);
    }
    TvRestartAcquireBlocks(Adapter);
    if (Adapter->TraceRing != nullptr) {
        Adapter->TraceRing->Marker = TV_TRACE_MARKER_RUNNING;
    } else {
        Adapter->InlineTrace.Marker = TV_TRACE_MARKER_RUNNING;
    }
    TvStampQueueTraceMarkers(Adapter, TRUE);
    return TvRestartAdapter(Adapter, Parameters);
}

}  // namespace

BOOLEAN TvPassiveInitialization(PVOID DeviceExtension) {
    TvDeviceExtension* adapter = (TvDeviceExtension*)DeviceExtension;
    if (TvIsCachingFamily(adapter)) {
        return TvKWPassiveInitialization(adapter);
    }
    if (StorPortEnablePassiveInitialization(adapter, TvPassiveInitRoutine)) {
        const ULONG status = TvInitPerfSupport(adapter);
        TvDebug(TV_DBG_ALWAYS, adapter,
                "TvPassiveInitialization: StorPortInitializePerfOpts query ret %x\n", status);
        return TRUE;
    }
    return TvInitializeAdapter(adapter);
}

// The passive-level initialisation routine: starts the adapter, initialises the DPC objects and,
// unless the adapter is disabled, enables the RISC interrupt after the DPCs are ready. PASSIVE.
BOOLEAN TvPassiveInitRoutine(PVOID DeviceExtension) {
    TV_ASSERT_IRQL(PASSIVE_LEVEL);
    TvDeviceExtension* adapter = (TvDeviceExtension*)DeviceExtension;
    adapter->DpcWord &= (USHORT)~TV_DPC_READY;
    TvInitializeAdapter(adapter);
    StorPortInitializeDpc(adapter, &adapter->AdapterDpc, TvAdapterDpc);
    for (ULONG q = 0; q < adapter->NumQueueDescriptors; q++) {
        TvQueueDescriptor* queue = TvGetQueueDescriptor(adapter, q);
        if (queue != nullptr) {
            StorPortInitializeDpc(adapter, &queue->Dpc, TvProcRspQueue);
        }
    }
    adapter->DpcWord |= TV_DPC_READY;
    if (adapter->AdapterFlags & TV_AF_DISABLED) {
        return TRUE;
    }
    TvWriteRegister32(adapter, TV_REG_INTERRUPT_CONTROL, TV_ICR_RISC_ENABLE);
    MemoryBarrier();
    if ((adapter->ExtraFlags & TV_XF_MSIX) == 0) {
        StorPortReadRegisterUlong(adapter, (PULONG)(adapter->Regs24 + TV_REG_INTERRUPT_CONTROL));
    }
    return TRUE;
}

BOOLEAN TvAdapterState(PVOID DeviceExtension, PVOID Context, BOOLEAN SaveState) {
    UNREFERENCED_PARAMETER(Context);
    TvDeviceExtension* adapter = (TvDeviceExtension*)DeviceExtension;
    if (SaveState) {
        TvDebug(TV_DBG_FLOW, adapter, "TvAdapterState: Save adapter state\n");
    } else {
        TvDebug(TV_DBG_FLOW, adapter, "TvAdapterState: Restore adapter state\n");
    }
    return TRUE;
}

SCSI_ADAPTER_CONTROL_STATUS TvAdapterControl(PVOID DeviceExtension,
                                             SCSI_ADAPTER_CONTROL_TYPE ControlType,
                                             PVOID Parameters) {
    TvDeviceExtension* adapter = (TvDeviceExtension*)DeviceExtension;
    TvDebug(TV_DBG_ERROR, adapter,
            "TvAdapterControl: Function %x (0=Query 1=Stop 2=Restart 3=Setboot 4=Setrun)\n",
            (ULONG)ControlType);
    switch (ControlType) {
        case ScsiQuerySupportedControlTypes: {
            PSCSI_SUPPORTED_CONTROL_TYPE_LIST list = (PSCSI_SUPPORTED_CONTROL_TYPE_LIST)Parameters;
            const ULONG max = list->MaxControlType;
            if (max > ScsiQuerySupportedControlTypes) {
                list->SupportedTypeList[ScsiQuerySupportedControlTypes] = TRUE;
            }
            if (max > ScsiStopAdapter) {
                list->SupportedTypeList[ScsiStopAdapter] = TRUE;
            }
            if (max > ScsiRestartAdapter) {
                list->SupportedTypeList[ScsiRestartAdapter] = TRUE;
            }
            if (max > ScsiSetRunningConfig) {
                list->SupportedTypeList[ScsiSetRunningConfig] = TRUE;
            }
            return ScsiAdapterControlSuccess;
        }
        case ScsiStopAdapter:
            TvStopSequence(adapter, Parameters);
            return ScsiAdapterControlSuccess;
        case ScsiRestartAdapter:
            return TvRestartSequence(adapter, Parameters) ? ScsiAdapterControlSuccess
                                                          : ScsiAdapterControlUnsuccessful;
        case ScsiSetRunningConfig:
            TvSetRunningConfig(adapter);
            return ScsiAdapterControlSuccess;
        default:
            return ScsiAdapterControlUnsuccessful;
    }
}

// Stops the adapter: stopping and stopped bits, interrupts off, queued requests flushed, then
// (unless a 27xx-class adapter reads a foreign vendor ID) the firmware stopped and the saved
// PCIe error-reporting byte restored. Never fails; a failed mailbox command does not stop it.
BOOLEAN TvStopAdapter(TvDeviceExtension* Adapter, PVOID Parameter) {
    if (TvIsCachingFamily(Adapter)) {
        return TvKWStopAdapter(Adapter, Parameter);
    }
    TvDebug(TV_DBG_FLOW, Adapter, "TvStopAdapter: [BEG]\n");
    Adapter->ExtraFlags2 |= TV_XF2_STOPPING;
    Adapter->AdapterFlags |= TV_AF_STOPPED;

    // Interrupts go off before the flush, so that no interrupt or DPC body works on the lists
    // (or on the pools released after this) while they are emptied.
    if (Adapter->AdapterFlags & TV_AF_LAYOUT_24XX) {
        TvWriteRegister32(Adapter, TV_REG_INTERRUPT_CONTROL, 0);
    } else {
        StorPortWriteRegisterUshort(Adapter,
                                    (PUSHORT)(Adapter->RegsOld + TV_REG_OLD_INTERRUPT_CONTROL), 0);
    }
    MemoryBarrier();

    TvFlushQueuesAtStop(Adapter);

    UCHAR config[256];
    if (Adapter->ExtraFlags4 & TV_XF4_CLASS_27XX) {
        TvReadConfig(Adapter, config, sizeof(config));
        const USHORT vendor = (USHORT)(config[0] | (config[1] << 8));
        TvDebug(TV_DBG_ERROR, Adapter, "TvStopAdapter: detected vendorID %04x\n", vendor);
        if (vendor != 0x1077) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvStopAdapter: adapter removed, will skip all mailbox commands\n");
            return TRUE;
        }
    }

    TvMailboxWords in;
    TvMailboxWords out;
    RtlZeroMemory(in, sizeof(in));
    RtlZeroMemory(out, sizeof(out));
    if ((Adapter->ExtendedFlags & TV_EF_FAMILY_26XX) == 0) {
        in[0] = TV_MBC_STOP_FW;
        if (!TvMailboxCommandEx(Adapter, out, 1, 2, in)) {
            TvDebug(TV_DBG_ERROR, Adapter,
                    "TvStopAdapter: MBOX_CMD_STOP_FW %x failed mb0 %x mb1 %x\n", TV_MBC_STOP_FW,
                    out[0], out[1]);
            // A firmware still running would go on writing its traces and answers into memory
            // released after the stop: the chip reset halts it.
            (VOID) TvResetRcp(Adapter);
        }
    } else {
        if ((Adapter->AdapterFlags & TV_AF_DRIVER_VERSION_ACCEPTED) &&
            Adapter->DriverVersionText != nullptr) {
            Adapter->DriverVersionText[0] = 0;
            const ULONG64 physical = Adapter->DriverVersionTextPhysical;
            in[0] = TV_MBC_SET_PARAMETERS;
            in[1] = 0x0900;
            in[2] = (USHORT)(physical >> 16);
            in[3] = (USHORT)physical;
            in[4] = 0;
            in[5] = 0;
            in[6] = (USHORT)(physical >> 48);
            in[7] = (USHORT)(physical >> 32);
            if (!TvMailboxCommandEx(Adapter, out, 8, 2, in) || out[0] != TV_MBS_COMPLETE) {
                TvDebug(
                    TV_DBG_ERROR, Adapter,
                    "TvInitializeAdapter: MBOX_CMD_SET_PARAMETERS for Driver Version %x to null\n",
                    out[0]);
            }
            RtlZeroMemory(in, sizeof(in));
            RtlZeroMemory(out, sizeof(out));
        }
        in[0] = TV_MBC_STOP_FW;
        in[1] = 0;
        if (TvMailboxCommandEx(Adapter, out, 9, 2, in)) {
            TvDebug(TV_DBG_ALWAYS, Adapter,
                    "TvStopAdapter: MBOX_CMD_STOP_FW %x/%x OK mb0 %x mb1 %x\n", TV_MBC_STOP_FW,
                    Adapter->ExtendedFlags, out[0], out[1]);
        } else {
            TvDebug(
                TV_DBG_ALWAYS, Adapter,
                "TvStopAdapter: MBOX_CMD_STOP_FW %x/%x failed mb0 %x mb1 %x, fhl not supported\n",
                TV_MBC_STOP_FW, Adapter->ExtendedFlags, out[0], out[1]);
        }
    }

    const USHORT device = Adapter->DeviceId;
    if (TvStrStr(Adapter->OsName, "2003") == nullptr &&
        (device == 0x2432 || device == 0x5432 || device == 0x2532 || device == 0x2533)) {
        TvReadConfig(Adapter, config, sizeof(config));
        const UCHAR current = config[TV_PCI_DEVCTL_OFFSET];
        if ((current & 0x0F) != 0 && current != Adapter->SavedDevCtlLow) {
            TvDebug(TV_DBG_ERROR, Adapter, "TvStopAdapter: Restore AER bits \n");
            UCHAR saved = Adapter->SavedDevCtlLow;
            TvWriteConfig(Adapter, &saved, TV_PCI_DEVCTL_OFFSET, 1);
        }
    }
    return TRUE;
}

// Completes every request on the pending and retry lists of every queue with NO_HBA (requests
// not yet started are only marked). Called by the stop sequence with interrupts off.
VOID TvFlushQueuesAtStop(TvDeviceExtension* Adapter) {
    TvFlushQueues(Adapter, SRB_STATUS_NO_HBA, FALSE);
}

// Resets the chip, starts the adapter again and pauses Storport for the login time-out times
// the retry count (each at least 1 second). FALSE when the reset or the start failed outright.
BOOLEAN TvRestartAdapter(TvDeviceExtension* Adapter, PVOID Parameter) {
    if (TvIsCachingFamily(Adapter)) {
        return TvKWRestartAdapter(Adapter, Parameter);
    }
    TvDebug(TV_DBG_FLOW, Adapter, "TvRestartAdapter: [BEG] \n");
    if (!TvResetRcp(Adapter)) {
        return FALSE;
    }
    Adapter->AdapterFlags |= TV_AF_RESTART | TV_AF_POLLING | TV_AF_CHIP_RESET_DONE;
    Adapter->AdapterFlags &= ~TV_AF_RECOVERY_REQUESTED;  // this reset and start answer it
    Adapter->ExtraFlags &= ~(TV_XF_FABRIC_REREGISTER | TV_XF_FDMI_REQUESTED);
    Adapter->ExtraFlags2 &= ~TV_XF2_STOPPING;
    Adapter->NsElapsedTicks = 0;
    Adapter->AdapterState = TV_AS_LINK_DOWN;
    Adapter->NameServerRetryState = 0;
    if (!TvInitializeAdapter(Adapter)) {
        return FALSE;
    }
    const ULONG seconds = TvRecoveryPauseSeconds(Adapter);
    Adapter->PauseSeconds = (USHORT)seconds;
    StorPortPause(Adapter, seconds);
    Adapter->AdapterFlags |= TV_AF_PAUSED;
    return TRUE;
}

// Restores the PCI settings the driver relies on after a power transition and clears the
// stopped bit.
BOOLEAN TvSetRunningConfig(TvDeviceExtension* Adapter) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvSetRunningConfig: [BEG]\n");
    UCHAR config[256];
    TvReadConfig(Adapter, config, sizeof(config));
    if (Adapter->ExtraFlags5 & TV_XF5_PCI_CTO) {
        UCHAR value = (UCHAR)((config[TV_PCI_CTO_OFFSET] & 0xF6) | 0x06);
        TvWriteConfig(Adapter, &value, TV_PCI_CTO_OFFSET, 1);
    }
    const USHORT device = Adapter->DeviceId;
    if (device == 0x2422) {
        UCHAR value = (UCHAR)((config[TV_PCI_PCIX_COMMAND_OFFSET] & 0xFB) | 0x08);
        TvWriteConfig(Adapter, &value, TV_PCI_PCIX_COMMAND_OFFSET, 1);
    }
    if (device == 0x2432 || device == 0x5432 || device == 0x2532 || device == 0x2533 ||
        device == TV_CACHING_DEVICE_ID) {
        UCHAR value = (UCHAR)((config[TV_PCI_DEVCTL_HIGH_OFFSET] & 0x1F) | 0x40);
        TvWriteConfig(Adapter, &value, TV_PCI_DEVCTL_HIGH_OFFSET, 1);
    }
    if (config[TV_PCI_ROM_BASE_OFFSET] & 0x01) {
        TvDebug(TV_DBG_FLOW, Adapter, "TvSetRunningConfig: ROMBaseAddress bit 0 is set \n");
        USHORT low =
            (USHORT)((config[TV_PCI_ROM_BASE_OFFSET] | (config[TV_PCI_ROM_BASE_OFFSET + 1] << 8)) &
                     ~1);
        TvWriteConfig(Adapter, &low, TV_PCI_ROM_BASE_OFFSET, 2);
    }
    Adapter->AdapterFlags &= ~TV_AF_STOPPED;
    return TRUE;
}
