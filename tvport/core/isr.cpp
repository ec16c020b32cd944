// Interrupt service: TvIsr (line and single message), TvMsiIsr (MSI-X) and their common body
// TvIsr24, which decodes the RISC-to-host status and hands mailbox completions and events to the
// event handler, response updates to response processing or the queue DPCs, and adapter work
// to the adapter DPC. Does no fabric or recovery work itself; never takes the start-I/O lock.
#include "tvport/core/isr.h"

#include "tvport/caching/caching.h"
#include "tvport/core/errorlog.h"
#include "tvport/core/io.h"
#include "tvport/core/mailbox.h"
#include "tvport/core/queues.h"

// The status-block window of the 25xx parts and later, opened to tell a parity error from a
// chip that no longer answers.
#define TV_REG_IO_WINDOW_BASE 0x54
#define TV_REG_WINDOW_CONTROL 0xC0
#define TV_REG_WINDOW_STATUS 0xC8
#define TV_WINDOW_STATUS_BLOCK 0x7C00
#define TV_WINDOW_OPEN 0x00000001
#define TV_WINDOW_RAM_PARITY 0x00000008
#define TV_WINDOW_FIRST_TRIES 1000
#define TV_WINDOW_SECOND_TRIES 10
#define TV_WINDOW_STALL_US 10

// AdapterFlags that keep the end of an interrupt from scheduling the adapter DPC: a command
// outstanding, polling mode, and the chip's interrupts held off.
#define TV_AF_NO_DPC_FROM_ISR (TV_AF_MAILBOX_OUTSTANDING | TV_AF_POLLING | TV_AF_INTERRUPTS_HELD)
#define TV_ASYNC_RESPONSE_UPDATE 0x8040
#define TV_MESSAGE_LINE 0xFFFFFFFF

namespace {

BOOLEAN TvIsrMsix(TvDeviceExtension* Adapter) {
    return (Adapter->ExtraFlags & TV_XF_MSIX) != 0;
}

// A stopped adapter's rings and lists are being emptied or released: no response processing and
// no adapter DPC from here (mailbox completions are still taken for the stop's own commands).
BOOLEAN TvIsrStopped(TvDeviceExtension* Adapter) {
    return (Adapter->AdapterFlags & TV_AF_STOPPED) != 0;
}

BOOLEAN TvIsrDpcsReady(TvDeviceExtension* Adapter) {
    const USHORT both = TV_DPC_READY | TV_DPC_RESPONSES_IN_DPC;
    return (Adapter->DpcWord & both) == both;
}

// The number of completion queues asked for (`nq`), as find-adapter settled it.
ULONG TvIsrNq(TvDeviceExtension* Adapter) {
    return Adapter->RequestedQueues;
}

// Clears the RISC interrupt; the read-back makes sure the clear reached the chip before the
// line is sampled again (not needed with MSI-X).
VOID TvIsrClearRiscInterrupt(TvDeviceExtension* Adapter) {
    TvWriteRegister24(Adapter, TV_REG_HCCR, TV_HCCR_CLEAR_RISC_INTERRUPT);
    if (!TvIsrMsix(Adapter)) {
        TvReadRegister24(Adapter, TV_REG_HCCR);
    }
}

VOID TvIsrIssueAdapterDpc(TvDeviceExtension* Adapter) {
    StorPortIssueDpc(Adapter, &Adapter->AdapterDpc, nullptr, nullptr);
}

VOID TvIsrIssueQueueDpc(TvDeviceExtension* Adapter, ULONG Queue) {
    TvQueueDescriptor* descriptor = TvGetQueueDescriptor(Adapter, Queue);
    if (descriptor != nullptr) {
        StorPortIssueDpc(Adapter, &descriptor->Dpc, descriptor, (PVOID)(ULONG_PTR)Queue);
    }
}

VOID TvIsrCountInterrupt(TvDeviceExtension* Adapter, ULONG Queue) {
    TvQueueDescriptor* descriptor = TvGetQueueDescriptor(Adapter, Queue);
    if (descriptor != nullptr) {
        descriptor->InterruptCount++;
    }
}

// Queue 0 has nothing new when its next response entry still carries the free stamp.
BOOLEAN TvIsrQueue0HasResponses(TvDeviceExtension* Adapter) {
    TvQueueDescriptor* queue0 = TvGetQueueDescriptor(Adapter, 0);
    if (queue0 == nullptr || queue0->NextResponseEntry == nullptr) {
        return FALSE;
    }
    const ULONG last = *(volatile ULONG*)(queue0->NextResponseEntry + TV_RING_ENTRY_BYTES - 4);
    return last != TV_RESPONSE_UNWRITTEN;
}

// A message of its own per response queue (26xx class with per-queue response interrupts): no
// register is touched; the message goes straight to its queue's processing.
BOOLEAN TvIsrPerQueueMessage(TvDeviceExtension* Adapter, ULONG MessageId) {
    const ULONG family = TV_EF_FAMILY_26XX | TV_EF_FAMILY_25XX;
    if ((Adapter->ExtendedFlags & family) != family || Adapter->DoorbellWindow == nullptr ||
        (Adapter->FwAttributes & 0x40) == 0 ||
        (Adapter->ExtraFlags & TV_XF_MQ_RESPONSE_INTERRUPTS) == 0 || MessageId == 0 ||
        MessageId == TV_MESSAGE_LINE) {
        return FALSE;
    }
    const ULONG queue = TvIsrNq(Adapter) == 1 ? 0 : TvQueueForMessage(Adapter, MessageId);
    if (TvIsrStopped(Adapter)) {
        return TRUE;
    }
    if (Adapter->ExtendedFlags & TV_EF_MQ2) {
        TvProcRspQueueMq2G(Adapter, queue);
    } else if (TvIsrDpcsReady(Adapter)) {
        TvIsrIssueQueueDpc(Adapter, queue);
        if (Adapter->DpcRequested == 1 && (Adapter->Qom & TV_QOM_SHARED_REQUEST_QUEUE) &&
            (Adapter->AdapterFlags & TV_AF_POLLING) == 0) {
            TvIsrIssueAdapterDpc(Adapter);
        }
    } else {
        TvProcRspQueueMq(Adapter, queue);
    }
    TvIsrCountInterrupt(Adapter, queue);
    return TRUE;
}

// A chip that no longer answers: disabled, with the system-error bit and the register entry in
// the event log.
VOID TvIsrMarkUnreachable(TvDeviceExtension* Adapter) {
    Adapter->AdapterFlags |= TV_AF_SYSTEM_ERROR | TV_AF_DISABLED;
    TvLogError(Adapter, nullptr, TV_ERR_REGISTERS, 0xFFFFFFFF);
}

// Asks the status-block window to open with Control and polls it up to Tries times, 10 µs
// apart; TRUE when it opened.
BOOLEAN TvIsrOpenWindow(TvDeviceExtension* Adapter, ULONG Control, ULONG Tries) {
    TvWriteRegister24(Adapter, TV_REG_WINDOW_CONTROL, Control);
    for (ULONG n = 0; n < Tries; n++) {
        if (TvReadRegister24(Adapter, TV_REG_WINDOW_CONTROL) & TV_WINDOW_OPEN) {
            return TRUE;
        }
        StorPortStallExecution(TV_WINDOW_STALL_US);
    }
    return FALSE;
}

// A paused RISC or a status that reads all ones. TRUE with *Result set when the interrupt ends
// here. The fatal bit is left for the adapter DPC; the disabled bit marks an unreachable chip.
BOOLEAN TvIsrRiscPaused(TvDeviceExtension* Adapter, ULONG Status, BOOLEAN* Result) {
    if (Status != 0xFFFFFFFF) {
        const ULONG hccr = TvReadRegister24(Adapter, TV_REG_HCCR);
        TvDebug(TV_DBG_ERROR, Adapter, "TvIsr24: Risc pause %x hccr %x, disable adapter\n", Status,
                hccr);
        Adapter->AdapterFlags |= TV_AF_SYSTEM_ERROR;
        Adapter->DpcRequested = 1;
        TvLogError(Adapter, nullptr, TV_ERR_RISC_PAUSED + (hccr & 0xFFFF), Status);
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvIsr24: risc ram parity detected, rRiscToHostStatus = %x\n", Status);
        *Result = TRUE;
        return TRUE;
    }

    *Result = FALSE;
    if (Adapter->AdapterFlags & TV_AF_STOPPED) {
        return TRUE;
    }
    Adapter->AdapterFlags |= TV_AF_SYSTEM_ERROR;
    if ((Adapter->ExtendedFlags & TV_EF_FAMILY_25XX) == 0 ||
        TvReadRegister24(Adapter, TV_REG_IO_WINDOW_BASE) == 0xFFFFFFFF) {
        TvIsrMarkUnreachable(Adapter);
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvIsr24: inaccessible register detected, rRiscToHostStatus = %x\n", Status);
        return TRUE;
    }

    TvWriteRegister24(Adapter, TV_REG_IO_WINDOW_BASE, TV_WINDOW_STATUS_BLOCK);
    // Asked with 1 first, then once more with 3.
    const BOOLEAN open = (BOOLEAN)(TvIsrOpenWindow(Adapter, 1, TV_WINDOW_FIRST_TRIES) ||
                                   TvIsrOpenWindow(Adapter, 3, TV_WINDOW_SECOND_TRIES));
    if (!open) {
        TvIsrMarkUnreachable(Adapter);
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvIsr24: 25 inaccessible register detected, rRiscToHostStatus = %x\n", Status);
        TvWriteRegister24(Adapter, TV_REG_WINDOW_CONTROL, 0);
        return TRUE;
    }

    const ULONG lstat = TvReadRegister24(Adapter, TV_REG_WINDOW_STATUS);
    if (lstat & TV_WINDOW_RAM_PARITY) {
        Adapter->AdapterFlags |= TV_AF_SYSTEM_ERROR;
        TvLogError(Adapter, nullptr, TV_ERR_RISC_PAUSED + (lstat & 0xFFFF), 0xFFFFFFFF);
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvIsr24: 25 risc ram parity detected, rRiscToHostStatus = %x lstat = %x\n", Status,
                lstat);
    } else {
        TvIsrMarkUnreachable(Adapter);
        TvDebug(TV_DBG_ERROR, Adapter,
                "TvIsr24: 25 inaccessible register detected, rRiscToHostStatus = %x lstat = %x\n",
                Status, lstat);
    }
    TvWriteRegister24(Adapter, TV_REG_WINDOW_CONTROL, 0);
    return TRUE;
}

// Whether this call takes a mailbox completion or event: the line (or the poll loop) without
// MSI-X; with MSI-X the poll loop while polling, else message 0 or the poll loop.
BOOLEAN TvIsrTakesMailbox(TvDeviceExtension* Adapter, ULONG MessageId) {
    if (!TvIsrMsix(Adapter)) {
        return MessageId == TV_MESSAGE_LINE;
    }
    if (Adapter->AdapterFlags & TV_AF_POLLING) {
        return MessageId == TV_MESSAGE_LINE;
    }
    return MessageId == 0 || MessageId == TV_MESSAGE_LINE;
}

VOID TvIsrResponseQueue0(TvDeviceExtension* Adapter, ULONG MessageId, BOOLEAN Clear) {
    if (Clear) {
        TvIsrClearRiscInterrupt(Adapter);
    }
    if (TvIsrStopped(Adapter) || !TvIsrQueue0HasResponses(Adapter)) {
        return;
    }
    if (Adapter->AdapterFlags & TV_AF_SYSTEM_ERROR) {
        Adapter->DpcRequested = 1;
    } else if (TvIsrDpcsReady(Adapter)) {
        TvIsrIssueAdapterDpc(Adapter);
    } else {
        TvProcRspQueueMq(Adapter, MessageId);
    }
}

VOID TvIsrResponseQueueMq(TvDeviceExtension* Adapter, ULONG MessageId, ULONG Status,
                          BOOLEAN Clear) {
    if (MessageId != TV_MESSAGE_LINE && MessageId >= TvIsrNq(Adapter)) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvIsr24: MessageId = %x nq=%x\n", MessageId,
                TvIsrNq(Adapter));
    }
    if (Clear) {
        TvIsrClearRiscInterrupt(Adapter);
    }
    const ULONG queue =
        TvQueueForMessage(Adapter, MessageId == TV_MESSAGE_LINE ? Status >> 16 : MessageId);
    if (TvIsrStopped(Adapter)) {
        return;
    }
    if (MessageId == TV_MESSAGE_LINE && (Adapter->AdapterFlags & TV_AF_RESTART)) {
        TvProcRspQueueMq(Adapter, 0);
    } else if (TvIsrDpcsReady(Adapter)) {
        TvIsrIssueQueueDpc(Adapter, queue);
    } else {
        TvProcRspQueueMq(Adapter, queue);
    }
    if ((Adapter->ExtendedFlags & TV_EF_FAMILY_26XX) && MessageId == 0) {
        TvIsrCountInterrupt(Adapter, queue);
    }
}

}  // namespace

ULONG TvQueueForMessage(TvDeviceExtension* Adapter, ULONG MessageId) {
    if (Adapter->NumCqs > 1 && MessageId < Adapter->NumCqs &&
        (Adapter->ExtraFlags & TV_XF_MSIX_MQ)) {
        return MessageId;
    }
    return 0;
}

// The interrupt service proper. Runs at DIRQL under the interrupt or message lock, or in the
// mailbox engine's poll loop in the caller's context. TRUE when the interrupt was the adapter's.
BOOLEAN TvIsr24(TvDeviceExtension* Adapter, ULONG MessageId) {
    if (TvIsrPerQueueMessage(Adapter, MessageId)) {
        return TRUE;
    }

    const ULONG status = TvReadRegister24(Adapter, TV_REG_RISC_TO_HOST);
    const ULONG kind = status & TV_R2H_KIND_MASK;
    if ((status & TV_R2H_INTERRUPT) == 0) {
        // Message 0 of the 25xx parts and later carries response updates without the bit.
        if ((Adapter->ExtendedFlags & TV_EF_FAMILY_25XX) && MessageId == 0 &&
            kind == TV_R2H_RESPONSE_QUEUE0) {
            TvIsrResponseQueue0(Adapter, MessageId, FALSE);
        } else if ((Adapter->ExtendedFlags & TV_EF_FAMILY_25XX) && MessageId == 0 &&
                   kind == TV_R2H_RESPONSE_QUEUE_MQ) {
            TvIsrResponseQueueMq(Adapter, MessageId, status, FALSE);
        } else {
            return FALSE;
        }
    } else {
        if ((status & TV_R2H_PAUSED) && (Adapter->FwDumpFlag & TV_FWD_IN_PROGRESS) == 0) {
            BOOLEAN result = FALSE;
            TvIsrRiscPaused(Adapter, status, &result);
            return result;
        }
        switch (kind) {
            case TV_R2H_ROM_MAILBOX:
            case TV_R2H_ROM_MAILBOX_ERROR:
            case TV_R2H_MAILBOX:
            case TV_R2H_MAILBOX_ERROR:
            case TV_R2H_ASYNC_EVENT:
                if (kind == TV_R2H_ASYNC_EVENT && (status >> 16) == TV_ASYNC_RESPONSE_UPDATE) {
                    TvIsrResponseQueue0(Adapter, MessageId, TRUE);
                    break;
                }
                if (TvIsrTakesMailbox(Adapter, MessageId)) {
                    TvIsrEventHandler(Adapter, (USHORT)(status >> 16));
                    TvIsrClearRiscInterrupt(Adapter);
                }
                break;
            case TV_R2H_RESPONSE_QUEUE0:
                TvIsrResponseQueue0(Adapter, MessageId, TRUE);
                break;
            case TV_R2H_RESPONSE_QUEUE_MQ:
                TvIsrResponseQueueMq(Adapter, MessageId, status, TRUE);
                break;
            default:
                TvDebug(TV_DBG_ERROR, Adapter, "TvIsr24: Invalid interrupt status %x\n", status);
                if (Adapter->ExtendedFlags & TV_EF_LOGIS) {
                    TvLogError(Adapter, nullptr, TV_ERR_INVALID_INTERRUPT, status);
                    Adapter->AdapterState = TV_AS_LINK_DOWN;
                    Adapter->AdapterFlags |= TV_AF_SYSTEM_ERROR;
                    Adapter->DpcRequested = 1;
                }
                // Left set, a line interrupt would be raised again for ever.
                TvIsrClearRiscInterrupt(Adapter);
                break;
        }
    }

    if (Adapter->DpcRequested == 1 && (Adapter->AdapterFlags & TV_AF_NO_DPC_FROM_ISR) == 0 &&
        !TvIsrStopped(Adapter)) {
        if (TvIsrDpcsReady(Adapter)) {
            TvIsrIssueAdapterDpc(Adapter);
        } else {
            TvDpcRoutine(Adapter, 0);
        }
    }
    return TRUE;
}

BOOLEAN TvIsr(PVOID DeviceExtension) {
    TvDeviceExtension* adapter = (TvDeviceExtension*)DeviceExtension;
    if (TvIsCachingFamily(adapter)) {
        return TvKWIsr(adapter, TV_MESSAGE_LINE);
    }
    return TvIsr24(adapter, TV_MESSAGE_LINE);
}

BOOLEAN TvMsiIsr(PVOID DeviceExtension, ULONG MessageId) {
    TvIsr24((TvDeviceExtension*)DeviceExtension, MessageId);
    return TRUE;
}
