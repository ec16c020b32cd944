// The DHI-2/3 port object: the shared PortObject followed by the family part, and the DHI-2/3
// mailbox engine behind entry 14 (mailbox23.cpp). The family part holds what the engine and
// the common accessors use so far; the bring-up, ring and error-attention code of this family
// append their state here.
#pragma once

#include "crvstor/hostif/contexts.h"
#include "crvstor/hostif/family.h"

// CONFIG_MSI auto-clear masks.
#define DHI23_AUTO_CLEAR_MASKS 2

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
};

FORCEINLINE Dhi23PortObject* Dhi23AbGetPort(PortObject* Port) {
    return (Dhi23PortObject*)Port;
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
