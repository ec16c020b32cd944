// Declarations that both the Storport interface (storport.h) and the kernel interface
// (wdm.h/ntddk.h) use. Each is declared once, here, so that a driver may include both.
#pragma once

#include <ntdef.h>

// Holds the basic types, enumerations and PCI configuration layout that a driver exchanges with
// the system, along with a memory barrier. The numeric values and field offsets are part of that
// exchange, so enumerators must keep their order and structure fields their sizes. The static
// assertions check the PCI layout at compile time; the enumerations have no such check.
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

// Values count on from Internal = 0, so PCIBus is 5; a new name in the middle would shift those
// after it.
typedef enum _INTERFACE_TYPE {
    InterfaceTypeUndefined = -1,
    Internal = 0,
    Isa,
    Eisa,
    MicroChannel,
    TurboChannel,
    PCIBus,
    VMEBus,
    NuBus,
    PCMCIABus,
    CBus,
    MPIBus,
    MPSABus,
    ProcessorInternal,
    InternalPowerBus,
    PNPISABus,
    PNPBus,
    Vmcs,
    ACPIBus,
    MaximumInterfaceType
} INTERFACE_TYPE,
    *PINTERFACE_TYPE;

// Cmos follows -1 and is therefore 0, which makes PCIConfiguration 4.
typedef enum _BUS_DATA_TYPE {
    ConfigurationSpaceUndefined = -1,
    Cmos,
    EisaConfiguration,
    Pos,
    CbusConfiguration,
    PCIConfiguration,
    VMEConfiguration,
    NuBusConfiguration,
    PCMCIAConfiguration,
    MPIConfiguration,
    MPSAConfiguration,
    PNPISAConfiguration,
    SgiInternalConfiguration,
    MaximumBusDataType
} BUS_DATA_TYPE,
    *PBUS_DATA_TYPE;

typedef enum _KINTERRUPT_MODE { LevelSensitive, Latched } KINTERRUPT_MODE;

// MmNotMapped is -1 although it is listed last, so a check against MmMaximumCacheType alone does
// not exclude it.
typedef enum _MEMORY_CACHING_TYPE {
    MmNonCached = 0,
    MmCached = 1,
    MmWriteCombined = 2,
    MmHardwareCoherentCached,
    MmNonCachedUnordered,
    MmUSWCCached,
    MmMaximumCacheType,
    MmNotMapped = -1
} MEMORY_CACHING_TYPE;

typedef enum _DMA_WIDTH {
    Width8Bits,
    Width16Bits,
    Width32Bits,
    Width64Bits,
    WidthNoWrap,
    MaximumDmaWidth
} DMA_WIDTH;
typedef enum _DMA_SPEED { Compatible, TypeA, TypeB, TypeC, TypeF, MaximumDmaSpeed } DMA_SPEED;

// The values run one ahead of the state names: PowerDeviceD0 is 1 and PowerDeviceD3 is 4, with 0
// kept for unspecified. Lower means more power, so comparisons must allow for the 0.
typedef enum _DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0,
    PowerDeviceD1,
    PowerDeviceD2,
    PowerDeviceD3,
    PowerDeviceMaximum
} DEVICE_POWER_STATE,
    *PDEVICE_POWER_STATE;

// Here too the value is one above the ACPI number: working (S0) is 1, hibernate (S4) is 5 and
// shutdown (S5) is 6.
typedef enum _SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7
} SYSTEM_POWER_STATE,
    *PSYSTEM_POWER_STATE;

// PowerActionShutdown, PowerActionShutdownReset and PowerActionShutdownOff are 4, 5 and 6, so code
// that looks for any shutdown must test all three.
typedef enum _POWER_ACTION {
    PowerActionNone = 0,
    PowerActionReserved,
    PowerActionSleep,
    PowerActionHibernate,
    PowerActionShutdown,
    PowerActionShutdownReset,
    PowerActionShutdownOff,
    PowerActionWarmEject,
    PowerActionDisplayOff
} POWER_ACTION,
    *PPOWER_ACTION;

#define MM_ANY_NODE_OK 0x80000000

// PCI configuration space header as HalGetBusData and StorPortGetBusData return it.
#define PCI_TYPE0_ADDRESSES 6
#define PCI_TYPE1_ADDRESSES 2
// The fields need no packing, since each falls on its natural alignment. The common part takes 16
// bytes and type0 another 48, so DeviceSpecific starts at 64 and its 192 bytes complete the 256.
typedef struct _PCI_COMMON_CONFIG {
    USHORT VendorID;
    USHORT DeviceID;
    USHORT Command;
    USHORT Status;
    UCHAR RevisionID;
    UCHAR ProgIf;
    UCHAR SubClass;
    UCHAR BaseClass;
    UCHAR CacheLineSize;
    UCHAR LatencyTimer;
    UCHAR HeaderType;
    UCHAR BIST;
    union {
        // The layout for HeaderType 0, an ordinary device; bit 7 of HeaderType marks a
        // multifunction device and must be masked off before comparing.
        struct _PCI_HEADER_TYPE_0 {
            ULONG BaseAddresses[PCI_TYPE0_ADDRESSES];
            ULONG CIS;
            USHORT SubVendorID;
            USHORT SubSystemID;
            ULONG ROMBaseAddress;
            // Counts from the start of configuration space, not from DeviceSpecific: a value of
            // 0x50 means DeviceSpecific[0x50 - 64], which is index 16.
            UCHAR CapabilitiesPtr;
            UCHAR Reserved1[3];
            ULONG Reserved2;
            UCHAR InterruptLine;
            UCHAR InterruptPin;
            UCHAR MinimumGrant;
            UCHAR MaximumLatency;
        } type0;
    } u;
    UCHAR DeviceSpecific[192];
} PCI_COMMON_CONFIG, *PPCI_COMMON_CONFIG;
#define PCI_COMMON_HDR_LENGTH (FIELD_OFFSET(PCI_COMMON_CONFIG, DeviceSpecific))
static_assert(sizeof(PCI_COMMON_CONFIG) == 256);
// Guards the length used to read only the standard header; a changed field above would break it
// here instead of at run time.
static_assert(PCI_COMMON_HDR_LENGTH == 64);

// Reading the configuration space of an absent device gives all ones, so this value in VendorID
// means that nothing is there.
#define PCI_INVALID_VENDORID 0xFFFF
// These are bits of Command. Set or clear them by read, modify and write, so that the other bits
// survive.
#define PCI_ENABLE_IO_SPACE 0x0001
#define PCI_ENABLE_MEMORY_SPACE 0x0002
#define PCI_ENABLE_BUS_MASTER 0x0004
#define PCI_DISABLE_LEVEL_INTERRUPT 0x0400
// Capability IDs are matched against the first byte of each entry in the list that starts at
// CapabilitiesPtr; the second byte is the offset of the next entry, and 0 ends the list.
#define PCI_CAPABILITY_ID_MSI 0x05
#define PCI_CAPABILITY_ID_PCI_EXPRESS 0x10
#define PCI_CAPABILITY_ID_MSIX 0x11

// A full memory barrier: loads and stores on either side stay on their side (x64 Windows makes
// it a fenced store). Register writes that must reach the chip in order are followed by one.
#ifndef MemoryBarrier
#define MemoryBarrier() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#endif
