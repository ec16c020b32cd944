// FCoE FCF discovery and selection on DHI-4 FCoE ports: the asynchronous-event up-call (slot
// 25) and its continuation (slot 26), the FCF table walks and the selection rule, FCFI
// registration and release, the clear-virtual-link recovery start and the FCoE configuration
// getters. Runs in the mailbox CQ's completion path or the base timer, adapter lock held; the
// commands themselves are the binding layer's.
#include "crvstor/fcport/fcport.h"

#include <fcbytes.h>

#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"
#include "crvstor/mgmt/mgmt_services.h"

// Takes an FCoE port from an adapter event to running discovery. The up-call starts a table read,
// whose completions capture one record after another until a forwarder (FCF) can be chosen; the
// choice is stored in the port's FCF state, and the continuation registers it as an FCFI and
// starts discovery. Losses run the other way: they clear fcfMode and the link flags, close
// discovery and lead to a new read or a rediscovery. While fcfMode is set, FCF_FOUND events are
// ignored, so a path that gives up its FCF must clear it.
#define FC_FCF_INFO_INDEX_MASK 0x000F
// FCFInfo packs the VLAN above the 4-bit FCF index: VLAN 0x64 with index 2 gives 0x642. A 12-bit
// VLAN just fills the 16 bits.
#define FC_FCF_INFO_VLAN_SHIFT 4
// The starting value of the current priority. A record with a lower number replaces it, and one
// that itself carries 0xFF still matches it in the selection.
#define FC_FIP_PRIORITY_NONE 0xFF
#define FC_FCF_MASK_ALL 0xFFFFFFFFU
#define FC_RANDOM_BYTES 20
#define FC_IOSTAT_CANCELED 3  // what a request the layer cancels itself completes with

static Dhi4FcfState* FcFcfOf(PortObject* Port) {
    return Dhi4AbGetFcfState(Port);
}

// Answers null while the port has no base object, which callers must expect: a table walk can
// finish before discovery is set up.
static BaseDiscoveryObject* FcBaseOfPort(PortObject* Port) {
    return Port->baseObject != nullptr ? Port->baseObject->f.baseDiscovery : nullptr;
}

// Starts one table read whose completion goes to Completion. A refusal is only traced, with the
// caller's own text, and the callers here carry on the same way after either result.
static BOOLEAN FcReadFcfTable(PortObject* Port, USHORT Index, UCHAR ReadNumber,
                              FC_FCF_COMPLETION* Completion, PCSTR FailureTrace) {
    if (FcPortBindIssueReadFCFTable(Port, Index, ReadNumber, Completion)) {
        return TRUE;
    }
    CrvDebugTraceAdapter(Port->upperContext, FailureTrace);
    return FALSE;
}

// ---- configuration getters ----

BOOLEAN Dhi4AbIsFCFIMode(PortObject* Port) {
    // Either condition is enough, so the answer is FALSE just for interface type 0 without FIP.
    return Dhi4AbIsFIPEnabled(Port) || Dhi4AbGetIFType(Port) != 0;
}

// Flag works in both directions: non-zero on entry asks for the copy and comes back as 1, while 0
// leaves Destination untouched. The return value is 1 in both cases, so it does not tell whether
// anything was copied.
ULONG Dhi4AbCopyFCoEConfigInfo(PortObject* Port, Dhi4FcoeConfigInfo* Destination, PULONG Flag) {
    if (*Flag != 0) {
        Dhi4AbGetFCoEConfigInfo(Port, Destination);
        *Flag = 1;
    } else {
        *Flag = 0;
    }
    return 1;
}

// ---- the table and the selection ----

void Dhi4AbCaptureFCFTableResponse(PortObject* Port, UCHAR ReadNumber, USHORT FcfIndex,
                                   USHORT VlanId, UCHAR Valid, UCHAR Available, USHORT NextIndex,
                                   UCHAR Priority) {
    CrvDeviceExtension* adapter = Port->upperContext;
    Dhi4FcfState* st = FcFcfOf(Port);
    // Read number 0 begins a new walk, so whatever an earlier walk captured must go first. This
    // runs before the usability test below, so even an unusable first record empties the table.
    if (ReadNumber == 0) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbCaptureFCFTableResponse: Reinitializing table...\n");
        st->count = 0;
        st->curFipPriority = FC_FIP_PRIORITY_NONE;
        // Clears the whole table, not just the first count entries, because Dhi4AbSelectFCF draws
        // from all the slots and relies on unused ones being invalid.
        for (ULONG i = 0; i < DHI4_FCF_TABLE_ENTRIES; i++) {
            st->table[i].valid = 0;
            st->table[i].available = 0;
            st->table[i].fipPriority = 0;
        }
    }
    if (!Valid || !Available) {
        return;
    }
    // The table holds 32 entries, and FCFInfo keeps the index in 4 bits: anything else is left
    // out rather than stored past the table or registered under another index.
    if (FcfIndex >= DHI4_FCF_INDEX_LIMIT) {
        CrvDebugTraceAdapter(
            adapter, "Dhi4AbCaptureFCFTableResponse: FCFIndex: %d: out of range: skipped...\n",
            (ULONG)FcfIndex);
        return;
    }
    if (st->count >= DHI4_FCF_TABLE_ENTRIES) {
        CrvDebugTraceAdapter(
            adapter, "Dhi4AbCaptureFCFTableResponse: FCFIndex: %d: table full: skipped...\n",
            (ULONG)FcfIndex);
        return;
    }
    // The slot follows the order of capture, not the FCF index: if index 5 is the first usable
    // record, it goes into table[0]. The selection has to keep the two numbers apart.
    ULONG n = st->count++;
    Dhi4FcfEntry* e = &st->table[n];
    e->vlanId = VlanId;
    e->valid = Valid;
    e->available = Available;
    e->fcfIndex = FcfIndex;
    e->nextFcfIndex = NextIndex;
    e->fipPriority = Priority;
    // Keeps the lowest priority number seen in this walk. Records of 128, 64 and 200 take it from
    // 255 to 128 and then 64, where it stays.
    if (Priority < st->curFipPriority) {
        st->curFipPriority = Priority;
        CrvDebugTraceAdapter(adapter,
                             "Dhi4AbCaptureFCFTableResponse: CurFIPPriorty initialized to: %X...\n",
                             (ULONG)Priority);
    }
    CrvDebugTraceAdapter(
        adapter,
        "Dhi4AbCaptureFCFTableResponse: descriptorIndex: %d: FCFIndex: %d: VLanId: %X: ValidEntry: %d: AvailableEntry: %d...\n",
        n, (ULONG)FcfIndex, (ULONG)VlanId, (ULONG)Valid, (ULONG)Available);
    CrvDebugTraceAdapter(
        adapter, "Dhi4AbCaptureFCFTableResponse: NextFCFIndex: %X: FIPPriority: %X: Count: %d...\n",
        (ULONG)NextIndex, (ULONG)Priority, st->count);
}

// Records that no FCF is selected. Clearing fcfMode lets the next FCF_FOUND event start a read
// again.
static void FcNoFcf(Dhi4FcfState* St, PUSHORT Info, PUSHORT Previous) {
    *Info = DHI4_FCF_NONE;
    *Previous = DHI4_FCF_NONE;
    St->curFcfIndex = DHI4_FCF_NONE;
    St->fcfMode = 0;
}

// Chooses at random among the valid, available entries of the current FIP priority whose FCF
// index the eligibility mask allows (a table of one entry ignores the mask).
BOOLEAN Dhi4AbSelectFCF(PortObject* Port, PUSHORT FcfInfo, PUSHORT PreviousFcfInfo,
                        BOOLEAN ResetMask) {
    CrvDeviceExtension* adapter = Port->upperContext;
    Dhi4FcfState* st = FcFcfOf(Port);
    // An empty table is answered at once, which spares drawing through slots that are all invalid.
    if (st->count == 0) {
        FcNoFcf(st, FcfInfo, PreviousFcfInfo);
        CrvDebugTraceAdapter(adapter, "Dhi4AbSelectFCF: FCF table empty...\n");
        return FALSE;
    }
    // Without the reset, exclusions already in selectMask stay in force. The refresh path depends
    // on this for its first attempt.
    if (ResetMask) {
        st->selectMask = FC_FCF_MASK_ALL;
    }
    ULONG untried = FC_FCF_MASK_ALL;  // one bit per entry number
    while (untried != 0) {
        UCHAR random[FC_RANDOM_BYTES];
        ULONG bits;
        ULONG j;
        // Draws until it hits a slot not yet tried. It can end because the outer loop guarantees
        // that at least one bit is still set. With 32 slots, bits of 0x47 (71) give slot 71 % 32 =
        // 7.
        do {
            makeRandomBytes(adapter, random);
            bits = FcReadLe32(random, 0);
            j = bits % DHI4_FCF_TABLE_ENTRIES;
        } while (!(untried & (1U << j)));
        // The drawn slot may lie beyond count. Its valid flag is then 0, so it is struck off like
        // any other unusable entry.
        const Dhi4FcfEntry* e = &st->table[j];
        BOOLEAN usable = e->valid && e->available;
        // The mask is indexed by FCF index, whereas untried is indexed by slot. Mixing them up
        // would exclude the wrong forwarder.
        BOOLEAN eligible = (st->selectMask & (1U << (e->fcfIndex % 32))) != 0 || st->count < 2;
        BOOLEAN priority = (UCHAR)e->fipPriority == st->curFipPriority;
        if (usable && eligible && priority) {
            CrvDebugTraceAdapter(
                adapter,
                "Dhi4AbSelectFCF: selected FCF: jRandomBits: %X: validFCFCount: %d: descriptorIndex: %d: FCFSelectMask: %X: CurFIPPriority: %X...\n",
                bits, st->count, j, st->selectMask, (ULONG)st->curFipPriority);
            *PreviousFcfInfo =
                (USHORT)((st->curVlanId << FC_FCF_INFO_VLAN_SHIFT) | st->curFcfIndex);
            // The old pair must already be packed into *PreviousFcfInfo here, because these two
            // assignments overwrite it and the refresh handler compares old with new.
            st->curFcfIndex = e->fcfIndex;
            st->curVlanId = e->vlanId;
            *FcfInfo = (USHORT)((e->vlanId << FC_FCF_INFO_VLAN_SHIFT) | e->fcfIndex);
            CrvDebugTraceAdapter(adapter, "Dhi4AbSelectFCF: FCFIndex: %X: FIPPriority: %X...\n",
                                 (ULONG)e->fcfIndex, e->fipPriority);
            return TRUE;
        }
        if (usable && !eligible) {
            CrvDebugTraceAdapter(
                adapter, "Dhi4AbSelectFCF: excluding descriptorIndex: %d: FCFIndex: %d...\n", j,
                (ULONG)e->fcfIndex);
        } else if (usable) {
            CrvDebugTraceAdapter(
                adapter,
                "Dhi4AbSelectFCF: excluding descriptorIndex: %d: valid and avaliable: invalid FIPPriority: %X...\n",
                j, e->fipPriority);
        }
        // Each rejected slot leaves the set for good, so the search ends after at most one look at
        // each slot.
        untried &= ~(1U << j);
    }
    FcNoFcf(st, FcfInfo, PreviousFcfInfo);
    CrvDebugTraceAdapter(adapter, "Dhi4AbSelectFCF: valid FCF not found...\n");
    return FALSE;
}

// Raises the current FIP priority to the next value a valid, available entry carries (the
// lowest above the current one, so that no better FCF is passed over).
BOOLEAN Dhi4AbGetNewFIPPriority(PortObject* Port) {
    CrvDeviceExtension* adapter = Port->upperContext;
    Dhi4FcfState* st = FcFcfOf(Port);
    // One above the largest priority a byte can hold, so it loses to any real candidate and still
    // means "none found" after the loop.
    ULONG next = 0x100;
    for (ULONG i = 0; i < st->count && i < DHI4_FCF_TABLE_ENTRIES; i++) {
        const Dhi4FcfEntry* e = &st->table[i];
        UCHAR p = (UCHAR)e->fipPriority;
        // The candidate must be strictly above the current value, so repeated calls climb and the
        // callers' loops come to an end. From 0x40, with entries of 0x40, 0xC0 and 0x80, the calls
        // give 0x80, then 0xC0, then FALSE.
        if (e->valid && e->available && p > st->curFipPriority && p < next) {
            next = p;
        }
    }
    if (next > 0xFF) {
        CrvDebugTraceAdapter(adapter, "Dhi4AbGetNewFIPPriority: CurFIPPriorty: %X: unchanged...\n",
                             (ULONG)st->curFipPriority);
        return FALSE;
    }
    st->curFipPriority = (UCHAR)next;
    CrvDebugTraceAdapter(adapter, "Dhi4AbGetNewFIPPriority: CurFIPPriorty changed to: %X...\n",
                         next);
    return TRUE;
}

// ---- table walks ----

// One record of a walk read: filtered and captured. Answers the filter's result; *Last is set
// when the walk must end here although the record names a next one (32 records read, or a next
// index this walk has already read).
static USHORT FcTakeFcfRecord(PortObject* Port, QZMbxContext* Context, PCSTR Name, BOOLEAN* Last) {
    Dhi4FcfState* st = FcFcfOf(Port);
    const UCHAR* body = (const UCHAR*)Context->issuerContext;
    // The issuer's argument counts the reads of this walk from 0. It decides when the capture
    // resets the table and where the index is noted below.
    UCHAR readNumber = (UCHAR)Context->issuerArgument;
    USHORT out = DHI4_FCF_NONE;
    FcPortBindFilterFCF(Port, body, readNumber, &out);
    *Last = FALSE;
    // Without FIP the filter's result is taken as the FCFInfo itself and not as a next index, so
    // the checks for the end of a walk do not apply.
    if (!Dhi4AbIsFIPEnabled(Port) || out == DHI4_FCF_NONE) {
        return out;
    }
    // Notes the index of the record just read before the comparison, so a record that names itself
    // as the next one is also caught.
    if (readNumber < DHI4_FCF_TABLE_ENTRIES) {
        st->walk[readNumber] = FcReadLe16(body, FC_FCF_RECORD_IN_BODY + FC_FCF_INDEX);
    }
    BOOLEAN repeated = FALSE;
    // Compares the next index with those read so far. After records 2, 5 and 7, a next index of 2
    // matches walk[0] and ends the walk, where following it would go round for ever.
    for (ULONG i = 0; i <= readNumber && i < DHI4_FCF_TABLE_ENTRIES; i++) {
        repeated = repeated || st->walk[i] == out;
    }
    // Read number 31 is the 32nd read, so 31 + 1 reaches the table's size and the walk stops even
    // if a further record is named.
    if (readNumber + 1U >= DHI4_FCF_TABLE_ENTRIES || repeated) {
        CrvDebugTraceAdapter(Port->upperContext, "%s: FCF walk ends: NextFCF: %X: reads: %d...\n",
                             Name, (ULONG)out, (ULONG)readNumber + 1);
        *Last = TRUE;
    }
    return out;
}

// Hands a finished selection on. The caller must have stored fcfInfo and fcfMode first, because
// the continuation takes the FCF from that state and not from an argument. Without a base
// discovery object, a discovery DPC is queued instead.
static void FcContinueSelected(PortObject* Port, PCSTR NoBaseTrace, PCSTR HaveBaseTrace,
                               PCSTR IllegalTrace) {
    CrvDeviceExtension* adapter = Port->upperContext;
    BaseDiscoveryObject* base = FcBaseOfPort(Port);
    if (base == nullptr) {
        CrvDebugTraceAdapter(adapter, NoBaseTrace, Port->portNumber);
        CrvBridgeQueueDiscoveryDPC(adapter, 0);
        return;
    }
    CrvDebugTraceAdapter(adapter, HaveBaseTrace, (ULONG)(ULONG_PTR)base);
    if (Port->fcoe) {
        FcPortContinueFCoEAsynchEvent(Port, adapter);
    } else {
        CrvDebugTraceAdapter(adapter, IllegalTrace);
    }
}

// Step 1 of every table completion: one read fewer in flight; FALSE when this completion must
// stop (a failed read, or others still outstanding: the last one selects).
static BOOLEAN FcFcfReadDone(PortObject* Port, UCHAR Status, PCSTR CompleteTrace, PCSTR BadTrace,
                             PCSTR PendingTrace) {
    CrvDeviceExtension* adapter = Port->upperContext;
    CrvDebugTraceAdapter(adapter, CompleteTrace, (ULONG)Status);
    // The count drops before the status is looked at, so a failed read does not stay counted as
    // outstanding and hold back later completions.
    Dhi4AbAddFCFReadRef(Port, -1);
    if (Status != 0) {
        CrvDebugTraceAdapter(adapter, BadTrace, (ULONG)Status);
        return FALSE;
    }
    // With two reads in flight, the first completion takes the count from 2 to 1 and stops here;
    // the second takes it to 0 and goes on.
    LONG outstanding = Dhi4AbGetFCFReadRef(Port);
    if (outstanding > 0) {
        CrvDebugTraceAdapter(adapter, PendingTrace, (ULONG)outstanding);
        return FALSE;
    }
    return TRUE;
}

// The second step of the non-FIP bring-up: reads the table back from the start. The status is only
// traced, as it is the read's own completion that finds out whether there is an FCF.
void FcPortHandleAddFCFTable(PortObject* Port, QZMbxContext* Context, UCHAR Status) {
    UNREFERENCED_PARAMETER(Context);
    CrvDeviceExtension* adapter = Port->upperContext;
    CrvDebugTraceAdapter(adapter, "FcPortHandleAddFCFTable: Command complete: mbStatus: %X...\n",
                         (ULONG)Status);
    if (FcPortBindIssueReadFCFTable(Port, FC_FCF_READ_FROM_START, 0, FcPortHandleReadFCFTable)) {
        CrvDebugTraceAdapter(adapter, "FcPortAddFCFTable: Initiated ReadFCFTable...\n");
    } else {
        CrvDebugTraceAdapter(adapter, "FcPortAddFCFTable: Failed to initiate ReadFCFTable...\n");
    }
}

// Non-FIP: the record ADD_FCF_TABLE put in is the FCF.
void FcPortHandleReadFCFTable(PortObject* Port, QZMbxContext* Context, UCHAR Status) {
    CrvDeviceExtension* adapter = Port->upperContext;
    if (!FcFcfReadDone(
            Port, Status, "FcPortHandleReadFCFTable: Command complete: mbStatus: %X...\n",
            "FcPortHandleReadFCFTable: Bad mbStatus: %X...\n",
            "FcPortHandleReadFCFTable: Additional FCF read pending: FCFReadRef: %d...\n")) {
        return;
    }
    // The end-of-walk flag is not used on this path, which takes a single record and issues no
    // further read.
    BOOLEAN last = FALSE;
    USHORT info = FcTakeFcfRecord(Port, Context, "FcPortHandleReadFCFTable", &last);
    USHORT index =
        FcReadLe16((const UCHAR*)Context->issuerContext, FC_FCF_RECORD_IN_BODY + FC_FCF_INDEX);
    // An index that does not fit the 4 bits of FCFInfo would be cut down to another forwarder's
    // number, so such a record is refused even if the filter accepted it.
    if (info == DHI4_FCF_NONE || index >= DHI4_FCF_INDEX_LIMIT) {
        CrvDebugTraceAdapter(adapter, "FcPortHandleReadFCFTable: No FCF selected...\n");
        return;
    }
    Dhi4FcfState* st = FcFcfOf(Port);
    // There is no choice to make without FIP: the filter's result becomes the selection directly.
    // Both fields must be set before FcContinueSelected runs.
    st->fcfMode = 1;
    st->fcfInfo = info;
    CrvDebugTraceAdapter(
        adapter, "FcPortHandleReadFCFTable: FCFInfo: %X: FCFId: %d: Object: %X...\n", (ULONG)info,
        (ULONG)(info & FC_FCF_INFO_INDEX_MASK), (ULONG)(ULONG_PTR)FcBaseOfPort(Port));
    FcContinueSelected(
        Port, "FcPortHandleReadFCFTable: PortId %d not initialized for discovery: queue DPC...\n",
        "FcPortHandleReadFCFTable: Have BaseDiscoveryObject: %X...\n",
        "FcPortHandleReadFCFTable: Illegal mode: NOT FCoE...\n");
}

// FIP: walks the table record by record, then selects.
void FcPortHandleBuildFCFTable(PortObject* Port, QZMbxContext* Context, UCHAR Status) {
    CrvDeviceExtension* adapter = Port->upperContext;
    if (!FcFcfReadDone(
            Port, Status, "FcPortHandleBuildFCFTable: Command complete: mbStatus: %X...\n",
            "FcPortHandleBuildFCFTable: Bad mbStatus: %X...\n",
            "FcPortHandleBuildFCFTable: Additional FCF read pending: FCFReadRef: %d...\n")) {
        return;
    }
    BOOLEAN last = FALSE;
    USHORT next = FcTakeFcfRecord(Port, Context, "FcPortHandleBuildFCFTable", &last);
    // One read is issued per completion, and selection waits until the walk has no next record.
    // Choosing earlier could miss a forwarder with a better priority.
    if (Dhi4AbIsFIPEnabled(Port) && next != DHI4_FCF_NONE && !last) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortHandleBuildFCFTable: Initiating read for NextFCF: %X...\n",
                             (ULONG)next);
        // The number passed on stays below 32, because FcTakeFcfRecord marks the read numbered 31
        // as the last.
        FcReadFcfTable(Port, next, (UCHAR)(Context->issuerArgument + 1), FcPortHandleBuildFCFTable,
                       "FcPortHandleBuildFCFTable: Failed to initiate ReadFCFTable...\n");
        return;
    }
    CrvDebugTraceAdapter(adapter, "FcPortHandleBuildFCFTable: FCF build complete: FCFId: %d...\n",
                         (ULONG)0);
    Dhi4FcfState* st = FcFcfOf(Port);
    USHORT info = DHI4_FCF_NONE;
    USHORT previous = DHI4_FCF_NONE;
    BOOLEAN selected = Dhi4AbSelectFCF(Port, &info, &previous, TRUE);
    // If nothing at the current priority can be used, the next worse one is tried. The priority
    // rises with each pass, so the loop ends when no entry lies above it.
    while (!selected && Dhi4AbGetNewFIPPriority(Port)) {
        selected = Dhi4AbSelectFCF(Port, &info, &previous, TRUE);
    }
    // fcfMode may already be set by a selection made while this walk was running. That one stays
    // in force, and discovery is not continued a second time.
    if (!selected || st->fcfMode) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortHandleBuildFCFTable: FCF not selected: FCFSelected: %d...\n",
                             (ULONG)st->fcfMode);
        return;
    }
    st->fcfMode = 1;
    st->fcfInfo = info;
    CrvDebugTraceAdapter(
        adapter,
        "FcPortHandleBuildFCFTable: FCFInfo: %X: LastFCFInfo: %X: FCFId: %d: Object: %X...\n",
        (ULONG)info, (ULONG)previous, (ULONG)(info & FC_FCF_INFO_INDEX_MASK),
        (ULONG)(ULONG_PTR)FcBaseOfPort(Port));
    FcContinueSelected(
        Port, "FcPortHandleBuildFCFTable: PortId %d not initialized for discovery: queue DPC...\n",
        "FcPortHandleBuildFCFTable: Have BaseDiscoveryObject: %X...\n",
        "FcPortHandleBuildFCFTable: Illegal mode: NOT FCoE...\n");
}

// Re-selection during recovery: the same FCF re-initialises discovery, another one resets it;
// none left asks the adapter to discover FCFs again.
void FcPortHandleRefreshFCFTable(PortObject* Port, QZMbxContext* Context, UCHAR Status) {
    CrvDeviceExtension* adapter = Port->upperContext;
    BaseDiscoveryObject* base = FcBaseOfPort(Port);
    Dhi4FcfState* st = FcFcfOf(Port);
    CrvDebugTraceAdapter(
        adapter, "FcPortHandleRefreshFCFTable: Command complete: mbStatus: %X...\n", (ULONG)Status);
    // Counted down here rather than through FcFcfReadDone, because on this path a failed read does
    // not have to end the attempt.
    Dhi4AbAddFCFReadRef(Port, -1);
    LONG outstanding = Dhi4AbGetFCFReadRef(Port);
    if (outstanding > 0) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortHandleRefreshFCFTable: Additional FCF read pending: FCFReadRef: %d...\n",
            (ULONG)outstanding);
        return;
    }
    BOOLEAN select = TRUE;
    if (Status != 0) {
        CrvDebugTraceAdapter(adapter, "FcPortHandleRefreshFCFTable: Bad mbStatus: %X...\n",
                             (ULONG)Status);
        // A read that fails later in the walk still leaves the records captured before it: if read
        // 3 fails, those of reads 0 to 2 can be chosen from. If read 0 fails, this walk has
        // captured nothing, so no selection is tried.
        select = Context->issuerArgument != 0;
    } else {
        BOOLEAN last = FALSE;
        USHORT next = FcTakeFcfRecord(Port, Context, "FcPortHandleRefreshFCFTable", &last);
        if (Dhi4AbIsFIPEnabled(Port) && next != DHI4_FCF_NONE && !last) {
            CrvDebugTraceAdapter(
                adapter, "FcPortHandleRefreshFCFTable: Initiating read for NextFCF: %X...\n",
                (ULONG)next);
            FcReadFcfTable(Port, next, (UCHAR)(Context->issuerArgument + 1),
                           FcPortHandleRefreshFCFTable,
                           "FcPortHandleRefreshFCFTable: Failed to initiate ReadFCFTable...\n");
            return;
        }
    }
    USHORT info = DHI4_FCF_NONE;
    USHORT previous = DHI4_FCF_NONE;
    BOOLEAN selected = FALSE;
    if (select) {
        CrvDebugTraceAdapter(
            adapter, "FcPortHandleRefreshFCFTable: FCF build complete: FCFId: %d...\n", (ULONG)0);
        // The first attempt keeps the eligibility mask, so forwarders excluded from this recovery
        // stay excluded. Once the priority is raised, the mask is reset and they may be drawn
        // again.
        selected = Dhi4AbSelectFCF(Port, &info, &previous, FALSE);
        while (!selected && Dhi4AbGetNewFIPPriority(Port)) {
            selected = Dhi4AbSelectFCF(Port, &info, &previous, TRUE);
        }
    }
    if (selected && base != nullptr) {
        // Only the index part decides whether the FCF is the same; the VLAN is left out. 0x642
        // after 0x641 compares 2 with 1 and counts as a new FCF.
        if ((info & FC_FCF_INFO_INDEX_MASK) == (previous & FC_FCF_INFO_INDEX_MASK)) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortHandleRefreshFCFTable: Continuing with current FCF: FCFInfo: %X...\n",
                (ULONG)info);
            FcPortReInitializeDiscovery(base, nullptr);
        } else {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortHandleRefreshFCFTable: New FCF selected: FCFInfo: %X: LastFCFInfo: %X...\n",
                (ULONG)info, (ULONG)previous);
            // The new choice is stored before the reset operation is called, so that whatever the
            // reset sets going finds it in place.
            st->fcfInfo = info;
            st->fcfMode = 1;
            base->shared.ops.reset(base, 1);
        }
        return;
    }
    // Reached when nothing was selected, and also when there is no base to continue with, hence
    // the null test first. During a virtual-link recovery the base is unbound from the fabric as
    // well.
    if (base == nullptr || !base->vlinkClearRecovering) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortHandleRefreshFCFTable: FCF selection exhausted: expecting new FCF state event...\n");
    } else {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortHandleRefreshFCFTable: FCF selection exhausted: VLinkClear recovery suspended...\n");
        FcPortUnBindFromFabric(base);
    }
    FcPortBindIssueRediscoverFCF(Port, FcPortHandleRestartFCFDiscovery);
    // Needed even after a failed first read, where no selection ran that could have cleared it.
    // With it set, the next FCF_FOUND event would be ignored.
    st->fcfMode = 0;
}

// Answers whether an FCF is selected and no virtual-link recovery is scheduled or running. Any
// port that is not FCoE on DHI-4 answers FALSE before its FCF state is asked for.
BOOLEAN FcPortInQuietFcfMode(PortObject* Port, BaseDiscoveryObject* Base) {
    if (!Port->fcoe || DhiCommonGetDhiLevel(Port) < DHI_LEVEL_4 || !FcFcfOf(Port)->fcfMode) {
        return FALSE;
    }
    return (BOOLEAN)(!Base->vlinkClearPending && !Base->vlinkClearRecovering);
}

// Gives up the current FCF and asks the adapter to look again. Clearing the link flags matters:
// with the link still marked up, FcPortContinueFCoEAsynchEvent would take the next selection as
// already handled and return early.
void FcPortRestimulateFCFDiscovery(PortObject* Port, BaseDiscoveryObject* Base) {
    Base->shared.ops.close(Base, FC_CLOSE_LINK_DOWN);
    FcFcfOf(Port)->fcfMode = 0;
    Base->shared.linkUp = 0;
    Base->linkUp = 0;
    FcPortBindIssueRediscoverFCF(Port, FcPortHandleRestartFCFDiscovery);
}

// Nothing is started from here. The search goes on when the adapter reports a forwarder and the
// up-call begins a new table read.
void FcPortHandleRestartFCFDiscovery(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    UNREFERENCED_PARAMETER(Request);
    CrvDebugTraceAdapter(Base->f.port->upperContext,
                         "FcPortHandleRestartFCFDiscovery: Command complete: mbStatus: %X...\n",
                         (ULONG)Status);
}

// ---- the logical link ----

static void FcStartFcoeDiscovery(BaseDiscoveryObject* Base) {
    // The callers have raised the link on the base, but each discovery object has a flag of its
    // own. All are raised before discovery is initiated for any of them.
    for (FcDiscoveryObject* d = FcPortFirstDiscovery(Base); d != nullptr; d = d->shared.next) {
        d->shared.linkUp = 1;
    }
    FcPortInitiateDiscoveryMulti(Base);
}

// Brings the logical link up for the FCF stored in the port's state. It goes on if the link was
// down, or if it was up during a fabric-login reset or a virtual-link recovery. Otherwise it
// clears two flags and returns, so a repeated call does not start discovery twice.
void FcPortContinueFCoEAsynchEvent(PortObject* Port, CrvDeviceExtension* UpperContext) {
    CrvDeviceExtension* adapter = UpperContext != nullptr ? UpperContext : Port->upperContext;
    BaseDiscoveryObject* base = FcBaseOfPort(Port);
    if (base == nullptr) {
        return;
    }
    // The previous bring-up's table read and fabric loss are over.
    base->expectingFcfFound = 0;
    base->fabricLost = 0;
    // Taken before linkUp is set further down, so that the decision rests on the state at entry.
    BOOLEAN wasUp = base->shared.linkUp != 0;
    if (wasUp && !base->FabricLoginReset && !base->vlinkClearRecovering) {
        CrvDebugTraceAdapter(
            adapter, "FcPortContinueFCoEAsynchEvent: Logical link already UP: object: %X...\n",
            (ULONG)(ULONG_PTR)base);
    } else if (!wasUp) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortContinueFCoEAsynchEvent: LinkUp transition: object: %X...\n",
                             (ULONG)(ULONG_PTR)base);
    } else if (base->FabricLoginReset) {
        CrvDebugTraceAdapter(
            adapter, "FcPortContinueFCoEAsynchEvent: FabricLoginReset transition: object: %X...\n",
            (ULONG)(ULONG_PTR)base);
    } else {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortContinueFCoEAsynchEvent: VLinkClearRecovering transition: object: %X...\n",
            (ULONG)(ULONG_PTR)base);
    }
    CrvDebugTraceAdapter(adapter, "FcPortContinueFCoEAsynchEvent: State: %d: %d: %d...\n",
                         (ULONG)base->shared.linkUp, (ULONG)base->FabricLoginReset,
                         (ULONG)base->vlinkClearRecovering);
    if (wasUp && !base->FabricLoginReset && !base->vlinkClearRecovering) {
        return;
    }
    // Takes FCFInfo apart again: 0x642 gives index 2 and VLAN 0x64.
    USHORT info = FcFcfOf(Port)->fcfInfo;
    base->fcfIndex = (UCHAR)(info & FC_FCF_INFO_INDEX_MASK);
    base->fcfVlanId = (USHORT)(info >> FC_FCF_INFO_VLAN_SHIFT);
    base->shared.linkUp = 1;
    base->linkUp = 1;
    // An FCFI that is still registered is used as it is, so discovery starts at once instead of
    // after a mailbox command.
    if (base->fcfiValid) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortContinueFCoEAsynchEvent: Initiating discovery: FCFI: %X...\n",
                             (ULONG)base->fcfi);
        FcStartFcoeDiscovery(base);
        return;
    }
    CrvDebugTraceAdapter(adapter, "FcPortContinueFCoEAsynchEvent: Registering FCFI...\n");
    // Marked as pending before the command is issued, because the completion sets the step back to
    // 0.
    base->fcfiRegistrationStep = FC_FCF_REGISTRATION_PENDING;
    FcPortBindIssueRegFCFI(Port, base->fcfIndex, base->fcfVlanId, FcPortHandleRegFCFI);
}

// Ends the registration begun by the continuation. On success it stores the FCFI and starts
// discovery; on failure it undoes the selection and the link state, so that a later FCF event can
// begin again from nothing.
void FcPortHandleRegFCFI(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    PortObject* port = Base->f.port;
    CrvDeviceExtension* adapter = port->upperContext;
    BaseDiscoveryObject* base = Base->f.baseDiscovery;
    CrvDebugTraceAdapter(adapter, "FcPortHandleRegFCFI: Complete: mbStatus: %X...\n",
                         (ULONG)Status);
    base->fcfiRegistrationStep = 0;
    if (Status != 0) {
        CrvDebugTraceAdapter(
            adapter, "FcPortHandleRegFCFI: REG_FCFI failed: de-select and re-discover...\n");
        // The report goes through the first discovery object, or through the base's own shared
        // part if there is none. The status sits above the low byte: 0x12 is reported as 0x1200.
        FcDiscoveryObject* first = FcPortFirstDiscovery(base);
        FcPortReportEvent(first != nullptr ? &first->shared : &base->shared,
                          FC_EVENT_REG_FCFI_FAILED, (ULONG)Status << 8);
        FcFcfOf(port)->fcfMode = 0;
        base->shared.linkUp = 0;
        base->linkUp = 0;
        FcPortBindIssueRediscoverFCF(port, FcPortHandleRestartFCFDiscovery);
        return;
    }
    // The adapter returns the FCFI in bytes 6 and 7 of the mailbox image, low byte first.
    base->fcfi = FcReadLe16(Request->image.bytes, 6);
    base->fcfiValid = 1;
    CrvDebugTraceAdapter(adapter, "FcPortHandleRegFCFI: Initiating discovery: FCFI: %X...\n",
                         (ULONG)base->fcfi);
    FcStartFcoeDiscovery(base);
}

// What follows the FCFI's release: a waiting link-up continuation, the FCF-loss re-selection
// (FCoE only) or a re-initialisation the base asked for.
static void FcAfterFcfiReleased(PortObject* Port, BaseDiscoveryObject* Base, PCSTR ContinueTrace,
                                BOOLEAN FcfLossBranch) {
    CrvDeviceExtension* adapter = Port->upperContext;
    // At most one follow-up runs per release, with a waiting link-up first. Its flag is cleared
    // before the call, so that a release reached from inside it does not start the same work
    // again.
    if (Base->linkUpAfterUnRegFcfi) {
        Base->linkUpAfterUnRegFcfi = 0;
        CrvDebugTraceAdapter(adapter, ContinueTrace);
        FcPortContinueLinkAttentionMulti(Base);
    } else if (FcfLossBranch && Base->fcfLost) {
        // Cleared before the read is issued, because the up-call ignores FCF_FOUND events for as
        // long as it is set.
        Base->fcfLost = 0;
        CrvDebugTraceAdapter(
            adapter, "FcPortHandleUnRegFCFI: FCF_LOST recovery: Initiating BuildFCFTable...\n");
        FcReadFcfTable(Port, FC_FCF_READ_FROM_START, 0, FcPortHandleBuildFCFTable,
                       "FcPortHandleUnRegFCFI: Failed to initiate ReadFCFTable...\n");
    } else if (Base->reinitialize) {
        // The last choice, taken when neither of the others applies. Unlike their flags, this one
        // is not cleared here.
        FcPortReInitializeDiscovery(Base, nullptr);
    }
}

// The status is only traced: the FCFI counts as released even if the command failed, and the
// phases that were built on it are dropped before the follow-up is chosen.
void FcPortHandleUnRegFCFI(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    UNREFERENCED_PARAMETER(Request);
    PortObject* port = Base->f.port;
    BaseDiscoveryObject* base = Base->f.baseDiscovery;
    base->fcfiValid = 0;
    base->shared.phaseFlags = 0;
    CrvDebugTraceAdapter(
        port->upperContext,
        "FcPortHandleUnRegFCFI: mbStatus: %X: BaseDiscoveryObject: %X: no longer in FCFI state...\n",
        (ULONG)Status, (ULONG)(ULONG_PTR)base);
    FcAfterFcfiReleased(port, base,
                        "FcPortHandleUnRegFCFI: Initiating continuation of link UP handling...\n",
                        TRUE);
}

// Does the same bookkeeping without a mailbox completion. Passing FALSE leaves out the FCF-loss
// branch, so a set fcfLost is neither acted on nor cleared.
void FcPortFCUnRegFCFI(PortObject* Port, BaseDiscoveryObject* Base) {
    Base->fcfiValid = 0;
    Base->shared.phaseFlags = 0;
    CrvDebugTraceAdapter(Port->upperContext,
                         "FcPortFCUnRegFCFI: BaseDiscoveryObject: %X: no longer in FCFI state...\n",
                         (ULONG)(ULONG_PTR)Base);
    FcAfterFcfiReleased(
        Port, Base, "FcPortFCUnRegFCFI: Initiating continuation of link UP handling...\n", FALSE);
}

// ---- clear virtual link ----

// The base's request-cancel operation: the physical port's FLOGI waiting for its retry tick
// completes with status 3 (its handler frees it as no longer expected); one still with the
// adapter is only forgotten, and its late completion is dropped the same way.
static void FcCancelObjectRequest(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery) {
    // The FLOGI belongs to the physical port, whose id is 0, so for a virtual port there is
    // nothing to cancel.
    if (Discovery->discoveryId != 0 || Base->flogiContext == nullptr) {
        return;
    }
    IocbContext* c = Base->flogiContext;
    // Cleared before the routine runs, as it is this missing match that makes the handler treat
    // the request as no longer expected.
    Base->flogiContext = nullptr;
    if (!(c->retryState & FC_RETRY_STATE_WAITING)) {
        return;
    }
    // A waiting context is still linked into a list and must leave it before its routine can free
    // it. Initialising its links again keeps a further removal from touching its old neighbours.
    CrvSanityRemoveEntryList(&c->links);
    CrvSanityInitializeListHead(&c->links);
    // With no retries left and no waiting mark, the cancelled request is not queued for another
    // attempt.
    c->retryCount = 0;
    c->retryState = 0;
    DhiIocbSetStatus(c->iocb, FC_IOSTAT_CANCELED);
    c->response = nullptr;
    if (c->completionRoutine != nullptr) {
        c->completionRoutine(c, c->completionArgument);
    }
}

// Keeps LogoRefCount equal to the number of discovery objects marked through here. The count moves
// only when the flag changes, so a repeated call with the same value has no effect.
void FcPortSetLocalVLinkClear(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery, BOOLEAN On) {
    if (On && !Discovery->vlinkClearLocalEvent) {
        Discovery->vlinkClearLocalEvent = 1;
        Base->LogoRefCount++;
    } else if (!On && Discovery->vlinkClearLocalEvent) {
        Discovery->vlinkClearLocalEvent = 0;
        FcPortDecrementCount(Base->shared.port, &Base->LogoRefCount, "LogoRefCount");
    }
}

// Unbinds a virtual port that is logged in to the fabric. The physical port is left out by its id,
// and a port already being deactivated is left to that path.
static void FcUnBindVportIfBound(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery) {
    if (Discovery->discoveryId != 0 && Discovery->fabricLoggedIn && !Discovery->beingDeactivated) {
        FcPortUnBindFromVport(Base, Discovery);
    }
}

// Closes the discovery objects a clear-virtual-link event covers and schedules their recovery.
// Index 0 names the physical port and takes in the virtual ports too; any other index covers one
// virtual port. The return value is 1 on each path, even if nothing was reset.
ULONG FcPortHandleVLinkClear(PortObject* Port, BaseDiscoveryObject* Base, ULONG Index) {
    CrvDeviceExtension* adapter = Port->upperContext;
    if (Index >= FC_DISCOVERY_IDS) {
        CrvDebugTraceAdapter(
            adapter, "FcPortHandleVLinkClear: VPortIndex: %X: out of range: ignored...\n", Index);
        return 1;
    }
    // Index 3 gives the range 3 to 3, whereas Index 0 runs over all the ids, most of which may
    // have no object.
    ULONG firstId = Index == 0 ? 0 : Index;
    ULONG lastId = Index == 0 ? FC_DISCOVERY_IDS - 1 : Index;
    ULONG reset = 0;
    BOOLEAN rediscoverIssued = FALSE;
    for (ULONG i = firstId; i <= lastId; i++) {
        FcDiscoveryObject* d = FcPortCoreGetDiscovery(Base, (USHORT)i);
        if (d == nullptr) {
            if (i == Index) {
                CrvDebugTraceAdapter(
                    adapter, "FcPortHandleVLinkClear: Spurious event: VPortIndex: %d...\n", Index);
            }
            continue;
        }
        // The mark counts only while the reference count is non-zero; one left from a finished
        // recovery does not block a new event. A virtual port that was closed along with the
        // physical port may now get its own event: its local mark is lifted and the unbinding put
        // off earlier is done.
        if (d->vlinkClearHandled && Base->VLinkClearRefCount != 0) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortHandleVLinkClear: Duplicate event: object: %X: DiscoveryId: %d...\n",
                (ULONG)(ULONG_PTR)d, i);
            if (d->vlinkClearLocalEvent) {
                FcPortSetLocalVLinkClear(Base, d, FALSE);
                FcUnBindVportIfBound(Base, d);
            }
            continue;
        }
        // A virtual port that is not logged in has no link to recover. The physical port is reset
        // even so.
        if (i != 0 && !d->fabricLoggedIn) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortHandleVLinkClear: Bypassing recovery for object: %X: DiscoveryId: %d...\n",
                (ULONG)(ULONG_PTR)d, i);
            continue;
        }
        CrvDebugTraceAdapter(
            adapter, "FcPortHandleVLinkClear: Reset discovery for object: %X: DiscoveryId: %d...\n",
            (ULONG)(ULONG_PTR)d, i);
        FcCancelObjectRequest(Base, d);
        d->shared.ops.close(d, FC_CLOSE_LINK_DOWN);
        // Objects swept in by a physical-port event get the local mark, and the one the event
        // names does not. With Index 0, port 0 stays unmarked and port 2 is marked, so port 2 is
        // not unbound yet.
        FcPortSetLocalVLinkClear(Base, d, i != Index);
        if (!d->vlinkClearLocalEvent) {
            FcUnBindVportIfBound(Base, d);
        }
        // One bit per discovery id: id 35 is bit 3 of word 1.
        Base->activeMap[i / 32] &= ~(1U << (i % 32));
        d->shared.linkDownSeen = 1;
        d->vlinkClearHandled = 1;
        Base->VLinkClearRefCount++;
        reset++;
        // A physical-port event asks for one rediscovery, at the first object reset. If the
        // command could not be issued, the next object in the loop tries again.
        if (Index == 0 && !rediscoverIssued) {
            rediscoverIssued = FcPortBindIssueRediscoverFCF(Port, FcPortHandleRediscoverFCF);
        }
    }
    if (reset == 0) {
        return 1;
    }
    // Taken when no recovery is pending yet, so that further events before the due tick do not
    // overwrite the saved count.
    if (!Base->vlinkClearPending) {
        Base->SavedVPIRefCount = (UCHAR)(Base->VpiRefCount + 1);
    }
    // If a rediscovery is under way, its completion sets the due tick, so the delay counts from
    // there. Otherwise it is set here, or the recovery would have nothing to start it.
    if (!rediscoverIssued) {
        Base->vlinkClearPending = 1;
        Base->vlinkClearDueTick = Base->tickCount + FC_VLINK_CLEAR_DELAY_TICKS;
        CrvDebugTraceAdapter(
            adapter,
            "FcPortHandleVLinkClear: Scheduled VLinkClear recovery: VLinkClearDueTime: %d...\n",
            Base->vlinkClearDueTick);
    }
    return 1;
}

// Starts the recovery delay once the rediscovery is done, whatever its status. The link may have
// gone down in the meantime; that has already cancelled the recovery, and setting the pending flag
// now would bring it back.
void FcPortHandleRediscoverFCF(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    UNREFERENCED_PARAMETER(Request);
    CrvDeviceExtension* adapter = Base->f.port->upperContext;
    BaseDiscoveryObject* base = Base->f.baseDiscovery;
    CrvDebugTraceAdapter(adapter, "FcPortHandleRediscoverFCF: Command complete: mbStatus: %X...\n",
                         (ULONG)Status);
    if (base != nullptr && base->shared.linkUp) {
        base->vlinkClearPending = 1;
        base->vlinkClearDueTick = base->tickCount + FC_VLINK_CLEAR_DELAY_TICKS;
        CrvDebugTraceAdapter(
            adapter,
            "FcPortRediscoverFCF: Scheduled VLinkClear recovery: VLinkClearDueTime: %d...\n",
            base->vlinkClearDueTick);
    } else {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortHandleRediscoverFCF: Link down: not scheduling VLinkClear recovery...\n");
    }
}

// ---- the asynchronous-event up-call ----

static void FcFcoeLinkDown(PortObject* Port, BaseDiscoveryObject* Base) {
    CrvDeviceExtension* adapter = Port->upperContext;
    CrvDebugTraceAdapter(adapter,
                         "FcPortFCoEAsynchEventUpCall: Closing discovery for object: %X...\n",
                         (ULONG)(ULONG_PTR)Base);
    CrvDebugTraceAdapter(
        adapter,
        "FcPortFCoEAsynchEventUpCall: Logical link transition to DOWN state: object: %X...\n",
        (ULONG)(ULONG_PTR)Base);
    // The whole state goes down before the close operation is called at the end, so code reached
    // from it already finds the link down and no FCF selected.
    FcFcfOf(Port)->fcfMode = 0;
    Base->shared.linkUp = 0;
    Base->linkUp = 0;
    Base->shared.linkDownSeen = 1;
    // A link loss replaces any virtual-link recovery. With the reference count at 0,
    // vlinkClearHandled marks still set on the discovery objects no longer make a later event look
    // like a duplicate.
    Base->vlinkClearPending = 0;
    Base->vlinkClearRecovering = 0;
    Base->VLinkClearRefCount = 0;
    Base->shared.ops.close(Base, FC_CLOSE_LINK_DOWN);
}

// Begins a new FIP walk; read number 0 is what makes the first captured record reset the table.
static void FcReadFcfTableFromStart(PortObject* Port) {
    FcReadFcfTable(Port, FC_FCF_READ_FROM_START, 0, FcPortHandleBuildFCFTable,
                   "FcPortFCoEAsynchEventUpCall: Failed to initiate ReadFCFTable...\n");
}

// Slot 25 on FCoE ports. Completion path of the mailbox CQ, adapter lock held.
void FcPortFCoEAsynchEventUpCall(PortObject* Port, CrvDeviceExtension* UpperContext, ULONG EventTag,
                                 ULONG Data, ULONG Type) {
    UNREFERENCED_PARAMETER(EventTag);
    CrvDeviceExtension* adapter = UpperContext != nullptr ? UpperContext : Port->upperContext;
    BaseDiscoveryObject* base = FcBaseOfPort(Port);
    Dhi4FcfState* st = FcFcfOf(Port);
    CrvDebugTraceAdapter(
        adapter, "FcPortFCoEAsynchEventUpCall: Called on Asynch Event: EventType: %d...\n", Type);
    if (Type == FC_FCOE_EVENT_LINK_UP) {
        CrvDebugTraceAdapter(adapter, "FcPortFCoEAsynchEventUpCall: EVENT_TYPE_LINK_UP...\n");
        // The base may be missing at link-up. The table is read all the same, and the completion
        // queues a discovery DPC when it finds no base.
        if (base != nullptr) {
            base->shared.linkSpeed = Dhi4AbGetLinkSpeedGbps(Port);
        }
        // Without FIP there are no forwarders to discover, so an entry is first put into the table
        // and then read back by the completion.
        if (!Dhi4AbIsFIPEnabled(Port)) {
            CrvDebugTraceAdapter(
                adapter, "FcPortFCoEAsynchEventUpCall: non-FIP mode: issuing AddFCFTable...\n");
            if (!FcPortBindIssueAddFCFTable(Port, FcPortHandleAddFCFTable)) {
                CrvDebugTraceAdapter(
                    adapter, "FcPortFCoEAsynchEventUpCall: Failed to initiate AddFCFTable...\n");
            }
            return;
        }
        // A table read for an earlier link-up has been started and its selection has not come
        // through yet. The flag goes back to 0 in FcPortContinueFCoEAsynchEvent, and a second read
        // now would double the walk.
        if (base != nullptr && base->expectingFcfFound) {
            CrvDebugTraceAdapter(adapter,
                                 "FcPortFCoEAsynchEventUpCall: FIP mode: Expecting FCF_FOUND...\n");
            return;
        }
        if (base != nullptr) {
            base->expectingFcfFound = 1;
        }
        CrvDebugTraceAdapter(adapter,
                             "FcPortFCoEAsynchEventUpCall: FIP mode: issuing ReadFCFTable...\n");
        FcReadFcfTableFromStart(Port);
        return;
    }
    if (Type == FC_FCOE_EVENT_FCF_FOUND) {
        CrvDebugTraceAdapter(adapter, "FcPortFCoEAsynchEventUpCall: EVENT_TYPE_FCF_FOUND...\n");
        // A new forwarder does not displace one already selected, so a working link is not
        // disturbed.
        if (st->fcfMode) {
            CrvDebugTraceAdapter(adapter, "FcPortFCoEAsynchEventUpCall: FCF already selected...\n");
            return;
        }
        // The table read for the lost FCF starts when its FCFI has been released, so none is
        // started here ahead of it.
        if (base != nullptr && base->fcfLost) {
            CrvDebugTraceAdapter(adapter,
                                 "FcPortFCoEAsynchEventUpCall: Still handling FCF Lost...\n");
            return;
        }
        CrvDebugTraceAdapter(adapter, "FcPortFCoEAsynchEventUpCall: Issuing ReadFCFTable...\n");
        FcReadFcfTableFromStart(Port);
        return;
    }
    // The events handled below act on existing discovery state. Without a base there is none, so
    // they are dropped.
    if (base == nullptr) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortFCoEAsynchEventUpCall: Link has no discovery in process...\n");
        return;
    }
    switch (Type) {
        case FC_FCOE_EVENT_VLINK_CLEAR:
            CrvDebugTraceAdapter(
                adapter, "FcPortFCoEAsynchEventUpCall: EVENT_TYPE_VLINK_CLEAR: PortIndex: %X...\n",
                Data);
            FcPortHandleVLinkClear(Port, base, Data);
            return;
        case FC_FCOE_EVENT_FCF_CHANGED:
            // A changed entry matters only while a forwarder is wanted. It is also ignored while a
            // recovery is scheduled, or while one is running with table reads outstanding, since
            // those may still select one.
            if (st->fcfMode || base->vlinkClearPending ||
                (base->vlinkClearRecovering && Dhi4AbGetFCFReadRef(Port) > 0)) {
                CrvDebugTraceAdapter(
                    adapter,
                    "FcPortFCoEAsynchEventUpCall: FCF_CHANGE: FCF selected or selection in progress...\n");
                return;
            }
            CrvDebugTraceAdapter(
                adapter,
                "FcPortFCoEAsynchEventUpCall: FCF_CHANGE: possible new FCF: issuing ReadFCFTable...\n");
            FcReadFcfTableFromStart(Port);
            return;
        case FC_FCOE_EVENT_FCF_LOST:
            // The recovery makes its own selection from a fresh table, so a loss reported in the
            // middle of it needs no separate handling.
            if (base->vlinkClearRecovering) {
                CrvDebugTraceAdapter(
                    adapter,
                    "FcPortFCoEAsynchEventUpCall: VLINK_CLEAR recovery in progress: FCF state change ignored...\n");
                return;
            }
            if (!st->fcfMode || base->vlinkClearPending) {
                CrvDebugTraceAdapter(
                    adapter,
                    "FcPortFCoEAsynchEventUpCall: FCF_LOST: FCF not selected or selection in progress...\n");
                return;
            }
            // The event names an FCF index, so the VLAN bits are masked off: with fcfInfo at
            // 0x642, an event for 2 is acted on and one for 1 leaves the link alone.
            if (Data != (ULONG)(st->fcfInfo & FC_FCF_INFO_INDEX_MASK)) {
                CrvDebugTraceAdapter(
                    adapter,
                    "FcPortFCoEAsynchEventUpCall: FCF_LOST: FCFIndex: %d: Current FCF: %d unaffected ...\n",
                    Data, (ULONG)(st->fcfInfo & FC_FCF_INFO_INDEX_MASK));
                return;
            }
            CrvDebugTraceAdapter(
                adapter,
                "FcPortFCoEAsynchEventUpCall: FCF_LOST: FCFIndex: %d: unavailable: issuing ReadFCFTable...\n",
                Data);
            // Set before the link is taken down, because closing can lead to the FCFI's release,
            // and it is there that the flag is checked and the new table read is issued.
            base->fcfLost = 1;
            FcFcoeLinkDown(Port, base);
            return;
        default:
            CrvDebugTraceAdapter(adapter,
                                 "FcPortFCoEAsynchEventUpCall: Logical link DOWN event...\n");
            // Event types not named above are taken as link down. If the link is already down,
            // discovery is not closed a second time.
            if (!base->shared.linkUp) {
                CrvDebugTraceAdapter(
                    adapter,
                    "FcPortFCoEAsynchEventUpCall: Logical link already DOWN: object: %X...\n",
                    (ULONG)(ULONG_PTR)base);
                return;
            }
            FcFcoeLinkDown(Port, base);
            return;
    }
}
