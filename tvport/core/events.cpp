// Asynchronous firmware events: TvIsrEventHandler, which the interrupt service hands every
// mailbox completion and event. Runs at DIRQL (or in the mailbox engine's poll loop); changes
// adapter fields with plain stores and talks to no fabric; never takes a lock.
#include "tvport/core/isr.h"

#include "tvport/core/mailbox.h"

namespace {

// The statuses the firmware completes a mailbox command with.
BOOLEAN TvEvIsMailboxCompletion(USHORT Code) {
    return Code == TV_MBS_BUSY || (Code >= 0x4000 && Code <= 0x4003) ||
           (Code >= 0x4005 && Code <= 0x400C) || Code == 0x4010 || Code == 0x4020;
}

}  // namespace

// Captures a mailbox completion for the engine: only while a command is outstanding and nothing
// is captured yet, the snapshot first and then the captured bit. Every other code is traced and
// leaves the adapter DPC requested; the per-event handling comes with T4-tvport-io-path.
VOID TvIsrEventHandler(TvDeviceExtension* Adapter, USHORT Mailbox0) {
    TvDebug(TV_DBG_FLOW, Adapter, "TvIsrEventHandler: [BEG]\n");
    USHORT code = Mailbox0;
    const USHORT reread = TvReadMailbox24(Adapter, 0);
    if (reread != Mailbox0) {
        code = reread;
    }
    const USHORT mb1 = TvReadMailbox24(Adapter, 1);
    const USHORT mb2 = TvReadMailbox24(Adapter, 2);

    if ((Adapter->FwDumpFlag & TV_FWD_IN_PROGRESS) && code != TV_MBS_COMPLETE) {
        return;
    }

    if (TvEvIsMailboxCompletion(code)) {
        if ((Adapter->AdapterFlags & (TV_AF_MAILBOX_OUTSTANDING | TV_AF_MAILBOX_CAPTURED)) ==
            TV_AF_MAILBOX_OUTSTANDING) {
            Adapter->MailboxSnapshot[0] = code;
            for (ULONG n = 1; n < 8; n++) {
                Adapter->MailboxSnapshot[n] = TvReadMailbox24(Adapter, n);
            }
            Adapter->AdapterFlags |= TV_AF_MAILBOX_CAPTURED;
        }
    } else {
        TvDebug(TV_DBG_ERROR, Adapter, "TvIsrEventHandler: Async Event (%x) MB1-2 %04x %04x\n",
                code, mb1, mb2);
    }
    Adapter->DpcRequested = 1;
}
