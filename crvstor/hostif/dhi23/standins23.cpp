// Stand-ins for the receive-buffer-queue and error-attention routines of the DHI-2/3 family,
// which the bring-up, rings and timer call. Each traces and fails safe: nothing is posted,
// reset or reported as done that was not done.
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi23/dhi23_port.h"

namespace {

#define STANDIN_READY_BITS 0x00C00000U  // HS bits 22 and 23
#define STANDIN_READY_POLLS 600000

// Waits for the ready bits of a running adapter; FALSE when they do not come.
BOOLEAN StandInWaitReady(CrvDeviceExtension* Adapter, PULONG Registers) {
    for (ULONG poll = 0; poll < STANDIN_READY_POLLS; poll++) {
        ULONG status = StorPortReadRegisterUlong(Adapter, (PULONG)((PUCHAR)Registers + DHI_REG_HS));
        if ((status & STANDIN_READY_BITS) == STANDIN_READY_BITS) {
            return TRUE;
        }
        StorPortStallExecution(DHI_MBX_POLL_INTERVAL_US);
    }
    return FALSE;
}

}  // namespace

// Stand-in until the error-attention work builds the reset: no reset, only the ready wait.
BOOLEAN Dhi23AbResetAdapter(PortObject* Port) {
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    CrvDebugTraceAdapter(Port->upperContext,
                         "Dhi23AbResetAdapter: reset not built: waiting for READY only...\n");
    Dhi23AbWriteRegister(port, DHI_REG_HC, 0);
    return StandInWaitReady(Port->upperContext, port->registers);
}

// Stand-in until the error-attention work builds the reset: no reset, only the ready wait.
BOOLEAN Dhi23AbPrimitiveReset(CrvDeviceExtension* Adapter, PVOID Scratch, PULONG Registers,
                              PULONG Mailbox) {
    UNREFERENCED_PARAMETER(Scratch);
    UNREFERENCED_PARAMETER(Mailbox);
    CrvDebugTraceAdapter(Adapter,
                         "Dhi23AbPrimitiveReset: reset not built: waiting for READY only...\n");
    return StandInWaitReady(Adapter, Registers);
}

// Stand-in until the error-attention work builds the check: reports the flag as it stands.
BOOLEAN Dhi23AbCheckForError(PortObject* Port) {
    return (BOOLEAN)(Port->errorAttention != 0);
}

// Stand-in until the receive-queue work builds the HBQ objects: the ring gets none.
BOOLEAN Dhi23AbConstructHBQObjects(PortObject* Port, RingObject* Ring) {
    UNREFERENCED_PARAMETER(Ring);
    CrvDebugTraceAdapter(Port->upperContext,
                         "Dhi23AbConstructHBQObjects: receive queues not built...\n");
    return TRUE;
}

// Stand-in until the receive-queue work builds slot 5: the buffer is refused.
BOOLEAN Dhi23AbQueueReceive(RingObject* Ring, UCHAR Queue, IocbContext* Context) {
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Context);
    CrvDebugTraceAdapter(Ring->ops.port->upperContext,
                         "Dhi23AbQueueReceive: receive buffers not built: refused...\n");
    return FALSE;
}

// Stand-in until the receive-queue work builds slot 8: the reset is refused.
BOOLEAN Dhi23AbResetRing(RingObject* Ring, UCHAR FreeContexts) {
    UNREFERENCED_PARAMETER(FreeContexts);
    CrvDebugTraceAdapter(Ring->ops.port->upperContext,
                         "Dhi23AbResetRing: ring reset not built: refused...\n");
    return FALSE;
}

// Stand-in until the receive-queue work builds it: the entry is dropped.
void Dhi23AbProcessReceiveBuffer(UCHAR Ordinal, PortObject* Port, DhiIocb* Entry) {
    CrvDebugTraceAdapter(Port->upperContext,
                         "Dhi23AbProcessReceiveBuffer: receive buffers not built: ring: %d: code: "
                         "%X dropped...\n",
                         (ULONG)Ordinal, (ULONG)Entry->ulpCommand);
}

// Stand-in until the error-attention work builds entry 16: the port stays as it is.
void Dhi23AbPortOffLine(PortObject* Port, UCHAR Flags) {
    CrvDebugTraceAdapter(Port->upperContext,
                         "Dhi23AbPortOffLine: off line not built: Flags: %X...\n", (ULONG)Flags);
}

// Stand-in until the error-attention work builds entry 16: the port stays as it is.
void Dhi23AbPortOffLineMulti(PortObject* Port, UCHAR Flags) {
    CrvDebugTraceAdapter(Port->upperContext,
                         "Dhi23AbPortOffLineMulti: off line not built: Flags: %X...\n",
                         (ULONG)Flags);
}

// Stand-in until the error-attention work builds entry 17: the port stays as it is.
void Dhi23AbPortOnLine(PortObject* Port, UCHAR Action) {
    CrvDebugTraceAdapter(Port->upperContext,
                         "Dhi23AbPortOnLine: on line not built: Action: %X...\n", (ULONG)Action);
}

// Stand-in until the error-attention work builds entry 17: the port stays as it is.
void Dhi23AbPortOnLineMulti(PortObject* Port, UCHAR Action) {
    CrvDebugTraceAdapter(Port->upperContext,
                         "Dhi23AbPortOnLineMulti: on line not built: Action: %X...\n",
                         (ULONG)Action);
}

// Stand-in until the error-attention work builds entry 18: interrupts are masked, no reset.
void Dhi23AbPortShutdown(PortObject* Port, UCHAR Hibernate, UCHAR Wait) {
    UNREFERENCED_PARAMETER(Wait);
    CrvDebugTraceAdapter(Port->upperContext,
                         "Dhi23AbPortShutdown: reset not built: Hibernate: %d: adapter may still "
                         "write its memory...\n",
                         (ULONG)Hibernate);
    Dhi23PortObject* port = Dhi23AbGetPort(Port);
    if (port->registers != nullptr) {
        Dhi23AbWriteRegister(port, DHI_REG_HC, 0);
    }
}
