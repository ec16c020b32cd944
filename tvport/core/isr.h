// Interrupt service: the line-based routine (HwInterrupt) and the message-signalled routine.
#pragma once

#include "tvport/core/devext.h"

HW_INTERRUPT TvIsr;
HW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE TvMsiIsr;
