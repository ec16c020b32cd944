// DHI-4 exchange recovery as far as the completion path needs it: release of busy exchanges
// when the adapter reports them aborted, and the abort scan, which until exchange recovery is
// built only tells an abort with nothing to abort from one that must wait (it never issues an
// abort entry, so no abort is reported complete before its exchanges are). Completion path
// (the message's lock) or the caller's adapter lock.
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi4/dhi4_port.h"
#include "crvstor/hostif/dhi4/dhi4_wqe.h"

#define XCH_EO 0x10000000U  // word 3 bits 28-30 of an XRI-aborted entry
#define XCH_BR 0x20000000U
#define XCH_IA 0x40000000U

// The submitting path translating an abort request. TRUE while some exchange other than the
// abort's own carries its abort tag: the scan is then not finished and the abort waits on its
// WQ's pending-abort list.
BOOLEAN Dhi4AbAbortByRequestTag(PortObject* Port, IocbContext* Context) {
    Dhi4ResourceState* res = &Dhi4AbGetPort(Port)->resources;
    RqstDesc* own = Context->exchange;
    ULONG tag = own != nullptr ? own->abortTag : 0;
    for (ULONG i = 0; res->rqstPool != nullptr && i < res->rqstCount; i++) {
        RqstDesc* d = &res->rqstPool[i];
        if (d == own || d->owner == nullptr || d->abortTag != tag) {
            continue;
        }
        if (d->state == XRI_STATE_ACTIVE || d->state == XRI_STATE_OPEN) {
            CrvDebugTraceAdapter(
                Port->upperContext,
                "Dhi4AbAbortByRequestTag: abort of active exchanges not built yet: Tag: %X...\n",
                tag);
            return TRUE;
        }
    }
    return FALSE;
}

// The pending drain of a WQ, under the lock of the vector that serves it.
void Dhi4AbContinuePendingAborts(PortObject* Port, Dhi4WqDescriptor* Wq) {
    if (!CrvSanityIsListEmpty(&Wq->pendingAborts)) {
        CrvDebugTraceAdapter(Port->upperContext,
                             "Dhi4AbContinuePendingAborts: not built yet: WQId: %X...\n",
                             (ULONG)Wq->wqId);
    }
}

// The CQ walk, under the lock of the CQ's message.
void Dhi4AbProcessAbortCompletion(PortObject* Port, Dhi4Cqe* Cqe, RqstDesc* Descriptor) {
    UNREFERENCED_PARAMETER(Cqe);
    CrvDebugTraceAdapter(Port->upperContext,
                         "Dhi4AbProcessAbortCompletion: not built yet: requestTag: %X...\n",
                         (ULONG)Descriptor->requestTag);
}

// The CQ walk, under the lock of the CQ's message: an XRI_ABORTED entry.
void Dhi4AbProcessXRIAborted(PortObject* Port, Dhi4Cqe* Cqe) {
    CrvDeviceExtension* adapter = Port->upperContext;
    PUCHAR b = (PUCHAR)Cqe->word;
    USHORT xri = (USHORT)Cqe->word[2];
    ULONG flags = Cqe->word[3];
    CrvDebugTraceAdapter(
        adapter,
        "Dhi4AbProcessXRIAborted: XRI: %X: has completed abort: RJT Status: %X: ulpStatus: %X...\n",
        (ULONG)xri, Cqe->word[1], (ULONG)b[1]);
    CrvDebugTraceAdapter(adapter, "Dhi4AbProcessXRIAborted: EO: %d: BR: %d: IA: %d...\n",
                         (ULONG)((flags & XCH_EO) != 0), (ULONG)((flags & XCH_BR) != 0),
                         (ULONG)((flags & XCH_IA) != 0));
    RqstDesc* d = Dhi4AbFindXriDesc(Port, xri);
    if (d == nullptr) {
        CrvDebugTraceAdapter(adapter,
                             "Dhi4AbProcessXRIAborted: Unable to convert XRI: %X to RqstDesc...\n",
                             (ULONG)xri);
        return;
    }
    if (d->state != XRI_STATE_ABORTING) {
        CrvDebugTraceAdapter(adapter,
                             "Dhi4AbProcessXRIAborted: RqstDesc: Tag: %X: for XRI: %X: Not in "
                             "XRI_STATE_ABORTING...\n",
                             (ULONG)d->requestTag, (ULONG)xri);
        return;
    }
    IocbContext* context = d->owner;
    if (context != nullptr && context->exchange == d &&
        (context->flags & DHI_CONTEXT_FLAG_DELAYED_COMPLETION)) {
        CrvDebugTraceAdapter(adapter,
                             "Dhi4AbProcessXRIAborted: WQCQE: XRI: %X BusyDelay Completion...\n",
                             (ULONG)xri);
        Dhi4AbBusyDelayCompletion(Port, context);
    }
    CrvDebugTraceAdapter(
        adapter,
        "Dhi4AbProcessXRIAborted: RqstDesc: Tag: %X: for XRI: %X: Transition to IDLE state...\n",
        (ULONG)d->requestTag, (ULONG)xri);
    Dhi4AbFreeXRI(Port, d);
}
