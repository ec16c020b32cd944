// LUN contexts and LUN maps: the binding of a SCSI address's LunContext to the node behind it
// (its LUN map and per-LUN counters built once, off line, and published by compare-exchange),
// LUN masking and mapping per command, the one REPORT LUNS probe per target that decides
// flat-space addressing, the VFA flags, the LUN queue depth, and the lookups by address.
// Build-I/O and start-I/O at DISPATCH, the probe's completion in completion processing, the
// unlink routines under the adapter lock (DID bind mode).
#include <fcbytes.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/bridge_hostif.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/port_init.h"
#include "crvstor/bridge/scsi_address.h"
#include "crvstor/bridge/scsi_command.h"
#include "crvstor/bridge/srb_access.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/hostif/port_object.h"
#include "crvstor/mgmt/mgmt_services.h"
#include "crvstor/nvme/nvme_services.h"

namespace {

// With 256 LUNs the counter block is 256 x 4 = 1024 bytes and the map block is 256 x 12 = 3072
// bytes.
#define LUM_REF_BYTES (CRV_LUNS_PER_TARGET * sizeof(LONG))
#define LUM_MAP_BYTES (CRV_LUNS_PER_TARGET * sizeof(CrvLunMapEntry))
// Flat-space addressing method, as it stands in the top two bits of wire byte 0. FcLun1 keeps wire
// byte 0 in its least significant byte, so the value can be ORed straight into FcLun1.
#define LUM_VSA 0x40
// Room for the 8-byte REPORT LUNS header and one 8-byte LUN entry: the first entry alone decides
// the addressing method.
#define LUM_REPORT_LUNS_LENGTH 16
#define LUM_REPORT_LUNS_BUFFER 32
#define LUM_REPORT_LUNS_TIMEOUT 10
// Upper bound in seconds of the adapter pause around the probe. It is far above the probe's own
// 10-second time-out because the completion, not this limit, is meant to end the pause.
#define LUM_REPORT_LUNS_PAUSE 600
#define LUM_REPORT_LUNS_RING 2
#define LUM_REPORT_LUNS_BDES 3
#define LUM_REPORT_ERROR 0xA4
#define LUM_VFA_ENTRIES 1024
#define LUM_QUEUE_DEPTH_EVENT 64

BOOLEAN LumHasTargetRole(FcNodeObject* Node) {
    return (BOOLEAN)((Node->TypeMask & (FC_TYPE_FCP_TARGET | FC_TYPE_NVME_TARGET)) != 0);
}

BOOLEAN LumAutoMap(CrvDeviceExtension* Adapter) {
    return (BOOLEAN)((Adapter->bindingTable.flags & CRV_BIND_TABLE_AUTOMAP_DISABLED) == 0);
}

BOOLEAN LumMaskOverride(CrvDeviceExtension* Adapter) {
    return (BOOLEAN)((Adapter->bindingTable.flags & CRV_BIND_TABLE_LUN_MASK_OVERRIDE) != 0);
}

// Null until the adapter has a port object; CrvBridgeSetLunContext uses that to refuse commands
// that come too early.
BaseDiscoveryObject* LumBase(CrvDeviceExtension* Adapter) {
    PortObject* port = Adapter->portObject;
    return port != nullptr ? port->discovery[0] : nullptr;
}

// Carries the question into the node enumeration and the answer back out.
struct LumSearch {
    USHORT address;
    BOOLEAN forStart;  // the start path's rules; else the lookup's
    PVOID found;
};

// Enumeration callback; TRUE means the search has its answer. The start path takes only nodes that
// are mapped and not timed out. The lookup is wider: it also takes defaulted and timed-out nodes,
// but no orphans.
BOOLEAN LumVisit(FcNodeObject* Node, PVOID Context) {
    auto* search = (LumSearch*)Context;
    if (!LumHasTargetRole(Node)) {
        return FALSE;
    }
    if (search->forStart) {
        if (!Node->mapped || Node->nodeTimedOut) {
            return FALSE;
        }
    } else if ((Node->flags2 & FC_NODE_ORPHAN) || !(Node->mapped || Node->defaulted)) {
        return FALSE;
    }
    // The answer is what CrvNvmeFindNode returns for the address, which need not be the visited
    // node itself, so it travels in the search record.
    search->found = CrvNvmeFindNode(Node, search->address);
    return (BOOLEAN)(search->found != nullptr);
}

// The node (FC or NVMe) holding Address in the port's discovery objects, chain order.
PVOID LumFind(CrvDeviceExtension* Adapter, USHORT Address, BOOLEAN ForStart) {
    LumSearch search = {Address, ForStart, nullptr};
    for (FcDiscoveryObject* d = FcPortFirstDiscovery(LumBase(Adapter)); d != nullptr;
         d = d->shared.next) {
        if (d->beingDeactivated) {
            continue;
        }
        // The enumeration's result only tells that a visit succeeded; the node to return is
        // search.found.
        if (FcPortCoreEnumerateNode(d, LumVisit, &search) != nullptr) {
            return search.found;
        }
    }
    return nullptr;
}

// Storport keeps the depth per LUN, so one target takes 256 calls. n stops at 255 and therefore
// fits the UCHAR cast.
void LumSetQueueDepth(CrvDeviceExtension* Adapter, UCHAR Path, UCHAR Target, ULONG Depth) {
    for (ULONG n = 0; n < CRV_LUNS_PER_TARGET; n++) {
        StorPortSetDeviceQueueDepth(Adapter, Path, Target, (UCHAR)n, Depth);
    }
}

// Looks up the VFA entry of one port and target pair by both WWPNs; a node without an owner has no
// port name to compare and gets null. RtlCompareMemory returns the number of equal bytes, so 8
// means the names match.
CrvVfaEntry* LumFindVfa(CrvDeviceExtension* Adapter, FcNodeObject* Node) {
    if (Adapter->vfaTable == nullptr || Node->owner == nullptr) {
        return nullptr;
    }
    for (ULONG i = 0; i < Adapter->vfaCount && i < LUM_VFA_ENTRIES; i++) {
        CrvVfaEntry* e = &Adapter->vfaTable[i];
        if (RtlCompareMemory(e->portWwpn, Node->owner->shared.wwpn, 8) == 8 &&
            RtlCompareMemory(e->targetWwpn, Node->wwpn, 8) == 8) {
            return e;
        }
    }
    return nullptr;
}

// The first binding of a LunContext: the counters and the map built here, published at once
// by compare-exchange; a binding that loses the race frees its blocks. FALSE when either
// allocation fails (the next command tries again).
BOOLEAN LumFirstBinding(CrvDeviceExtension* Adapter, LunContext* Lun, PVOID Node, UCHAR Path,
                        UCHAR Target) {
    PVOID ref = nullptr;
    PVOID map = nullptr;
    if (StorPortAllocatePool(Adapter, LUM_REF_BYTES, CRV_POOL_TAG, &ref) != STOR_STATUS_SUCCESS ||
        ref == nullptr) {
        return FALSE;
    }
    CrvDebugTraceAdapter(Adapter, "CrvBridgeSetLunContext: LunRef allocated: size: %d bytes...\n",
                         (ULONG)LUM_REF_BYTES);
    if (StorPortAllocatePool(Adapter, LUM_MAP_BYTES, CRV_POOL_TAG, &map) != STOR_STATUS_SUCCESS ||
        map == nullptr) {
        // Nothing has been published yet, so the counter block can go back at once and the next
        // command starts again from scratch.
        StorPortFreePool(Adapter, ref);
        return FALSE;
    }
    CrvDebugTraceAdapter(Adapter, "CrvBridgeSetLunContext: LunMap allocated: size: %d bytes...\n",
                         (ULONG)LUM_MAP_BYTES);
    // The counters must start at zero, and zeroing the map leaves FcLun0, the VFA priority and the
    // padding of later flags clear before the loop fills the rest.
    CrvSanityZeroMemory(ref, LUM_REF_BYTES);
    CrvSanityZeroMemory(map, LUM_MAP_BYTES);
    auto* entries = (CrvLunMapEntry*)map;
    for (ULONG n = 0; n < CRV_LUNS_PER_TARGET; n++) {
        entries[n].osLun = (USHORT)n;
        entries[n].flags = CRV_LUN_DEFINED;
        // Multiplying by 256 puts the LUN into wire byte 1 and leaves wire byte 0 zero, which is
        // peripheral addressing: LUN 5 becomes 0x500, on the wire 00 05. The flat-space bit is
        // added later, once the target's method is known.
        entries[n].FcLun1 = n * 256;
    }
    // NVMe nodes are handled through the same record type here; FC_NODE_NVME in the flags tells
    // the two kinds apart.
    auto* node = (FcNodeObject*)Node;
    BOOLEAN fcp = (BOOLEAN)((node->flags & FC_NODE_NVME) == 0);
    if (fcp) {
        Lun->priority = node->owner != nullptr
                            ? CrvZevGetPriority(Adapter, node->owner->shared.wwpn, node->wwpn)
                            : 0;
    }
    // Publish the map first: a command that sees the counters also sees the map.
    if (InterlockedCompareExchangePointer((PVOID volatile*)&Lun->lunMap, map, nullptr) != nullptr) {
        // This binding lost the race. Its two blocks were never visible to another command, so
        // they can be freed directly, and TRUE lets the caller go on with the map the winner
        // published.
        StorPortFreePool(Adapter, map);
        StorPortFreePool(Adapter, ref);
        CrvDebugTraceAdapter(
            Adapter, "CrvBridgeSetLunContext: Path: %X: Target: %X: bound by another command...\n",
            (ULONG)Path, (ULONG)Target);
        return TRUE;
    }
    // From here on only the winner of the exchange runs, so the address, the links and the map
    // contents are set by one command.
    Lun->path = Path;
    Lun->target = Target;
    node->lunContext = Lun;
    Lun->node = node;
    if (fcp) {
        // An FC node takes its map from the binding table and its VFA flags from the VFA table.
        // Its default map is left for later, because the REPORT LUNS probe must first settle the
        // addressing method.
        CrvBindUpdateLunMap(Adapter, node, &Adapter->bindingTable);
        CrvBridgeGetVfa(Adapter, node, Lun);
    } else {
        // An NVMe node needs no REPORT LUNS probe, so its map is completed and marked as built
        // right away.
        CrvBridgeBuildDefaultLunMap(Adapter, node, Lun);
    }
    // The counters go last because CrvBridgeSetLunContext takes a non-null LunRef as the sign that
    // the binding is finished. Published earlier, they would let a command use a map that is still
    // being filled.
    InterlockedExchangePointer((PVOID volatile*)&Lun->LunRef, ref);
    CrvDebugTraceAdapter(
        Adapter,
        "CrvBridgeSetLunContext: Node: %X (%X): Address: %X: assigned to LunExt: %X: UnMask: %d...\n",
        (ULONG)(ULONG_PTR)node, node->did, (ULONG)node->scsiAddress, (ULONG)(ULONG_PTR)Lun,
        (ULONG)Lun->UnMask);
    ULONG depth = CrvBridgeLunQueueDepth(Adapter);
    CrvDebugTraceAdapter(
        Adapter, "CrvBridgeSetLunContext: Setting StorPort per-LUN queue depth to %d...\n", depth);
    LumSetQueueDepth(Adapter, Path, Target, depth);
    return TRUE;
}

// Fits the allocator to the synchronized-call signature, so that the context is taken under the
// lock.
BOOLEAN LumAllocProbeContext(PVOID LockArgument, PVOID Request) {
    return CrvBridgeAllocIocbContextInSynch((CrvDeviceExtension*)LockArgument,
                                            (CrvAllocContextRequest*)Request);
}

// The filter's one-second hold of one LUN.
struct LumHold {
    UCHAR path;
    UCHAR target;
    UCHAR lun;
    ULONG seconds;
};

// Adapter lock held.
BOOLEAN LumHoldInSynch(PVOID LockArgument, PVOID Hold) {
    // Runs under the adapter lock because it reads lunPauses. A LUN that already has a counted
    // pause is left as it is and TRUE is returned. The hold itself is not counted, so no
    // CrvBridgeResumeLun belongs to it and it ends when its seconds run out.
    auto* adapter = (CrvDeviceExtension*)LockArgument;
    auto* hold = (LumHold*)Hold;
    LunContext* context = CrvBridgeGetLunContext(adapter, hold->path, hold->target);
    if (context != nullptr && context->lunPauses[hold->lun] != 0) {
        return TRUE;
    }
    return StorPortPauseDevice(adapter, hold->path, hold->target, hold->lun, hold->seconds);
}

}  // namespace

// Nested pauses share one Storport pause: only the step from 0 to 1 calls StorPortPause, and the
// Seconds of later callers have no effect. With two pauses open, the first resume takes the count
// from 2 to 1 and does nothing else; the second takes it to 0 and resumes the adapter.
BOOLEAN CrvBridgePauseAdapter(CrvDeviceExtension* Adapter, ULONG Seconds) {
    if (InterlockedIncrement(&Adapter->adapterPauses) == 1) {
        return StorPortPause(Adapter, Seconds);
    }
    return TRUE;
}

// Ends one pause. The compare-exchange loop, unlike a plain decrement, cannot take the count below
// zero when there are more resumes than pauses; such a surplus call returns FALSE.
BOOLEAN CrvBridgeResumeAdapter(CrvDeviceExtension* Adapter) {
    LONG value = Adapter->adapterPauses;
    while (value > 0) {
        LONG seen = InterlockedCompareExchange(&Adapter->adapterPauses, value - 1, value);
        if (seen == value) {
            return value == 1 ? StorPortResume(Adapter) : TRUE;
        }
        // Another processor changed the count in between; try again with the value it left, which
        // may by now be zero.
        value = seen;
    }
    CrvDebugTraceAdapter(Adapter, "CrvBridgeResumeAdapter: no pause to end...\n");
    return FALSE;
}

// The per-LUN counterpart of the adapter pause, counted in lunPauses. The count is changed without
// interlocked operations, so the caller must hold the adapter lock. As with the adapter, only the
// first pause reaches Storport and sets the time.
BOOLEAN CrvBridgePauseLun(CrvDeviceExtension* Adapter, UCHAR Path, UCHAR Target, UCHAR Lun,
                          ULONG Seconds) {
    LunContext* context = CrvBridgeGetLunContext(Adapter, Path, Target);
    if (context == nullptr) {
        return FALSE;
    }
    UCHAR* count = &context->lunPauses[Lun];
    if (*count == 0) {
        // A refused pause leaves the count at zero, so no resume is owed for it.
        if (!StorPortPauseDevice(Adapter, Path, Target, Lun, Seconds)) {
            return FALSE;
        }
    } else if (*count == MAXUCHAR) {
        // The count is one byte. A 256th pause would wrap it to 0 and make the LUN look unpaused,
        // so it is refused.
        CrvDebugTraceAdapter(Adapter,
                             "CrvBridgePauseLun: PTL: %d:%d:%d: too many pauses to count...\n",
                             (ULONG)Path, (ULONG)Target, (ULONG)Lun);
        return FALSE;
    }
    (*count)++;
    return TRUE;
}

// Takes back one counted pause; the device resumes when the last one goes. FALSE without a context
// or an open pause, which also keeps the byte from wrapping from 0 to 255. Needs the adapter lock,
// like CrvBridgePauseLun.
BOOLEAN CrvBridgeResumeLun(CrvDeviceExtension* Adapter, UCHAR Path, UCHAR Target, UCHAR Lun) {
    LunContext* context = CrvBridgeGetLunContext(Adapter, Path, Target);
    if (context == nullptr || context->lunPauses[Lun] == 0) {
        return FALSE;
    }
    if (--context->lunPauses[Lun] == 0) {
        return StorPortResumeDevice(Adapter, Path, Target, Lun);
    }
    return TRUE;
}

// For callers that do not hold the adapter lock: the check of the counted pauses and the timed
// pause are made together under it.
BOOLEAN CrvBridgeHoldLun(CrvDeviceExtension* Adapter, UCHAR Path, UCHAR Target, UCHAR Lun,
                         ULONG Seconds) {
    LumHold hold = {Path, Target, Lun, Seconds};
    return (BOOLEAN)CrvSanityRunSynchronized(Adapter, LumHoldInSynch, &hold,
                                             Adapter->perMessageLock, CRV_ALL_MESSAGES);
}

// Binds a command to the node behind its SCSI address. Returns 1 with the node stored in the
// command's IOCB context, or 0 with that node null. The usual case reuses the node already in the
// LunContext; the discovery objects are searched only when that link is missing, stale or not
// finished.
ULONG CrvBridgeSetLunContext(CrvDeviceExtension* Adapter, PVOID Srb) {
    SrbContext* request = CrvBridgeGetSrbContext(Srb);
    if (request == nullptr || !request->header.contextPrepared ||
        request->header.context == nullptr) {
        return 0;
    }
    IocbContext* context = request->header.context;
    // Cleared before any check can fail, so that a reused context does not carry the node of an
    // earlier command. CrvBridgeHandleLunMapping answers a null node with a selection time-out.
    context->node = nullptr;
    if (LumBase(Adapter) == nullptr) {
        return 0;
    }
    auto* lun = (LunContext*)request->header.lunContext;
    if (lun == nullptr) {
        return 0;
    }
    UCHAR path = 0, target = 0, n = 0;
    CrvBridgeGetRequestAddress(request, Srb, &path, &target, &n);
    // Several commands may meet a fresh LunContext at the same time. The one that changes adapter
    // from null sets up the remaining fields, so the list head is initialised once.
    if (InterlockedCompareExchangePointer((PVOID volatile*)&lun->adapter, Adapter, nullptr) ==
        nullptr) {
        lun->node = nullptr;
        lun->outstanding = 0;
        InitializeListHead(&lun->pendingLunResets);
    }
    // The target is the high byte and the path the low byte: path 1, target 3 gives 0x0301. Nodes
    // keep scsiAddress in the same form.
    USHORT address = (USHORT)(((USHORT)target << 8) | path);
    auto* current = (FcNodeObject*)lun->node;
    // Fast path. The cached node must still hold this very address, since it may have given it up
    // or moved, and the counters must be there, since they mark a finished first binding.
    if (current != nullptr && (current->flags & FC_NODE_SCSI_ADDRESS_HELD) &&
        current->scsiAddress == address && lun->LunRef != nullptr) {
        context->node = current;
        current->lunContext = lun;
        return 1;
    }
    // The search uses the start path's rules, so a node that is unmapped or timed out is not bound
    // and the command gets 0.
    auto* found = (FcNodeObject*)LumFind(Adapter, address, TRUE);
    if (found == nullptr) {
        return 0;
    }
    if (lun->LunRef == nullptr) {
        if (!LumFirstBinding(Adapter, lun, found, path, target)) {
            return 0;
        }
    } else if (current != found) {
        // The address now belongs to another node, or the old one was unlinked and current is
        // null. Map and counters stay with the address; only the links and, for an FC node, the
        // VFA flags are renewed, as these depend on the target's WWPN.
        CrvDebugTraceAdapter(
            Adapter,
            "CrvBridgeSetLunContext: Srb address: Path: %X: Target: %X: Changing node object: %X (%X)...\n",
            (ULONG)path, (ULONG)target, (ULONG)(ULONG_PTR)found, (ULONG)(ULONG_PTR)current);
        found->lunContext = lun;
        if ((found->flags & FC_NODE_NVME) == 0) {
            CrvBridgeGetVfa(Adapter, found, lun);
        }
    }
    lun->node = found;
    context->node = found;
    return 1;
}

// Gives the map entry for a command's LUN, or null with the reason in SrbStatus when there is an
// Srb. The result may point into the live map or at Buffer, so Buffer must live as long as the
// entry is used. For an FC node whose map is not yet built, this is also where the REPORT LUNS
// probe starts.
CrvLunMapEntry* CrvBridgeHandleLunMapping(CrvDeviceExtension* Adapter, PVOID Srb,
                                          IocbContext* Context, CrvLunMapEntry* Buffer, UCHAR Op,
                                          UCHAR Path, UCHAR Target, UCHAR Lun) {
    auto* node = (FcNodeObject*)Context->node;
    PVOID statusSrb = Srb != nullptr ? Srb : nullptr;
    auto fail = [&](UCHAR Status) -> CrvLunMapEntry* {
        if (statusSrb != nullptr) {
            ((PSCSI_REQUEST_BLOCK)statusSrb)->SrbStatus = Status;
        }
        return nullptr;
    };
    // The node can go away between the binding and this call, so its state is checked again.
    if (node == nullptr || node->nodeTimedOut || (node->flags & FC_NODE_GONE)) {
        return fail(SRB_STATUS_SELECTION_TIMEOUT);
    }
    BOOLEAN nvme = (BOOLEAN)((node->flags & FC_NODE_NVME) != 0);
    // The request is taken from the context, not from the Srb parameter, which may be null.
    // Without a request the node's own LunContext is used.
    SrbContext* request = Context->srb != nullptr ? CrvBridgeGetSrbContext(Context->srb) : nullptr;
    auto* lun = request != nullptr ? (LunContext*)request->header.lunContext
                                   : (LunContext*)node->lunContext;
    ULONG vsa = (node->lunFlags & CRV_NODE_LUN_VSA) ? LUM_VSA : 0;
    BOOLEAN builtIn = FALSE;
    CrvLunMapEntry* entry = nullptr;
    // The override is copied to Buffer because the flat-space bit is added to it, and the source
    // must stay as it was set.
    if (request != nullptr && request->header.lunMapOverride != nullptr) {
        *Buffer = *(CrvLunMapEntry*)request->header.lunMapOverride;
        Buffer->FcLun1 |= vsa;
        entry = Buffer;
        builtIn = TRUE;
    } else if (lun != nullptr && lun->lunMap != nullptr) {
        entry = &lun->lunMap[Lun];
    } else {
        Buffer->osLun = Lun;
        Buffer->flags = CRV_LUN_DEFINED;
        Buffer->vfaPriority = 0;
        Buffer->FcLun0 = 0;
        // Without a map the entry is made up on the spot. LUN 5 gives 0x500, or 0x540 on a
        // flat-space target, which is 40 05 on the wire.
        Buffer->FcLun1 = (ULONG)Lun * 256 + vsa;
        entry = Buffer;
        builtIn = TRUE;
    }
    // Masking, the auto-map rule and the probe below concern FC targets alone.
    if (nvme) {
        return entry;
    }
    BOOLEAN unmasked = (BOOLEAN)(lun != nullptr && lun->UnMask);
    // REPORT LUNS passes even on a masked LUN. Entries built in Buffer pass as well, since their
    // flags did not come from the LUN map.
    if (!LumMaskOverride(Adapter) && !unmasked && !builtIn && Op != SCSIOP_REPORT_LUNS) {
        if ((entry->flags & (CRV_LUN_MASKED | CRV_LUN_DEFINED)) ==
            (CRV_LUN_MASKED | CRV_LUN_DEFINED)) {
            CrvDebugTraceAdapter(
                Adapter,
                "CrvBridgeHandleLunMapping: Path: %d: Target: %d: Lun: %d is masked: SCSI Op: %X...\n",
                (ULONG)Path, (ULONG)Target, (ULONG)Lun, (ULONG)Op);
            return fail(SRB_STATUS_INVALID_LUN);
        }
        if ((entry->flags & CRV_LUN_DEFINED) == 0) {
            CrvDebugTraceAdapter(
                Adapter,
                "CrvBridgeHandleLunMapping: Path: %d: Target: %d: Lun: %d is undefined...\n",
                (ULONG)Path, (ULONG)Target, (ULONG)Lun);
            return fail(SRB_STATUS_INVALID_LUN);
        }
    }
    // With auto-mapping off, an undefined entry is refused even for commands the test above let
    // through, such as REPORT LUNS or those to an address with UnMask set.
    if (!LumAutoMap(Adapter) && !builtIn && (entry->flags & CRV_LUN_DEFINED) == 0) {
        CrvDebugTraceAdapter(
            Adapter,
            "CrvBridgeHandleLunMapping: Path: %d: Target: %d: Lun: %d is not LUN mapped...\n",
            (ULONG)Path, (ULONG)Target, (ULONG)Lun);
        return fail(SRB_STATUS_INVALID_LUN);
    }
    // Once the map is built the addressing method is settled. Without an Srb there is nothing to
    // report busy on, so no probe is started either.
    if ((node->lunFlags & CRV_NODE_LUN_MAP_BUILT) || Srb == nullptr) {
        return entry;
    }
    // One probe per target: later commands wait behind it.
    if (InterlockedCompareExchange(&node->reportLunsInFlight, 1, 0) != 0) {
        return fail(SRB_STATUS_BUSY);
    }
    if (CrvBridgeIssueReportLunCommand(Adapter, node)) {
        CrvDebugTraceAdapter(Adapter, "CrvBridgeHandleLunMapping: Issued report lun command...\n");
        // The command that started the probe waits too: its LUN cannot be encoded before the
        // answer is in. When it comes back, the map is marked as built and it passes.
        return fail(SRB_STATUS_BUSY);
    }
    // No probe is running, so the in-flight mark has to be taken back here; otherwise later
    // commands could stay busy with no completion to clear it. The map is then built with what is
    // known, and this command goes on.
    InterlockedExchange(&node->reportLunsInFlight, 0);
    CrvDebugTraceAdapter(Adapter,
                         "CrvBridgeHandleLunMapping: Failed to issue report lun command...\n");
    CrvBridgeBuildDefaultLunMap(Adapter, node, (LunContext*)node->lunContext);
    return entry;
}

// Finishes the LUN map once the addressing method is known or given up on. Entries that are
// already defined keep their FCP LUN and gain only the flat-space bit; undefined ones get the
// address made from their index. ORing makes a repeated call harmless to defined entries.
void CrvBridgeBuildDefaultLunMap(CrvDeviceExtension* Adapter, FcNodeObject* Node, LunContext* Lun) {
    // Set even when there is no map to fill, since it also tells CrvBridgeHandleLunMapping not to
    // probe this node again.
    Node->lunFlags |= CRV_NODE_LUN_MAP_BUILT;
    ULONG vsa = (Node->lunFlags & CRV_NODE_LUN_VSA) ? LUM_VSA : 0;
    if (Lun == nullptr || Lun->lunMap == nullptr) {
        return;
    }
    BOOLEAN autoMap = LumAutoMap(Adapter);
    for (ULONG n = 0; n < CRV_LUNS_PER_TARGET - 1; n++) {
        CrvLunMapEntry* e = &Lun->lunMap[n];
        if ((e->flags & CRV_LUN_DEFINED) == 0) {
            e->FcLun0 = 0;
            e->FcLun1 = n * 256 + vsa;
            // Without auto-mapping the entry gets an address but stays undefined, so
            // CrvBridgeHandleLunMapping still refuses it.
            if (autoMap) {
                e->flags |= CRV_LUN_DEFINED;
            }
        } else {
            e->FcLun1 |= vsa;
        }
    }
}

// Builds and starts one of the driver's own read commands to a node (REPORT LUNS, the
// protection INQUIRY) on a context that has at least Bdes descriptors: the FCP_CMND with Cdb,
// FCP_DL and the IOCB parameter TransferLength, a data buffer of BufferLength bytes cleared, the
// class and FCP-2 recovery bits, the node's RPI, the time-out in seconds and the completion.
void CrvBridgeStartProbeCommand(CrvDeviceExtension* Adapter, FcNodeObject* Node, IocbContext* c,
                                const UCHAR Cdb[16], ULONG TransferLength, ULONG BufferLength,
                                ULONG Bdes, UCHAR Timeout,
                                void (*Completion)(IocbContext*, PVOID)) {
    CrvFcpCmnd* fcp = CrvFcpCmndOf(c->requestArea);
    CrvSanityZeroMemory(fcp, sizeof(*fcp));
    fcp->control = CRV_FCP_RDDATA;
    RtlCopyMemory(fcp->cdb, Cdb, 16);
    FcWriteBe32(fcp->dataLength, 0, TransferLength);
    CrvSanityZeroMemory(c->fcpResponseArea, CRV_FCP_RSP_AREA);
    // Clearing the buffer makes a missing or short answer read as zeros rather than as data of an
    // earlier command; for REPORT LUNS that means an empty list.
    CrvSanityZeroMemory(c->responseArea, BufferLength);

    DhiIocb* iocb = c->iocb;
    CrvSanityZeroMemory(iocb, DHI_IOCB_BASE_SIZE);
    // The upper four bits, which the completion reads as the status, start at zero.
    iocb->ownerStatus = 0x07;
    iocb->ulpCommand = CRV_FCP_CMD_READ;
    iocb->classFlags =
        (UCHAR)((Adapter->switches.iocbClass & 0x07) | 0x20 | (Node->Fcp2Recovery ? 0x40 : 0));
    iocb->parameter = TransferLength;
    iocb->ioTag = c->ioTag;
    iocb->ulpContext = Node->rpi;
    // The list order is command, response, data. The IOCB's own descriptor then points at the list
    // and gives its size in bytes, not in descriptors.
    DhiBdeSet(&c->bdeList[0], CRV_SRB_FCP_CMND_SIZE, DHI_BDE_OUTBOUND, c->requestPhysical);
    DhiBdeSet(&c->bdeList[1], CRV_FCP_RSP_AREA, DHI_BDE_OUTBOUND, c->fcpResponsePhysical);
    DhiBdeSet(&c->bdeList[2], BufferLength, DHI_BDE_INBOUND, c->responsePhysical);
    DhiBdeSet(&iocb->bde, Bdes * sizeof(DhiBde), DHI_BDE_LIST, c->bdeListPhysical);
    iocb->timeout = Timeout;
    // All of these fields must be set before StartIocbCommand, because the completion may run as
    // soon as the command is started. It finds the port in its argument and the target in c->node.
    c->readyToIssue = 1;
    c->IocbType = 1;
    c->completionArgument = Adapter->portObject;
    c->completionRoutine = Completion;
    c->node = Node;
    // No request from Storport stands behind this command, so there is no Srb to complete.
    c->srb = nullptr;
    c->command.path = CRV_SRB_COMMAND_PATH_NONE;
    c->ring->ops.StartIocbCommand(c->ring, c);
}

// Sends the probe. TRUE means CrvBridgeReportLunCompletion will clear reportLunsInFlight and end
// the pause; on FALSE nothing is held, the adapter is not paused, and the caller clears the mark
// itself.
BOOLEAN CrvBridgeIssueReportLunCommand(CrvDeviceExtension* Adapter, FcNodeObject* Node) {
    CrvDebugTraceAdapter(
        Adapter,
        "CrvBridgeIssueReportLunCommand: Issuing report luns for DID: %X: Address: %X...\n",
        Node->did, (ULONG)Node->scsiAddress);
    CrvAllocContextRequest take = {nullptr, LUM_REPORT_LUNS_RING};
    CrvSanityRunSynchronized(Adapter, LumAllocProbeContext, &take, Adapter->perMessageLock,
                             Adapter->completionPathMask);
    IocbContext* c = take.result;
    if (c == nullptr) {
        return FALSE;
    }
    // CrvBridgeStartProbeCommand fills three descriptors and both areas without checking, so an
    // unfit context is given back here.
    if (c->bdeCapacity < LUM_REPORT_LUNS_BDES || c->responseArea == nullptr ||
        c->requestArea == nullptr) {
        CrvSanityRunSynchronized(Adapter, CrvBridgeFreeIocbContext, c, Adapter->perMessageLock,
                                 Adapter->completionPathMask);
        return FALSE;
    }
    // Paused before the start: a fast completion would otherwise try to resume an adapter that is
    // not yet paused, and the later pause would have nobody to end it.
    CrvBridgePauseAdapter(Adapter, LUM_REPORT_LUNS_PAUSE);
    UCHAR cdb[16] = {SCSIOP_REPORT_LUNS};
    // Byte 9 is the lowest byte of the big-endian allocation length in CDB bytes 6 to 9; 16 needs
    // no more than that.
    cdb[9] = LUM_REPORT_LUNS_LENGTH;
    CrvBridgeStartProbeCommand(Adapter, Node, c, cdb, LUM_REPORT_LUNS_LENGTH,
                               LUM_REPORT_LUNS_BUFFER, LUM_REPORT_LUNS_BDES,
                               LUM_REPORT_LUNS_TIMEOUT, CrvBridgeReportLunCompletion);
    return TRUE;
}

// Ends the probe for good or ill: it learns the addressing method, completes the map and only then
// lets commands through again.
void CrvBridgeReportLunCompletion(IocbContext* Context, PVOID Port) {
    auto* port = (PortObject*)Port;
    CrvDeviceExtension* adapter = port->upperContext;
    auto* node = (FcNodeObject*)Context->node;
    // Without a separate response entry, the status is read from the command's own IOCB.
    DhiIocb* response = Context->response != nullptr ? Context->response : Context->iocb;
    UCHAR status = (UCHAR)(response->ownerStatus >> 4);
    CrvDebugTraceAdapter(
        adapter,
        "CrvBridgeReportLunCompletion: Response status: %X: DID: %X: Upper address: %X...\n",
        (ULONG)status, node->did, (ULONG)node->scsiAddress);
    if (status != 0) {
        CrvDebugTraceAdapter(
            adapter,
            "CrvBridgeReportLunCompletion: Local error indication: statLocalError: %X...\n",
            response->parameter);
        CrvBridgeReportError(adapter, 1, LUM_REPORT_ERROR, response->parameter << 8);
    }
    // Set after an error too, so a target that cannot answer is not probed over and over; it is
    // then treated as using peripheral addressing.
    node->lunFlags |= CRV_NODE_LUN_MAP_BUILT;
    if (status == 0) {
        PUCHAR list = Context->responseArea;
        // The first four bytes give the length of the LUN list in bytes, and entries start at byte
        // 8. With length 8 or more, a first byte of 0x41 has 01 in its top two bits and means flat
        // space, while 0x00 means peripheral addressing.
        ULONG length = FcReadBe32(list, 0);
        UCHAR first = list[8];
        CrvDebugTraceAdapter(
            adapter,
            "CrvBridgeReportLunCompletion: Completed command: DID: %X: ReportLunBuf[8]: %X...\n",
            node->did, (ULONG)first);
        // An empty list says nothing about the addressing: peripheral.
        if (length >= 8 && (first & 0xC0) == LUM_VSA) {
            CrvDebugTraceAdapter(
                adapter, "CrvBridgeReportLunCompletion: DID: %X is VSA enabled...\n", node->did);
            node->lunFlags |= CRV_NODE_LUN_VSA;
        }
    }
    // The list lies in the context's response area, so the context is freed only after it has been
    // read. From here on the local node and adapter pointers are used.
    DhiCommonFreeIocbContext(Context->ring, Context);
    // The order matters: the map takes the flat-space bit found above, and it must be complete
    // before the in-flight mark is cleared and the adapter resumed, as waiting commands then use
    // it.
    CrvBridgeBuildDefaultLunMap(adapter, node, (LunContext*)node->lunContext);
    InterlockedExchange(&node->reportLunsInFlight, 0);
    CrvBridgeResumeAdapter(adapter);
    if (adapter->difEnabled && (node->lunFlags & CRV_NODE_LUN_VSA) == 0) {
        CrvBridgeIssueDIFInquiry(adapter, node);
    }
}

// Copies the VFA state of a port and target pair from the adapter's table into the live LUN map.
// When the table has no entry for the pair, the flags and priorities in the map stay as they are.
void CrvBridgeGetVfa(CrvDeviceExtension* Adapter, FcNodeObject* Node, LunContext* Lun) {
    if (Node->flags & FC_NODE_NVME) {
        return;
    }
    if (Lun == nullptr || Lun->lunMap == nullptr) {
        CrvDebugTraceAdapter(Adapter,
                             "CrvBridgeGetVfa: node %X LunContext %X failed to update VFA ...\n",
                             (ULONG)(ULONG_PTR)Node, (ULONG)(ULONG_PTR)Lun);
        return;
    }
    CrvVfaEntry* e = LumFindVfa(Adapter, Node);
    if (e == nullptr) {
        return;
    }
    for (ULONG n = 0; n < CRV_LUNS_PER_TARGET; n++) {
        CrvLunMapEntry* m = &Lun->lunMap[n];
        // One bit per LUN in 32-bit words: LUN 37 is bit 5 of word 1.
        if (e->lunBitmap[n / 32] & (1U << (n % 32))) {
            m->flags |= CRV_LUN_VFA_ENABLED;
        } else {
            m->flags &= (UCHAR)~CRV_LUN_VFA_ENABLED;
        }
        m->vfaPriority = e->priority[n];
    }
}

// Records the VFA state of one LUN in the adapter's table, adding an entry for a new port and
// target pair. The live LUN map is not touched; CrvBridgeGetVfa brings the change there. FALSE for
// a LUN above 255, a missing table or owner, or a full table.
BOOLEAN CrvBridgeSetVfa(CrvDeviceExtension* Adapter, FcNodeObject* Node, ULONG Lun, ULONG State,
                        UCHAR Priority) {
    if (Lun >= CRV_LUNS_PER_TARGET || Adapter->vfaTable == nullptr || Node->owner == nullptr) {
        return FALSE;
    }
    CrvVfaEntry* e = LumFindVfa(Adapter, Node);
    if (e == nullptr) {
        if (Adapter->vfaCount >= LUM_VFA_ENTRIES) {
            CrvDebugTraceAdapter(Adapter,
                                 "CrvBridgeSetVfa: node %X vfaLun %X vfaState %X TABLE FULL...\n",
                                 (ULONG)(ULONG_PTR)Node, Lun, State);
            return FALSE;
        }
        e = &Adapter->vfaTable[Adapter->vfaCount];
        CrvSanityZeroMemory(e, sizeof(*e));
        RtlCopyMemory(e->portWwpn, Node->owner->shared.wwpn, 8);
        RtlCopyMemory(e->targetWwpn, Node->wwpn, 8);
        // Counted only after the names are filled in, since LumFindVfa compares the entries below
        // vfaCount.
        Adapter->vfaCount++;
    }
    if (State != 0) {
        e->lunBitmap[Lun / 32] |= 1U << (Lun % 32);
    } else {
        e->lunBitmap[Lun / 32] &= ~(1U << (Lun % 32));
    }
    e->priority[Lun] = Priority;
    return TRUE;
}

// Applies the current depth to the addresses that have a node; others get theirs at their first
// binding.
void CrvBridgeResetQueueDepth(CrvDeviceExtension* Adapter) {
    ULONG depth = CrvBridgeLunQueueDepth(Adapter);
    Adapter->appliedQueueDepth = depth;
    for (ULONG i = 0; i < CRV_LUN_CONTEXTS; i++) {
        LunContext* lun = &Adapter->lunContexts[i];
        if (lun->node != nullptr) {
            // Turns the index back into an address: 261 is path 2, target 5.
            LumSetQueueDepth(Adapter, (UCHAR)(i / CRV_SCSI_TARGETS), (UCHAR)(i % CRV_SCSI_TARGETS),
                             depth);
        }
    }
}

// Parts a node from its address in both directions. The LunContext keeps its map and counters, so
// the next node at this address is linked by CrvBridgeSetLunContext without a new allocation.
void CrvBridgeUnLinkFcNodeObject(CrvDeviceExtension* Adapter, FcNodeObject* Node) {
    auto* lun = (LunContext*)Node->lunContext;
    CrvDebugTraceAdapter(
        Adapter,
        "CrvBridgeUnLinkFcNodeObject: Unlink FcNodeObject %X  (Address %X) from LunContext %X...\n",
        (ULONG)(ULONG_PTR)Node, (ULONG)Node->scsiAddress, (ULONG)(ULONG_PTR)lun);
    Node->mapped = 0;
    Node->persistentlyBound = 0;
    Node->lunContext = nullptr;
    if (lun != nullptr) {
        lun->node = nullptr;
        lun->previousNode = nullptr;
    }
}

void CrvBridgeUnLinkPrevFcNodeObject(CrvDeviceExtension* Adapter, FcNodeObject* Node) {
    UCHAR path = (UCHAR)(Node->scsiAddress & 0xFF);
    UCHAR target = (UCHAR)(Node->scsiAddress >> 8);
    LunContext* lun = CrvBridgeGetLunContext(Adapter, path, target);
    // The slot is cleared only if it still names this node; another node may have taken its place
    // since.
    if (lun != nullptr && lun->previousNode == Node) {
        lun->previousNode = nullptr;
        CrvDebugTraceAdapter(
            Adapter, "CrvBridgeUnLinkPrevFcNodeObject: Unlink FcNodeObject %X from Address %X...\n",
            (ULONG)(ULONG_PTR)Node, (ULONG)Node->scsiAddress);
    }
}

// Uses the lookup's rules, so it can return a node the start path would refuse, such as a
// defaulted or timed-out one. Unless AnyKind is set, an NVMe node counts as not found.
PVOID CrvBridgeGetFcNodeByScsiAddress(CrvDeviceExtension* Adapter, UCHAR Path, UCHAR Target,
                                      BOOLEAN AnyKind) {
    auto* found = (FcNodeObject*)LumFind(Adapter, (USHORT)(((USHORT)Target << 8) | Path), FALSE);
    if (found == nullptr) {
        return nullptr;
    }
    if (!AnyKind && (found->flags & FC_NODE_NVME)) {
        return nullptr;
    }
    return found;
}

USHORT CrvBridgeGetScsiAddress(FcNodeObject* Node) {
    if (Node->mapped && (Node->flags & FC_NODE_SCSI_ADDRESS_HELD)) {
        return Node->scsiAddress;
    }
    // No real address has this value: its target byte would be 255, and targets end at 127.
    return 0xFFFF;
}
