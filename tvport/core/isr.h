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
