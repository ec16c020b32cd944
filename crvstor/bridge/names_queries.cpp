// The port's symbolic node name and the operating-system name in it, and the answers to the
// queries of the management layer, the FC port layer and the exported interface about the port
// and its nodes: lookups by DID, name and SCSI address, node statistics, the receive frame size,
// discovery and login state. The name is built at discovery start; the lookups walk the chain as
// the caller's lock allows (the callers hold the adapter lock).
#include <fcbytes.h>

#include "crvstor/bridge/names_queries.h"

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/port_init.h"
#include "crvstor/bridge/scsi_address.h"
#include "crvstor/bridge/scsi_command.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"
#include "crvstor/hostif/mailbox.h"
#include "crvstor/hostif/port_object.h"
#include "crvstor/mgmt/mgmt_services.h"

namespace {

// The model buffers are one byte longer than this and zeroed first, so a model that fills all 32
// characters still ends in a NUL.
#define NMQ_VPD_MODEL_LENGTH 32
#define NMQ_FIRMWARE_WORDS 4
#define NMQ_FIRMWARE_TEXT (NMQ_FIRMWARE_WORDS * 4)
// Size of one node's counter block. The statistics answer is the 8-byte port name followed by this
// block, 88 bytes in all.
#define NMQ_STATISTICS_SIZE 80
#define NMQ_WWN_SIZE 8
#define NMQ_PATHS 8
#define NMQ_TARGETS 128
// 8 paths x 128 targets; the highest index is 7 x 128 + 127 = 1023.
#define NMQ_ADDRESSES 1024

struct NmqOsName {
    ULONG major;
    ULONG minor;  // 0xFFFFFFFF: any minor
    PCSTR workstation;
    PCSTR server;
};

// Searched from the top, and the first row that fits wins. Version 6.3 gives "Windows 8.1" or, on
// a server, "Windows 2012 R2"; 6.4 fits no row and gives "Unknown".
const NmqOsName kNmqOsNames[] = {
    {10, 0xFFFFFFFF, "Windows 10", "Windows 2016"}, {6, 0, "Windows Vista", "Windows 2008"},
    {6, 1, "Windows 7", "Windows 2008 R2"},         {6, 2, "Windows 8", "Windows 2012"},
    {6, 3, "Windows 8.1", "Windows 2012 R2"},
};
const CHAR kNmqUnknown[] = "Unknown";

// Built-in model names of DHI-4 adapters by PCI device ID.
struct NmqDeviceModel {
    USHORT deviceId;
    PCSTR model;
};
const NmqDeviceModel kNmqDhi4Models[] = {
    {0xE200, "CV-E200"}, {0xE260, "CV-E260"}, {0x0704, "CV-0704"},
    {0x0714, "CV-0714"}, {0x0724, "CV-0724"}, {0x0734, "CV-0734"},
};

// Built-in model names of DHI-2/3 adapters by the first character of the firmware name.
struct NmqKeyModel {
    CHAR key;
    PCSTR model;
};
const NmqKeyModel kNmqDhi23Models[] = {
    {'B', "CV-B2"}, {'D', "CV-D4"}, {'H', "CV-H4"},  {'J', "CV-J8"},
    {'T', "CV-T8"}, {'U', "CV-U8"}, {'Z', "CV-Z16"},
};

// Appends Text to the NUL-terminated Name of Size bytes, cut so that the terminator still fits.
void NmqAppend(PCHAR Name, ULONG Size, PCSTR Text, ULONG TextLength) {
    // Name must already hold a terminator, because the end of the text is looked up anew on each
    // call.
    ULONG at = CrvSanityStrLen(Name);
    // The source ends at TextLength or at a NUL, whichever comes first, so a fixed-size field
    // without a terminator can be passed. With Size 8 and five characters in Name, two more are
    // copied and the NUL goes into the last byte.
    for (ULONG i = 0; i < TextLength && Text[i] != 0 && at + 1 < Size; i++) {
        Name[at++] = Text[i];
    }
    Name[at] = 0;
}

// For terminated text only, since the length is measured here.
void NmqAppendText(PCHAR Name, ULONG Size, PCSTR Text) {
    NmqAppend(Name, Size, Text, CrvSanityStrLen(Text));
}

// "Corvane " + model + " FV" + firmware + " DV" + driver, then the host and OS parts.
void NmqCompose(CrvDeviceExtension* Adapter, PCSTR Model, ULONG ModelLength, PCSTR Firmware,
                ULONG FirmwareLength) {
    PCHAR name = Adapter->symbolicNodeName;
    ULONG size = sizeof(Adapter->symbolicNodeName);
    // The appends look for the end of the text, so the buffer has to be empty before the first
    // one. Parts are added in order of appearance, and once the buffer is full the later ones are
    // cut or dropped: the OS goes first, the model last.
    CrvSanityZeroMemory(name, size);
    NmqAppendText(name, size, "Corvane ");
    NmqAppend(name, size, Model, ModelLength);
    NmqAppendText(name, size, " FV");
    NmqAppend(name, size, Firmware, FirmwareLength);
    NmqAppendText(name, size, " DV");
    NmqAppendText(name, size, CRV_DRIVER_VERSION_TEXT);
    // Without a host name the " HN:" label is left out too.
    if (Adapter->hostName != nullptr && Adapter->hostName[0] != 0) {
        NmqAppendText(name, size, " HN:");
        NmqAppend(name, size, Adapter->hostName, CRV_HOST_NAME_LENGTH);
    }
    // A major version of 0 leaves out the whole OS part instead of adding "Unknown".
    if (Adapter->osMajor != 0) {
        // CrvBridgeBuildOsName gets no size, so CRV_OS_NAME_SIZE has to cover the longest name in
        // kNmqOsNames and its terminator. Keep that in mind when adding a row.
        CHAR os[CRV_OS_NAME_SIZE];
        CrvBridgeBuildOsName(Adapter, os);
        NmqAppendText(name, size, " OS:");
        NmqAppendText(name, size, os);
    }
}

void NmqStoreSerialNumber(CrvDeviceExtension* Adapter, PCSTR Function) {
    CrvSanityZeroMemory(Adapter->serialNumber, sizeof(Adapter->serialNumber));
    // One byte longer than the field in the record, which leaves room for a terminator; the trace
    // below prints this copy as a string.
    CHAR serial[sizeof(Adapter->serialNumber) + 1];
    CrvStorUtilStoreSerialNumber(Adapter, serial);
    CrvDebugTraceAdapter(Adapter, "%s: SymName:  %s, loaded into devExt...\n", Function,
                         Adapter->symbolicNodeName);
    CrvDebugTraceAdapter(Adapter, "%s: Serial number: %s, loaded into devExt...\n", Function,
                         serial);
}

// The base whose chain of FcDiscoveryObjects the lookups walk (the port's discovery reference is
// always its base).
struct NmqChain {
    BaseDiscoveryObject* base;
};

BOOLEAN NmqGetChain(CrvDeviceExtension* Adapter, NmqChain* Chain) {
    // Cleared first, so the base is null whenever the answer is FALSE.
    Chain->base = nullptr;
    PortObject* port = Adapter->portObject;
    // The links are tested from the port down, each before the next is followed. The queries can
    // therefore be called before the port and its discovery objects exist, and then give their
    // "nothing" answer.
    if (port == nullptr || port->baseObject == nullptr ||
        port->baseObject->f.baseDiscovery == nullptr) {
        return FALSE;
    }
    Chain->base = port->baseObject->f.baseDiscovery;
    return TRUE;
}

typedef BOOLEAN NMQ_MATCH(FcNodeObject* Node, PVOID Key);

// The node enumeration hands its visitor a single context pointer, so the match function and its
// key travel together in this pair.
struct NmqFind {
    NMQ_MATCH* match;
    PVOID key;
};

// Unpacks the pair and asks the match function; TRUE accepts the node and ends the enumeration.
BOOLEAN NmqVisit(FcNodeObject* Node, PVOID Context) {
    auto* find = (NmqFind*)Context;
    return find->match(Node, find->key);
}

// Runs one match function over the nodes of every discovery object on the chain and returns the
// first node accepted, or null when there is no chain or no match. The key is used only during the
// call, so callers pass the address of a local. The result points at the live node, not at a copy.
FcNodeObject* NmqFindNode(CrvDeviceExtension* Adapter, NMQ_MATCH* Match, PVOID Key) {
    NmqChain chain;
    if (!NmqGetChain(Adapter, &chain)) {
        return nullptr;
    }
    NmqFind find = {Match, Key};
    for (FcDiscoveryObject* d = FcPortFirstDiscovery(chain.base); d != nullptr;
         d = d->shared.next) {
        FcNodeObject* node = FcPortCoreEnumerateNode(d, NmqVisit, &find);
        if (node != nullptr) {
            return node;
        }
    }
    return nullptr;
}

BOOLEAN NmqMatchDid(FcNodeObject* Node, PVOID Key) {
    return (BOOLEAN)(Node->did == *(PULONG)Key);
}

BOOLEAN NmqMatchWwnn(FcNodeObject* Node, PVOID Key) {
    // RtlCompareMemory returns the number of leading bytes that agree, so a full match is 8, not 0
    // as with memcmp.
    return (BOOLEAN)(RtlCompareMemory(Node->wwnn, Key, NMQ_WWN_SIZE) == NMQ_WWN_SIZE);
}

BOOLEAN NmqMatchWwpn(FcNodeObject* Node, PVOID Key) {
    return (BOOLEAN)(RtlCompareMemory(Node->wwpn, Key, NMQ_WWN_SIZE) == NMQ_WWN_SIZE);
}

BOOLEAN NmqMatchAddress(FcNodeObject* Node, PVOID Key) {
    USHORT address = *(PUSHORT)Key;
    // The held flag has to be tested along with the number: 0 is a valid address (path 0, target
    // 0), and a node without an address could otherwise match it.
    return (BOOLEAN)((Node->TypeMask & FC_TYPE_FCP_TARGET) != 0 &&
                     (Node->flags & FC_NODE_SCSI_ADDRESS_HELD) != 0 &&
                     Node->scsiAddress == address);
}

BOOLEAN NmqIsZeroName(const UCHAR* Name) {
    for (ULONG i = 0; i < NMQ_WWN_SIZE; i++) {
        if (Name[i] != 0) {
            return FALSE;
        }
    }
    return TRUE;
}

}  // namespace

// Returns the length without the terminator. Name must have room for CRV_OS_NAME_SIZE characters,
// as the copy is not given a limit.
ULONG CrvBridgeBuildOsName(CrvDeviceExtension* Adapter, PCHAR Name) {
    PCSTR text = kNmqUnknown;
    for (const NmqOsName& row : kNmqOsNames) {
        if (row.major == Adapter->osMajor &&
            (row.minor == 0xFFFFFFFF || row.minor == Adapter->osMinor)) {
            text = Adapter->osIsServer ? row.server : row.workstation;
            break;
        }
    }
    CrvSanityStrCopy(Name, text);
    return CrvSanityStrLen(Name);
}

void CrvBridgeBuildSymbolicName(CrvDeviceExtension* Adapter) {
    PortObject* port = Adapter->portObject;
    if (port == nullptr) {
        return;
    }
    // DHI-4 ports take another route because both the byte order of the firmware name and the key
    // of the built-in model table differ.
    if (DhiCommonGetDhiLevel(port) >= DHI_LEVEL_4) {
        CrvBridgeBuildDHI4SymbolicName(Adapter);
        return;
    }
    // The firmware name: four words in the adapter's byte order, each reversed into text.
    CHAR firmware[NMQ_FIRMWARE_TEXT + 1];
    const auto* raw = (const UCHAR*)port->firmwareName;
    for (ULONG i = 0; i < NMQ_FIRMWARE_TEXT; i++) {
        // Picks the bytes of each word from last to first: positions 0 to 3 come from raw 3, 2, 1,
        // 0, and position 4 from raw 7.
        firmware[i] = (CHAR)raw[(i & ~3U) + 3 - (i & 3U)];
    }
    firmware[NMQ_FIRMWARE_TEXT] = 0;
    CHAR model[NMQ_VPD_MODEL_LENGTH + 1];
    CrvSanityZeroMemory(model, sizeof(model));
    ULONG length = DhiCommonGetModelName(port, model, NMQ_VPD_MODEL_LENGTH);
    // A length of 0 means the port gave no model name. The first character of the converted
    // firmware name then picks a built-in one, so the conversion has to come before this step.
    if (length == 0) {
        PCSTR builtIn = kNmqUnknown;
        for (const NmqKeyModel& row : kNmqDhi23Models) {
            if (row.key == firmware[0]) {
                builtIn = row.model;
                break;
            }
        }
        CrvSanityStrCopy(model, builtIn);
        length = CrvSanityStrLen(model);
    }
    // The version begins at the third character of the converted name.
    ULONG versionLength = CrvSanityStrLen(firmware);
    PCSTR version = versionLength > 2 ? firmware + 2 : "";
    // The same test guards the length: for a name of two characters or fewer the subtraction would
    // wrap to a huge unsigned value, so 0 is passed and nothing follows " FV".
    NmqCompose(Adapter, model, length, version, versionLength > 2 ? versionLength - 2 : 0);
    NmqStoreSerialNumber(Adapter, "CrvBridgeBuildSymbolicName");
}

void CrvBridgeBuildDHI4SymbolicName(CrvDeviceExtension* Adapter) {
    PortObject* port = Adapter->portObject;
    if (port == nullptr) {
        return;
    }
    CHAR model[NMQ_VPD_MODEL_LENGTH + 1];
    CrvSanityZeroMemory(model, sizeof(model));
    ULONG length = DhiCommonGetModelName(port, model, NMQ_VPD_MODEL_LENGTH);
    if (length == 0) {
        PCSTR builtIn = kNmqUnknown;
        for (const NmqDeviceModel& row : kNmqDhi4Models) {
            // The PCI device ID picks the model here, where the older levels go by the firmware
            // name; an ID outside the table gives "Unknown".
            if (row.deviceId == Adapter->pciDeviceId) {
                builtIn = row.model;
                break;
            }
        }
        CrvSanityStrCopy(model, builtIn);
        length = CrvSanityStrLen(model);
    }
    ULONG firmwareLength = 0;
    // The name is taken in the order it is stored, with no word reversal. It may fill its field
    // without a NUL, so the count stops at the field size and the length is passed on.
    while (firmwareLength < sizeof(port->firmwareName) && port->firmwareName[firmwareLength] != 0) {
        firmwareLength++;
    }
    NmqCompose(Adapter, model, length, port->firmwareName, firmwareLength);
    NmqStoreSerialNumber(Adapter, "CrvBridgeBuildDHI4SymbolicName");
}

// Copies the finished name into the base discovery object. It reads symbolicNodeName as it stands,
// so one of the build functions has to run first; without a chain nothing is stored.
void CrvBridgeLoadSymbolicName(CrvDeviceExtension* Adapter) {
    NmqChain chain;
    if (!NmqGetChain(Adapter, &chain)) {
        return;
    }
    BaseDiscoveryObject* base = chain.base;
    CrvSanityZeroMemory(base->shared.nodeSymbolicName, sizeof(base->shared.nodeSymbolicName));
    NmqAppendText(base->shared.nodeSymbolicName, sizeof(base->shared.nodeSymbolicName),
                  Adapter->symbolicNodeName);
    CrvDebugTraceAdapter(
        Adapter, "CrvBridgeLoadSymbolicName: SymName:  %s, loaded into discovery object...\n",
        base->shared.nodeSymbolicName);
    // With no host name in the record, the one already in the discovery object is left alone.
    if (Adapter->hostName != nullptr && Adapter->hostName[0] != 0) {
        CrvSanityZeroMemory(base->hostName, sizeof(base->hostName));
        NmqAppend(base->hostName, sizeof(base->hostName), Adapter->hostName, CRV_HOST_NAME_LENGTH);
        CrvDebugTraceAdapter(
            Adapter, "CrvBridgeLoadSymbolicName: HostName: %s, loaded into discovery object...\n",
            base->hostName);
    }
}

// 0 also stands for "no discovery object yet", so callers cannot tell that from a port ID that is
// still 0.
ULONG CrvBridgeGetLocalPortId(CrvDeviceExtension* Adapter) {
    NmqChain chain;
    return NmqGetChain(Adapter, &chain) ? chain.base->shared.nPortId : 0;
}

BOOLEAN CrvBridgeLoggedInToFabric(CrvDeviceExtension* Adapter) {
    NmqChain chain;
    return NmqGetChain(Adapter, &chain) ? (BOOLEAN)(chain.base->shared.fabricLoggedIn != 0) : FALSE;
}

BOOLEAN CrvBridgeIsDiscoveryComplete(CrvDeviceExtension* Adapter) {
    NmqChain chain;
    // An offline adapter reports FALSE whatever state its discovery objects are in.
    if (!NmqGetChain(Adapter, &chain) || Adapter->offLine) {
        return FALSE;
    }
    FcDiscoveryObject* first = FcPortFirstDiscovery(chain.base);
    // The first object on the chain answers for the port; the base is asked only while the chain
    // is empty.
    return first != nullptr ? FcPortIsDiscoveryComplete(first)
                            : FcPortIsDiscoveryComplete(chain.base);
}

FcNodeObject* CrvBridgeGetNodeByDid(CrvDeviceExtension* Adapter, ULONG Did) {
    // 0 is refused before the walk, or it would match a node whose DID is still 0.
    if (Did == 0) {
        return nullptr;
    }
    return NmqFindNode(Adapter, NmqMatchDid, &Did);
}

FcNodeObject* CrvBridgeGetNodeByPathAndTarget(CrvDeviceExtension* Adapter, ULONG Path,
                                              ULONG Target) {
    if (Path >= NMQ_PATHS || Target >= NMQ_TARGETS ||
        Path * NMQ_TARGETS + Target >= NMQ_ADDRESSES) {
        return nullptr;
    }
    // The path goes into the low byte and the target into the high byte: path 1, target 5 is
    // 0x0501. This is the form the nodes keep in scsiAddress, not the linear index of the range
    // check.
    USHORT address = (USHORT)(Path | (Target << 8));
    return NmqFindNode(Adapter, NmqMatchAddress, &address);
}

FcNodeObject* CrvBridgeGetNodeByWwnn(CrvDeviceExtension* Adapter, const UCHAR* Wwnn) {
    // An all-zero name is refused because it would match a node whose own name is still zero.
    if (Wwnn == nullptr || NmqIsZeroName(Wwnn)) {
        return nullptr;
    }
    return NmqFindNode(Adapter, NmqMatchWwnn, (PVOID)Wwnn);
}

FcNodeObject* CrvBridgeGetNodeByWwpn(CrvDeviceExtension* Adapter, const UCHAR* Wwpn) {
    if (Wwpn == nullptr || NmqIsZeroName(Wwpn)) {
        return nullptr;
    }
    // The cast drops const only to fit the shared key type; the match function just reads the
    // name.
    return NmqFindNode(Adapter, NmqMatchWwpn, (PVOID)Wwpn);
}

ULONG CrvBridgeGetNodeDid(FcNodeObject* Node) {
    // The DID is given out only while the node is logged in; 0 means it is not. Node must not be
    // null.
    return Node->PortLogin ? Node->did : 0;
}

BOOLEAN CrvBridgeIsNodeLoggedIn(FcNodeObject* Node) {
    return Node->PortLogin;
}

BOOLEAN CrvBridgeIsNodeVsaAddressing(FcNodeObject* Node) {
    return (BOOLEAN)((Node->lunFlags & CRV_NODE_LUN_VSA) != 0);
}

// Output must have room for 88 bytes. The port name is always written, while the counters depend
// on the node holding an SCSI address.
void CrvBridgeGetNodeStatistics(CrvDeviceExtension* Adapter, FcNodeObject* Node, PUCHAR Output) {
    CrvSanityMemCopy(Output, Node->wwpn, NMQ_WWN_SIZE);
    // Cleared before the checks, so each early return leaves zero statistics and not whatever the
    // caller's buffer held.
    CrvSanityZeroMemory(Output + NMQ_WWN_SIZE, NMQ_STATISTICS_SIZE);
    auto* counters = (PUCHAR)Adapter->ioStats.counters;
    ULONG path = CRV_SCSI_ADDRESS_PATH(Node->scsiAddress);
    ULONG target = CRV_SCSI_ADDRESS_TARGET(Node->scsiAddress);
    if (counters == nullptr || (Node->flags & FC_NODE_SCSI_ADDRESS_HELD) == 0 ||
        path >= NMQ_PATHS || target >= NMQ_TARGETS) {
        return;
    }
    // The blocks lie path by path: path 1, target 5 is block 1 x 128 + 5 = 133, at byte 133 x 80 =
    // 10640.
    PUCHAR block = counters + (path * NMQ_TARGETS + target) * NMQ_STATISTICS_SIZE;
    CrvSanityMemCopy(Output + NMQ_WWN_SIZE, block, NMQ_STATISTICS_SIZE);
    // Reading resets the block, so the next call reports only what was counted in between. Two
    // readers of the same node would take counts from each other.
    CrvSanityZeroMemory(block, NMQ_STATISTICS_SIZE);
}

ULONG CrvBridgeGetRxFrameSize(PortObject* Port) {
    // Indexed by the login template code: 1 to 7 stand for that many times 256 bytes, so 3 is 768,
    // and 0 is the full 2048. A higher code, or a port without its base object, also gives 2048.
    static const ULONG kSizes[] = {2048, 256, 512, 768, 1024, 1280, 1536, 1792};
    if (Port == nullptr || Port->baseObject == nullptr) {
        return 2048;
    }
    UCHAR code = FcPortGetLoginTemplateCode(Port->baseObject);
    return code < sizeof(kSizes) / sizeof(kSizes[0]) ? kSizes[code] : 2048;
}

UCHAR CrvBridgeGetDiagFlags(CrvDeviceExtension* Adapter) {
    return Adapter->diagFlags;
}

// ---- the FCF table for management ----

namespace {

// The READ_FCF_TABLE response: the subsystem header (status at byte 4), then the body: event
// tag, the next FCF index (0 or 0xFFFF: none), and the FCF record from body byte 8.
#define NMQ_FCF_RESPONSE_STATUS 4
// Counted from the start of the body, after the subsystem header, unlike the status offset above,
// which counts from the start of the response.
#define NMQ_FCF_NEXT_INDEX 4
#define NMQ_FCF_NO_NEXT 0xFFFF
// The FCF record, byte offsets.
#define NMQ_FCF_KEEP_ALIVE 4
#define NMQ_FCF_PRIORITY 8
#define NMQ_FCF_MAC 12
#define NMQ_FCF_AVAILABLE 18
#define NMQ_FCF_FABRIC_NAME 20
#define NMQ_FCF_MAP 28
#define NMQ_FCF_FLAGS 31  // bit 0 valid, bit 1 the second flag
// The 512 bytes from here end at 548, where the switch name begins.
#define NMQ_FCF_VLAN_BITMAP 36
#define NMQ_FCF_SWITCH_NAME 548
#define NMQ_FCF_VALID_BIT 0x01
#define NMQ_FCF_SECOND_BIT 0x02
// The management entry, byte offsets.
#define NMQ_ENTRY_FABRIC_NAME 0
#define NMQ_ENTRY_SWITCH_NAME 8
#define NMQ_ENTRY_MAC 16
#define NMQ_ENTRY_AVAILABLE 22
#define NMQ_ENTRY_VLAN_BITMAP 24
// The map takes three bytes, 536 to 538; byte 539 is a gap before the keep-alive value at 540.
#define NMQ_ENTRY_MAP 536
#define NMQ_ENTRY_KEEP_ALIVE 540
#define NMQ_ENTRY_FLAGS 544
#define NMQ_ENTRY_PRIORITY 548
#define NMQ_MAC_SIZE 6
#define NMQ_MAP_SIZE 3
// 512 bytes are 4096 bits, one for each possible 12-bit VLAN ID.
#define NMQ_VLAN_BITMAP_SIZE 512

void NmqWriteFcfEntry(PUCHAR Entry, const UCHAR* Record) {
    // Clearing the entry first gives the gaps at bytes 539, 546 and 547 a defined value, as no
    // copy below writes them.
    CrvSanityZeroMemory(Entry, CRV_FCF_ENTRY_SIZE);
    CrvSanityMemCopy(Entry + NMQ_ENTRY_FABRIC_NAME, Record + NMQ_FCF_FABRIC_NAME, NMQ_WWN_SIZE);
    CrvSanityMemCopy(Entry + NMQ_ENTRY_SWITCH_NAME, Record + NMQ_FCF_SWITCH_NAME, NMQ_WWN_SIZE);
    CrvSanityMemCopy(Entry + NMQ_ENTRY_MAC, Record + NMQ_FCF_MAC, NMQ_MAC_SIZE);
    // Any nonzero byte in the record becomes exactly 1 in the 16-bit field.
    FcWriteLe16(Entry, NMQ_ENTRY_AVAILABLE, Record[NMQ_FCF_AVAILABLE] != 0 ? 1 : 0);
    CrvSanityMemCopy(Entry + NMQ_ENTRY_VLAN_BITMAP, Record + NMQ_FCF_VLAN_BITMAP,
                     NMQ_VLAN_BITMAP_SIZE);
    CrvSanityMemCopy(Entry + NMQ_ENTRY_MAP, Record + NMQ_FCF_MAP, NMQ_MAP_SIZE);
    FcWriteLe32(Entry, NMQ_ENTRY_KEEP_ALIVE, FcReadLe32(Record, NMQ_FCF_KEEP_ALIVE));
    UCHAR flags = Record[NMQ_FCF_FLAGS];
    // The two flags change places: the valid bit 0 becomes 2 and the second flag, bit 1, becomes
    // 1. A record byte of 0x01 gives 2, 0x02 gives 1 and 0x03 gives 3.
    FcWriteLe16(Entry, NMQ_ENTRY_FLAGS,
                (USHORT)(((flags & NMQ_FCF_VALID_BIT) != 0 ? 2 : 0) |
                         ((flags & NMQ_FCF_SECOND_BIT) != 0 ? 1 : 0)));
    FcWriteLe32(Entry, NMQ_ENTRY_PRIORITY, FcReadLe32(Record, NMQ_FCF_PRIORITY));
}

BOOLEAN NmqIssueFcfRead(PortObject* Port, MbxContext* Mbx, QZMbxContext* Qz, USHORT Index) {
    // The request is formatted anew for each record, so the same two contexts serve the whole
    // walk.
    FcPortBindFormatReadFCFTable(Qz, Mbx->request.image.bytes, Port, Index);
    Mbx->requestType = Mbx->request.requestType;
    // The completion routine needs the context again for the next record, so it must not be freed
    // when the command ends.
    Mbx->autoFree = 0;
    Mbx->completionRoutine = CrvBridgeGetFcfTableComplete;
    USHORT result = Port->ops.IssueMbCommand(Port, Mbx);
    // FALSE means the command was not accepted and the caller still owns both contexts. With other
    // results the completion routine takes over.
    return (BOOLEAN)(result != MBX_BUSY && result != MBX_TIMEOUT);
}

// Ends a walk. The completion finds the second context through the first, so both are released
// together and neither may be used afterwards.
void NmqFreeFcfContexts(PortObject* Port, MbxContext* Mbx, QZMbxContext* Qz) {
    DhiCommonFreeMbxContext(Port, Mbx);
    Dhi4AbFreeQZMbxContext(Port, Qz);
}

// Counts one record of the walk and writes it while the caller's room lasts; the index to read
// next, NMQ_FCF_NO_NEXT when the walk ends (the adapter names none, the caller's room is
// reached with the stop flag, the walk reached its bound or came back to a record read).
USHORT NmqTakeFcfRecord(CrvFcfTableRead* Request, const UCHAR* Body) {
    const UCHAR* record = Body + FC_FCF_RECORD_IN_BODY;
    USHORT index = FcReadLe16(record, FC_FCF_INDEX);
    // Checked before anything is counted or written, so a table whose links lead back to an
    // earlier record adds no duplicate entry and cannot keep the walk going.
    for (ULONG i = 0; i < Request->reads; i++) {
        if (Request->indexesRead[i] == index) {
            return NMQ_FCF_NO_NEXT;
        }
    }
    // The index stays below CRV_FCF_READS_MAX because the walk ends as soon as reads gets there.
    Request->indexesRead[Request->reads++] = index;
    if (Request->written < Request->room) {
        NmqWriteFcfEntry(Request->entries, record);
        Request->entries += CRV_FCF_ENTRY_SIZE;
        Request->written++;
    }
    // Counts on after the room is used up, so count can exceed written and tell the caller how
    // many records the walk met.
    Request->count++;
    USHORT next = FcReadLe16(Body, NMQ_FCF_NEXT_INDEX);
    // With room for 2 and the stop flag set, the walk ends after the second record. Without the
    // flag it goes on to the end of the table, with written staying at 2 while count rises.
    if (next == 0 || (Request->stopAtRoom && Request->count >= Request->room) ||
        Request->reads >= CRV_FCF_READS_MAX) {
        return NMQ_FCF_NO_NEXT;
    }
    return next;
}

}  // namespace

// Start-I/O, the FCF-table slot taken under the adapter lock.
BOOLEAN CrvBridgeGetFcfTable(CrvDeviceExtension* Adapter, PVOID Srb) {
    PortObject* port = Adapter->portObject;
    QZMbxContext* qz = nullptr;
    MbxContext* mbx = nullptr;
    // Each failure from here on gives back what was already allocated, so FALSE means that nothing
    // is pending and the caller still has to finish the request. After TRUE the completion routine
    // does both.
    if (Dhi4AbAllocQZMbxContext(port, &qz) != 0 || qz == nullptr) {
        CrvDebugTraceAdapter(Adapter, "CrvBridgeGetFcfTable: Unable to allocate QZMbxContext...\n");
        return FALSE;
    }
    if (DhiCommonAllocMbxContext(port, FALSE, nullptr, &mbx) != 0 || mbx == nullptr) {
        CrvDebugTraceAdapter(Adapter, "CrvBridgeGetFcfTable: Unable to allocate MbxContext...\n");
        Dhi4AbFreeQZMbxContext(port, qz);
        return FALSE;
    }
    // Asynchronous and kept at completion: the walk reissues it for the next record.
    mbx->request.flags &= ~(ULONG)(DHI_MBX_FLAG_POLLED | DHI_MBX_FLAG_AUTO_FREE);
    mbx->self = mbx;
    // These links are the completion's way back: from the mailbox context to qz, and from qz to
    // the adapter and the request.
    mbx->owner = qz;
    mbx->bindCompletion = nullptr;
    qz->fcfCompletion = nullptr;
    qz->port = port;
    qz->issuerContext = Adapter;
    qz->issuerSecond = Srb;  // the request this walk reads for
    // The caller has to fill in this state (start index, entries, room) before the call. It
    // belongs to the adapter, not to the command, so one walk at a time can use it.
    CrvFcfTableRead* request = &Adapter->ioState.fcfTableRead;
    CrvDebugTraceAdapter(Adapter, "CrvBridgeGetFcfTable: Issuing READ_FCF_TABLE: Index: %X...\n",
                         (ULONG)request->nextIndex);
    if (!NmqIssueFcfRead(port, mbx, qz, request->nextIndex)) {
        NmqFreeFcfContexts(port, mbx, qz);
        return FALSE;
    }
    return TRUE;
}

// Mailbox completion path, under the lock of the mailbox queue's message.
void CrvBridgeGetFcfTableComplete(MbxContext* Context, MbxRequest* Request) {
    PortObject* port = Context->port;
    auto* qz = (QZMbxContext*)Context->owner;
    auto* adapter = (CrvDeviceExtension*)qz->issuerContext;
    // The request held now, which is compared with the one this walk was started for.
    PVOID srb = adapter->ioState.heldFcfTableSrb;
    // A walk whose request was flushed, perhaps with a newer request held since, ends here.
    if (srb == nullptr || srb != qz->issuerSecond) {
        // Only the contexts are released. The walk state may already belong to a newer request, so
        // it is not touched and no completion is reported.
        NmqFreeFcfContexts(port, Context, qz);
        return;
    }
    CrvFcfTableRead* request = &adapter->ioState.fcfTableRead;
    auto* dma = (const UCHAR*)qz->dmaBuffer;
    // A command the drain completed never reached the adapter: its buffer holds no answer.
    BOOLEAN failed =
        (BOOLEAN)(Request->image.header.status != 0 || dma[NMQ_FCF_RESPONSE_STATUS] != 0 ||
                  (Request->flags & DHI_MBX_FLAG_DRAINED) != 0);
    CrvDebugTraceAdapter(adapter,
                         "CrvBridgeGetFcfTableComplete: mbStatus: %X: Status: %X: Count: %d...\n",
                         (ULONG)Request->image.header.status, (ULONG)dma[NMQ_FCF_RESPONSE_STATUS],
                         (ULONG)request->count);
    if (!failed) {
        // The record is taken before the reissue, because the next command uses the same DMA
        // buffer.
        USHORT next = NmqTakeFcfRecord(request, dma + DHI4_SUBSYSTEM_HEADER_SIZE);
        if (next != NMQ_FCF_NO_NEXT) {
            request->nextIndex = next;
            if (NmqIssueFcfRead(port, Context, qz, next)) {
                // The contexts now belong to the command just issued, which may complete at any
                // moment, so nothing here touches them again.
                return;
            }
            // A refused reissue fails the whole request, even if earlier records are already in
            // the caller's buffer.
            failed = TRUE;
        }
    }
    // The adapter and the request were read into locals at the top, so the contexts can go before
    // the request is completed.
    NmqFreeFcfContexts(port, Context, qz);
    CrvStorIoctlGetFcfTableComplete(adapter, srb, failed);
}
