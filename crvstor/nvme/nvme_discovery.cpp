// NVMe discovery's subsystem lists: the NVMe nodes a discovery log adds for the discovery
// object's NVMe targets, and those the administrator configured. Runs in discovery completions,
// serialised per discovery object; reads the log and the table as outside input, bounded.
#include "crvstor/nvme/nvme_discovery.h"

#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"

namespace {

// Turns two lists of subsystems into NVMe nodes on the targets already known to a discovery
// object. NvmApplyDiscoveryLog reads a log page and picks targets by transport address, while
// FcPortNvmeCheckSubSysTable reads the configured table and picks them by WWPN and WWNN. Both hand
// a match function to NvdAddToTargets, which walks the target list and adds what is not there yet.
// Applying the same list again therefore adds no second node.
#define NVD_LOG_HEADER_BYTES 1024
#define NVD_LOG_ENTRY_BYTES 1024
#define NVD_LOG_NUMREC 8
#define NVD_ENTRY_TRTYPE 0
#define NVD_ENTRY_ADRFAM 1
#define NVD_ENTRY_SUBTYPE 2
#define NVD_ENTRY_PORTID 4
#define NVD_ENTRY_CNTLID 6
#define NVD_ENTRY_ASQSZ 8
#define NVD_ENTRY_SUBNQN 256
#define NVD_ENTRY_TRADDR 512
#define NVD_FIELD_BYTES 256
#define NVD_TRTYPE_FC 2
#define NVD_ADRFAM_FC 4
#define NVD_SUBTYPE_NVM 2

CHAR NvdLower(CHAR c) {
    return (c >= 'A' && c <= 'Z') ? (CHAR)(c - 'A' + 'a') : c;
}

// Compares at most Capacity characters and stops at a shared terminator. Strings that agree over
// the whole capacity count as equal even without one.
BOOLEAN NvdSameIgnoringCase(const CHAR* Left, const CHAR* Right, ULONG Capacity) {
    for (ULONG i = 0; i < Capacity; i++) {
        if (NvdLower(Left[i]) != NvdLower(Right[i])) {
            return FALSE;
        }
        if (Left[i] == '\0') {
            return TRUE;
        }
    }
    return TRUE;
}

// Adds the subsystem to every NVMe target of the object that Match accepts, unless a node with
// that SUBNQN and requested controller id is there already.
template <typename MATCH>
ULONG NvdAddToTargets(FcDiscoveryObject* Discovery, MATCH Match, const CHAR* SubNqn,
                      USHORT ControllerId, USHORT QueueSize, const USHORT* PortId) {
    ULONG added = 0;
    PLIST_ENTRY head = &Discovery->nvmeTargetNodes;
    for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink) {
        FcNodeObject* target = CONTAINING_RECORD(e, FcNodeObject, nvmeTargetLinks);
        // The search is per target, so one subsystem reached through two targets gets a node under
        // each.
        if (!Match(target) || FcPortNvmeFindNvmeNode(target, SubNqn, ControllerId, FALSE)) {
            continue;
        }
        // A failed add is not counted, and the walk goes on with the next target.
        if (FcPortNvmeAddNvmeNode(target, SubNqn, ControllerId, QueueSize, PortId)) {
            added++;
        }
    }
    return added;
}

}  // namespace

ULONG NvmApplyDiscoveryLog(FcDiscoveryObject* Discovery, const UCHAR* Log, ULONG Length) {
    // Without a full header the record count cannot be relied on, and the subtraction below would
    // wrap.
    if (Length < NVD_LOG_HEADER_BYTES) {
        return 0;
    }
    ULONG records = NvmGetLe32(Log + NVD_LOG_NUMREC);
    // Counts whole entries only, as the division drops a partial one: 36864 bytes leave room for
    // 35. The count in the log is cut to this, so the loop stays inside Length.
    ULONG room = (Length - NVD_LOG_HEADER_BYTES) / NVD_LOG_ENTRY_BYTES;
    if (records > room) {
        records = room;
    }
    if (records > CRV_NVME_DISCOVERY_LOG_RECORDS) {
        records = CRV_NVME_DISCOVERY_LOG_RECORDS;
    }
    ULONG added = 0;
    for (ULONG i = 0; i < records; i++) {
        const UCHAR* entry = Log + NVD_LOG_HEADER_BYTES + i * NVD_LOG_ENTRY_BYTES;
        // Only NVM subsystems reached over Fibre Channel are taken; a referral to another
        // discovery service, for example, is skipped.
        if (entry[NVD_ENTRY_TRTYPE] != NVD_TRTYPE_FC || entry[NVD_ENTRY_ADRFAM] != NVD_ADRFAM_FC ||
            entry[NVD_ENTRY_SUBTYPE] != NVD_SUBTYPE_NVM) {
            continue;
        }
        CHAR traddr[CRV_NVME_TRADDR_CHARS + 1];
        NvmCopyText(traddr, sizeof(traddr), (const CHAR*)entry + NVD_ENTRY_TRADDR, NVD_FIELD_BYTES);
        CHAR subNqn[CRV_NVME_SUBNQN_LENGTH];
        NvmCopyText(subNqn, sizeof(subNqn), (const CHAR*)entry + NVD_ENTRY_SUBNQN, NVD_FIELD_BYTES);
        USHORT portId = NvmGetLe16(entry + NVD_ENTRY_PORTID);
        added += NvdAddToTargets(
            Discovery,
            [&](FcNodeObject* Target) {
                // Case is ignored because the hex digits in an address may come in either case.
                return NvdSameIgnoringCase(Target->nvmeTransportAddress, traddr, sizeof(traddr));
            },
            subNqn, NvmGetLe16(entry + NVD_ENTRY_CNTLID), NvmGetLe16(entry + NVD_ENTRY_ASQSZ),
            &portId);
    }
    return added;
}

void FcPortNvmeCheckSubSysTable(FcDiscoveryObject* Discovery) {
    CrvDeviceExtension* adapter = Discovery->shared.port->upperContext;
    UCHAR count = 0;
    CrvNvmeSubsystemEntry* table = CrvNvmeGetSubSysTable(adapter, &count);
    if (table == nullptr) {
        CrvDebugTraceAdapter(adapter, "FcPortNvmeLookupSubSys: No Nvme Subsys table (DiscObj %X)\n",
                             (ULONG)(ULONG_PTR)Discovery);
        return;
    }
    // The reported count is also capped at the table's capacity.
    for (ULONG i = 0; i < count && i < CRV_NVME_SUBSYSTEM_ENTRIES; i++) {
        const CrvNvmeSubsystemEntry* entry = &table[i];
        NvdAddToTargets(
            Discovery,
            [&](FcNodeObject* Target) {
                // RtlCompareMemory returns the number of leading bytes that match, so 8 means
                // equal. Both names must agree.
                return RtlCompareMemory(Target->wwpn, entry->targetWwpn, 8) == 8 &&
                       RtlCompareMemory(Target->wwnn, entry->wwnn, 8) == 8;
            },
            entry->subNqn, entry->controllerId, entry->sqSize, nullptr);
    }
}
