// The mailbox engine. Until the engine lands (T2) no command reaches the firmware: every
// command is refused as an invalid command and nothing is written to the chip.
#include "tvport/core/mailbox.h"

BOOLEAN TvMailboxCommandEx(TvDeviceExtension* Adapter, USHORT* Out, UCHAR OutCount, UCHAR InCount, USHORT* In) {
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(OutCount);
    UNREFERENCED_PARAMETER(InCount);
    UNREFERENCED_PARAMETER(In);
    Out[0] = TV_MBS_INVALID_COMMAND;  // placeholder until the mailbox engine (T2)
    return FALSE;
}
