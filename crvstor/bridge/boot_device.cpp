// The boot settings of the adapter's BIOS block: the topology override and the boot device
// (WWPN or DID, LUN). On DHI-4 the host interface hands the block over while the port object is
// being built (it reads the vendor data), before the record references the port: everything is
// kept in the record, and the parameter value table is refreshed because the constructor takes
// the topology from it. PASSIVE.
#include <fcbytes.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/find_adapter.h"
#include "crvstor/bridge/parameters.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi23/dhi23_port.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"

namespace {

#define BIOS_SIGNATURE 0x534F4942U  // "BIOS" in memory order
#define BIOS_WORD_SIGNATURE 0
#define BIOS_WORD_FLAGS 1
#define BIOS_WORD_TARGET 4
#define BIOS_WORD_LUN 6
#define BIOS_TOPOLOGY_MASK 0x000000FFU
#define BIOS_TOPOLOGY_PT2PT 2
#define BIOS_TOPOLOGY_LOOP 4
#define BIOS_BOOT_ENABLED 0xFF00FF00U
#define BIOS_BOOT_BY_WWPN_DHI4 0x00FF0000U
#define BIOS_TOPOLOGY_BITS_F_PORT 1
#define BIOS_TOPOLOGY_BITS_LOOP 0
#define BIOS_WORDS 8
#define BIOS_FIRST_WORD 768  // DHI-2/3: byte 0xC00 of the adapter memory window

}  // namespace

// The boot settings of the eight BIOS dwords (only those inside Length bytes are read). DHI-4
// byte-reverses LUN dword 6 into the upper half; DHI-2/3 both LUN dwords.
static BOOLEAN BiosApply(CrvDeviceExtension* Adapter, const ULONG* Data, ULONG Length,
                         BOOLEAN BothLunWords, PCSTR Name) {
    ULONG words = Length / sizeof(ULONG);
    if (Data == nullptr || words <= BIOS_WORD_FLAGS ||
        Data[BIOS_WORD_SIGNATURE] != BIOS_SIGNATURE) {
        CrvDebugTraceAdapter(Adapter, "%s: BIOS signature not found: Length: %d...\n", Name,
                             Length);
        return FALSE;
    }
    ULONG flags = Data[BIOS_WORD_FLAGS];
    CrvBootDevice* boot = &Adapter->bootDevice;
    ULONG topology = flags & BIOS_TOPOLOGY_MASK;
    if (topology == BIOS_TOPOLOGY_PT2PT || topology == BIOS_TOPOLOGY_LOOP) {
        ULONG bits =
            topology == BIOS_TOPOLOGY_PT2PT ? BIOS_TOPOLOGY_BITS_F_PORT : BIOS_TOPOLOGY_BITS_LOOP;
        Adapter->optionWord =
            (Adapter->optionWord & ~CRV_OPTION_TOPOLOGY_MASK) | (bits << CRV_OPTION_TOPOLOGY_SHIFT);
        boot->pointToPoint = (UCHAR)(topology == BIOS_TOPOLOGY_PT2PT);
        // The port constructor reads the topology from the value table.
        CrvStorUtilUpdateParamValues(Adapter);
        CrvDebugTraceAdapter(Adapter, "%s: TopologyBits %X (%X)...\n", Name, bits, topology);
    }
    boot->enabled = (UCHAR)((flags & BIOS_BOOT_ENABLED) != 0);
    boot->byWwpn = (UCHAR)((flags & BIOS_BOOT_BY_WWPN_DHI4) != 0);
    if (!boot->enabled || words < BIOS_WORD_TARGET + 2) {
        return TRUE;
    }
    RtlZeroMemory(boot->wwpn, sizeof(boot->wwpn));
    boot->did = 0;
    if (boot->byWwpn) {
        RtlCopyMemory(boot->wwpn, &Data[BIOS_WORD_TARGET], sizeof(boot->wwpn));
    } else {
        boot->did = Data[BIOS_WORD_TARGET];
    }
    RtlZeroMemory(boot->lun, sizeof(boot->lun));
    if (words > BIOS_WORD_LUN) {
        FcWriteBe32(boot->lun, 0, Data[BIOS_WORD_LUN]);
    }
    if (BothLunWords && words > BIOS_WORD_LUN + 1) {
        FcWriteBe32(boot->lun, 4, Data[BIOS_WORD_LUN + 1]);
    }
    boot->savedBiosWords[0] = Data[0];
    boot->savedBiosWords[1] = Data[1];
    boot->savedBiosWords[2] = Data[4];
    boot->savedBiosWords[3] = Data[5];
    CrvDebugTraceAdapter(Adapter, "%s: Boot device: ByWWPN: %d: DID: %X: LUN: %X...\n", Name,
                         (ULONG)boot->byWwpn, boot->did, FcReadBe32(boot->lun));
    return TRUE;
}

void CrvStorGetBootDevice(CrvDeviceExtension* Adapter, const ULONG* Data, ULONG Length) {
    BiosApply(Adapter, Data, Length, FALSE, "CrvStorGetBootDevice");
}

BOOLEAN CrvStorGetBiosData(CrvDeviceExtension* Adapter) {
    ULONG data[BIOS_WORDS];
    PULONG window = (PULONG)Adapter->dhi23Range0 + BIOS_FIRST_WORD;
    for (ULONG i = 0; i < BIOS_WORDS; i++) {
        data[i] = StorPortReadRegisterUlong(Adapter, window + i);
    }
    if (data[BIOS_WORD_SIGNATURE] != BIOS_SIGNATURE) {
        CrvDebugTraceAdapter(Adapter, "CrvStorGetBiosData: BIOS signature not found...\n");
        return FALSE;
    }
    return BiosApply(Adapter, data, sizeof(data), TRUE, "CrvStorGetBiosData");
}

// After a DHI-2/3 adapter reset: the reset cleared the BIOS block, so the boot device found at
// find-adapter is written back (dwords 0-1 and 4-5 of the block), each pair made visible before
// the next. Nothing is written when no boot device was found.
void CrvRestoreBiosData(CrvDeviceExtension* Adapter) {
    CrvBootDevice* boot = &Adapter->bootDevice;
    if (!boot->enabled || boot->savedBiosWords[BIOS_WORD_SIGNATURE] != BIOS_SIGNATURE ||
        Adapter->dhi23Range0 == nullptr) {
        return;
    }
    PULONG window = (PULONG)Adapter->dhi23Range0 + BIOS_FIRST_WORD;
    StorPortWriteRegisterUlong(Adapter, window + 0, boot->savedBiosWords[0]);
    StorPortWriteRegisterUlong(Adapter, window + 1, boot->savedBiosWords[1]);
    KeMemoryBarrier();
    StorPortWriteRegisterUlong(Adapter, window + 4, boot->savedBiosWords[2]);
    StorPortWriteRegisterUlong(Adapter, window + 5, boot->savedBiosWords[3]);
    KeMemoryBarrier();
}
