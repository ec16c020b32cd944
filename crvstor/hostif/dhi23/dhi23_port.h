// The DHI-2/3 port object: the shared PortObject followed by the family part, and the DHI-2/3
// mailbox engine behind entry 14 (mailbox23.cpp). The family part holds what the engine and
// the common accessors use so far; the bring-up, ring and error-attention code of this family
// append their state here.
#pragma once

#include "crvstor/bridge/parameters.h"
#include "crvstor/hostif/contexts.h"
#include "crvstor/hostif/family.h"

// CONFIG_MSI auto-clear masks.
#define DHI23_AUTO_CLEAR_MASKS 2

// ---- bring-up, rings and interrupts (init23.cpp, rings23.cpp, interrupt23.cpp) ----

#define DHI23_RING_ENTRIES 128  // command and response entries of every ring
#define DHI23_PCB_SIZE 4096
#define DHI23_PCB_HOST_MAILBOX_OFFSET 128  // the host mailbox sits at PCB + 128
#define DHI23_PORT_GROUP_OFFSET 224        // the port-group area of the host mailbox
#define DHI23_ACCESS_RANGES 3

// One access range of the constructor's configuration record (16 bytes).
struct Dhi23AccessRange {
    ULONG64 start;
    ULONG length;
    ULONG inMemory;
};
static_assert(sizeof(Dhi23AccessRange) == 16);

// The configuration record the bridge fills for the constructor, in its documented order.
#define DHI23_RESOURCE_REDIRECTION 0x80000000U  // flags: interrupt redirection asked for
struct Dhi23AdapterResources {
    ULONG kept[2];
    Dhi23AccessRange accessRanges[DHI23_ACCESS_RANGES];  // 0: the adapter memory window
    ULONG familyCode;                                    // 2 from the DHI-2/3 bridge; not read
    ULONG flags;
    PULONG registers;      // mapped host-attention block (HA, CA, HS, HC)
    PULONG adapterMemory;  // mapped adapter memory window
};
static_assert(FIELD_OFFSET(Dhi23AdapterResources, accessRanges) == 8);
static_assert(FIELD_OFFSET(Dhi23AdapterResources, familyCode) == 56);
static_assert(FIELD_OFFSET(Dhi23AdapterResources, flags) == 60);
static_assert(FIELD_OFFSET(Dhi23AdapterResources, registers) == 64);

// Per-ring descriptor inside the port; each ring object points at its own.
#define DHI23_RING_FLAG_ROOM 0x1  // the ring's attention nibble had bit 0
struct Dhi23RingDescriptor {
    PUCHAR commandBase;
    ULONG lastCommandIndex;  // entries - 1
    PUCHAR responseBase;
    ULONG lastResponseIndex;
    ULONG flags;
    // Issue claim (the ring's busy byte): 1 while one issuer owns the command ring. Taken by
    // compare-exchange, so that the unlocked attempts of the enhanced path and the locked paths
    // never write the put index at the same time.
    volatile LONG issueClaim;
};

// ---- receive-buffer queues, error attention and reset (hbq23.cpp, error23.cpp) ----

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

    // ---- bring-up, rings and interrupts ----
    const CrvParameterValue* paramValues;
    Dhi23AdapterResources resources;  // the constructor's configuration record, copied
    UCHAR dhiMode;
    UCHAR offLineDone;  // the upper layer finished going off line (entry 19)
    UCHAR needsReset;
    UCHAR removed;
    UCHAR hcWorkaround;  // READ_REV word 2 selects the HC rewrite per message
    UCHAR useCr;         // HS bit 5 at the last reset: control-register interface, no KILL_BOARD
    UCHAR commandEntrySize;
    UCHAR responseEntrySize;
    UCHAR inbActive;
    UCHAR crpActive;
    UCHAR erbmActive;
    UCHAR erbmEnable;  // ERBM requested at CONFIG_PORT
    UCHAR redirectionRequested;
    UCHAR interruptDpcReady;
    ULONG hbaInitParm;
    ULONG hbaInitFactor;  // READ_REV word 31, combined with READ_NV into hbaInitParm
    // The host-group area's first adapter-memory word: 48, or 32 in DHI-3 mode with ERBM.
    ULONG hostGroupOffset;
    ULONG pcbSize;
    PUCHAR pcb;
    ULONG64 pcbPhysical;
    PUCHAR commandRings;
    ULONG64 commandRingsPhysical;
    PUCHAR responseRings;
    ULONG64 responseRingsPhysical;
    Dhi23RingDescriptor ringDescriptors[DHI_MAX_RINGS];
    ULONG inbLastCounter;
    // HA bits taken by the analysis or the error check and not yet dealt with.
    ULONG pendingAttention;
    ULONG responsePasses;             // response-processing passes
    ULONG heartbeatPassCount;         // passes seen by the last heartbeat check
    ULONG heartbeatWord;              // adapter-memory word 41 at the last check
    volatile LONG deferredAttention;  // per-message work left to the interrupt DPC
    STOR_DPC interruptDpc;

    // ---- receive-buffer queues, error attention and reset ----
    UCHAR resetOutstanding;
    UCHAR resetMaster;
    ULONG resetDeadline;  // tick by which a coordinated global reset is due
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

// ---- bring-up (init23.cpp); PASSIVE at find-adapter unless said ----

// Builds the port in PortMemory (Dhi23AbGetPortObjectSize bytes) from the bridge's
// configuration record and brings the adapter up: 0, or DHI_STATUS_NO_RESOURCES (traced) with
// *OutPort left null; the port's last status then says why.
NTSTATUS Dhi23AbPortConstructor(PVOID PortMemory, const Dhi23AdapterResources* Resources,
                                PDEVICE_OBJECT DeviceObject, CrvDeviceExtension* UpperContext,
                                const CrvParameterValue* ParamValues,
                                DHI_UPPER_EVENT_CALLBACK* UpperEventCallback, USHORT PciDeviceId,
                                PortObject** OutPort);
BOOLEAN Dhi23AbMapAdapter(PortObject* Port);
// The mailbox sequence from the reset to the configured rings; FALSE with the last status
// 0xC0000185 (adapter) or 0xC000009A (memory).
BOOLEAN Dhi23AbInitializeAdapter(PortObject* Port);
// The mailbox sequence both the first initialisation and the re-initialisation run, READ_REV
// through the four CONFIG_RINGs, over the PCB and rings already taken. Reinitialize selects
// the re-initialisation's event codes and traces, skips the VPD and requires the FC port
// layer's DMA area instead of taking it. FALSE with the last status set.
BOOLEAN Dhi23AbRunBringUpCommands(PortObject* Port, BOOLEAN Reinitialize);
// Builds the ring object of Ordinal with its context pool and receive queues.
BOOLEAN DhiCommonRingConstructor(PortObject* Port, UCHAR Type, UCHAR Ordinal);
// Starts the link and enables interrupts: the messages in use, 0 on failure.
USHORT Dhi23AbEnableInterrupt(PortObject* Port, USHORT MessagesGranted);
void Dhi23AbMapMSI(PortObject* Port, MbxRequest* Request);
void Dhi23AbOutputAdapterType(PortObject* Port);
void Dhi23AbSetSupportedSpeed(PortObject* Port);
// Adapter type code of READ_REV word 7 (0: none); FamilyMask receives the family mask.
ULONG Dhi23AbGetAdapterType(ULONG Word7, PUSHORT FamilyMask);
// Walks the raw VPD image into the port's keyword fields.
void Dhi23AbParseVpd(PortObject* Port);
// The mailbox formatters: each zeroes the 576-byte image first.
void Dhi23AbFormatConfigPort(DhiMailbox* Image, PortObject* Port);
void Dhi23AbFormatConfigRing(DhiMailbox* Image, PortObject* Port, UCHAR Ring);
void Dhi23AbFormatConfigMSI(DhiMailbox* Image, PortObject* Port);
void Dhi23AbFormatDumpVPD(DhiMailbox* Image, PortObject* Port, ULONG Chunk);
void Dhi23AbFormatInitLink(DhiMailbox* Image, PortObject* Port, UCHAR AlPa);
void Dhi23AbFormatSetVar(DhiMailbox* Image, PortObject* Port, ULONG PciMaxRead);

// ---- rings (rings23.cpp) ----

// Places Context on its ring; FALSE when the ring is full or the context is not the ring's.
// The caller owns the ring's issue claim.
BOOLEAN Dhi23AbIssueIocbCommand(RingObject* Ring, IocbContext* Context);
// The bytes a receive context offers the adapter: its posted buffer, or the buffers of its BDE
// list. A received length from the adapter's entry is never taken beyond it.
ULONG Dhi23AbPostedReceiveBytes(const IocbContext* Context);
// Slot 4: queues Context and issues what the ring takes. Adapter lock held.
void Dhi23AbStartIocbCommand(RingObject* Ring, IocbContext* Context);
// Slot 7 (and slot 4 of ring 0): tries the ring directly, then queues under the adapter lock.
// Any IRQL up to DISPATCH without the lock.
void Dhi23AbStartEnhancedIocbCommand(RingObject* Ring, IocbContext* Context);
// Slot 7's signature for the ring object table.
BOOLEAN Dhi23AbStartEnhancedIocbSlot(RingObject* Ring, IocbContext* Context);
// Issues from the head of the waiting queue while the ring takes commands. Adapter lock held.
void Dhi23AbFlushRingQueue(RingObject* Ring, UCHAR Count);
// Slot 6: completes every waiting command whose word 3 equals Tag with local reject 0x16.
// Adapter lock held.
void Dhi23AbRingAbortAll(RingObject* Ring, ULONG Tag);
// Drains up to 128 responses of ring Ordinal. With InMessageIsr set (per-message mode, no
// adapter lock) the pass stops before the first response that needs the lock and leaves it to
// the interrupt DPC; returns FALSE then.
BOOLEAN Dhi23AbHandleRingEvent(UCHAR Ordinal, UCHAR Nibble, PortObject* Port,
                               UCHAR InMessageIsr = FALSE);
void Dhi23AbProcessCompletion(UCHAR Ordinal, PortObject* Port, DhiIocb* Entry);

// ---- interrupts and the port timer (interrupt23.cpp) ----

BOOLEAN Dhi23AbAnalyzeInterrupt(PortObject* Port);
BOOLEAN Dhi23AbAnalyzeMSInterrupt(PortObject* Port, ULONG MessageId);
ULONG Dhi23AbAnalyzeMSInterruptMulti(PortObject* Port, ULONG MessageId);
void Dhi23AbProcessInterrupt(PortObject* Port);
void Dhi23AbProcessInterruptMulti(PortObject* Port, ULONG Attention);
// Entry 19.
void Dhi23AbEventHandler(PortObject* Port, USHORT EventType);
// Entry 20, once a second under the adapter lock.
void Dhi23AbPortTimer(PortObject* Port);
BOOLEAN Dhi23AbTimerHeartbeat(PortObject* Port);
// The interrupt DPC (system argument 1: the port): per-message work under the adapter lock.
void Dhi23AbInterruptDpc(PSTOR_DPC Dpc, PVOID HwDeviceExtension, PVOID SystemArgument1,
                         PVOID SystemArgument2);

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

// ---- the bridge's services the reset calls (find_adapter.cpp, boot_device.cpp) ----

// Clears (Enable FALSE) or sets again the PCI parity and SERR enables find-adapter found set.
void CrvStorConfigPerrSerr(CrvDeviceExtension* Adapter, BOOLEAN Enable);
// Writes the saved BIOS dwords back into the adapter memory window after a reset.
void CrvRestoreBiosData(CrvDeviceExtension* Adapter);
