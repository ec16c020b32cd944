// Interrupt service: the line-based routine (HwInterrupt) and the message-signalled routine.
#pragma once

#include "tvport/core/devext.h"

HW_INTERRUPT TvIsr;
HW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE TvMsiIsr;

// The common body of both routines; MessageId is the MSI-X message, or 0xFFFFFFFF for a line
// interrupt and for the mailbox engine's poll loop. TRUE when the interrupt was the adapter's.
BOOLEAN TvIsr24(TvDeviceExtension* Adapter, ULONG MessageId);

// The queue a message serves: the message id itself when several completion queues exist, it
// is below their count and each message has its own response queue; otherwise queue 0.
ULONG TvQueueForMessage(TvDeviceExtension* Adapter, ULONG MessageId);

// Mailbox completions and asynchronous events; runs with the interrupt lock held (events.cpp).
VOID TvIsrEventHandler(TvDeviceExtension* Adapter, USHORT Mailbox0);
// Appends a 16-byte record to the management clients' event queue (the oldest is dropped when
// it is full).
VOID TvAppendAsyncEvent(TvDeviceExtension* Adapter, const UCHAR Record[16]);

// Posts the mailbox entry that stops the automatic DMA on request queue 0 (events.cpp): 0 sent,
// 2 ring full or doorbell refused, 3 no free slot. Adapter DPC with the start-I/O lock held.
ULONG TvIssueStopAutoDmaMbxIocb(TvDeviceExtension* Adapter, USHORT Mailbox1);
