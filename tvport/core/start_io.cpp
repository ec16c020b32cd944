// Start-I/O and the SRB lists of the queues. Until the command path lands (T4) start-I/O
// answers every request with SRB_STATUS_NO_HBA (power and PnP requests with success). The list
// removals are the real ones: the stop flush relies on them. Runs under the start-I/O lock.
#include "tvport/core/io.h"
#include "tvport/core/queues.h"
#include "tvport/core/srbext.h"

namespace {

// Unlinks Srb from the list Head..Tail; stops at an entry that is not a request (it carries no
// link). FALSE when Srb is not found.
BOOLEAN TvUnlinkRequest(TvDeviceExtension* Adapter, PVOID* Head, PVOID* Tail, ULONG* Count,
                        PVOID Srb) {
    PVOID previous = nullptr;
    for (PVOID entry = *Head; TvIsSrbEntry(Adapter, entry); entry = TvSrbx(entry)->Link) {
        if (entry != Srb) {
            previous = entry;
            continue;
        }
        TvSrbExtension* extension = TvSrbx(entry);
        if (previous == nullptr) {
            *Head = extension->Link;
        } else {
            TvSrbx(previous)->Link = extension->Link;
        }
        if (*Tail == entry) {
            *Tail = previous;
        }
        extension->Link = nullptr;
        if (*Count != 0) {
            (*Count)--;
        }
        return TRUE;
    }
    return FALSE;
}

}  // namespace

BOOLEAN TvDequeueCommand(TvDeviceExtension* Adapter, PVOID Srb) {
    TvQueueDescriptor* queue = TvSrbx(Srb)->Queue;
    if (queue == nullptr) {
        return FALSE;
    }
    return TvUnlinkRequest(Adapter, &queue->PendingHead, &queue->PendingTail, &queue->PendingCount,
                           Srb);
}

BOOLEAN TvDequeueRetryCommand(TvDeviceExtension* Adapter, PVOID Srb) {
    TvQueueDescriptor* queue = TvSrbx(Srb)->Queue;
    if (queue == nullptr) {
        return FALSE;
    }
    return TvUnlinkRequest(Adapter, &queue->RetryHead, &queue->RetryTail, &queue->RetryCount, Srb);
}

BOOLEAN TvStartIo(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb) {
    TvDeviceExtension* adapter = (TvDeviceExtension*)DeviceExtension;
    // Placeholder until the command path (T4): nothing reaches the adapter yet.
    const ULONG function = SrbGetSrbFunction(Srb);
    const BOOLEAN neutral = function == SRB_FUNCTION_POWER || function == SRB_FUNCTION_PNP;
    SrbSetSrbStatus(Srb, neutral ? SRB_STATUS_SUCCESS : SRB_STATUS_NO_HBA);
    StorPortNotification(RequestComplete, adapter, Srb);
    return TRUE;
}
