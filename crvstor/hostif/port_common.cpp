// The common accessors of the port object, the shared bodies of empty table entries, the DMA
// channel request of entry 3 and the driver-wide port header. Everything here reads or writes
// fields of the PortObject only, dispatching to the family (family.h) where the answer differs;
// callers hold the adapter lock, except for the port header, which only find-adapter and
// shutdown touch.
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/contexts.h"
#include "crvstor/hostif/family.h"

// The one instance of the driver-wide state: the instance count, the storage of the port header
// and the pointer to it. While that pointer is null, the next DhiCommonInitialize builds the
// header in the storage.
DhiDriverState DhiDriver;

namespace {

// Decides which family answers: level 4 and above goes to the Dhi4Ab routines, anything lower to
// the Dhi23Ab ones. dhiLevel must therefore be set before any accessor that dispatches is called.
BOOLEAN DhiCommonIsDhi4(PortObject* Port) {
    return (BOOLEAN)(Port->dhiLevel >= DHI_LEVEL_4);
}

// Copies a VPD keyword text up to its first zero byte, at most Length bytes; 0 when absent.
ULONG DhiCommonCopyVpdText(UCHAR Present, const CHAR* Field, ULONG FieldSize, PCHAR Buffer,
                           ULONG Length) {
    // The copy gets no terminating zero, so callers must use the returned count. A result of 0 can
    // mean an absent keyword, a null buffer, a zero Length or an empty text.
    if (!Present || Buffer == nullptr) {
        return 0;
    }
    ULONG count = 0;
    // The bounds are tested before the byte is read, because a text that fills its field has no
    // zero byte. "AB" followed by zero gives 2 with Length 10, and 1 with Length 1.
    while (count < FieldSize && count < Length && Field[count] != '\0') {
        Buffer[count] = Field[count];
        count++;
    }
    return count;
}

// Capability bit of the link-speed word → HBA API speed bit.
struct DhiSpeedBit {
    ULONG capability;
    ULONG hbaSpeed;
};

// The two sides are not in the same order (bit 8 gives 0x4 but bit 7 gives 0x10), so a shift
// cannot replace the table. Capability bits without an entry are ignored.
const DhiSpeedBit DhiCommonSpeedBits[] = {
    {1U << 13, 0x200}, {1U << 12, 0x100}, {1U << 11, 0x80}, {1U << 10, 0x40}, {1U << 9, 0x20},
    {1U << 8, 0x4},    {1U << 7, 0x10},   {1U << 6, 0x8},   {1U << 3, 0x2},
};

}  // namespace

// ---- levels, rings and state ----

UCHAR DhiCommonGetDhiLevel(PortObject* Port) {
    return Port->dhiLevel;
}

RingObject* DhiCommonGetRingObject(UCHAR Ordinal, PortObject* Port) {
    if (Ordinal >= DHI_MAX_RINGS) {
        return nullptr;
    }
    // Ring types must be filled without gaps: ordinal 2 is refused if type 0, 1 or 2 is NONE. The
    // result can still be null, because clearing the ring objects leaves the types in place.
    for (UCHAR i = 0; i <= Ordinal; i++) {
        if (Port->ringTypes[i] == DHI_RING_TYPE_NONE) {
            return nullptr;
        }
    }
    return Port->rings[Ordinal];
}

// Only forgets the pointers. The ring objects are not freed and ringTypes stays as it is.
void DhiCommonClearRingObjects(PortObject* Port) {
    for (ULONG i = 0; i < DHI_MAX_RINGS; i++) {
        Port->rings[i] = nullptr;
    }
}

// Judges by recorded state only and does not touch the hardware; either mark alone is enough.
BOOLEAN DhiCommonCheckPortFailed(PortObject* Port) {
    return (BOOLEAN)(Port->portOffLine != 0 || Port->dhi4ErrorDumpState != 0);
}

BOOLEAN DhiCommonIsErrorAttention(PortObject* Port) {
    return DhiCommonIsDhi4(Port) ? Dhi4AbIsErrorAttention(Port) : Dhi23AbIsErrorAttention(Port);
}

BOOLEAN DhiCommonValidateAdapter(PortObject* Port) {
    return DhiCommonIsDhi4(Port) ? Dhi4AbIsPortResponsive(Port) : Dhi23AbValidateAdapter(Port);
}

ULONG DhiCommonGetPortFeatures(PortObject* Port) {
    // A level 4 port reports a fixed set, whatever its mode and grant flags say. Below that level
    // the answer is built from the flags, so it can change when they do.
    if (DhiCommonIsDhi4(Port)) {
        return DHI_PORT_FEATURES_DHI4;
    }
    ULONG features = 0;
    if (Port->dhi3Mode) {
        features |= DHI_PORT_FEATURE_DHI3_MODE;
    }
    if (Port->npivGranted) {
        features |= DHI_PORT_FEATURE_NPIV;
    }
    if (Port->vsanGranted) {
        features |= DHI_PORT_FEATURE_VSAN;
    }
    if (Port->dhi3Overlay) {
        features |= DHI_PORT_FEATURE_DHI3_OVERLAY;
    }
    return features;
}

ULONG DhiCommonGetSupportedSpeeds(PortObject* Port) {
    ULONG capability =
        DhiCommonIsDhi4(Port) ? Dhi4AbGetLinkCapabilities(Port) : Dhi23AbReadLinkSpeedMask(Port);
    ULONG speeds = 0;
    // Matches are collected with OR, so the order of the table does not matter. A capability word
    // of 0x2008 has bits 13 and 3 set and gives 0x202.
    for (const DhiSpeedBit& bit : DhiCommonSpeedBits) {
        if (capability & bit.capability) {
            speeds |= bit.hbaSpeed;
        }
    }
    return speeds;
}

ULONG DhiCommonGetIOXRICount(PortObject* Port) {
    return DhiCommonIsDhi4(Port) ? Dhi4AbGetIOXRICount(Port) : Port->maxXri;
}

ULONG DhiCommonGetMaxRPI(PortObject* Port) {
    return Port->maxRpi;
}

USHORT DhiCommonGetAdapterFamilyMask(PortObject* Port) {
    return Port->familyMask;
}

BOOLEAN DhiCommonIsAdapterType25(PortObject* Port) {
    return (BOOLEAN)(Port->adapterType == DHI_ADAPTER_TYPE_25);
}

// ---- VPD ----

ULONG DhiCommonGetModelDescription(PortObject* Port, PCHAR Buffer, ULONG Length) {
    return DhiCommonCopyVpdText(Port->vpdV1Present, Port->vpdModelDescription, DHI_VPD_V1_SIZE,
                                Buffer, Length);
}

ULONG DhiCommonGetModelName(PortObject* Port, PCHAR Buffer, ULONG Length) {
    return DhiCommonCopyVpdText(Port->vpdV2Present, Port->vpdModelName, DHI_VPD_V2_SIZE, Buffer,
                                Length);
}

ULONG DhiCommonGetVpdV3(PortObject* Port, PCHAR Buffer, ULONG Length) {
    return DhiCommonCopyVpdText(Port->vpdV3Present, Port->vpdV3, DHI_VPD_V3_SIZE, Buffer, Length);
}

ULONG DhiCommonGetVpdV4(PortObject* Port, PCHAR Buffer, ULONG Length) {
    return DhiCommonCopyVpdText(Port->vpdV4Present, Port->vpdV4, DHI_VPD_V4_SIZE, Buffer, Length);
}

BOOLEAN DhiCommonGetSerialNumber(PortObject* Port, PCHAR Buffer, ULONG Length) {
    if (!Port->vpdSnPresent) {
        return FALSE;
    }
    // A raw copy that, unlike the keyword texts, does not stop at a zero byte. The caller learns
    // only TRUE, not the count; with a larger Length the bytes behind DHI_VPD_SN_SIZE stay
    // untouched.
    ULONG count = Length < DHI_VPD_SN_SIZE ? Length : DHI_VPD_SN_SIZE;
    CrvSanityMemCopy(Buffer, Port->vpdSerialNumber, (LONG)count);
    return TRUE;
}

// ---- temperature, modes and settings ----

void DhiCommonGetTemperatureStatus(PortObject* Port, PULONG Kind, PULONG Value) {
    *Kind = Port->temperatureKind;
    *Value = Port->temperatureValue;
    // Reading consumes the event: the kind falls back to NONE, so the next call does not report it
    // again. NOT_AVAILABLE is a lasting condition and is kept. The value is not reset.
    if (Port->temperatureKind != DHI_TEMPERATURE_NOT_AVAILABLE) {
        Port->temperatureKind = DHI_TEMPERATURE_NONE;
    }
}

BOOLEAN DhiCommonIsTemperatureCritical(PortObject* Port) {
    return (BOOLEAN)(Port->temperatureCritical != 0);
}

BOOLEAN DhiCommonIsPersistentLinkDown(PortObject* Port) {
    return (BOOLEAN)(Port->persistentLinkDown != 0);
}

BOOLEAN DhiCommonIsVfaEnabled(PortObject* Port) {
    return (BOOLEAN)(Port->vfaMode != 0);
}

BOOLEAN DhiCommonIsRedirectionEnabled(PortObject* Port) {
    // Accepts a null Port, unlike the accessors around it, and answers FALSE; the null test has to
    // come first.
    return (BOOLEAN)(Port != nullptr && Port->redirectionEnabled != 0);
}

void DhiCommonSetResetInhibit(PortObject* Port, UCHAR Value) {
    Port->resetInhibit = Value;
}

void DhiCommonSetHeartbeatDisable(PortObject* Port, UCHAR Value) {
    Port->heartbeatDisable = Value;
}

void DhiCommonNotifySurpriseRemoval(PortObject* Port, UCHAR Value) {
    Port->surpriseRemoved = Value;
}

void DhiCommonSetMSIMessageCount(PortObject* Port, UCHAR Value) {
    Port->msiMessageCount = Value;
}

void DhiCommonSetMSIXSelectionMask(PortObject* Port, ULONG Mask) {
    Port->msixSelectionMask = Mask;
    CrvDebugTraceAdapter(Port->upperContext,
                         "DhiCommonSetMSIXSelectionMask: MSIXSelectionMask %X...\n", Mask);
}

void DhiCommonSetRwTestMode(PortObject* Port) {
    Port->rwTestMode = 1;
}

void DhiCommonClearRwTestMode(PortObject* Port) {
    Port->rwTestMode = 0;
}

void DhiCommonSetHibernateMode(PortObject* Port) {
    Port->hibernate = 1;
}

// ---- DMA channel (entry 3) ----

BOOLEAN DhiCommonSetDmaAdapter(PortObject* Port, PDEVICE_OBJECT DeviceObject,
                               PDMA_ADAPTER DmaAdapter) {
    // Both pointers are kept because the channel request needs the device object as well as the
    // DMA adapter. A null adapter is stored too and makes later requests return FALSE.
    Port->deviceObject = DeviceObject;
    Port->dmaAdapter = DmaAdapter;
    return TRUE;
}

void DhiCommonInstallAllocateAdapter(PortObject* Port) {
    // May be installed before the DMA adapter is known, since the routine checks for it on each
    // call.
    Port->ops.AllocateAdapter = Dhi2AbAllocateAdapter;
}

// A failed channel request reports FALSE: the callback will never run, and a caller told TRUE
// would wait for it.
BOOLEAN Dhi2AbAllocateAdapter(PortObject* Port, PDRIVER_CONTROL Callback, ULONG MapRegisterCount,
                              PVOID Context) {
    PDMA_ADAPTER dma = Port->dmaAdapter;
    if (dma == nullptr) {
        return FALSE;
    }
    // Windows expects this call at DISPATCH_LEVEL. The callback can run before the call returns or
    // later, when map registers become free, so Context must be complete beforehand.
    NTSTATUS status = dma->DmaOperations->AllocateAdapterChannel(
        dma, Port->deviceObject, MapRegisterCount, Callback, Context);
    if (!NT_SUCCESS(status)) {
        CrvDebugTraceAdapter(Port->upperContext,
                             "Dhi2AbAllocateAdapter: IoAllocateAdapterChannel returned: %x\n",
                             (ULONG)status);
        return FALSE;
    }
    return TRUE;
}

// ---- scratch descriptors and pool sizes ----

void DhiCommonFillScratchBdes(PortObject* Port, IocbContext* Context) {
    // The smaller of the ring's limit and the list's capacity, so the loop cannot write past
    // bdeList. A limit of 64 with room for 32 fills 32.
    ULONG count = Context->ring->mapLimit;
    if (count > Context->bdeCapacity) {
        count = Context->bdeCapacity;
    }
    ULONG64 scratch = ((ULONG64)Port->scratchPhysicalHigh << 32) | Port->scratchPhysicalLow;
    for (ULONG i = 0; i < count; i++) {
        // Every descriptor names the same scratch page, so inbound data overwrites that page again
        // and again instead of reaching a real buffer.
        DhiBdeSet(&Context->bdeList[i], DHI_SCRATCH_PAGE_SIZE, DHI_BDE_INBOUND, scratch);
    }
    DhiBde* list = &Context->iocb->bde;
    // Replaces only the size bits and keeps the flags. The byte length is not masked, so it must
    // fit into DHI_BDE_SIZE_MASK or it would spill into the flag bits.
    list->sizeFlags = (list->sizeFlags & ~DHI_BDE_SIZE_MASK) | (count * sizeof(DhiBde));
}

USHORT DhiCommonGetPoolSizeByType(PortObject* Port, UCHAR Type) {
    switch (Type) {
        case DHI_RING_TYPE_FCP_INITIATOR:
            // Outside target mode the size is fixed and fcpPoolSize is ignored. In target mode a
            // configured size counts, and 0 stands for the default.
            if (!Port->targetMode) {
                return DHI_POOL_SIZE_FCP_INITIATOR;
            }
            return Port->fcpPoolSize != 0 ? Port->fcpPoolSize : DHI_POOL_SIZE_DEFAULT;
        case DHI_RING_TYPE_ELS_REQUEST:
            return Port->elsPoolSize != 0 ? Port->elsPoolSize : DHI_POOL_SIZE_DEFAULT;
        case DHI_RING_TYPE_IP_SEQUENCE:
            // This setting can only raise the size: 0 and anything up to the default give the
            // default.
            return Port->genPoolSize > DHI_POOL_SIZE_DEFAULT ? Port->genPoolSize
                                                             : (USHORT)DHI_POOL_SIZE_DEFAULT;
        default:
            return DHI_POOL_SIZE_DEFAULT;
    }
}

// ---- the driver-wide port header ----

DhiPortHeader* DhiCommonGetPortHeader() {
    // Null before the first DhiCommonInitialize and after a drop, so callers must check it.
    return DhiDriver.portHeader;
}

// Hands out the address, not the value, so a write through it changes the driver's count.
PUCHAR DhiCommonGetInstanceCount() {
    return &DhiDriver.instanceCount;
}

void DhiCommonDecrementInstanceCount(UCHAR Drop) {
    // The count is an unsigned byte; without this test a decrement at 0 would wrap to 255.
    if (DhiDriver.instanceCount != 0) {
        DhiDriver.instanceCount--;
    }
    // Independent of the count. Nothing is freed, as the header lies in static storage, but the
    // next DhiCommonInitialize zeroes it and empties its port list, so no port may still rely on
    // it.
    if (Drop) {
        DhiDriver.portHeader = nullptr;
    }
}

// ---- shared empty bodies ----

ULONG DhiCommonReturnZero(PortObject* Port) {
    UNREFERENCED_PARAMETER(Port);
    return 0;
}

// Shares its name with the body above but returns a null descriptor; the signature of the table
// entry selects the overload.
RqstDesc* DhiCommonReturnZero(PortObject* Port, IocbContext* Context) {
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(Context);
    return nullptr;
}

BOOLEAN DhiCommonReturnTrue(PortObject* Port, ULONG Index) {
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(Index);
    return TRUE;
}

// Reports success without looking at the descriptor, so a null one is accepted too.
BOOLEAN DhiCommonReturnTrue(PortObject* Port, RqstDesc* Descriptor) {
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(Descriptor);
    return TRUE;
}

BOOLEAN DhiCommonReturnFalse(PortObject* Port) {
    UNREFERENCED_PARAMETER(Port);
    return FALSE;
}
