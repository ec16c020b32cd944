// SCSI address binding: gives FCP targets a (path, target) address from the persistent binding
// table, automatic mapping, the boot-from-SAN description or a previous node, and keeps the SCSI
// table and the two path masks. Adapter lock held; no allocation, no Storport call.
#include "crvstor/bridge/scsi_address.h"

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/bridge_hostif.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"

namespace {

#define SAD_EVENT_ADDRESS_ASSIGNED 229
#define SAD_EVENT_ADDRESS_FAILED 230
#define SAD_REPORT_ADDRESS_ASSIGNED 0xA2
#define SAD_REPORT_SEVERITY 1
// Serves both as the number of table entries SadLoopId searches and as its not-found result, so a
// valid loop ID is 0 to 125 and callers test for a value below this one.
#define SAD_LOOP_IDS 126
#define SAD_DID_AREA_DOMAIN 0x00FFFF00  // zero for a loop AL_PA

// Auto-mapping states of CrvBindAssignSCSIAddress.
#define SAD_STATE_TABLE_ONLY 0
#define SAD_STATE_AUTOMATIC 1
#define SAD_STATE_BOOT_TARGET 2

// Target map entry flags.
#define SAD_MAP_PRESENT 0x01
// Contains the SAD_MAP_PRESENT bit, so a logged-in entry also reads as present. A logged-in,
// table-bound FCP target that holds an address shows 0x03 | 0x10 | 0x20 = 0x33.
#define SAD_MAP_LOGGED_IN 0x03
#define SAD_MAP_NO_ADDRESS 0x08
#define SAD_MAP_BOUND 0x10
#define SAD_MAP_FCP_TARGET 0x20

}  // namespace

// Used while CrvDriver.alpaScanTable is null. SadLoopId reads the first 126 entries, so the two
// trailing 0xF0 bytes are padding that is not searched; a table put in its place needs at least
// 126 entries, and its order decides the target numbers given to loop devices.
const UCHAR CrvLoopIdTable[128] = {
    0xEF, 0xE8, 0xE4, 0xE2, 0xE1, 0xE0, 0xDC, 0xDA, 0xD9, 0xD6, 0xD5, 0xD4, 0xD3, 0xD2, 0xD1, 0xCE,
    0xCD, 0xCC, 0xCB, 0xCA, 0xC9, 0xC7, 0xC6, 0xC5, 0xC3, 0xBC, 0xBA, 0xB9, 0xB6, 0xB5, 0xB4, 0xB3,
    0xB2, 0xB1, 0xAE, 0xAD, 0xAC, 0xAB, 0xAA, 0xA9, 0xA7, 0xA6, 0xA5, 0xA3, 0x9F, 0x9E, 0x9D, 0x9B,
    0x98, 0x97, 0x90, 0x8F, 0x88, 0x84, 0x82, 0x81, 0x80, 0x7C, 0x7A, 0x79, 0x76, 0x75, 0x74, 0x73,
    0x72, 0x71, 0x6E, 0x6D, 0x6C, 0x6B, 0x6A, 0x69, 0x67, 0x66, 0x65, 0x63, 0x5C, 0x5A, 0x59, 0x56,
    0x55, 0x54, 0x53, 0x52, 0x51, 0x4E, 0x4D, 0x4C, 0x4B, 0x4A, 0x49, 0x47, 0x46, 0x45, 0x43, 0x3C,
    0x3A, 0x39, 0x36, 0x35, 0x34, 0x33, 0x32, 0x31, 0x2E, 0x2D, 0x2C, 0x2B, 0x2A, 0x29, 0x27, 0x26,
    0x25, 0x23, 0x1F, 0x1E, 0x1D, 0x1B, 0x18, 0x17, 0x10, 0x0F, 0x08, 0x04, 0x02, 0x01, 0xF0, 0xF0,
};

// The SCSI table is flat, one byte per address, with all targets of a path side by side: path 1,
// target 3 is entry CRV_SCSI_TARGETS + 3. Nothing is checked here, so SadInRange has to pass
// before the result is used as an index.
static ULONG SadIndex(USHORT Address) {
    return (ULONG)CRV_SCSI_ADDRESS_PATH(Address) * CRV_SCSI_TARGETS +
           CRV_SCSI_ADDRESS_TARGET(Address);
}

static BOOLEAN SadInRange(USHORT Address) {
    return CRV_SCSI_ADDRESS_PATH(Address) < CRV_SCSI_PATHS &&
           CRV_SCSI_ADDRESS_TARGET(Address) < CRV_SCSI_TARGETS;
}

// Reads four bytes as a big-endian number whatever the host's byte order: 0x21 0x00 0x00 0x05
// gives 0x21000005. Index + 3 must still lie inside the buffer; the callers pass 0 and 4 on
// eight-byte names.
static ULONG SadWord(const UCHAR* Bytes, ULONG Index) {
    return ((ULONG)Bytes[Index] << 24) | ((ULONG)Bytes[Index + 1] << 16) |
           ((ULONG)Bytes[Index + 2] << 8) | Bytes[Index + 3];
}

static BOOLEAN SadHasTable(CrvDeviceExtension* Adapter) {
    return Adapter->bindingTable.entries != nullptr && Adapter->bindingTable.count != 0;
}

// A node without an owner counts as discovery ID 0, which the callers take for the physical port.
// Only those nodes may use the persistent binding table.
static USHORT SadDiscoveryId(FcNodeObject* Node) {
    return Node->owner != nullptr ? Node->owner->discoveryId : 0;
}

// Follows the owner without a null test, unlike SadDiscoveryId, so the node must already belong to
// a discovery object.
static CrvDeviceExtension* SadAdapterOf(FcNodeObject* Node) {
    return Node->owner->shared.port->upperContext;
}

// The flag decides, not the address value, because path 0, target 0 is itself a valid address.
static BOOLEAN SadHoldsAddress(FcNodeObject* Node) {
    return (Node->flags & FC_NODE_SCSI_ADDRESS_HELD) != 0;
}

// Writes the address and its held flag together, since the rest of the code trusts scsiAddress
// only when the flag is set. It does not touch the SCSI table: the caller must have the table
// entry marked, or take it over from another node.
static void SadSetAddress(FcNodeObject* Node, USHORT Address) {
    Node->scsiAddress = Address;
    Node->flags |= FC_NODE_SCSI_ADDRESS_HELD;
}

// Claims an address for one owner. FALSE covers both an address out of range and one already
// taken, so a second claim of the same address fails and callers can use the result as their test
// for a free slot.
BOOLEAN CrvBindAddScsiAddress(CrvDeviceExtension* Adapter, USHORT Address) {
    ULONG path = CRV_SCSI_ADDRESS_PATH(Address);
    ULONG target = CRV_SCSI_ADDRESS_TARGET(Address);
    // The range test must stay first: it keeps SadIndex from reaching outside the table.
    if (!SadInRange(Address) || Adapter->scsiTable[SadIndex(Address)] != 0) {
        CrvDebugTraceAdapter(
            Adapter, "CrvBindAddScsiAddress: Unable to add Path:%d Target:%d to SCSI table...\n",
            path, target);
        return FALSE;
    }
    CrvDebugTraceAdapter(Adapter,
                         "CrvBindAddScsiAddress: Adding Path:%d Target:%d to SCSI table...\n", path,
                         target);
    Adapter->scsiTable[SadIndex(Address)] = 1;
    return TRUE;
}

// Frees the table entry only. A node still holding the address keeps its flag, and the path stays
// in whichever path mask it joined, so the path does not change kind when its last target goes.
BOOLEAN CrvBindDeleteScsiAddress(CrvDeviceExtension* Adapter, USHORT Address) {
    if (!SadInRange(Address) || Adapter->scsiTable[SadIndex(Address)] == 0) {
        return FALSE;
    }
    CrvDebugTraceAdapter(
        Adapter, "CrvBindDeleteScsiAddress: Removing Path:%d: Target:%d from SCSI table...\n",
        (ULONG)CRV_SCSI_ADDRESS_PATH(Address), (ULONG)CRV_SCSI_ADDRESS_TARGET(Address));
    Adapter->scsiTable[SadIndex(Address)] = 0;
    return TRUE;
}

// The first free target of a path, from FirstTarget on; 0xFF when the path is full.
static ULONG SadFreeTarget(CrvDeviceExtension* Adapter, ULONG Path, ULONG FirstTarget) {
    for (ULONG t = FirstTarget; t < CRV_SCSI_TARGETS; t++) {
        if (Adapter->scsiTable[Path * CRV_SCSI_TARGETS + t] == 0) {
            return t;
        }
    }
    return 0xFF;
}

// The first free address on the paths of one kind, walked from First by Step (+1 or -1) and
// stopping at the first path the other kind holds; the path joins Own. A boot-from-SAN target
// keeps path 0, target 0 out of the normal search.
static BOOLEAN SadSearch(CrvDeviceExtension* Adapter, LONG First, LONG Step, USHORT Other,
                         PUSHORT Own, BOOLEAN KeepBootAddress, PUSHORT Address) {
    // The walk ends at the first path of the other kind instead of skipping over it. With a
    // Hyper-V mask of 0x2, the normal search looks at path 0, stops at path 1 and fails if path 0
    // is full, even when higher paths have room.
    for (LONG p = First; p >= 0 && p < CRV_SCSI_PATHS && !(Other & (1u << p)); p += Step) {
        ULONG first = (p == 0 && KeepBootAddress && Adapter->bootDevice.enabled) ? 1 : 0;
        ULONG t = SadFreeTarget(Adapter, (ULONG)p, first);
        // The result is only a proposal: the path joins the mask here, but the table entry stays
        // clear until CrvBindAddScsiAddress marks it. Two searches without that step in between
        // return the same address.
        if (t != 0xFF) {
            *Address = CRV_SCSI_ADDRESS(p, t);
            *Own |= (USHORT)(1u << p);
            return TRUE;
        }
    }
    return FALSE;
}

// Normal targets fill the paths upward from 0 while Hyper-V targets fill them downward from the
// last one. Each search passes the other's mask as its barrier, so a path never serves both kinds
// through these two functions.
BOOLEAN CrvBindGetNextFreeAddr(CrvDeviceExtension* Adapter, PUSHORT Address) {
    CrvBridgeIoState* io = &Adapter->ioState;
    if (SadSearch(Adapter, 0, 1, io->hyperVPathMask, &io->normalPathMask, TRUE, Address)) {
        return TRUE;
    }
    CrvDebugTraceAdapter(
        Adapter, "CrvBindGetNextFreeAddr: No SCSI addresses are available: table is full...\n");
    return FALSE;
}

BOOLEAN CrvBindGetNextHyperVAddr(CrvDeviceExtension* Adapter, PUSHORT Address) {
    CrvBridgeIoState* io = &Adapter->ioState;
    if (SadSearch(Adapter, CRV_SCSI_PATHS - 1, -1, io->normalPathMask, &io->hyperVPathMask, FALSE,
                  Address)) {
        return TRUE;
    }
    CrvDebugTraceAdapter(
        Adapter, "CrvBindGetNextHyperVAddr: No SCSI addresses are available: table is full...\n");
    return FALSE;
}

static USHORT SadEntryAddress(const CrvBindingEntry* Entry) {
    return CRV_SCSI_ADDRESS(Entry->path, Entry->target);
}

// Returns the first entry that has a SCSI ID and the same DID; later duplicates are ignored. On a
// miss Address is left as the caller set it.
BOOLEAN CrvBindScanByDid(CrvDeviceExtension* Adapter, CrvBindingTable* Table, ULONG Did,
                         PUSHORT Address) {
    UNREFERENCED_PARAMETER(Adapter);
    for (ULONG i = 0; Table->entries != nullptr && i < Table->count; i++) {
        CrvBindingEntry* e = &Table->entries[i];
        ULONG bound;
        // For a DID binding the first four identity bytes hold the DID in host byte order. Copying
        // them out avoids relying on the alignment of the byte array.
        CrvSanityMemCopy(&bound, e->identity, sizeof(bound));
        if ((e->flags & CRV_BIND_SCSI_ID) && bound == Did) {
            *Address = SadEntryAddress(e);
            return TRUE;
        }
    }
    return FALSE;
}

BOOLEAN CrvBindScanByWWN(CrvDeviceExtension* Adapter, CrvBindingTable* Table, const UCHAR* Wwn,
                         PUSHORT Address) {
    CrvDebugTraceAdapter(Adapter, "CrvBindScanByWWN: Port count: %d...\n", (ULONG)Table->count);
    CrvDebugTraceAdapter(Adapter, "CrvBindScanByWWN: IEEE WWN: %X:%X:%X:%X:%X:%X...\n", Wwn[2],
                         Wwn[3], Wwn[4], Wwn[5], Wwn[6], Wwn[7]);
    CrvDebugTraceAdapter(Adapter, "CrvBindScanByWWN: Extended WWN: %X:%X...\n", Wwn[0], Wwn[1]);
    for (ULONG i = 0; Table->entries != nullptr && i < Table->count; i++) {
        CrvBindingEntry* e = &Table->entries[i];
        // An entry without a SCSI ID has no usable path and target, so it must not match even if
        // its name does.
        if (!(e->flags & CRV_BIND_SCSI_ID)) {
            continue;
        }
        const UCHAR* id = e->identity;
        CrvDebugTraceAdapter(Adapter, "CrvBindScanByWWN: Map entry: High part: %X:%X:%X:%X...\n",
                             id[0], id[1], id[2], id[3]);
        CrvDebugTraceAdapter(Adapter, "CrvBindScanByWWN: Map entry: Low part: %X:%X:%X:%X...\n",
                             id[4], id[5], id[6], id[7]);
        CrvDebugTraceAdapter(Adapter, "CrvBindScanByWWN: ID: %X:%X...\n", (ULONG)e->path,
                             (ULONG)e->target);
        // All eight bytes must agree, and the first match wins. As in the DID scan, Address stays
        // untouched when nothing matches.
        if (CrvSanityMemCompare(id, Wwn, FC_WWN_SIZE) == 0) {
            *Address = SadEntryAddress(e);
            return TRUE;
        }
    }
    return FALSE;
}

// The binding-table lookup of a bind type: WWN for bind type 2, DID for 1, none for Hyper-V.
static BOOLEAN SadLookUp(CrvDeviceExtension* Adapter, FcNodeObject* Node, UCHAR BindType,
                         PUSHORT Address) {
    if (!SadHasTable(Adapter) || BindType == CRV_BIND_TYPE_HYPERV) {
        return FALSE;
    }
    if (BindType == CRV_BIND_TYPE_WWN) {
        return CrvBindScanByWWN(Adapter, &Adapter->bindingTable, Node->abstractionName, Address);
    }
    return CrvBindScanByDid(Adapter, &Adapter->bindingTable, Node->did, Address);
}

// Loop ID of an AL_PA in the scan order chosen at start (descending until then); SAD_LOOP_IDS
// when the AL_PA is not a valid one.
static ULONG SadLoopId(UCHAR AlPa) {
    // The position in the table becomes the target number, so the same AL_PA maps to a different
    // target under a different scan order.
    const UCHAR* table =
        CrvDriver.alpaScanTable != nullptr ? CrvDriver.alpaScanTable : CrvLoopIdTable;
    for (ULONG i = 0; i < SAD_LOOP_IDS; i++) {
        if (table[i] == AlPa) {
            return i;
        }
    }
    return SAD_LOOP_IDS;
}

// Works in three steps: choose a state, find an address for it, then reserve and store it. The
// node receives the address, its held flag and mapped only at the end, so a FALSE return leaves
// those as they were; persistentlyBound, however, is already cleared. The boot target overrides
// the AutoMap choice.
BOOLEAN CrvBindAssignSCSIAddress(CrvDeviceExtension* Adapter, FcNodeObject* Node, UCHAR BindType,
                                 BOOLEAN AutoMap) {
    CrvBootDevice* boot = &Adapter->bootDevice;
    BOOLEAN physical = SadDiscoveryId(Node) == 0;
    ULONG state = AutoMap ? SAD_STATE_AUTOMATIC : SAD_STATE_TABLE_ONLY;
    // Boot matching is limited to the physical port: a node found through a virtual port is
    // handled as an ordinary one even if its name or DID equals the boot device's.
    if (boot->enabled && physical) {
        BOOLEAN isBoot = BindType == CRV_BIND_TYPE_WWN
                             ? CrvSanityMemCompare(Node->abstractionName, boot->wwpn, 8) == 0
                             : Node->did == boot->did;
        if (isBoot) {
            state = SAD_STATE_BOOT_TARGET;
        }
    }
    USHORT address = CRV_SCSI_ADDRESS_NONE;
    // Has to be cleared before the lookup, because the reservation step further down reads it to
    // learn whether the address came from the binding table.
    Node->persistentlyBound = 0;
    switch (state) {
        case SAD_STATE_TABLE_ONLY:
            if (!SadHasTable(Adapter)) {
                CrvDebugTraceAdapter(
                    Adapter,
                    "CrvBindAssignSCSIAddress: AUTOmap DISabled without persistent binding table...\n");
                return FALSE;
            }
            // With automatic mapping off, the table is the only source of addresses. Nodes of a
            // virtual port may not use it and therefore get none here.
            if (!physical || !SadLookUp(Adapter, Node, BindType, &address)) {
                return FALSE;
            }
            CrvDebugTraceAdapter(
                Adapter, "CrvBindAssignSCSIAddress: Node: %X persistently bound to: %X...\n",
                (ULONG)(ULONG_PTR)Node, (ULONG)address);
            Node->persistentlyBound = 1;
            break;
        case SAD_STATE_AUTOMATIC:
            // The table comes before the free search, so a bound target gets its configured
            // address even with automatic mapping on. Nodes of a virtual port go straight to the
            // search.
            if (physical && SadLookUp(Adapter, Node, BindType, &address)) {
                Node->persistentlyBound = 1;
            } else if (BindType == CRV_BIND_TYPE_HYPERV
                           ? !CrvBindGetNextHyperVAddr(Adapter, &address)
                           : !CrvBindGetNextFreeAddr(Adapter, &address)) {
                return FALSE;
            }
            break;
        default:  // the boot target
            if (SadLookUp(Adapter, Node,
                          BindType == CRV_BIND_TYPE_WWN ? CRV_BIND_TYPE_WWN : CRV_BIND_TYPE_DID,
                          &address)) {
                Node->persistentlyBound = 1;
            } else {
                // The fallback for a boot target without a binding is the address SadSearch holds
                // back for it. It is not marked as bound, so it still has to be reserved below,
                // and the assignment fails if another node already has it.
                address = CRV_SCSI_ADDRESS(0, 0);
            }
            break;
    }
    if (boot->enabled && physical && boot->did != 0 && (boot->did & SAD_DID_AREA_DOMAIN) == 0) {
        ULONG loopId = SadLoopId((UCHAR)Node->did);
        // When the boot device's DID is a bare AL_PA, every physical-port node that also has one
        // is placed on path 0 at its loop ID, not just the boot target. This replaces whatever the
        // switch chose: an AL_PA at table position 5 gets path 0, target 5.
        if (loopId < SAD_LOOP_IDS && (Node->did & SAD_DID_AREA_DOMAIN) == 0) {
            address = CRV_SCSI_ADDRESS(0, loopId);
            Node->persistentlyBound = 1;
            // Marked here because setting persistentlyBound makes the common reservation step
            // below pass this node by.
            CrvBindAddScsiAddress(Adapter, address);
            CrvDebugTraceAdapter(
                Adapter, "CrvBindAssignSCSIAddress: Overriding auto portUpperAddr with: %X...\n",
                (ULONG)address);
        }
    }
    // Addresses from the binding table were marked when CrvBindUpdateScsiTable loaded it, so
    // claiming them again would fail. Only searched addresses and the boot fallback are claimed
    // here. The table must therefore be loaded before nodes are assigned, or the search could hand
    // out a bound address.
    if (!Node->persistentlyBound && !CrvBindAddScsiAddress(Adapter, address)) {
        CrvDebugTraceAdapter(Adapter, "CrvBindAssignSCSIAddress: Unable to add address: %X...\n",
                             (ULONG)address);
        return FALSE;
    }
    CrvDebugTraceAdapter(Adapter,
                         "CrvBindAssignSCSIAddress: Assigning address: %X to node: %X...\n",
                         (ULONG)address, (ULONG)(ULONG_PTR)Node);
    SadSetAddress(Node, address);
    Node->mapped = 1;
    return TRUE;
}

// Moves an address from an earlier node object with the same DID to the new one, so a target that
// returns keeps its path and target. The SCSI table needs no change, because the entry stays taken
// and only its holder differs. The halted and bound states move along with it.
BOOLEAN CrvBindAssignByPreviousNode(CrvDeviceExtension* Adapter, FcNodeObject* Node) {
    for (ULONG i = 0; i < CRV_LUN_CONTEXTS; i++) {
        LunContext* lun = &Adapter->lunContexts[i];
        FcNodeObject* previous = (FcNodeObject*)lun->previousNode;
        if (previous == nullptr || previous == Node || previous->did != Node->did) {
            continue;
        }
        CrvDebugTraceAdapter(
            Adapter,
            "CrvBindAssignByPreviousNode: Assigning address: %X to node: %X Halted %d...\n",
            (ULONG)previous->scsiAddress, (ULONG)(ULONG_PTR)Node, (ULONG)previous->bridgeHalted);
        SadSetAddress(Node, previous->scsiAddress);
        Node->mapped = 1;
        Node->bridgeHalted = previous->bridgeHalted;
        Node->persistentlyBound = previous->persistentlyBound;
        // The old node must give up the address completely; otherwise two nodes would claim the
        // same path and target. Clearing previousNode also keeps a later call from moving it a
        // second time.
        previous->scsiAddress = CRV_SCSI_ADDRESS_NONE;
        previous->flags &= (UCHAR)~FC_NODE_SCSI_ADDRESS_HELD;
        previous->bridgeHalted = 0;
        previous->persistentlyBound = 0;
        lun->previousNode = nullptr;
        return TRUE;
    }
    return FALSE;
}

// With Assign set, the node is mapped at the address and counts as bound; without it, the node
// only holds the address as a default and stays unmapped. A node can go from defaulted to mapped
// by a second call with the same address.
BOOLEAN CrvBindAssignDynamicAddress(CrvDeviceExtension* Adapter, FcNodeObject* Node, USHORT Address,
                                    BOOLEAN Assign) {
    // A node already at this address must skip the claim, since its own table entry would make
    // CrvBindAddScsiAddress fail.
    BOOLEAN holds =
        SadHoldsAddress(Node) && Node->scsiAddress == Address && (Node->mapped || Node->defaulted);
    if (!holds && !CrvBindAddScsiAddress(Adapter, Address)) {
        return FALSE;
    }
    SadSetAddress(Node, Address);
    if (Assign) {
        CrvDebugTraceAdapter(Adapter,
                             "CrvBindAssignDynamicAddress: Assigning address: %X to node: %X...\n",
                             (ULONG)Address, (ULONG)(ULONG_PTR)Node);
        Node->mapped = 1;
        Node->defaulted = 0;
        Node->persistentlyBound = 1;
    } else {
        CrvDebugTraceAdapter(Adapter,
                             "CrvBindAssignDynamicAddress: Defaulting address: %X to node: %X...\n",
                             (ULONG)Address, (ULONG)(ULONG_PTR)Node);
        Node->mapped = 0;
        Node->defaulted = 1;
        Node->persistentlyBound = 0;
    }
    return TRUE;
}

// Tries every address from path 0, target 0 upward and keeps the first one that can be claimed,
// without consulting the path masks. There is no result: if the table is full, the node is left
// unchanged.
void CrvBindAssignDefaultAddress(CrvDeviceExtension* Adapter, FcNodeObject* Node) {
    for (ULONG p = 0; p < CRV_SCSI_PATHS; p++) {
        for (ULONG t = 0; t < CRV_SCSI_TARGETS; t++) {
            if (CrvBindAssignDynamicAddress(Adapter, Node, CRV_SCSI_ADDRESS(p, t), FALSE)) {
                return;
            }
        }
    }
}

// Target receives the address, while Node supplies the adapter, the bind mode and the identity
// written to the log. CrvBridgeAssignNode passes the same node for both.
BOOLEAN CrvBridgeAssignAddr(FcNodeObject* Node, FcNodeObject* Target) {
    CrvDeviceExtension* adapter = SadAdapterOf(Node);
    BOOLEAN autoMap = adapter->autoMapEffective != 0;
    UCHAR mode = Node->owner != nullptr ? Node->owner->shared.bindMode : CRV_BIND_MODE_NONE;
    // When booting from SAN without automatic mapping, the way the boot device is identified
    // replaces the port's bind mode, so that the boot target can be recognised by the same key.
    if (adapter->bootDevice.enabled && !autoMap) {
        mode = adapter->bootDevice.byWwpn ? CRV_BIND_MODE_WWPN : CRV_BIND_MODE_DID;
    }
    // NVMe over FC is not configured on any port yet: the NVMe assignment is never chosen.
    BOOLEAN done;
    switch (mode) {
        // Only DID mode looks for a previous node first, because CrvBindAssignByPreviousNode
        // matches on the DID.
        case CRV_BIND_MODE_DID:
            done = CrvBindAssignByPreviousNode(adapter, Target) ||
                   CrvBindAssignSCSIAddress(adapter, Target, CRV_BIND_TYPE_DID, autoMap);
            break;
        case CRV_BIND_MODE_HYPERV:
            // Always asks for automatic mapping: the table lookup is refused for this bind type,
            // so the search is its only source of an address.
            done = CrvBindAssignSCSIAddress(adapter, Target, CRV_BIND_TYPE_HYPERV, TRUE);
            break;
        default:
            done = CrvBindAssignSCSIAddress(adapter, Target, CRV_BIND_TYPE_WWN, autoMap);
            break;
    }
    ULONG name0 = SadWord(Node->abstractionName, 0);
    ULONG name1 = SadWord(Node->abstractionName, 4);
    if (!done) {
        CrvDebugTraceAdapter(
            adapter,
            "CrvBridgeAssignAddr: Failed to assign SCSI address to DID: %X (FcNode %X AssignNode %X)...\n",
            Node->did, (ULONG)(ULONG_PTR)Node, (ULONG)(ULONG_PTR)Target);
        CrvStorEventLog(adapter, SAD_EVENT_ADDRESS_FAILED, name0, name1, Node->did, 0);
        return FALSE;
    }
    USHORT address = Target->scsiAddress;
    CrvDebugTraceAdapter(adapter, "CrvBridgeAssignAddr: Assigned SCSI address: %X to DID: %X...\n",
                         (ULONG)address, Node->did);
    CrvStorEventLog(adapter, SAD_EVENT_ADDRESS_ASSIGNED, address, name0, name1, Node->did);
    ULONG target = CRV_SCSI_ADDRESS_TARGET(address);
    // Packs the target into the top byte and the low 16 bits of the DID below it. Target 3 with
    // DID 0x010500 gives 0x030500 << 8 = 0x03050000; the path and the DID's top byte are not
    // included.
    CrvBridgeReportError(adapter, SAD_REPORT_SEVERITY, SAD_REPORT_ADDRESS_ASSIGNED,
                         ((target << 16) | (Node->did & 0xFFFF)) << 8);
    return TRUE;
}

// TRUE means an address was assigned by this call. A node that already holds one returns FALSE, as
// does a node that is not an FCP target, so FALSE alone does not mean that the node has no
// address.
BOOLEAN CrvBridgeAssignNode(FcDiscoveryObject* Discovery, FcNodeObject* Node) {
    CrvDeviceExtension* adapter = SadAdapterOf(Node);
    CrvDebugTraceAdapter(
        adapter, "CrvBridgeAssignNode: Assignment requested for DID: %X: Mode: %X Assigned %X...\n",
        Node->did, (ULONG)Discovery->shared.bindMode, (ULONG)Node->mapped);
    CrvDebugTraceAdapter(
        adapter,
        "CrvBridgeAssignNode: Node: %X: Attributes: PortLogin: %d: ProcessLogin: %d: Adisc: %d...\n",
        (ULONG)(ULONG_PTR)Node, (ULONG)Node->PortLogin, (ULONG)Node->ProcessLogin,
        (ULONG)Node->Adisc);
    BOOLEAN assigned = FALSE;
    if (Node->TypeMask & FC_TYPE_FCP_TARGET) {
        if (!SadHoldsAddress(Node)) {
            Node->scsiFlags = 0;
            Node->nodeTimer = 0;
            Node->scsiReserved[0] = 0;
            assigned = CrvBridgeAssignAddr(Node, Node);
        } else {
            CrvDebugTraceAdapter(
                adapter,
                "CrvBridgeAssignNode: Previously assigned SCSI address: %X to DID: %X (FCP)...\n",
                (ULONG)Node->scsiAddress, Node->did);
        }
    }
    if (assigned) {
        Node->mapped = 1;
    }
    return assigned;
}

// Returns the index of the node's LUN context if the binding entry describes that node, otherwise
// CRV_NPORT_ID_NONE. CrvBindUpdateLunMap uses the result directly as an index into lunContexts.
USHORT CrvBindGetNportId(CrvDeviceExtension* Adapter, FcNodeObject* Node, CrvBindingEntry* Entry) {
    ULONG bindType = Entry->flags & (CRV_BIND_BY_WWPN | CRV_BIND_BY_WWNN);
    CrvDebugTraceAdapter(Adapter, "CrvBindGetNportId: flag: %X: bindType: %X...\n",
                         (ULONG)Entry->flags, bindType);
    for (ULONG i = 0; i < CRV_LUN_CONTEXTS; i++) {
        if (Adapter->lunContexts[i].node != Node) {
            continue;
        }
        ULONG did;
        CrvSanityMemCopy(&did, Entry->identity, sizeof(did));
        // Exactly one of the two name bits selects a name comparison. With both set, control
        // reaches the DID branch, where the flags value is at least CRV_BIND_BY_WWNN and so
        // nothing matches.
        if (bindType == CRV_BIND_BY_WWPN || bindType == CRV_BIND_BY_WWNN) {
            const UCHAR* name = bindType == CRV_BIND_BY_WWPN ? Node->wwpn : Node->wwnn;
            if (CrvSanityMemCompare(name, Entry->identity, FC_WWN_SIZE) == 0) {
                CrvDebugTraceAdapter(
                    Adapter,
                    "CrvBindGetNportId: NportId: %d: Corresoponds to wwnLow: %X: wwnHigh: %X...\n",
                    i, SadWord(name, 4), SadWord(name, 0));
                return (USHORT)i;
            }
        } else if (Entry->flags < CRV_BIND_BY_WWNN && Node->did == did) {
            CrvDebugTraceAdapter(
                Adapter, "CrvBindGetNportId: NportId: %d: Corresoponds to did: %X...\n", i, did);
            return (USHORT)i;
        }
        // The first context that points to the node settles the answer; later contexts are not
        // tried after a mismatch.
        return CRV_NPORT_ID_NONE;
    }
    return CRV_NPORT_ID_NONE;
}

// Copies the LUN records of the first matching binding entry into the node's LUN context. The
// result is 1 on every path, including when nothing matched, so it cannot be used to tell whether
// a map was installed.
ULONG CrvBindUpdateLunMap(CrvDeviceExtension* Adapter, FcNodeObject* Node, CrvBindingTable* Table) {
    CrvDebugTraceAdapter(Adapter, "CrvBindUpdateLunMap: Scanning %d nodes in SCSI table...\n",
                         (ULONG)Table->count);
    if (SadDiscoveryId(Node) != 0) {
        return 1;
    }
    CrvBindingEntry* entry = nullptr;
    USHORT nportId = CRV_NPORT_ID_NONE;
    for (ULONG i = 0; Table->entries != nullptr && i < Table->count && entry == nullptr; i++) {
        CrvBindingEntry* e = &Table->entries[i];
        USHORT id = CrvBindGetNportId(Adapter, Node, e);
        if (id == CRV_NPORT_ID_NONE) {
            continue;
        }
        CrvDebugTraceAdapter(Adapter,
                             "CrvBindUpdateLunMap: Lun map: %d LUNs defined for nportId: %d...\n",
                             (ULONG)e->lunCount, (ULONG)id);
        // A matching entry without LUN records does not end the search; a later entry for the same
        // node may still provide them.
        if (e->lunCount != 0 && e->lunMap != nullptr) {
            entry = e;
            nportId = id;
        }
    }
    if (entry == nullptr) {
        return 1;
    }
    LunContext* lun = &Adapter->lunContexts[nportId];
    lun->UnMask = (entry->flags & CRV_BIND_UNMASK) ? 1 : 0;
    lun->lunMapFromBinding = 1;
    for (ULONG r = 0; r < entry->lunCount; r++) {
        // Works on a copy because the two LUN halves are swapped below. Swapping in the binding
        // table itself would put them back in the wrong order the next time the map is built.
        CrvLunMapEntry record = entry->lunMap[r];
        CrvDebugTraceAdapter(Adapter,
                             "CrvBindUpdateLunMap: Making map table entry for lun: %d...\n",
                             (ULONG)record.osLun);
        ULONG first = record.FcLun0;  // the binding keeps FcLun1 in the first half
        record.FcLun0 = record.FcLun1;
        record.FcLun1 = first;
        CrvDebugTraceAdapter(
            Adapter,
            "CrvBindUpdateLunMap: LunMap data: NT Lun: %d flag: %X: FcLun0: %X: FcLun1: %X...\n",
            (ULONG)record.osLun, (ULONG)record.flags, record.FcLun0, record.FcLun1);
        // osLun comes from the binding record and is used as an array index, so it must be below
        // CRV_LUNS_PER_TARGET. A refused record is skipped and the remaining ones are still
        // installed.
        if (record.osLun >= CRV_LUNS_PER_TARGET || lun->lunMap == nullptr) {
            CrvDebugTraceAdapter(Adapter,
                                 "CrvBindUpdateLunMap: LUN record refused: NT Lun: %d...\n",
                                 (ULONG)record.osLun);
            continue;
        }
        lun->lunMap[record.osLun] = record;
    }
    return 1;
}

// Loads the table-wide LUN settings and marks every bound address as taken, which keeps the
// automatic searches away from them. It only sets marks: those from an earlier table stay, and the
// path masks are not changed.
BOOLEAN CrvBindUpdateScsiTable(CrvDeviceExtension* Adapter, CrvBindingTable* Table) {
    Adapter->lunMaskOverride = (Table->flags & CRV_BIND_TABLE_LUN_MASK_OVERRIDE) ? 1 : 0;
    if (Adapter->lunMaskOverride) {
        CrvDebugTraceAdapter(Adapter, "CrvBindUpdateScsiTable: LUN mask override ENabled...\n");
    } else {
        CrvDebugTraceAdapter(Adapter, "CrvBindUpdateScsiTable: LUN mask override DISabled...\n");
    }
    // The table flag has the opposite sense to the field: a set bit turns automapping off, and a
    // clear one leaves it on.
    Adapter->lunAutomap = (Table->flags & CRV_BIND_TABLE_AUTOMAP_DISABLED) ? 0 : 1;
    if (!Adapter->lunAutomap) {
        CrvDebugTraceAdapter(Adapter, "CrvBindUpdateScsiTable: LUN automap DISabled...\n");
    } else {
        CrvDebugTraceAdapter(Adapter, "CrvBindUpdateScsiTable: LUN automap ENabled...\n");
    }
    CrvDebugTraceAdapter(Adapter, "CrvBindUpdateScsiTable: Adding %d nodes to SCSI table...\n",
                         (ULONG)Table->count);
    for (ULONG i = 0; Table->entries != nullptr && i < Table->count; i++) {
        CrvBindingEntry* e = &Table->entries[i];
        CrvDebugTraceAdapter(Adapter,
                             "CrvBindUpdateScsiTable: Node: %d: flag: %X: Pid: %X: Tid: %X...\n", i,
                             (ULONG)e->flags, (ULONG)e->path, (ULONG)e->target);
        if ((e->flags & CRV_BIND_SCSI_ID) && e->path < CRV_SCSI_PATHS &&
            e->target < CRV_SCSI_TARGETS) {
            CrvDebugTraceAdapter(
                Adapter, "CrvBindUpdateScsiTable: Valid assignment for path: %d: target: %d...\n",
                (ULONG)e->path, (ULONG)e->target);
            // Written directly instead of through CrvBindAddScsiAddress, so two entries that name
            // the same address, or a repeated load, are accepted without an error.
            Adapter->scsiTable[e->path * CRV_SCSI_TARGETS + e->target] = 1;
        }
    }
    return TRUE;
}

// The first entry's flags speak for the whole table; later entries are not compared with it. Both
// name bits set, like an empty table, gives CRV_BIND_MODE_NONE.
UCHAR CrvBindGetBindMode(CrvDeviceExtension* Adapter) {
    if (!SadHasTable(Adapter)) {
        return CRV_BIND_MODE_NONE;
    }
    USHORT flag = Adapter->bindingTable.entries[0].flags;
    ULONG bind = flag & (CRV_BIND_BY_WWPN | CRV_BIND_BY_WWNN);
    CrvDebugTraceAdapter(Adapter, "CrvBindGetBindMode: pWwnScsi->flag: %X...\n", (ULONG)flag);
    CrvDebugTraceAdapter(Adapter, "CrvBindGetBindMode: bindflag: %X...\n", bind);
    switch (bind) {
        case 0:
            return CRV_BIND_MODE_DID;
        case CRV_BIND_BY_WWNN:
            return CRV_BIND_MODE_WWNN;
        case CRV_BIND_BY_WWPN:
            return CRV_BIND_MODE_WWPN;
        default:
            return CRV_BIND_MODE_NONE;
    }
}

// Management bind types: 1 WWNN, 0 DID, 2 WWPN.
UCHAR CrvBindGetBindType(CrvDeviceExtension* Adapter, UCHAR BindMode) {
    // A mode of 0 means the caller has none, so the binding table decides. Any mode other than
    // WWNN and DID, including the one for an empty table, is reported as 2.
    UCHAR mode = BindMode != 0 ? BindMode : CrvBindGetBindMode(Adapter);
    if (mode == CRV_BIND_MODE_WWNN) {
        return 1;
    }
    return mode == CRV_BIND_MODE_DID ? 0 : 2;
}

// ---- management views ----

struct SadMapWalk {
    CrvTargetMapTable* map;
    // Number of entries written so far and also the index of the next one; it must be checked
    // against CRV_TARGET_MAP_ENTRIES before use.
    ULONG filled;
};

static BOOLEAN SadNodeUsable(FcNodeObject* Node) {
    return !Node->ValidateRequested && !Node->ValidationRef && !Node->PrliPending;
}

// Enumeration callback: FALSE lets the walk go on to the next node, TRUE ends it. It returns TRUE
// only when the map is full, so nodes beyond that limit are left out.
static BOOLEAN SadAddMapEntry(FcNodeObject* Node, PVOID Context) {
    SadMapWalk* walk = (SadMapWalk*)Context;
    if (walk->filled >= CRV_TARGET_MAP_ENTRIES) {
        return TRUE;
    }
    // Tested before an entry is taken, so orphans leave no gaps in the map.
    if (Node->flags2 & FC_NODE_ORPHAN) {
        return FALSE;
    }
    CrvTargetMapEntry* e = &walk->map->entries[walk->filled++];
    BOOLEAN loggedIn = Node->PortLogin && !Node->nodeTimerRunning && SadNodeUsable(Node);
    e->flags = loggedIn ? SAD_MAP_LOGGED_IN : SAD_MAP_PRESENT;
    if (SadHoldsAddress(Node)) {
        e->path = CRV_SCSI_ADDRESS_PATH(Node->scsiAddress);
        e->target = CRV_SCSI_ADDRESS_TARGET(Node->scsiAddress);
    } else {
        // Path and target remain 0 from the clearing of the map, so this flag is what separates a
        // node without an address from one at path 0, target 0.
        e->flags |= SAD_MAP_NO_ADDRESS;
    }
    if (Node->persistentlyBound) {
        e->flags |= SAD_MAP_BOUND;
    }
    if (Node->TypeMask & FC_TYPE_FCP_TARGET) {
        e->flags |= SAD_MAP_FCP_TARGET;
    }
    e->did = Node->did;
    CrvSanityMemCopy(e->wwnn, Node->wwnn, FC_WWN_SIZE);
    CrvSanityMemCopy(e->wwpn, Node->wwpn, FC_WWN_SIZE);
    return FALSE;
}

// Rebuilds the target mapping table from the physical port's discovery object. NVMe nodes have
// no entries until NVMe over FC is configured.
void CrvBridgeUpdateTargetMapping(CrvDeviceExtension* Adapter) {
    BaseDiscoveryObject* base = Adapter->ioState.baseDiscovery;
    FcDiscoveryObject* d = FcPortCoreGetDiscovery(base, 0);
    // Without a discovery object the previous map is kept as it was, because the clearing comes
    // only after this test.
    if (d == nullptr) {
        return;
    }
    CrvTargetMapTable* map = &Adapter->targetMap;
    RtlZeroMemory(map, sizeof(*map));
    map->header.linkUp = d->shared.linkUp;
    map->header.pointToPoint = d->shared.pointToPoint;
    map->header.loop = d->shared.loop;
    map->header.fabricLoggedIn = d->shared.fabricLoggedIn;
    if (d->shared.fabricLoggedIn) {
        // The fabric's login parameters: port name at bytes 16-23, node name at 24-31.
        CrvSanityMemCopy(map->header.fPortName, &d->shared.fabricServiceParams[16], 8);
        CrvSanityMemCopy(map->header.fabricName, &d->shared.fabricServiceParams[24], 8);
    }
    map->header.linkSpeed = d->shared.linkSpeed;
    map->header.ownNPortId = d->shared.nPortId;
    SadMapWalk walk = {map, 0};
    FcPortCoreEnumerateNode(d, SadAddMapEntry, &walk);
}

struct SadAddressSearch {
    ULONG path;
    ULONG target;
};

// Stricter than holding the address: the node must be mapped, which rules out defaulted addresses,
// have its process login, and not be under validation.
static BOOLEAN SadAnswersAt(FcNodeObject* Node, PVOID Context) {
    SadAddressSearch* s = (SadAddressSearch*)Context;
    return SadHoldsAddress(Node) && CRV_SCSI_ADDRESS_PATH(Node->scsiAddress) == s->path &&
           CRV_SCSI_ADDRESS_TARGET(Node->scsiAddress) == s->target && Node->mapped &&
           Node->ProcessLogin && !Node->ValidateRequested && !Node->ValidationRef;
}

// Status is written on every path. An address in range that no usable node answers reports a
// selection timeout, so a target that is known but not logged in looks the same as an absent one.
BOOLEAN CrvBridgeValidateScsiAddress(CrvDeviceExtension* Adapter, ULONG Path, ULONG Target,
                                     PULONG Status) {
    if (Path >= CRV_SCSI_PATHS) {
        *Status = CRV_ADDRESS_STATUS_INVALID_PATH;
        return FALSE;
    }
    if (Target >= CRV_SCSI_TARGETS) {
        *Status = CRV_ADDRESS_STATUS_INVALID_TARGET;
        return FALSE;
    }
    *Status = CRV_ADDRESS_STATUS_SELECTION_TIMEOUT;
    SadAddressSearch search = {Path, Target};
    // Searches the discovery objects of all ports on the adapter, not just the physical one, since
    // targets of virtual ports take their addresses from the same table.
    for (FcDiscoveryObject* d = FcPortFirstDiscovery(Adapter->ioState.baseDiscovery); d != nullptr;
         d = d->shared.next) {
        if (FcPortCoreEnumerateNode(d, SadAnswersAt, &search) != nullptr) {
            *Status = CRV_ADDRESS_STATUS_SUCCESS;
            return TRUE;
        }
    }
    return FALSE;
}
