// Routines the discovery files call in one another; declared here so that no file needs the
// header of a file that calls it back.
#pragma once

#include "tvport/core/devext.h"

#define TV_VP_CURRENT 0xFFFF  // the port CurrentVpIndex names

// Hands the 64-byte request entry at EntryPhysical to the firmware with EXECUTE_COMMAND_IOCB;
// the firmware writes the status entry into the 64 bytes after it. TRUE when the mailbox
// command completed (Out[0] 0x4000); Out[0] 0xF000 after a hard failure.
BOOLEAN TvExecuteIocbByMailbox(TvDeviceExtension* Adapter, ULONG64 EntryPhysical, USHORT* Out);

// Logs loop ID LoopId out by mailbox (EXECUTE_COMMAND_IOCB with a login entry), for port
// VpIndex (the owning entry's VpIndex, or TV_VP_CURRENT without an entry). Option 0 is the
// ordinary implicit logout. TV_DISC_DONE, TV_DISC_FAILED, or TV_DISC_FATAL after a hard mailbox
// failure (the engine has started the dump). Callers serialise mailbox commands; PASSIVE or
// DISPATCH.
ULONG TvLogoutPublicDevice(TvDeviceExtension* Adapter, USHORT VpIndex, USHORT LoopId,
                           USHORT Option);
