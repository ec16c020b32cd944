// Error attention, reset and re-initialisation of a DHI-2/3 port: the error check of the timer
// and the bridge with its snapshot, the classification that restarts or disables the port, the
// firmware trap, KILL_BOARD and the selective reset, entries 16 to 18, re-initialisation over
// the existing memory, and the driver dump regions. Runs under the adapter lock with interrupts
// masked (HC = 0) while it resets; the waits poll in 50 µs stalls at the caller's IRQL.
#include "crvstor/bridge/event_log.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/hostif/dhi23/dhi23_port.h"
#include "crvstor/mgmt/mgmt_services.h"

// Host status bits.
#define DHI23_HS_USE_CR 0x00000020U
#define DHI23_HS_FATAL_TEMPERATURE 0x00000100U
#define DHI23_HS_GLOBAL_RESET 0x00200000U
#define DHI23_HS_MAILBOX_READY 0x00400000U
#define DHI23_HS_FIRMWARE_READY 0x00800000U
// Both bits must be up before the port counts as back from a RESTART. A reset without RESTART
// waits for the mailbox bit alone.
#define DHI23_HS_READY (DHI23_HS_MAILBOX_READY | DHI23_HS_FIRMWARE_READY)
#define DHI23_HS_RESET_REQUESTED 0x04000000U
#define DHI23_HS_FIRMWARE_TRAP 0x20000000U
// The mask is 0xFF000100. A status with none of these bits is dismissed as spurious, so the
// global-reset bit 0x00200000, which lies outside it, has to be tested first.
#define DHI23_HS_GENUINE_ERROR (DHI23_HS_FATAL_TEMPERATURE | 0xFF000000U)

// Host control values of the error paths.
#define DHI23_HC_SELECTIVE_RESET 0x08000000U
#define DHI23_HC_GLOBAL_RESET_WAIT 0x10000000U

// Adapter-memory words read at an error attention.
#define DHI23_WORD_HOST_INFO1 42
#define DHI23_WORD_HOST_INFO2 43
#define DHI23_WORD_TEMPERATURE 44

// KILL_BOARD and the RESTART image.
#define MBX_KILL_BOARD 0x24
#define MBX_RESTART 0x1A
#define DHI23_KILL_BOARD_WORD1 0xFFFFFFFFU
#define DHI23_KILL_BOARD_INTERLOCK 0x2402U  // word 0 after the host-memory variant
#define DHI23_KILL_BOARD_DHI1 0x2401U       // word 0 of the adapter-memory variant
#define DHI23_KILL_POLLS 10000
// Counts 50 µs stalls like the other poll limits: about 50 ms here, against about 500 ms for the
// full 10,000.
#define DHI23_KILL_WORD1_POLLS 1000
#define DHI23_RESTART_BYTE0 0x02
#define DHI23_RESTART_NO_HINT_BYTE 4
#define DHI23_RESET_SETTLE_POLLS 200
#define DHI23_READY_POLLS 600000  // 30 s of 50 µs polls
#define DHI23_POLL_US 50

// Entries 16 and 17 as the error handling calls them.
#define DHI23_OFF_LINE_THROUGH_UPPER 0x01
#define DHI23_OFF_LINE_SKIP_RESET 0x40
// The flags are tested with a bitwise AND, so either 0x40 or 0x80 skips the reset in the Multi
// variant. The quiet value 0x41 contains 0x40 and therefore skips it in both variants.
#define DHI23_OFF_LINE_SKIP_RESET_MULTI 0xC0
#define DHI23_OFF_LINE_QUIET (DHI23_OFF_LINE_THROUGH_UPPER | DHI23_OFF_LINE_SKIP_RESET)
#define DHI23_OFF_LINE_WAIT_POLLS 20000         // 1 s
#define DHI23_OFF_LINE_WAIT_POLLS_MULTI 600000  // 30 s
#define DHI23_ON_LINE_RESTART 16
#define DHI23_ON_LINE_UNSUPPORTED 2

// Adapter events (management): the adapter-wide class and its bits.
#define DHI23_WMI_CLASS_ADAPTER 8
#define DHI23_WMI_ERROR_ATTENTION 0x1  // event type 1
#define DHI23_WMI_TEMPERATURE 0x4      // event type 4
#define DHI23_WMI_EVENT_ERROR 1
#define DHI23_WMI_EVENT_TEMPERATURE 4

#define CRV_EVENT_PORT_READY 326
#define CRV_EVENT_PORT_NOT_READY 436
#define CRV_EVENT_ERROR_ATTENTION 463

// The FC port layer's fixed templates and one discovery area, cleared at re-initialisation.
#define DHI23_HOST_MAILBOX_COPY_BYTES DHI_MBX_IMAGE_SIZE
#define DHI23_HOST_RING_MEMORY_SIZE 16384

namespace {

// Word is an index of 32-bit words, not a byte offset: word 44 lies 176 bytes into the window. The
// read goes through the port driver's register accessor because the window is device memory.
ULONG Dhi23AbReadMemoryWord(Dhi23PortObject* Port, ULONG Word) {
    return StorPortReadRegisterUlong(Port->common.upperContext, Port->adapterMemory + Word);
}

ULONG Dhi23AbReadMailboxWord(Dhi23PortObject* Port, ULONG Word) {
    return StorPortReadRegisterUlong(Port->common.upperContext, Port->adapterMailbox + Word);
}

void Dhi23AbWriteMailboxWord(Dhi23PortObject* Port, ULONG Word, ULONG Value) {
    StorPortWriteRegisterUlong(Port->common.upperContext, Port->adapterMailbox + Word, Value);
}

// Mask is the enable bit and Type the number sent with the event; the caller must pass a matching
// pair, such as 0x4 with type 4. The payload is two ULONGs, Kind first and Value second. Nothing
// is sent while the event is not enabled.
void Dhi23AbFireAdapterEvent(PortObject* Port, ULONG Mask, ULONG Type, ULONG Kind, ULONG Value) {
    if (!CrvWmiIsEventEnabled(Port->upperContext, DHI23_WMI_CLASS_ADAPTER, Mask, 0)) {
        return;
    }
    ULONG data[2] = {Kind, Value};
    CrvWmiFireAdapterEvent(Port->upperContext, Type, data);
}

void Dhi23AbCallErrorCallback(PortObject* Port, ULONG HostStatus) {
    if (Port->ops.ErrorCallback != nullptr) {
        Port->ops.ErrorCallback(Port, Port->upperContext, HostStatus);
    }
}

// Entries 16 and 17 through the table, where the constructor may have installed the Multi
// variants.
void Dhi23AbCallOffLine(PortObject* Port, UCHAR Flags) {
    if (Port->ops.PortOffLine != nullptr) {
        Port->ops.PortOffLine(Port, Flags);
    } else {
        Dhi23AbPortOffLine(Port, Flags);
    }
}

void Dhi23AbCallOnLine(PortObject* Port, UCHAR Action) {
    if (Port->ops.PortOnLine != nullptr) {
        Port->ops.PortOnLine(Port, Action);
    } else {
        Dhi23AbPortOnLine(Port, Action);
    }
}

// Polls HS until every bit of Mask is set; TRUE when it was.
BOOLEAN Dhi23AbWaitForHostStatus(Dhi23PortObject* Port, ULONG Mask, PULONG HostStatus) {
    // Succeeds only when all bits of Mask are set in the same read. The last status read goes back
    // to the caller on both outcomes, so a timeout can be logged with the state the port was stuck
    // in.
    ULONG status = 0;
    for (ULONG poll = 0; poll < DHI23_READY_POLLS; poll++) {
        status = Dhi23AbReadRegister(Port, DHI_REG_HS);
        if ((status & Mask) == Mask) {
            *HostStatus = status;
            return TRUE;
        }
        StorPortStallExecution(DHI23_POLL_US);
    }
    *HostStatus = status;
    return FALSE;
}

// The KILL_BOARD answer: word 1 must reach 0 within 1,000 polls, then word 0 must satisfy
// Done within 10,000. TRUE when word 1 reached 0; the last words through the pointers.
template <typename DoneTest>
BOOLEAN Dhi23AbPollKillBoard(Dhi23PortObject* Port, PULONG Word0, PULONG Word1, DoneTest Done) {
    // One counter serves both limits. If word 1 turns 0 at poll 300, word 0 may still be polled up
    // to poll 9,999; if word 1 is still nonzero at poll 1,000, the loop ends. In that case *Word0
    // is not written and keeps the caller's value, so callers must initialise it.
    ULONG word1 = Dhi23AbReadMailboxWord(Port, 1);
    for (ULONG poll = 0; poll < DHI23_KILL_POLLS; poll++) {
        if (word1 != 0) {
            if (poll >= DHI23_KILL_WORD1_POLLS) {
                break;
            }
            word1 = Dhi23AbReadMailboxWord(Port, 1);
        } else {
            *Word0 = Dhi23AbReadMailboxWord(Port, 0);
            if (Done(*Word0)) {
                break;
            }
        }
        StorPortStallExecution(DHI23_POLL_US);
    }
    *Word1 = word1;
    // The result reports word 1 only. It is TRUE even when Done was never satisfied, so a caller
    // that cares about word 0 has to look at it as well.
    return (BOOLEAN)(word1 == 0);
}

// KILL_BOARD is followed through the mailbox words and not through its completion, but the context
// still gets a routine to call.
void Dhi23AbIgnoreCompletion(MbxContext* Context, MbxRequest* Request) {
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Request);
}

// Removal at shutdown: the port header's ordinal and the instance count go down once.
void Dhi23AbRemovePort(Dhi23PortObject* Port) {
    PortObject* common = &Port->common;
    // Acts only while the port is shutting down, and the removed flag keeps a second shutdown call
    // from lowering the shared counts again.
    if (!common->shuttingDown || Port->removed) {
        return;
    }
    DhiPortHeader* header = DhiCommonGetPortHeader();
    // The ordinal is lowered only from a nonzero value, so it cannot wrap below 0.
    if (header != nullptr && header->nextPortOrdinal != 0) {
        header->nextPortOrdinal--;
    }
    DhiCommonDecrementInstanceCount(0);
    Port->removed = 1;
    CrvDebugTraceAdapter(common->upperContext,
                         "Dhi23AbPortShutdown: Object: %X removed: New instance count: %d...\n",
                         (ULONG)(ULONG_PTR)common, (ULONG)*DhiCommonGetInstanceCount());
}

// The flags choose the work: 0x01 waits for the upper layer and then resets, 0x41 waits without a
// reset, and 0 resets without waiting. A port already off line returns at once, whatever the
// flags.
void Dhi23AbPortOffLineCommon(PortObject* Port, UCHAR Flags, BOOLEAN Multi) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    if (Port->portOffLine) {
        return;
    }
    BOOLEAN failed = FALSE;
    if (Flags & DHI23_OFF_LINE_THROUGH_UPPER) {
        // Cleared before the hook runs, so a completion signalled from inside the hook is still
        // seen by the wait below.
        port->offLineDone = 0;
        if (Port->ops.OffLineHook != nullptr) {
            Port->ops.OffLineHook(Port, adapter);
        }
        // Failure is assumed until offLineDone is seen. On a timeout portOffLine stays 0, and the
        // reset below still runs if the flags ask for it, but no off-line event is reported.
        failed = TRUE;
        ULONG polls = Multi ? DHI23_OFF_LINE_WAIT_POLLS_MULTI : DHI23_OFF_LINE_WAIT_POLLS;
        for (ULONG poll = 0; poll < polls; poll++) {
            // With interrupts masked, nothing else here would service a mailbox command that the
            // off-line work depends on. Callers therefore set shuttingDown around the call to have
            // the active command polled from this loop.
            if (Port->shuttingDown && Port->activeMbx != nullptr) {
                Dhi23AbHandleMbxEvent(Port);
            }
            StorPortStallExecution(DHI23_POLL_US);
            if (port->offLineDone) {
                Port->portOffLine = 1;
                failed = FALSE;
                break;
            }
        }
    }
    // Leaves after the wait. portOffLine already tells the caller whether the upper layer
    // finished.
    if (Flags & (Multi ? DHI23_OFF_LINE_SKIP_RESET_MULTI : DHI23_OFF_LINE_SKIP_RESET)) {
        return;
    }
    if (!Dhi23AbValidateAdapter(Port)) {
        if (Multi) {
            CrvDebugTraceAdapter(adapter, "Dhi23AbPortOffLineMulti: HBA not present...\n");
        } else {
            CrvDebugTraceAdapter(adapter, "Dhi23AbPortOffLine: HBA not present...\n");
        }
        return;
    }
    CrvDebugTraceAdapter(adapter, "Dhi23AbPortOffLine: Resetting adapter...\n");
    Dhi23AbResetAdapter(Port);
    CrvDebugTraceAdapter(adapter, "Dhi23AbPortOffLine: Adapter reset...\n");
    if (failed) {
        CrvDebugTraceAdapter(adapter, "Dhi23AbPortOffLine: Failed to enter OFFLine state...\n");
        return;
    }
    Dhi23AbReportUpperEvent(Port, DHI_EVENT_SEVERITY_INFO,
                            Multi ? DHI_EVENT_PORT_OFF_LINE_SELECTIVE : DHI_EVENT_PORT_OFF_LINE, 0);
    CrvDebugTraceAdapter(
        adapter, "Dhi23AbPortOffLine: Now in OFFLine state: Port has been reinitialized...\n");
}

}  // namespace

// ---- error attention ----

// Timer (every fifth tick) and bridge; adapter lock held.
BOOLEAN Dhi23AbCheckForError(PortObject* Port) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    // An error attention already being handled, or a removed adapter, is reported as an error
    // without touching the registers.
    if (Port->errorAttention || Port->surpriseRemoved) {
        return TRUE;
    }
    ULONG attention = Dhi23AbReadRegister(port, DHI_REG_HA);
    // All ones is what a read returns when the device no longer answers on the bus, so it is not
    // taken as a set of attention bits. A port already marked for reset is ignored too, since
    // PortOnLine will reset it.
    if (attention == 0 || attention == 0xFFFFFFFFU || port->needsReset) {
        return FALSE;
    }
    port->pendingAttention |= attention;
    if (attention & DHI_HA_ERROR) {
        // The snapshot is taken before processing, because the handling below may reset the
        // adapter and lose this state. The classification reads the saved host status and info
        // words, and the dump entries return the other copies.
        port->errorHostStatus = Dhi23AbReadRegister(port, DHI_REG_HS);
        port->errorHostInfo1 = Dhi23AbReadMemoryWord(port, DHI23_WORD_HOST_INFO1);
        port->errorHostInfo2 = Dhi23AbReadMemoryWord(port, DHI23_WORD_HOST_INFO2);
        for (ULONG i = 0; i < DHI23_ADAPTER_MEMORY_WORDS; i++) {
            port->errorMemoryCopy[i] = Dhi23AbReadMemoryWord(port, i);
        }
        if (Port->hostMailbox != nullptr) {
            CrvSanityMemCopy(port->errorMailboxCopy, Port->hostMailbox,
                             DHI23_HOST_MAILBOX_COPY_BYTES);
        }
        // The order is HA, CA, HS, HC. HS is the value saved above and not a second read, so the
        // dump agrees with the status that was classified.
        port->errorRegisters[0] = attention;
        port->errorRegisters[1] = Dhi23AbReadRegister(port, DHI_REG_CA);
        port->errorRegisters[2] = port->errorHostStatus;
        port->errorRegisters[3] = Dhi23AbReadRegister(port, DHI_REG_HC);
        CrvDebugTraceAdapter(
            Port->upperContext,
            "Dhi23AbCheckForError: Found ERATT: HostStatus: %X HostInfo1: %X HostInfo2: %X ...\n",
            port->errorHostStatus, port->errorHostInfo1, port->errorHostInfo2);
        Dhi23AbProcessErrorAttention(Port);
    }
    // Evaluated after the handling: a spurious attention or a successful RESTART gives FALSE,
    // while a disabled port keeps errorAttention set and gives TRUE.
    return (BOOLEAN)(Port->errorAttention != 0);
}

BOOLEAN Dhi23AbCheckForErrorAttention(PortObject* Port) {
    return Dhi23AbCheckForError(Port);
}

// Adapter lock held.
void Dhi23AbProcessErrorAttention(PortObject* Port) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    ULONG status = port->errorHostStatus;
    CrvStorEventLog(adapter, CRV_EVENT_ERROR_ATTENTION, status, port->errorHostInfo1,
                    port->errorHostInfo2, 0);
    CrvDebugTraceAdapter(
        adapter, "Dhi23AbProcessErrorAttention: Error attention:  HostSatus: %X...\n", status);
    // Over-temperature is left out here because its branch below fires an event of its own that
    // carries the temperature.
    if (!(status & DHI23_HS_FATAL_TEMPERATURE)) {
        Dhi23AbFireAdapterEvent(Port, DHI23_WMI_ERROR_ATTENTION, DHI23_WMI_EVENT_ERROR, 0, status);
    }

    // Tested before the genuine-error mask, which does not include this bit. It also wins over any
    // error bits set in the same status.
    if (status & DHI23_HS_GLOBAL_RESET) {
        CrvDebugTraceAdapter(
            adapter,
            "Dhi23AbProcessErrorAttention: Global reset outstanding: reset master: %d: context: %X...\n",
            (ULONG)port->resetMaster, (ULONG)(ULONG_PTR)Port);
        // The port that started the coordinated reset expects this interrupt, so it only drops the
        // pending attention and does not take itself off line.
        if (port->resetMaster) {
            CrvDebugTraceAdapter(
                adapter,
                "Dhi23AbProcessErrorAttention: GRO interrupt on coordinated reset initiator...\n");
            port->pendingAttention = 0;
            return;
        }
        // The port is taken off line without resetting it, and HC is then set to the global-reset
        // wait value. The deadline is five ticks ahead: at tick 100 it becomes 105. errorAttention
        // is not set on this path.
        port->resetOutstanding = 1;
        port->resetDeadline = port->tickCount + 5;
        Dhi23AbCallErrorCallback(Port, status);
        // Raised only around the off-line call, so that its wait loop polls the mailbox by hand.
        Port->shuttingDown = 1;
        Dhi23AbCallOffLine(Port, DHI23_OFF_LINE_QUIET);
        Port->shuttingDown = 0;
        Dhi23AbWriteRegister(port, DHI_REG_HC, DHI23_HC_GLOBAL_RESET_WAIT);
        port->pendingAttention = 0;
        return;
    }

    if (!(status & DHI23_HS_GENUINE_ERROR)) {
        CrvDebugTraceAdapter(adapter,
                             "Dhi23AbProcessErrorAttention: Spurious error attention...\n");
        port->pendingAttention = 0;
        return;
    }

    // The first matching branch decides, and only a firmware reset request is recoverable. A
    // status of 0x24000000 carries both the trap and the reset-request bit, takes the trap branch
    // and so ends with the port disabled.
    BOOLEAN recoverable = FALSE;
    if (status & DHI23_HS_FIRMWARE_TRAP) {
        CrvDebugTraceAdapter(
            adapter, "Dhi23AbProcessErrorAttention: Firmware trap: Info1: %X, Info2: %X...\n",
            port->errorHostInfo1, port->errorHostInfo2);
        // The info word is moved up by 8 bits, which leaves the low byte of the event value 0:
        // 0x00001234 is reported as 0x00123400.
        Dhi23AbReportUpperEvent(Port, DHI_EVENT_SEVERITY_ERROR, DHI_EVENT_FIRMWARE_TRAP_INFO1,
                                port->errorHostInfo1 << 8);
        Dhi23AbReportUpperEvent(Port, DHI_EVENT_SEVERITY_ERROR, DHI_EVENT_FIRMWARE_TRAP_INFO2,
                                port->errorHostInfo2 << 8);
    } else if (status & DHI23_HS_FATAL_TEMPERATURE) {
        ULONG temperature = Dhi23AbReadMemoryWord(port, DHI23_WORD_TEMPERATURE);
        Port->temperatureCritical = 1;
        Port->temperatureKind = DHI_TEMPERATURE_FATAL;
        Port->temperatureValue = temperature;
        CrvDebugTraceAdapter(
            adapter,
            "Dhi23AbProcessErrorAttention: Fatal over-temperature condition: dhimB0: %d...\n",
            temperature);
        Dhi23AbFireAdapterEvent(Port, DHI23_WMI_TEMPERATURE, DHI23_WMI_EVENT_TEMPERATURE,
                                DHI_TEMPERATURE_FATAL, temperature);
        Dhi23AbReportUpperEvent(Port, DHI_EVENT_SEVERITY_ERROR, DHI_EVENT_FATAL_TEMPERATURE,
                                temperature << 8);
    } else if (status & DHI23_HS_RESET_REQUESTED) {
        CrvDebugTraceAdapter(adapter,
                             "Dhi23AbProcessErrorAttention: Reset requested by FirmWare...\n");
        Dhi23AbReportUpperEvent(Port, DHI_EVENT_SEVERITY_ERROR, DHI_EVENT_FIRMWARE_RESET_REQUEST,
                                0);
        recoverable = TRUE;
    } else {
        // Puts the top status byte into bits 8 to 15, keeping the low byte 0 as in the other
        // reports: 0x81000000 becomes 0x8100.
        Dhi23AbReportUpperEvent(Port, DHI_EVENT_SEVERITY_ERROR, DHI_EVENT_OTHER_ERROR_ATTENTION,
                                (status >> 16) & 0xFF00);
    }
    // From here on a selective reset skips the host-memory KILL_BOARD and uses the variant written
    // straight into the adapter mailbox.
    port->mailboxInHostMemory = 0;
    // A recoverable error's callback completes what is outstanding for the class driver to send
    // again once the port is back: it runs before the port counts as in error attention, which
    // would end those requests NO_HBA as for a port that stays down.
    if (recoverable) {
        Dhi23AbCallErrorCallback(Port, status);
        Port->errorAttention = 1;
    } else {
        Port->errorAttention = 1;
        Dhi23AbCallErrorCallback(Port, status);
    }

    if (recoverable) {
        CrvDebugTraceAdapter(
            adapter, "Dhi23AbProcessErrorAttention: Recoverable error: can continue: RESTART...\n");
        // The flag stays up across both calls. The off-line call does the reset, as its flags do
        // not skip it, and the on-line call re-initialises. The standard entry 17 resets again
        // only if needsReset is set; the Multi variant sets it itself.
        Port->shuttingDown = 1;
        Dhi23AbCallOffLine(Port, DHI23_OFF_LINE_THROUGH_UPPER);
        Dhi23AbCallOnLine(Port, DHI23_ON_LINE_RESTART);
        // The on-line entry returns nothing, so its outcome is read from portOffLine, which it
        // clears once re-initialisation has succeeded.
        if (!Port->portOffLine) {
            Port->shuttingDown = 0;
            Port->errorAttention = 0;
            port->pendingAttention = 0;
            return;
        }
        CrvDebugTraceAdapter(adapter, "Dhi23AbProcessErrorAttention: RESTART failed...\n");
    } else {
        CrvDebugTraceAdapter(
            adapter, "Dhi23AbProcessErrorAttention: Severe error: cannot continue: DISABLE...\n");
        // The port stays down with errorAttention set. needsReset makes a later PortOnLine reset
        // the adapter before it re-initialises; the off-line call here uses the quiet flags and
        // leaves the hardware alone.
        port->needsReset = 1;
        port->disabled = 1;
        Port->shuttingDown = 1;
        Dhi23AbCallOffLine(Port, DHI23_OFF_LINE_QUIET);
        Port->shuttingDown = 0;
    }
    // Reached by a disabled port and by a failed RESTART: interrupts are left masked.
    Dhi23AbWriteRegister(port, DHI_REG_HC, 0);
    port->pendingAttention = 0;
}

// ---- trap and reset ----

// The bridge's trap request and the selective reset. Adapter lock held.
void Dhi23AbForceTrap(PortObject* Port) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    // No command is sent in this mode. The selective reset makes the same decision from the HS bit
    // before it gets here.
    if (port->useCr) {
        CrvDebugTraceAdapter(adapter,
                             "Dhi23AbForceTrap: UseCR enabled: bypass force trap operation...\n");
        return;
    }
    MbxContext* context = nullptr;
    // If no context is available, nothing is issued. A selective reset then finds word 1
    // unchanged, gives up on it after 1,000 polls and falls back to the adapter-memory variant.
    if (DhiCommonAllocMbxContext(Port, 0, nullptr, &context) != STATUS_SUCCESS) {
        CrvDebugTraceAdapter(adapter, "Dhi23AbForceTrap: Failed to allocate MbxContext...\n");
        return;
    }
    CrvSanityZeroMemory(&context->request.image, sizeof(context->request.image));
    context->requestType = DHI_MBX_REQUEST_POLLED_TYPE;
    // Nobody here waits for the command or keeps the context, so it has to release itself.
    context->autoFree = 1;
    context->completionRoutine = Dhi23AbIgnoreCompletion;
    context->request.image.header.command = MBX_KILL_BOARD;
    context->request.image.words[1] = DHI23_KILL_BOARD_WORD1;
    Dhi23AbIssueMbCommand(DhiCommonPrepareMbxSubmission(context), Port);
    CrvDebugTraceAdapter(adapter, "Dhi23AbForceTrap: Trap requested:   PortObject: %X...\n",
                         (ULONG)(ULONG_PTR)Port);
}

void Dhi23AbIssueSelectiveReset(PortObject* Port, UCHAR Restart, UCHAR NoRestartHint, UCHAR Wait) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    // Returns before any register is written; the port flags are left unchanged too.
    if (Port->resetInhibit) {
        return;
    }
    BOOLEAN killBoard = TRUE;
    // Read from the register and not from useCr, which is set only after a completed reset and is
    // 0 in the scratch port of the primitive reset.
    if (Dhi23AbReadRegister(port, DHI_REG_HS) & DHI23_HS_USE_CR) {
        CrvDebugTraceAdapter(adapter, "Dhi23AbIssueSelectiveReset: KILL_BOARD suppressed...\n");
        killBoard = FALSE;
    }
    // Parity and system error reporting is off for the whole reset and turned back on near the
    // end. There is no return in between; one added later would have to restore it.
    CrvStorConfigPerrSerr(adapter, FALSE);
    port->hostControlCopy = 0;
    Dhi23AbWriteRegister(port, DHI_REG_HC, 0);

    ULONG word0 = 0;
    // Starts nonzero so that a suppressed KILL_BOARD is traced as non-interlocked below.
    ULONG word1 = DHI23_KILL_BOARD_WORD1;
    BOOLEAN hostMemoryTried = FALSE;
    BOOLEAN killed = FALSE;
    if (killBoard && port->mailboxInHostMemory) {
        CrvDebugTraceAdapter(
            adapter, "Dhi23AbIssueSelectiveReset: Kill board prior to reset: DHI2 mode...\n");
        // Prepares the adapter's mailbox words before the command goes out from host memory. With
        // word 1 at all ones and word 0 at 0, a word 1 of 0 and a word 0 of 0x2402 can only be the
        // answer and not leftovers.
        Dhi23AbWriteMailboxWord(port, 1, DHI23_KILL_BOARD_WORD1);
        Dhi23AbWriteMailboxWord(port, 0, 0);
        Dhi23AbForceTrap(Port);
        killed = Dhi23AbPollKillBoard(port, &word0, &word1,
                                      [](ULONG w0) { return w0 == DHI23_KILL_BOARD_INTERLOCK; });
        // The command's completion is not processed here, so the busy mark is dropped by hand;
        // otherwise the mailbox would still look occupied.
        Port->mailboxBusy = 0;
        hostMemoryTried = TRUE;
    }
    if (killBoard && !killed) {
        // One attempt if the host-memory variant has already been tried, otherwise two. A attempt
        // counts as answered once word 1 reaches 0.
        for (ULONG attempt = 0; attempt < (hostMemoryTried ? 1U : 2U); attempt++) {
            if (attempt != 0) {
                CrvDebugTraceAdapter(
                    adapter,
                    "Dhi23AbIssueSelectiveReset: Retry DHI1 mode kill board operation...\n");
            }
            CrvDebugTraceAdapter(
                adapter,
                "Dhi23AbIssueSelectiveReset: Kill board prior to reset: DHI1 mode: mbWord 0: %X...\n",
                word0);
            // Word 1 goes first because writing word 0 hands the command to the adapter. The poll
            // then waits for the owner bit of word 0 to clear.
            Dhi23AbWriteMailboxWord(port, 1, word1);
            Dhi23AbWriteMailboxWord(port, 0, DHI23_KILL_BOARD_DHI1);
            if (Dhi23AbPollKillBoard(port, &word0, &word1,
                                     [](ULONG w0) { return (w0 & DHI_MBX_OWNER_ADAPTER) == 0; })) {
                break;
            }
        }
    }

    if (Dhi23AbReadRegister(port, DHI_REG_HA) & DHI_HA_ERROR) {
        CrvDebugTraceAdapter(
            adapter,
            "Dhi23AbIssueSelectiveReset: Have error attention: clearing down condition...\n");
        Dhi23AbWriteRegister(port, DHI_REG_HA, DHI_HA_ERROR);
    }
    // The result is only traced. The reset goes ahead whether or not the firmware acknowledged
    // KILL_BOARD.
    if (word1 == 0 && !(word0 & DHI_MBX_OWNER_ADAPTER)) {
        CrvDebugTraceAdapter(
            adapter,
            "Dhi23AbIssueSelectiveReset: KILL_BOARD is interlocked: mbWord0: %X: mbWord1: %X...\n",
            word0, word1);
    } else {
        CrvDebugTraceAdapter(
            adapter,
            "Dhi23AbIssueSelectiveReset: KILL_BOARD is non-interlocked: mbWord0: %X: mbWord1: %X...\n",
            word0, word1);
    }

    // The image has to be in the adapter mailbox before the reset starts. For a RESTART word 0
    // becomes 0x00001A02, and word 1 becomes 1 unless NoRestartHint is set. Without Restart the
    // same words are written as zeros, which also clears the KILL_BOARD remains.
    DhiMailbox image;
    CrvSanityZeroMemory(&image, sizeof(image));
    if (Restart) {
        CrvDebugTraceAdapter(adapter, "Dhi23AbIssueSelectiveReset: RESTART requested...\n");
        image.bytes[0] = DHI23_RESTART_BYTE0;
        image.bytes[1] = MBX_RESTART;
        if (!NoRestartHint) {
            image.bytes[DHI23_RESTART_NO_HINT_BYTE] = 1;
        }
        port->hostControlCopy = 0;
    }
    for (ULONG i = 0; i < DHI_MBX_SUBMIT_WORDS; i++) {
        Dhi23AbWriteMailboxWord(port, i, image.words[i]);
    }

    CrvDebugTraceAdapter(adapter, "Dhi23AbIssueSelectiveReset: Issuing SELECTIVE reset...\n");
    Dhi23AbWriteRegister(port, DHI_REG_HC, DHI23_HC_SELECTIVE_RESET);
    // A fixed pause of 200 times 50 µs, or 10 ms, before HS is looked at. Polling at once could
    // pick up ready bits from before the reset.
    for (ULONG i = 0; i < DHI23_RESET_SETTLE_POLLS; i++) {
        StorPortStallExecution(DHI23_POLL_US);
    }
    if (Wait) {
        ULONG status = 0;
        // The outcome is not passed on. Callers that need it pass Wait as 0 and poll HS
        // themselves.
        Dhi23AbWaitForHostStatus(port, Restart ? DHI23_HS_READY : DHI23_HS_MAILBOX_READY, &status);
    }
    CrvStorConfigPerrSerr(adapter, TRUE);
    port->mailboxInHostMemory = 0;
    port->pendingAttention = 0;
}

BOOLEAN Dhi23AbResetAdapter(PortObject* Port) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    if (Port->resetInhibit) {
        return TRUE;  // a diagnostic setting: the reset reports success without resetting
    }
    Dhi23AbWriteRegister(port, DHI_REG_HC, 0);
    CrvDebugTraceAdapter(adapter, "Dhi23AbResetAdapter: hostControl: %X...\n",
                         Dhi23AbReadRegister(port, DHI_REG_HC));
    // Requests a RESTART with the hint byte and no wait, because the poll below needs the final
    // status for the event log.
    Dhi23AbIssueSelectiveReset(Port, 1, 0, 0);
    ULONG status = 0;
    BOOLEAN ready = Dhi23AbWaitForHostStatus(port, DHI23_HS_READY, &status);
    // Done before the result is checked, so the BIOS data is restored after a failed reset as
    // well.
    CrvRestoreBiosData(adapter);
    if (!ready) {
        CrvDebugTraceAdapter(adapter, "Dhi23AbResetAdapter: FAILED to bring port to READY...\n");
        CrvStorEventLog(adapter, CRV_EVENT_PORT_NOT_READY, status, 0, 0, 0);
        return FALSE;
    }
    CrvDebugTraceAdapter(adapter, "Dhi23AbResetAdapter: Port is READY...\n");
    CrvStorEventLog(adapter, CRV_EVENT_PORT_READY, status, 0, 0, 0);
    if (status & DHI23_HS_USE_CR) {
        CrvDebugTraceAdapter(adapter, "Dhi23AbResetAdapter: Using CR where indicated...\n");
        port->useCr = 1;
    }
    // Word 0 still holds the RESTART image unless the adapter has overwritten it; clearing it
    // leaves no old command for the next mailbox use.
    Dhi23AbWriteMailboxWord(port, 0, 0);
    return TRUE;
}

BOOLEAN Dhi23AbPrimitiveReset(CrvDeviceExtension* Adapter, PVOID Scratch, PULONG Registers,
                              PULONG Mailbox) {
    // Rounds Scratch up to an 8-byte boundary: 0x1003 becomes 0x1008. The buffer must therefore be
    // at least 7 bytes larger than the port object.
    Dhi23PortObject* port = (Dhi23PortObject*)(((ULONG_PTR)Scratch + 7) & ~(ULONG_PTR)7);
    // Builds a minimal port for a reset that runs without an initialised one. With the flags at 0
    // the reset is not inhibited and KILL_BOARD takes the adapter-memory variant, which needs no
    // mailbox context. The object is wiped again before returning.
    CrvSanityZeroMemory(port, sizeof(*port));
    port->common.upperContext = Adapter;
    port->registers = Registers;
    port->adapterMemory = Mailbox;
    port->adapterMailbox = Mailbox;
    port->mailboxInHostMemory = 0;
    Dhi23AbIssueSelectiveReset(&port->common, 1, 1, 0);
    ULONG status = 0;
    BOOLEAN ready = Dhi23AbWaitForHostStatus(port, DHI23_HS_READY, &status);
    if (ready) {
        Dhi23AbWriteMailboxWord(port, 0, 0);
    }
    CrvRestoreBiosData(Adapter);
    if (ready) {
        CrvDebugTraceAdapter(Adapter, "Dhi23AbPrimitiveReset: Port is READY, hostStatus: %x...\n",
                             status);
    } else {
        CrvDebugTraceAdapter(Adapter, "Dhi23AbPrimitiveReset: FAILED to bring port to READY...\n");
    }
    CrvSanityZeroMemory(port, sizeof(*port));
    return ready;
}

// ---- entries 16 to 18 ----

// Entry 16. Adapter lock held; interrupts off, so the wait polls the mailbox itself.
void Dhi23AbPortOffLine(PortObject* Port, UCHAR Flags) {
    Dhi23AbPortOffLineCommon(Port, Flags, FALSE);
}

void Dhi23AbPortOffLineMulti(PortObject* Port, UCHAR Flags) {
    Dhi23AbPortOffLineCommon(Port, Flags, TRUE);
}

// Entry 17. Adapter lock held. The outcome is left in the port's on-line status (0 when the
// port is back), which the bridge's restart reads.
void Dhi23AbPortOnLine(PortObject* Port, UCHAR Action) {
    UNREFERENCED_PARAMETER(Action);
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    // Without needsReset the adapter is taken as already reset, and only the re-initialisation
    // runs.
    if (port->needsReset) {
        if (!Dhi23AbResetAdapter(Port)) {
            CrvDebugTraceAdapter(
                adapter, "Dhi23AbPortOnLine: Adapter failed to reset: cannot reinitialize...\n");
            Port->onLineStatus = (ULONG)DHI_STATUS_DEVICE_ERROR;
            return;
        }
        // Cleared before re-initialisation, since the error check ignores attentions while it is
        // set.
        port->needsReset = 0;
        CrvDebugTraceAdapter(adapter, "Dhi23AbPortOnLine: Port reset: reinitializing...\n");
    } else {
        CrvDebugTraceAdapter(adapter, "Dhi23AbPortOnLine: Port not in need of reset...\n");
    }
    NTSTATUS status = Dhi23AbReInitialize(Port);
    Port->onLineStatus = (ULONG)status;
    if (status != STATUS_SUCCESS) {
        CrvDebugTraceAdapter(
            adapter,
            "Dhi23AbPortOnLine: Failed to reach OnLine state: Port reinitialization failure...\n");
        Port->portOffLine = 1;
        return;
    }
    CrvDebugTraceAdapter(
        adapter, "Dhi23AbPortOnLine: Now in OnLine state: Port has been reinitialized...\n");
    Port->portOffLine = 0;
    Dhi23AbReportUpperEvent(Port, DHI_EVENT_SEVERITY_INFO, DHI_EVENT_PORT_ON_LINE, 0);
}

void Dhi23AbPortOnLineMulti(PortObject* Port, UCHAR Action) {
    CrvDeviceExtension* adapter = Port->upperContext;
    // This action returns without changing the on-line status or the off-line flag.
    if (Action == DHI23_ON_LINE_UNSUPPORTED) {
        CrvDebugTraceAdapter(adapter, "Dhi23AbPortOnLineMulti: Unsupported action...\n");
        return;
    }
    CrvDebugTraceAdapter(adapter, "Dhi23AbPortOnLineMulti: Using selective method...\n");
    // Forces a reset on every supported action, even when the off-line call has just done one.
    Dhi23AbGetPort(Port)->needsReset = 1;
    Dhi23AbPortOnLine(Port, Action);
}

// Entry 18. PASSIVE or under the adapter lock (the bridge's shutdown).
void Dhi23AbPortShutdown(PortObject* Port, UCHAR Hibernate, UCHAR Wait) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    CrvDebugTraceAdapter(adapter,
                         "Dhi23AbPortShutdown: Hibernate: %d: Shutting down: %d: Removed: %d...\n",
                         (ULONG)Hibernate, (ULONG)Port->shuttingDown, (ULONG)port->removed);
    // With no adapter to reset, only the instance bookkeeping is done, and no shutdown event is
    // reported.
    if (!Dhi23AbValidateAdapter(Port)) {
        CrvDebugTraceAdapter(adapter, "Dhi23AbPortShutdown: HBA not present...\n");
        Dhi23AbRemovePort(port);
        return;
    }
    // The reset below does not request RESTART, so the port must be reset again before it can come
    // back on line. The flag also makes the error check ignore attentions until then.
    port->needsReset = 1;
    port->disabled = 0;
    Dhi23AbIssueSelectiveReset(Port, 0, 0, Wait);
    CrvDebugTraceAdapter(adapter,
                         "Dhi23AbPortShutdown: Shutdown reset complete: in warm start mode...\n");
    port->mailboxInHostMemory = 0;
    Dhi23AbRemovePort(port);
    Dhi23AbReportUpperEvent(Port, DHI_EVENT_SEVERITY_INFO, DHI_EVENT_PORT_SHUT_DOWN, 0);
}

// ---- re-initialisation ----

// Entry 17's work after a reset. Adapter lock held; the commands are polled.
NTSTATUS Dhi23AbReInitialize(PortObject* Port) {
    CrvDeviceExtension* adapter = Port->upperContext;
    if (!Dhi23AbMapAdapter(Port)) {
        CrvDebugTraceAdapter(
            adapter, "Dhi23AbReInitialize:  Failed base initialization of on board i/o space...\n");
        return DHI_STATUS_NO_RESOURCES;
    }
    CrvDebugTraceAdapter(adapter, "Dhi23AbReInitialize:  Base hardware registers mapped...\n");
    // The context pool is rebuilt before the bring-up, which sends mailbox commands.
    DhiCommonReInitMbxContextQueue(Port);
    CrvDebugTraceAdapter(adapter, "Dhi23AbReInitialize: Mailbox context pool re-initialized...\n");
    if (!Dhi23AbReInitializeAdapter(Port)) {
        CrvDebugTraceAdapter(adapter,
                             "Dhi23AbReInitialize:  Failed DHI2 level re-initialization...\n");
        return DHI_STATUS_NO_RESOURCES;
    }
    if (Port->dhi3Mode) {
        CrvDebugTraceAdapter(adapter, "Dhi23AbReInitialize:   Have adapter in DHI3 mode...\n");
    } else {
        CrvDebugTraceAdapter(adapter, "Dhi23AbReInitialize:   Have adapter in DHI2 mode...\n");
    }
    // The ring types are packed from ordinal 0, so the first empty entry ends the list.
    for (UCHAR ordinal = 0; ordinal < DHI_MAX_RINGS; ordinal++) {
        UCHAR type = Port->ringTypes[ordinal];
        if (type == DHI_RING_TYPE_NONE) {
            break;
        }
        if (!DhiCommonReInitializeRing(Port, type, ordinal)) {
            return DHI_STATUS_NO_RESOURCES;
        }
    }
    CrvDebugTraceAdapter(adapter, "Dhi23AbReInitialize: IOCB context pool re-initialized...\n");
    FcPortResetEventTag(Port);
    // Comes last, so that no interrupt arrives before the rings are set up again. An earlier
    // failure returns with interrupts still masked.
    Dhi23AbEnableInterrupt(Port, Port->msiMessagesInUse);
    return STATUS_SUCCESS;
}

// The bring-up of the first initialisation over the memory it left: no reset, no allocation,
// no VPD, the re-initialisation event codes. Adapter lock held.
BOOLEAN Dhi23AbReInitializeAdapter(PortObject* Port) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    Dhi23AbWriteRegister(port, DHI_REG_HC, 0);
    DhiCommonInitIoTagList(Port);
    // The reset has undone the mailbox setup, so the state flags start over as on a fresh port.
    // Clearing errorAttention here also lets the error check look at the registers again.
    port->mailboxInHostMemory = 0;
    Port->hibernate = 0;
    Port->restarting = 0;
    Port->errorAttention = 0;
    Port->temperatureCritical = 0;
    port->mailboxNeutralized = 0;
    // The DHI-3 features are requested again only if the port has their resources, since nothing
    // is allocated on this path.
    if (port->dhi3Resources) {
        Port->dhi3Requested = 1;
        Port->inbRequested = 1;
        Port->crpRequested = 1;
        port->erbmEnable = 1;
    }
    Port->incarnation++;
    return Dhi23AbRunBringUpCommands(Port, TRUE);
}

void Dhi23AbGetErrorAttentionInfo(PortObject* Port, PULONG HostStatus, PULONG HostInfo1,
                                  PULONG HostInfo2) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    *HostStatus = port->errorHostStatus;
    *HostInfo1 = port->errorHostInfo1;
    *HostInfo2 = port->errorHostInfo2;
    // The values can be fetched once per error: a second call returns zeros until the next error
    // attention. The copy of HS in the register dump is not cleared.
    port->errorHostStatus = 0;
    port->errorHostInfo1 = 0;
    port->errorHostInfo2 = 0;
}

// ---- driver dump regions ----

PVOID Dhi23AbGetErrorRegisters(PortObject* Port) {
    // Hands out the port's own array and not a copy; the next error attention overwrites it. The
    // memory and mailbox copies work the same way.
    return Dhi23AbGetPort(Port)->errorRegisters;
}

PVOID Dhi23AbGetErrorMemoryCopy(PortObject* Port) {
    return Dhi23AbGetPort(Port)->errorMemoryCopy;
}

// The PCB holds the host mailbox at byte 128; null before CONFIG_PORT.
PVOID Dhi23AbGetPcb(PortObject* Port) {
    if (Port->hostMailbox == nullptr) {
        return nullptr;
    }
    return (PUCHAR)Port->hostMailbox - DHI23_PCB_HOST_MAILBOX_OFFSET;
}

PVOID Dhi23AbGetErrorMailboxCopy(PortObject* Port) {
    return Dhi23AbGetPort(Port)->errorMailboxCopy;
}

// The adapter memory is a register window, never dereferenced: the ring index words are read
// live into the port's copy, which the caller reads.
PVOID Dhi23AbGetRingPointerArea(PortObject* Port) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    if (port->adapterMemory == nullptr) {
        return nullptr;
    }
    // hostGroupOffset is added to a word index, so it counts words and not bytes. Each call
    // refreshes the same array in the port, which changes what an earlier caller's pointer shows.
    for (ULONG i = 0; i < DHI23_RING_POINTER_WORDS; i++) {
        port->ringPointerCopy[i] = Dhi23AbReadMemoryWord(port, port->hostGroupOffset + i);
    }
    return port->ringPointerCopy;
}

PVOID Dhi23AbGetPortGroupArea(PortObject* Port) {
    if (Port->hostMailbox == nullptr) {
        return nullptr;
    }
    return (PUCHAR)Port->hostMailbox + DHI23_PORT_GROUP_OFFSET;
}

PVOID Dhi23AbGetHostRingMemory(PortObject* Port) {
    return Dhi23AbGetPort(Port)->commandRings;
}
