// The DHI-2/3 port object: the shared PortObject followed by the family part, and the DHI-2/3
// mailbox engine behind entry 14 (mailbox23.cpp). The family part holds what the engine and
// the common accessors use so far; the bring-up, ring and error-attention code of this family
// append their state here.
#pragma once

#include "crvstor/hostif/contexts.h"
#include "crvstor/hostif/family.h"

// CONFIG_MSI auto-clear masks.
#define DHI23_AUTO_CLEAR_MASKS 2

#define DHI23_ERROR_REGISTER_WORDS 4
#define DHI23_ADAPTER_MEMORY_WORDS 1024  // the 4 KB adapter memory window
#define DHI23_RING_POINTER_WORDS 8

struct Dhi23PortObject {
    PortObject common;
    // Mapped windows: the host-attention register block (HA, CA, HS, HC) and the adapter
    // memory window, whose first 256 bytes are the mailbox before CONFIG_PORT.
    PULONG registers;
    PULONG adapterMemory;
    PULONG adapterMailbox;
    UCHAR mailboxInHostMemory;  // set after CONFIG_PORT, cleared by resets
    UCHAR dhi3Resources;        // DHI-3 image sizes for the context DMA blocks
    UCHAR disabled;             // after a severe error or a neutralised mailbox
    UCHAR mailboxNeutralized;
    ULONG hostControlCopy;  // HC value to restore after interrupt processing (0: read HC again)
    ULONG autoClear[DHI23_AUTO_CLEAR_MASKS];  // from CONFIG_MSI
    ULONG linkCapability;   // READ_CONFIG link-speed capability word (0 until it is read)
    ULONG tickCount;        // one-second ticks of the port timer
    ULONG mailboxDeadline;  // tick after which the active request is not responding

    // ---- receive-buffer queues, error attention and reset (hbq23.cpp, error23.cpp) ----
    // Set by the bring-up (CONFIG_PORT formatting): the host-group area's first adapter-memory
    // word (48, or 32 in DHI-3 mode with ERBM) and the command ring memory.
    ULONG hostGroupOffset;
    PVOID commandRingMemory;
    UCHAR erbmEnable;  // ERBM requested at CONFIG_PORT
    UCHAR removed;
    UCHAR offLineDone;  // the upper layer reported the off-line step done (entry 19)
    UCHAR needsReset;
    UCHAR useCr;  // HS bit 5 at the last reset: control-register interface, no KILL_BOARD
    UCHAR resetOutstanding;
    UCHAR resetMaster;
    ULONG resetDeadline;     // tick by which a coordinated global reset is due
    ULONG pendingAttention;  // HA bits the error check has seen and not yet dealt with
    // The error snapshot, taken once per error attention.
    ULONG errorHostStatus;
    ULONG errorHostInfo1;
    ULONG errorHostInfo2;
    ULONG errorRegisters[DHI23_ERROR_REGISTER_WORDS];  // HA, CA, HS, HC
    ULONG errorMemoryCopy[DHI23_ADAPTER_MEMORY_WORDS];
    UCHAR errorMailboxCopy[DHI_MBX_IMAGE_SIZE];
    ULONG ringPointerCopy[DHI23_RING_POINTER_WORDS];  // dump region 4, refreshed when read
};

FORCEINLINE Dhi23PortObject* Dhi23AbGetPort(PortObject* Port) {
    return (Dhi23PortObject*)Port;
}

// An event up to the bridge through entry 13, when it is installed.
FORCEINLINE void Dhi23AbReportUpperEvent(PortObject* Port, UCHAR Severity, UCHAR Code, ULONG Data) {
    if (Port->ops.UpperEventCallback != nullptr) {
        Port->ops.UpperEventCallback(Port, Severity, Code, Data);
    }
}

// Register access of the port's host-attention block.
FORCEINLINE ULONG Dhi23AbReadRegister(Dhi23PortObject* Port, ULONG Offset) {
    return StorPortReadRegisterUlong(Port->common.upperContext,
                                     (PULONG)((PUCHAR)Port->registers + Offset));
}
FORCEINLINE void Dhi23AbWriteRegister(Dhi23PortObject* Port, ULONG Offset, ULONG Value) {
    StorPortWriteRegisterUlong(Port->common.upperContext,
                               (PULONG)((PUCHAR)Port->registers + Offset), Value);
}

// ---- the mailbox engine (mailbox23.cpp); adapter lock held ----

// Entry 14: issues an MbxContext interrupt-driven (255) through Dhi23AbIssueMbCommand.
USHORT Dhi23AbPortSubmitMbCommand(PortObject* Port, MbxContext* Context);
// Starts Request when the mailbox is idle, else queues it (interrupt-driven) or refuses it
// (polled: 253). A polled command waits for its completion in 50 µs polls, up to 40 seconds
// at the caller's IRQL, and returns its status or 254; an interrupt-driven one returns 255.
USHORT Dhi23AbIssueMbCommand(MbxRequest* Request, PortObject* Port);
// Hands Request to the adapter (owner bits, image, chip attention).
void Dhi23AbAddMailBox(PortObject* Port, MbxRequest* Request);
// Mailbox attention: completes the active request and starts the next pending one.
void Dhi23AbHandleMbxEvent(PortObject* Port);
// The port timer's mailbox step, once a second after its other checks: drains the queue
// while the bridge takes the adapter off line, and neutralises a mailbox that has not answered
// by its deadline (once).
void Dhi23AbSuperviseMailbox(PortObject* Port);
// Copies WordCount extension words between Buffer and byte 320 of the host copy (ToHost 1: to
// the copy, 0: from it); at most 512 words.
void Dhi23AbCopyMailboxExtension(PortObject* Port, PULONG Buffer, ULONG WordCount, UCHAR ToHost);

// ---- receive-buffer queues and ring resets (hbq23.cpp); adapter lock held ----

// Slot 5: lends Context's receive buffer to the adapter on queue Queue of Ring (a 0xC6 post
// through slot 4 when the ring has no configured queue); null only refills the queue from its
// waiting list. FALSE for a context not in use or a paused queue.
BOOLEAN Dhi23AbQueueReceive(RingObject* Ring, UCHAR Queue, IocbContext* Context);
// A receive-buffer response (0xB5, 0xB7, 0xCA) of Ring: completes the filled buffer or counts
// handed-back ones off their queue. Entries naming a context or queue out of range are dropped
// as tag errors.
void Dhi23AbProcessReceiveBuffer(RingObject* Ring, DhiIocb* Entry);
void Dhi23AbProcessReturnedReceiveBuffer(RingObject* Ring, IocbContext* Context, UCHAR Queue);
// Builds the two queues of Ring and configures queue 0 (polled CONFIG_HBQ). FALSE when the
// memory or a mailbox context cannot be had; a refused CONFIG_HBQ leaves ERBM off (TRUE).
BOOLEAN Dhi23AbConstructHBQObjects(PortObject* Port, RingObject* Ring);
void Dhi23AbFormatConfigHBQ(DhiMailbox* Image, RingObject* Ring, UCHAR Ordinal, UCHAR Queue);
// Takes back every buffer of queue Queue the adapter has not filled: the waiting ones and those
// still in the queue complete with status 6; buffers the adapter already took leave the queue
// paused until they are handed back.
void Dhi23AbReclaimHBQContext(RingObject* Ring, UCHAR Queue, UCHAR FreeContexts);
// Slot 8. FALSE when no MbxContext is left or the adapter refuses a command; the ring then
// keeps its state. Sends no command while the port is recovering.
BOOLEAN Dhi23AbResetRing(RingObject* Ring, UCHAR FreeContexts);
BOOLEAN Dhi23AbResetRingERBM(RingObject* Ring, UCHAR FreeContexts);
// The read/write test's reset of its ring.
BOOLEAN Dhi23AbResetRWRing(RingObject* Ring);

// ---- error attention, reset and re-initialisation (error23.cpp); adapter lock held ----

// The error-attention flag, after looking at HA once when it is not yet set. Timer and bridge.
BOOLEAN Dhi23AbCheckForError(PortObject* Port);
BOOLEAN Dhi23AbCheckForErrorAttention(PortObject* Port);
// Classifies the saved host status: restarts the port after a recoverable error, disables it
// after a severe one, hands a global reset to the bridge.
void Dhi23AbProcessErrorAttention(PortObject* Port);
// Asks the firmware to trap (interrupt-driven KILL_BOARD); refused while the control-register
// interface is in use.
void Dhi23AbForceTrap(PortObject* Port);
// KILL_BOARD, then the selective reset through HC with the RESTART image. Interrupts off;
// stalls up to 30 s when Wait is set.
void Dhi23AbIssueSelectiveReset(PortObject* Port, UCHAR Restart, UCHAR NoRestartHint, UCHAR Wait);
// TRUE when HS reports ready (bits 22 and 23) within 30 s; TRUE at once with reset inhibit.
BOOLEAN Dhi23AbResetAdapter(PortObject* Port);
// Find-adapter's reset before a port object exists: a temporary object at Scratch (zeroed
// before and after; at least sizeof(Dhi23PortObject) + 8 bytes). PASSIVE.
BOOLEAN Dhi23AbPrimitiveReset(CrvDeviceExtension* Adapter, PVOID Scratch, PULONG Registers,
                              PULONG Mailbox);
// Entries 16 to 18.
void Dhi23AbPortOffLine(PortObject* Port, UCHAR Flags);
void Dhi23AbPortOffLineMulti(PortObject* Port, UCHAR Flags);
void Dhi23AbPortOnLine(PortObject* Port, UCHAR Action);
void Dhi23AbPortOnLineMulti(PortObject* Port, UCHAR Action);
void Dhi23AbPortShutdown(PortObject* Port, UCHAR Hibernate, UCHAR Wait);
// Repeats the bring-up over the existing memory: 0 or 0xC000009A.
NTSTATUS Dhi23AbReInitialize(PortObject* Port);
BOOLEAN Dhi23AbReInitializeAdapter(PortObject* Port);
// The saved error words, cleared as they are returned (management).
void Dhi23AbGetErrorAttentionInfo(PortObject* Port, PULONG HostStatus, PULONG HostInfo1,
                                  PULONG HostInfo2);
// Driver dump regions 0 to 6.
PVOID Dhi23AbGetErrorRegisters(PortObject* Port);
PVOID Dhi23AbGetErrorMemoryCopy(PortObject* Port);
PVOID Dhi23AbGetPcb(PortObject* Port);
PVOID Dhi23AbGetErrorMailboxCopy(PortObject* Port);
PVOID Dhi23AbGetRingPointerArea(PortObject* Port);
PVOID Dhi23AbGetPortGroupArea(PortObject* Port);
PVOID Dhi23AbGetHostRingMemory(PortObject* Port);

// ---- the bring-up and interrupt work this file's callers use (init23.cpp, rings23.cpp) ----

BOOLEAN Dhi23AbMapAdapter(PortObject* Port);
USHORT Dhi23AbEnableInterrupt(PortObject* Port, USHORT MessagesGranted);
// The bring-up's mailbox commands from READ_REV to the four CONFIG_RINGs, with the
// re-initialisation's event codes and traces when Reinitialize is set.
BOOLEAN Dhi23AbRunBringUpCommands(PortObject* Port, BOOLEAN Reinitialize);

// ---- the bridge's services of the DHI-2/3 road (find-adapter) ----

// Clears (Enable FALSE) or sets again the PCI parity and SERR enables find-adapter found set.
void CrvStorConfigPerrSerr(CrvDeviceExtension* Adapter, BOOLEAN Enable);
// Writes the saved BIOS dwords back into the adapter memory window after a reset.
void CrvRestoreBiosData(CrvDeviceExtension* Adapter);
