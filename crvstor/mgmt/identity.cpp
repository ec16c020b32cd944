// Adapter identity set while an adapter starts: the serial number (from the VPD the bring-up
// read, else from the WWPN), the DHI-2/3 option-ROM version, the binding-support flags and AL_PA
// scan order from AutoMap and ScanDown, and the derived names of the virtual-port ids. Writes
// only the adapter record's identity fields and the virtual-port name table.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/parameters.h"
#include "crvstor/bridge/scsi_address.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/hostif/mailbox.h"
#include "crvstor/hostif/port_object.h"
#include "crvstor/mgmt/mgmt_services.h"

#define IDN_OPTION_ROM_WORDS 15
#define IDN_OPTION_ROM_VERSION_BYTE 32  // mailbox bytes 32-35 of the reply
#define IDN_OPTION_ROM_VALID_BYTE 35
#define IDN_OPTION_ROM_VALID 3
#define IDN_WWPN_SERIAL_FIRST 2  // WWPN bytes 2-7 give the twelve digits
#define IDN_NPIV_TOP_NIBBLE 0x20000000U
#define IDN_NPIV_KEEP 0x0FFFFFFFU
#define IDN_WWN_SIZE 8

// Byte Index (0-7) of the adapter's WWPN in transmission order.
static UCHAR IdnWwpnByte(const CrvDeviceExtension* Adapter, ULONG Index) {
    return (UCHAR)(Adapter->WWPN[Index / 4] >> (24 - 8 * (Index % 4)));
}

PUCHAR CrvStorUtilGetMailboxBuffer(CrvDeviceExtension* Adapter) {
    return Adapter->mailboxBuffer;
}

void CrvStorUtilPrepareDumpMailbox(PUCHAR Mailbox, USHORT Region, ULONG Words, ULONG Mode) {
    DhiMbxDump* dump = (DhiMbxDump*)Mailbox;
    dump->command = MBX_DUMP_MEMORY;
    dump->type = (dump->type & ~CRV_DUMP_MODE_CLEAR) | Mode;
    dump->regionId = Region;
    dump->wordCount = Words;
}

struct IdnMailbox {
    CrvDeviceExtension* adapter;
};

static BOOLEAN IdnIssueSynch(PVOID LockArgument, PVOID Context) {
    UNREFERENCED_PARAMETER(LockArgument);
    CrvDeviceExtension* adapter = ((IdnMailbox*)Context)->adapter;
    CrvStorIssueMailBox((PULONG)adapter->mailboxBuffer, DHI_MBX_POLLED_COPY_WORDS, adapter);
    return TRUE;
}

// The management mailbox buffer through the polled mailbox; its status.
static USHORT IdnIssue(CrvDeviceExtension* Adapter, BOOLEAN LockHeld) {
    IdnMailbox context = {Adapter};
    if (LockHeld) {
        IdnIssueSynch(nullptr, &context);
    } else {
        CrvSanityRunSynchronized(Adapter, IdnIssueSynch, &context, Adapter->perMessageLock,
                                 CRV_ALL_MESSAGES);
    }
    return ((DhiMbxDump*)Adapter->mailboxBuffer)->status;
}

// Twelve lower-case hexadecimal digits of WWPN bytes 2-7, only while no serial number is known.
void CrvStorUtilSerialFromWwn(CrvDeviceExtension* Adapter) {
    static const CHAR digits[] = "0123456789abcdef";
    if (Adapter->serialNumber[0] != 0) {
        return;
    }
    ULONG at = 0;
    for (ULONG i = IDN_WWPN_SERIAL_FIRST; i < IDN_WWN_SIZE; i++) {
        UCHAR b = IdnWwpnByte(Adapter, i);
        Adapter->serialNumber[at++] = digits[b >> 4];
        Adapter->serialNumber[at++] = digits[b & 0x0F];
    }
}

void CrvStorUtilStoreSerialNumber(CrvDeviceExtension* Adapter, PCHAR Text) {
    if (Adapter->serialNumber[0] == 0 && Adapter->portObject != nullptr) {
        DhiCommonGetSerialNumber(Adapter->portObject, Adapter->serialNumber,
                                 sizeof(Adapter->serialNumber));
    }
    CrvStorUtilSerialFromWwn(Adapter);
    RtlCopyMemory(Text, Adapter->serialNumber, sizeof(Adapter->serialNumber));
    Text[sizeof(Adapter->serialNumber)] = 0;
}

// Find-adapter, re-initialisation and the port timer; the adapter lock is held when LockHeld.
// The serial number is the one the bring-up parsed from the VPD (region 14), else the WWPN's;
// on DHI-2/3 ports region 4 then gives the option-ROM version word. Always TRUE.
BOOLEAN CrvStorUtilReadAdapterVpd(CrvDeviceExtension* Adapter, BOOLEAN LockHeld) {
    CHAR serial[sizeof(Adapter->serialNumber) + 1];
    CrvStorUtilStoreSerialNumber(Adapter, serial);
    if (Adapter->DHILevel == DHI_LEVEL_4) {
        return TRUE;
    }
    Adapter->optionRomVersion = 0;
    CrvSanityZeroMemory(Adapter->mailboxBuffer, sizeof(Adapter->mailboxBuffer));
    CrvStorUtilPrepareDumpMailbox(Adapter->mailboxBuffer, DHI_DUMP_REGION_OPTION_ROM,
                                  IDN_OPTION_ROM_WORDS, DHI_DUMP_IN_MAILBOX);
    if (IdnIssue(Adapter, LockHeld) == MBX_SUCCESS &&
        Adapter->mailboxBuffer[IDN_OPTION_ROM_VALID_BYTE] == IDN_OPTION_ROM_VALID) {
        RtlCopyMemory(&Adapter->optionRomVersion,
                      Adapter->mailboxBuffer + IDN_OPTION_ROM_VERSION_BYTE,
                      sizeof(Adapter->optionRomVersion));
    }
    CrvDebugTraceAdapter(Adapter, "CrvStorUtilReadAdapterVpd: Serial: %s: OptionRom: %X...\n",
                         serial, Adapter->optionRomVersion);
    return TRUE;
}

// Find-adapter, PASSIVE.
void CrvStorUtilInitialize(CrvDeviceExtension* Adapter) {
    CrvDebugTraceAdapter(Adapter, "CrvStorUtilInitialize: Initializing: AutoMap: %X...",
                         (ULONG)Adapter->AutoMap);
    USHORT flags = Adapter->bindingSupport;
    switch (Adapter->AutoMap) {
        case CRV_AUTOMAP_DISABLED:
            flags |= CRV_BIND_SUPPORT_NO_AUTOMAP | CRV_BIND_SUPPORT_WWNN | CRV_BIND_SUPPORT_WWPN;
            break;
        case CRV_AUTOMAP_WWNN:
            flags = (USHORT)((flags | CRV_BIND_SUPPORT_WWNN) & ~CRV_BIND_SUPPORT_WWPN);
            break;
        case CRV_AUTOMAP_WWPN:
            flags = (USHORT)((flags | CRV_BIND_SUPPORT_WWPN) & ~CRV_BIND_SUPPORT_WWNN);
            break;
        default:
            flags = (USHORT)(flags & ~(CRV_BIND_SUPPORT_WWNN | CRV_BIND_SUPPORT_WWPN));
            break;
    }
    Adapter->bindingSupport = flags;
    CrvDriver.alpaScanTable =
        (Adapter->optionWord & CRV_OPTION_SCAN_DOWN) != 0 ? CrvLoopIdTable : FcLoopAddresses;
}

// HwInitialize. Id i's WWPN: the first four WWPN bytes as a little-endian number with i in bits
// 16-23 (and, for i above 0, 2 in the top four bits), written most significant byte first, then
// WWPN bytes 7, 6, 5 and 4. An id whose name equals an earlier id's gets none.
void CrvStorUtilBuildNpivWwnTable(CrvDeviceExtension* Adapter) {
    CrvVportTable* table = &Adapter->vportTable;
    for (ULONG id = 0; id < CRV_VPORT_IDS; id++) {
        ULONG v = (ULONG)IdnWwpnByte(Adapter, 0) | ((ULONG)IdnWwpnByte(Adapter, 1) << 8) |
                  ((ULONG)IdnWwpnByte(Adapter, 2) << 16) | ((ULONG)IdnWwpnByte(Adapter, 3) << 24);
        v |= id << 16;
        if (id > 0) {
            v = (v & IDN_NPIV_KEEP) | IDN_NPIV_TOP_NIBBLE;
        }
        UCHAR* wwpn = table->wwpn[id];
        for (ULONG i = 0; i < 4; i++) {
            wwpn[i] = (UCHAR)(v >> (24 - 8 * i));
            wwpn[4 + i] = IdnWwpnByte(Adapter, 7 - i);
        }
        for (ULONG i = 0; i < IDN_WWN_SIZE; i++) {
            table->wwnn[id][i] = (UCHAR)(Adapter->WWNN[i / 4] >> (24 - 8 * (i % 4)));
        }
        for (ULONG earlier = 0; earlier < id; earlier++) {
            if (CrvSanityMemCompare(table->wwpn[earlier], wwpn, IDN_WWN_SIZE) == 0) {
                CrvDebugTraceAdapter(
                    Adapter, "CrvStorUtilBuildNpivWwnTable: id %d derives the name of id %d...\n",
                    id, earlier);
                CrvSanityZeroMemory(wwpn, IDN_WWN_SIZE);
                break;
            }
        }
    }
}
