// RSCN handling for the unsolicited-ELS responder: the page filter that marks affected nodes for
// validation, the indication that re-reads the name server, the merge and pruning of a pending
// RSCN (never beyond 32 pages) and its release when a discovery pass ends. Adapter lock held;
// the responder owns the received contexts until they are pended here.
#include <fcbytes.h>

#include "crvstor/bridge/event_log.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"

// Turns the pages of a received RSCN into marks on the nodes they cover and, if at least one page
// is not local, into a name-server read. FcPortIndicateRscn drives that path: it runs each page
// through FcPortRscnDidFilter, clears InNameServerData on the nodes, then reads at once or leaves
// the read to FcPortRunDueSnsRead. An RSCN that has to wait is pruned by FcPortPendRscnFilter and
// sits on pendingRscns, where FcPortMergeRscnDids adds later pages to the first entry.
// FcPortUnPendRscn takes entries off that list again. rscnPending, snsReadDue and fullRediscovery
// on the discovery object carry the state between these calls.
#define FC_LOG_RSCN_RECEIVED 214
#define FC_LOG_RSCN_PROCESSED 215
#define FC_LOG_RSCN_SNS_READ 2003
// Despite the name, this byte is compared with the page length in bytes; the number of pages is
// derived from the payload length.
#define FC_RSCN_PAGE_COUNT_BYTE 1
#define FC_RSCN_PAYLOAD_LENGTH_OFFSET 2
#define FC_RSCN_HEADER 4
#define FC_RSCN_PORT_BYTE_MASK 0xFF
#define FC_RSCN_ADDRESS_MASK 0x00FFFFFF
#define FC_RSCN_FORMAT_SHIFT 24
#define FC_RSCN_FORMAT_MASK 0x03
#define FC_RSCN_AREA_MASK 0xFFFF00
#define FC_RSCN_DOMAIN_MASK 0xFF0000
#define FC_AUTH_CODE_RSCN 1

constexpr FcEventReport FC_EVENT_RSCN_PAGE_FILTERED = {FC_REPORT_INFORMATION, 107};

static CrvDeviceExtension* FcAdapterOf(FcDiscoveryObject* Discovery) {
    return Discovery->shared.port->upperContext;
}

// ---- pages ----

static PUCHAR FcRscnPayload(IocbContext* Context) {
    return Context->receiveBuffer != nullptr ? Context->receiveBuffer : Context->requestArea;
}

// Pages of a received RSCN as the frame holds them: the payload length field, never beyond what
// was received, less the header word; 0 when the page length is not 4.
static ULONG FcRscnFramePages(IocbContext* Context) {
    // With 44 bytes received and a length field of 12, the smaller value counts: 12 / 4 - 1 = 2
    // pages. The division drops a trailing partial page, and the test for fewer than 4 bytes comes
    // first so that the header bytes are not read from a runt.
    const UCHAR* payload = FcRscnPayload(Context);
    ULONG length = Context->payloadLength;
    if (length < FC_RSCN_HEADER || payload[FC_RSCN_PAGE_COUNT_BYTE] != FC_RSCN_PAGE_LENGTH) {
        return 0;
    }
    ULONG field = FcReadBe16(payload, FC_RSCN_PAYLOAD_LENGTH_OFFSET);
    if (field < length) {
        length = field;
    }
    // The length field can itself be below 4 even when enough bytes arrived. Without this check 0
    // / 4 - 1 would wrap to a huge unsigned count.
    return length < FC_RSCN_HEADER ? 0 : length / FC_RSCN_PAGE_LENGTH - 1;
}

// The capped count, for code that works within the 32-page limit. A caller that has to notice a
// longer RSCN needs FcRscnFramePages instead.
static ULONG FcRscnPages(IocbContext* Context) {
    ULONG pages = FcRscnFramePages(Context);
    return pages > FC_RSCN_MAX_PAGES ? FC_RSCN_MAX_PAGES : pages;
}

// Pages points at the first page, past the header word.
static ULONG FcRscnPage(const UCHAR* Pages, ULONG Index) {
    return FcReadBe32(Pages, Index * FC_RSCN_PAGE_LENGTH);
}

// The payload length field and the received length of a pruned or merged RSCN.
static void FcRscnSetPages(IocbContext* Context, ULONG Pages) {
    ULONG length = Pages * FC_RSCN_PAGE_LENGTH + FC_RSCN_HEADER;
    FcWriteBe16(FcRscnPayload(Context), FC_RSCN_PAYLOAD_LENGTH_OFFSET, (USHORT)length);
    Context->payloadLength = length;
}

// A page names an address: a non-zero port byte makes it a port address whatever its format;
// the format byte's event qualifier never takes part in the address.
static ULONG FcRscnFormat(ULONG Page) {
    if ((Page & FC_RSCN_PORT_BYTE_MASK) != 0) {
        return FC_RSCN_FORMAT_PORT;
    }
    return (Page >> FC_RSCN_FORMAT_SHIFT) & FC_RSCN_FORMAT_MASK;
}

// With a base object, an ID held by any discovery object in its chain counts as own, so a page
// naming a sibling virtual port is local too. Without one, only this object's ID is compared.
static BOOLEAN FcIsOwnId(FcDiscoveryObject* Discovery, ULONG Address) {
    BaseDiscoveryObject* base = Discovery->base;
    if (base == nullptr) {
        return Discovery->shared.nPortId == Address;
    }
    for (FcDiscoveryObject* d = FcPortFirstDiscovery(base); d != nullptr; d = d->shared.next) {
        if (d->shared.nPortId == Address) {
            return TRUE;
        }
    }
    return FALSE;
}

// A port page naming one of the port's own N_Port IDs.
static BOOLEAN FcRscnPageIsLocal(FcDiscoveryObject* Discovery, ULONG Page) {
    return FcRscnFormat(Page) == FC_RSCN_FORMAT_PORT &&
           FcIsOwnId(Discovery, Page & FC_RSCN_ADDRESS_MASK);
}

// ---- the filter ----

static void FcRequestValidation(FcDiscoveryObject* Discovery, FcNodeObject* Node) {
    FcPortIndicateNodeDown(Discovery, Node);
    Node->ValidateRequested = 1;
}

// Passed through the enumeration's untyped context pointer; it lives on the filter's stack, so it
// is valid only during that call.
struct FcRscnScope {
    FcDiscoveryObject* discovery;
    ULONG address;
    ULONG mask;  // 0: every node (fabric format)
};

static BOOLEAN FcRscnMarkNode(FcNodeObject* Node, PVOID Context) {
    FcRscnScope* scope = (FcRscnScope*)Context;
    FcDiscoveryObject* d = scope->discovery;
    // Done before the scope test: an area or domain page takes nodes outside its range out of the
    // name-server data as well, and they get the event too, but only covered ones are validated.
    Node->InNameServerData = 0;
    FcPortNotifyNodeEvent(d, Node, FC_AUTH_CODE_RSCN);
    // For an area page 0x01010200 the mask FFFF00 reduces both 010200 and 0102EF to 010200, so
    // both match, while 010300 does not. A mask of 0 makes both sides 0 and matches every DID.
    if (Node->PortLogin && (Node->did & scope->mask) == (scope->address & scope->mask)) {
        if (scope->mask != 0) {
            CrvDebugTraceAdapter(FcAdapterOf(d),
                                 "FcPortRscnDidFilter: Requesting validation on DID: %X...\n",
                                 Node->did);
        }
        FcRequestValidation(d, Node);
    }
    return FALSE;
}

// Returns TRUE only for a port page naming an own ID, and then no node has been touched. Every
// other page returns FALSE, even if it matches no node, so the caller still counts it as remote.
BOOLEAN FcPortRscnDidFilter(FcDiscoveryObject* Discovery, ULONG Page) {
    CrvDeviceExtension* adapter = FcAdapterOf(Discovery);
    // A temporary node record that only carries the page to the state handlers. It is gone when
    // this function returns, so a handler must copy the DID and not keep the pointer. The DID here
    // is the whole page, format byte included.
    FcNodeObject announced;
    CrvSanityZeroMemory(&announced, sizeof(announced));
    announced.did = Page;
    FcPortIndicateStateChange(Discovery, &announced, FC_STATE_COMPANION, FC_STATE_COMPANION_RSCN,
                              FC_STATE_MASK_ALL);
    CrvDebugTraceAdapter(adapter, "FcPortRscnDidFilter:  Executing for DID: %X...\n", Page);
    CrvStorEventLog(adapter, FC_LOG_RSCN_PROCESSED, Page, 0, 0, 0);
    // The discovery ID goes in the upper half of the argument: ID 3 gives 0x00030000.
    FcPortReportEvent(&Discovery->shared, FC_EVENT_RSCN_PAGE_FILTERED,
                      (ULONG)Discovery->discoveryId << 16);
    ULONG format = FcRscnFormat(Page);
    ULONG address = Page & FC_RSCN_ADDRESS_MASK;
    FcRscnScope scope = {Discovery, address, 0};
    switch (format) {
        case FC_RSCN_FORMAT_PORT: {
            CrvDebugTraceAdapter(adapter, "FcPortRscnDidFilter: RSCN is for a single Did: %X...\n",
                                 address);
            if (FcIsOwnId(Discovery, address)) {
                CrvDebugTraceAdapter(adapter, "FcPortRscnDidFilter: Did: %X is local...\n",
                                     address);
                return TRUE;
            }
            FcNodeObject* node = FcPortFindNode(Discovery, address);
            // An unknown address has nothing to validate, but FALSE still lets the indication
            // start a name-server read, which can find the new port.
            if (node == nullptr) {
                return FALSE;
            }
            node->InNameServerData = 0;
            FcPortNotifyNodeEvent(Discovery, node, FC_AUTH_CODE_RSCN);
            if (node->PortLogin) {
                FcRequestValidation(Discovery, node);
            }
            return FALSE;
        }
        case FC_RSCN_FORMAT_AREA:
        case FC_RSCN_FORMAT_DOMAIN:
            scope.mask = format == FC_RSCN_FORMAT_AREA ? FC_RSCN_AREA_MASK : FC_RSCN_DOMAIN_MASK;
            CrvDebugTraceAdapter(adapter,
                                 "FcPortRscnDidFilter: RSCN is for area or domain: Mask: %X...\n",
                                 scope.mask);
            break;
        // The mask stays 0 from the initializer, so the enumeration below covers every node.
        default:
            CrvDebugTraceAdapter(adapter, "FcPortRscnDidFilter: RSCN is for world...\n");
            break;
    }
    FcPortCoreEnumerateNode(Discovery, FcRscnMarkNode, &scope);
    return FALSE;
}

// ---- indication and the name-server read ----

static BOOLEAN FcClearNameServerData(FcNodeObject* Node, PVOID Context) {
    UNREFERENCED_PARAMETER(Context);
    Node->InNameServerData = 0;
    return FALSE;
}

// The event is logged before the attempt, so its presence does not prove that a request went out;
// the return value tells that.
static BOOLEAN FcRscnIssueSnsRead(FcDiscoveryObject* Discovery) {
    CrvStorEventLog(FcAdapterOf(Discovery), FC_LOG_RSCN_SNS_READ, 0, 0, 0, 0);
    return FcPortInitiateCT(Discovery->nameServerNode, FC_CT_CODE_QUERY);
}

// TRUE when the GID_FT went out, or for a virtual port, when it goes out on the object's next
// tick: the vports' reads are spread over the ticks in chain order instead of a wait per vport
// under every message lock.
static BOOLEAN FcRscnStartSnsRead(FcDiscoveryObject* Discovery) {
    CrvDeviceExtension* adapter = FcAdapterOf(Discovery);
    CrvDebugTraceAdapter(adapter, "FcPortRscnInitiateSnsRead: Creating SNS Xri...\n");
    if (Discovery->discoveryId != 0) {
        FcPortScheduleVportSnsRead(Discovery);
        return TRUE;
    }
    return FcRscnIssueSnsRead(Discovery);
}

// A flag and not a count: several requests before the next tick end in one read.
void FcPortScheduleVportSnsRead(FcDiscoveryObject* Discovery) {
    Discovery->snsReadDue = 1;
}

void FcPortRunDueSnsRead(FcDiscoveryObject* Discovery) {
    if (!Discovery->snsReadDue) {
        return;
    }
    // Cleared whatever the outcome, so a read that cannot go out is not tried again on each tick.
    Discovery->snsReadDue = 0;
    if (!FcRscnIssueSnsRead(Discovery)) {
        // Nothing went out: the RSCN it answered is over.
        Discovery->rscnPending = 0;
    }
}

// Starts the read alone: no page is filtered, no InNameServerData is cleared, and the result is
// not passed on.
void FcPortRscnInitiateSnsRead(FcDiscoveryObject* Discovery) {
    FcRscnStartSnsRead(Discovery);
}

// Pages starts after the RSCN header. A Count of 0 means that everything is to be rediscovered, so
// the filter is skipped and the read starts directly. FALSE means that no read is under way,
// either because all pages were local or because the request could not go out.
BOOLEAN FcPortIndicateRscn(FcDiscoveryObject* Discovery, const UCHAR* Pages, ULONG Count) {
    CrvDeviceExtension* adapter = FcAdapterOf(Discovery);
    CrvDebugTraceAdapter(
        adapter, "FcPortIndicateRscn: ELS_RSCN command indicated: word count: %d...\n", Count);
    CrvStorEventLog(adapter, FC_LOG_RSCN_RECEIVED, Count, 0, 0, 0);
    if (Count > 0) {
        ULONG remote = 0;
        // No early exit at the first remote page, since each page has to mark its own nodes. Count
        // is not capped here: an RSCN of 40 pages is worked in full.
        for (ULONG i = 0; i < Count; i++) {
            if (!FcPortRscnDidFilter(Discovery, FcRscnPage(Pages, i))) {
                remote++;
            }
        }
        if (remote == 0) {
            return FALSE;
        }
    }
    // Needed even after the filter, because a port page clears the flag on one node at most and a
    // Count of 0 on none.
    FcPortCoreEnumerateNode(Discovery, FcClearNameServerData, nullptr);
    CrvDebugTraceAdapter(adapter,
                         "FcPortIndicateRscn: Initiating name server read: DiscoveryId: %d...\n",
                         (ULONG)Discovery->discoveryId);
    return FcRscnStartSnsRead(Discovery);
}

// ---- pending RSCNs ----

static IocbContext* FcFirstPendingRscn(FcDiscoveryObject* Discovery) {
    if (CrvSanityIsListEmpty(&Discovery->pendingRscns)) {
        return nullptr;
    }
    return CONTAINING_RECORD(Discovery->pendingRscns.Flink, IocbContext, links);
}

static BOOLEAN FcRscnHoldsPage(const UCHAR* Pages, ULONG Count, const UCHAR* Page) {
    for (ULONG i = 0; i < Count; i++) {
        // All four bytes count, format included: 0x00030000 and 0x01030000 are different pages. A
        // port page is also kept when a held area page already covers it.
        if (CrvSanityMemCompare(Pages + i * FC_RSCN_PAGE_LENGTH, Page, FC_RSCN_PAGE_LENGTH) == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

// Adds to the oldest pending RSCN and leaves New unchanged and unlinked, so its context remains
// the caller's to free. On FALSE the pending RSCN is unchanged too.
BOOLEAN FcPortMergeRscnDids(FcDiscoveryObject* Discovery, IocbContext* New) {
    CrvDeviceExtension* adapter = FcAdapterOf(Discovery);
    IocbContext* pending = FcFirstPendingRscn(Discovery);
    if (pending == nullptr) {
        // An RSCN in process has no payload to merge into: the caller rediscovers everything.
        CrvDebugTraceAdapter(adapter, "FcPortMergeRscnDids: Unable to merge: none pending...\n");
        return FALSE;
    }
    ULONG before = FcRscnPages(pending);
    if (before >= FC_RSCN_MAX_PAGES) {
        CrvDebugTraceAdapter(
            adapter, "FcPortMergeRscnDids: Unable to merge: At limit of %d DIDs...\n", before);
        return FALSE;
    }
    // Pages are appended in place, so the pending payload buffer must have room for the header and
    // 32 pages, 132 bytes.
    PUCHAR held = FcRscnPayload(pending) + FC_RSCN_HEADER;
    const UCHAR* offered = FcRscnPayload(New) + FC_RSCN_HEADER;
    ULONG count = FcRscnPages(New);
    ULONG now = before;
    for (ULONG i = 0; i < count; i++) {
        const UCHAR* page = offered + i * FC_RSCN_PAGE_LENGTH;
        ULONG value = FcReadBe32(page);
        if (FcRscnPageIsLocal(Discovery, value) || FcRscnHoldsPage(held, before, page)) {
            CrvDebugTraceAdapter(adapter, "FcPortMergeRscnDids: DID: %X is redundant...\n", value);
            continue;
        }
        CrvDebugTraceAdapter(adapter, "FcPortMergeRscnDids: Merging DID: %X...\n", value);
        CrvSanityMemCopy(held + now * FC_RSCN_PAGE_LENGTH, page, FC_RSCN_PAGE_LENGTH);
        now++;
        if (now == FC_RSCN_MAX_PAGES) {
            CrvDebugTraceAdapter(adapter,
                                 "FcPortMergeRscnDids: Merge full: At limit of %d DIDs...\n", now);
            break;
        }
    }
    FcRscnSetPages(pending, now);
    CrvDebugTraceAdapter(adapter, "FcPortMergeRscnDids: Merged %d additional DIDs...\n",
                         now - before);
    return TRUE;
}

// TRUE means that the context, now pruned, is worth pending. FALSE means that no usable page
// remains: the frame was malformed or empty, or the pages named only own IDs.
BOOLEAN FcPortPendRscnFilter(FcDiscoveryObject* Discovery, IocbContext* Context) {
    // The uncapped count is needed here, since the capped one would hide that pages are being cut
    // off.
    ULONG pages = FcRscnFramePages(Context);
    if (pages == 0) {
        return FALSE;
    }
    if (pages > FC_RSCN_MAX_PAGES) {
        // What a pending RSCN cannot hold is covered by rediscovering everything next time.
        CrvDebugTraceAdapter(FcAdapterOf(Discovery),
                             "FcPortPendRscnFilter: %d DIDs: keeping %d: full rediscovery...\n",
                             pages, (ULONG)FC_RSCN_MAX_PAGES);
        Discovery->fullRediscovery = 1;
        pages = FC_RSCN_MAX_PAGES;
    }
    PUCHAR list = FcRscnPayload(Context) + FC_RSCN_HEADER;
    ULONG kept = 0;
    for (ULONG i = 0; i < pages; i++) {
        if (FcRscnPageIsLocal(Discovery, FcRscnPage(list, i))) {
            continue;
        }
        // Compacts in place and keeps the order; kept never exceeds i, so no unread page is
        // overwritten. With the own port in the middle of three pages, page 2 is copied to slot 1
        // and the length becomes 12.
        if (kept != i) {
            CrvSanityMemCopy(list + kept * FC_RSCN_PAGE_LENGTH, list + i * FC_RSCN_PAGE_LENGTH,
                             FC_RSCN_PAGE_LENGTH);
        }
        kept++;
    }
    if (kept == 0) {
        return FALSE;
    }
    FcRscnSetPages(Context, kept);
    return TRUE;
}

// Releases at most one RSCN per call in normal operation; later entries stay queued for another
// call. With an offline pending it frees them all unprocessed.
void FcPortUnPendRscn(FcDiscoveryObject* Discovery) {
    CrvDeviceExtension* adapter = FcAdapterOf(Discovery);
    PortObject* port = Discovery->shared.port;
    // Returns with the list and rscnPending untouched, so the release only happens if this is
    // called again once the count is 0.
    if (Discovery->UnLoginRefCount != 0) {
        CrvDebugTraceAdapter(adapter, "FcPortUnPendRscn: Deferring: UnLoginRefCount: %d...\n",
                             (ULONG)Discovery->UnLoginRefCount);
        return;
    }
    IocbContext* context = nullptr;
    while (!CrvSanityIsListEmpty(&Discovery->pendingRscns)) {
        // Unlinked before it is handed on, because the handler may pend the same context again
        // through the same links.
        context = CONTAINING_RECORD(CrvSanityRemoveHeadList(&Discovery->pendingRscns), IocbContext,
                                    links);
        if (!Discovery->shared.offlinePending) {
            break;
        }
        DhiCommonFreeIocbContext(context->ring, context);
        context = nullptr;
    }
    // Must precede the handler, which sets rscnPending again when it starts work on the RSCN;
    // clearing it afterwards would lose that mark.
    Discovery->rscnPending = 0;
    if (context != nullptr) {
        CrvDebugTraceAdapter(adapter, "FcPortUnPendRscn: Processing pending ELS_CMD_RSCN...\n");
        // FC_RSCN_PENDED means that the context is queued again and must not be freed here. With
        // any other result it still belongs to this function and goes back to its ring.
        if (FcPortElsRscnHandler(Discovery, context, FALSE) == FC_RSCN_PENDED) {
            CrvDebugTraceAdapter(adapter, "FcPortUnPendRscn: RSCN still pending...\n");
        } else {
            CrvDebugTraceAdapter(adapter,
                                 "FcPortUnPendRscn: Freeing context for pending RSCN...\n");
            DhiCommonFreeIocbContext(context->ring, context);
        }
    }
    // Tested separately from the loop, so the offline handler also runs when nothing was pending,
    // or when the flag was set while the RSCN was being handled.
    if (Discovery->shared.offlinePending) {
        CrvDebugTraceAdapter(adapter, "FcPortUnPendRscn: Initiating OFFLINE handler...\n");
        FcPortOffLineUpCall(port, adapter);
    }
}
