// The Storport miniport interface: registration (HW_INITIALIZATION_DATA), the port
// configuration a miniport fills at find-adapter, the miniport callback types, the records the
// port driver and a miniport exchange (scatter-gather lists, DPCs, lock handles, MSI-X message
// information, performance options, system events), and every StorPort* routine the drivers
// call. Declarations shared with the kernel headers live in miniport.h; nothing here belongs to
// ntddk.h or wdm.h. All routines are implemented by the storport stand-in library.
#pragma once

#include <miniport.h>
#include <ntstatus.h>
#include <srb.h>
#include <scsi.h>
#include <ntddscsi.h>

// This is an alias, not a new type, so a PHYSICAL_ADDRESS and a STOR_PHYSICAL_ADDRESS can be
// assigned to each other without a conversion.
typedef PHYSICAL_ADDRESS STOR_PHYSICAL_ADDRESS, *PSTOR_PHYSICAL_ADDRESS;

// ---- status values of the Storport routines that return a ULONG -----------------------------
#define STOR_STATUS_SUCCESS 0x00000000UL
// The failure codes have the two top bits set, as an NTSTATUS error does, but lie in a range of
// their own: this one is 0xC1000001, while STATUS_UNSUCCESSFUL is 0xC0000001. Compare a result
// with the STOR_STATUS names, because a comparison with the matching STATUS name does not hold.
#define STOR_STATUS_UNSUCCESSFUL 0xC1000001UL
#define STOR_STATUS_NOT_IMPLEMENTED 0xC1000002UL
#define STOR_STATUS_INSUFFICIENT_RESOURCES 0xC1000003UL
#define STOR_STATUS_BUFFER_TOO_SMALL 0xC1000004UL
#define STOR_STATUS_ACCESS_DENIED 0xC1000005UL
#define STOR_STATUS_INVALID_PARAMETER 0xC1000006UL
#define STOR_STATUS_INVALID_DEVICE_REQUEST 0xC1000007UL
#define STOR_STATUS_INVALID_IRQL 0xC1000008UL
#define STOR_STATUS_INVALID_DEVICE_STATE 0xC1000009UL
#define STOR_STATUS_INVALID_BUFFER_SIZE 0xC100000AUL
#define STOR_STATUS_UNSUPPORTED_VERSION 0xC100000BUL
#define STOR_STATUS_BUSY 0xC100000CUL

// ---- find-adapter results --------------------------------------------------------------------
#define SP_RETURN_NOT_FOUND 0
// Zero means "not found", yet a nonzero result does not mean success: error (2) and bad
// configuration (3) are nonzero too. Compare the find-adapter result with the named value instead
// of testing it as a boolean.
#define SP_RETURN_FOUND 1
#define SP_RETURN_ERROR 2
#define SP_RETURN_BAD_CONFIG 3

// Values Storport presets in the port configuration for fields the miniport is expected to set.
#define SP_UNINITIALIZED_VALUE ((ULONG)~0)
// The cast matters. Plain ~0 is the int -1, while a UCHAR holding 0xFF is promoted to 255 in a
// comparison, so the two would not be equal without it.
#define SP_UNTAGGED ((UCHAR)~0)

// ---- port version flags (HW_INITIALIZATION_DATA.PortVersionFlags, set by StorPortInitialize) --
#define SP_VER_TRACE_SUPPORT 0x0010

// ---- StorPortLogError error codes ------------------------------------------------------------
#define SP_BUS_PARITY_ERROR 0x0001
#define SP_UNEXPECTED_DISCONNECT 0x0002
#define SP_INVALID_RESELECTION 0x0003
#define SP_BUS_TIME_OUT 0x0004
#define SP_PROTOCOL_ERROR 0x0005
#define SP_INTERNAL_ADAPTER_ERROR 0x0006
#define SP_REQUEST_TIMEOUT 0x0007
#define SP_IRQ_NOT_RESPONDING 0x0008
#define SP_BAD_FW_WARNING 0x0009
#define SP_BAD_FW_ERROR 0x000A
#define SP_LOST_WMI_MINIPORT_REQUEST 0x000B

// ---- buffer mapping, features, request kinds --------------------------------------------------
#define STOR_MAP_NO_BUFFERS 0
#define STOR_MAP_ALL_BUFFERS 1
#define STOR_MAP_NON_READ_WRITE_BUFFERS 2
#define STOR_MAP_ALL_BUFFERS_INCLUDING_READ_WRITE 3

// These are single bits to be joined with OR in a FeatureSupport field, which exists both in the
// registration record and in the port configuration. For example, hot plug with control before
// find-adapter is 0x80 | 0x100 = 0x180.
#define STOR_FEATURE_VIRTUAL_MINIPORT 0x00000001
#define STOR_FEATURE_ATA_PASSTHROUGH 0x00000002
#define STOR_FEATURE_FULL_PNP_DEVICE_CAPABILITIES 0x00000004
#define STOR_FEATURE_DUMP_POINTERS 0x00000008
#define STOR_FEATURE_DEVICE_NAME_NO_SUFFIX 0x00000010
#define STOR_FEATURE_DUMP_RESUME_CAPABLE 0x00000020
#define STOR_FEATURE_DEVICE_DESCRIPTOR_FROM_ATA_INFO_VPD 0x00000040
#define STOR_FEATURE_ENABLE_HOT_PLUG 0x00000080
#define STOR_FEATURE_ADAPTER_CONTROL_PRE_FINDADAPTER 0x00000100
#define STOR_FEATURE_ADAPTER_NOT_REQUIRE_IO_PORT 0x00000200
#define STOR_FEATURE_DUMP_16_BYTE_ALIGNMENT 0x00000400
#define STOR_FEATURE_SET_ADAPTER_INTERFACE_TYPE 0x00000800

// The two flags form a mask for SrbTypeFlags in the registration record, so a miniport that takes
// both request kinds gives 0x3. The SrbType field of the port configuration holds one SRB_TYPE_*
// value instead; do not mix the two sets.
#define SRB_TYPE_FLAG_SCSI_REQUEST_BLOCK 0x1
#define SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK 0x2

#define ADDRESS_TYPE_FLAG_BTL8 0x1

// Dma64BitAddresses: what Storport offers (in) and what the miniport asks for (out).
#define SCSI_DMA64_MINIPORT_SUPPORTED 0x01
#define SCSI_DMA64_MINIPORT_FULL64BIT_SUPPORTED 0x02
// This bit lies apart from the low miniport bits, so both can stand in the one Dma64BitAddresses
// byte: 0x80 | 0x01 is 0x81. Test for it with AND, since an equality test fails once a miniport
// bit is set as well.
#define SCSI_DMA64_SYSTEM_SUPPORTED 0x80

#define SCSI_MAXIMUM_TARGETS_PER_BUS 128
#define SCSI_MAXIMUM_LUNS_PER_TARGET 255
// InitiatorBusId in the port configuration has the same number of entries, one per possible bus,
// so raising this limit alone would allow bus numbers beyond the end of that array.
#define SCSI_MAXIMUM_BUSES 8
#define SCSI_MINIMUM_PHYSICAL_BREAKS 16
#define SCSI_MAXIMUM_PHYSICAL_BREAKS 255

// StorPortRegistryRead and StorPortRegistryWrite.
#define MINIPORT_REG_SZ 1
// The type numbers equal those of the Windows registry types REG_SZ (1), REG_BINARY (3) and
// REG_DWORD (4), which is why 2 is skipped.
#define MINIPORT_REG_BINARY 3
#define MINIPORT_REG_DWORD 4

// Performance options (PERF_CONFIGURATION_DATA.Flags).
#define STOR_PERF_DPC_REDIRECTION 0x00000001
#define STOR_PERF_CONCURRENT_CHANNELS 0x00000002
#define STOR_PERF_INTERRUPT_MESSAGE_RANGES 0x00000004
#define STOR_PERF_ADV_CONFIG_LOCALITY 0x00000008
#define STOR_PERF_OPTIMIZE_FOR_COMPLETION_DURING_STARTIO 0x00000010
#define STOR_PERF_DPC_REDIRECTION_CURRENT_CPU 0x00000020
#define STOR_PERF_NO_SGL 0x00000040

#define STOR_PERF_VERSION_2 0x00000002
#define STOR_PERF_VERSION_3 0x00000003
#define STOR_PERF_VERSION_4 0x00000004
// The current version belongs to the 40-byte PERF_CONFIGURATION_DATA asserted further down. A
// change to that record needs the version, the Size value and the assertions to move together.
#define STOR_PERF_VERSION STOR_PERF_VERSION_4

// State-change notification (StorPortStateChangeDetected).
#define STATE_CHANGE_LUN 0x1
// The scope values are bits and travel as the ChangedEntity argument of
// StorPortStateChangeDetected; the attribute flag below them is a separate set and goes in the
// Attributes argument, although it also has the value 0x1.
#define STATE_CHANGE_TARGET 0x2
#define STATE_CHANGE_BUS 0x4
#define ATTRIBUTE_VM_PASSTHROUGH_LUN 0x1

// ---- access ranges and the port configuration ------------------------------------------------
typedef struct _ACCESS_RANGE {
    STOR_PHYSICAL_ADDRESS RangeStart;
    ULONG RangeLength;
    // TRUE stands for memory space and FALSE for I/O ports. StorPortGetDeviceBase asks the
    // opposite question with InIoSpace, so a range taken from here is passed on as the negation of
    // this field.
    BOOLEAN RangeInMemory;
} ACCESS_RANGE, *PACCESS_RANGE;
// The fields take 8 + 4 + 1 bytes and the 8-byte alignment of the address rounds this up to 16,
// which is the stride between entries of the access-range array. An assertion without a message
// needs C++17 or later.
static_assert(sizeof(ACCESS_RANGE) == 16);

// Describes one block of memory by both its addresses, so that code can reach it through
// VirtualBase while a device is given PhysicalBase. The port configuration embeds one as
// DumpRegion, where it takes 24 bytes including 4 of tail padding.
typedef struct _MEMORY_REGION {
    PHYSICAL_ADDRESS PhysicalBase;
    PVOID VirtualBase;
    ULONG Length;
} MEMORY_REGION, *PMEMORY_REGION;

// In half duplex Storport serialises the start-I/O routine with the interrupt routine; in full
// duplex the two can run at the same time. A miniport that chooses full duplex must therefore
// guard the state they share with its own locking.
typedef enum _STOR_SYNCHRONIZATION_MODEL {
    StorSynchronizeHalfDuplex,
    StorSynchronizeFullDuplex
} STOR_SYNCHRONIZATION_MODEL;

// Chooses how far message interrupts are serialised: all messages against one another, or each
// message against itself. With the per-message mode, handlers for different messages can overlap,
// so data they share needs a lock.
typedef enum _INTERRUPT_SYNCHRONIZATION_MODE {
    InterruptSupportNone,
    InterruptSynchronizeAll,
    InterruptSynchronizePerMessage
} INTERRUPT_SYNCHRONIZATION_MODE;

// MessageId tells the routine which message fired, so one routine can serve several messages. The
// return value says whether the interrupt was the adapter's own, as with HW_INTERRUPT.
typedef BOOLEAN HW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE(PVOID HwDeviceExtension, ULONG MessageId);
typedef HW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE* PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE;

// The modes are consecutive numbers, not bits, so compare DumpMode for equality: testing for mode
// 1 with AND would also match mode 3. Zero matches none of them.
#define DUMP_MODE_CRASH 1
#define DUMP_MODE_HIBER 2
#define DUMP_MODE_MARK_MEMORY 3
#define DUMP_MODE_RESUME 4

typedef struct _PORT_CONFIGURATION_INFORMATION {
    // Bytes of this record that the port driver knows; test before using newer fields.
    ULONG Length;
    ULONG SystemIoBusNumber;
    INTERFACE_TYPE AdapterInterfaceType;
    ULONG BusInterruptLevel;
    ULONG BusInterruptVector;
    KINTERRUPT_MODE InterruptMode;
    // This limit and the next belong together, because a buffer need not start on a page boundary.
    // With 4 KB pages a 65536-byte transfer covers 16 pages when aligned but can touch 17 when it
    // is not, so 16 elements would not be enough for it.
    ULONG MaximumTransferLength;
    ULONG NumberOfPhysicalBreaks;  // read by Storport as the maximum number of SG elements
    ULONG DmaChannel;
    ULONG DmaPort;
    DMA_WIDTH DmaWidth;
    DMA_SPEED DmaSpeed;
    // A mask and not a size: it holds the required alignment minus one. For 4-byte alignment the
    // value is 3, and an address fits when its AND with the mask is zero.
    ULONG AlignmentMask;
    ULONG NumberOfAccessRanges;
    // A pointer to an array of unstated length, not to its first element, so an entry is reached
    // as (*AccessRanges)[i]. Valid indexes lie below NumberOfAccessRanges, which the type itself
    // cannot enforce.
    ACCESS_RANGE (*AccessRanges)[];
    PVOID MiniportDumpData;
    UCHAR NumberOfBuses;
    // Signed, one byte per bus. The eight bytes follow NumberOfBuses directly, which puts
    // ScatterGather at the odd offset 81 that is asserted below.
    CHAR InitiatorBusId[8];
    BOOLEAN ScatterGather;
    BOOLEAN Master;
    BOOLEAN CachesData;
    BOOLEAN AdapterScansDown;
    BOOLEAN AtdiskPrimaryClaimed;
    BOOLEAN AtdiskSecondaryClaimed;
    BOOLEAN Dma32BitAddresses;
    BOOLEAN DemandMode;
    // Takes one of the STOR_MAP_* values. It is a UCHAR rather than a BOOLEAN because there are
    // four choices; writing TRUE selects STOR_MAP_ALL_BUFFERS.
    UCHAR MapBuffers;
    BOOLEAN NeedPhysicalAddresses;
    BOOLEAN TaggedQueuing;
    BOOLEAN AutoRequestSense;
    BOOLEAN MultipleRequestPerLu;
    BOOLEAN ReceiveEvent;
    BOOLEAN RealModeInitialized;
    BOOLEAN BufferAccessScsiPortControlled;
    UCHAR MaximumNumberOfTargets;
    UCHAR SrbType;      // SRB_TYPE_*
    UCHAR AddressType;  // STORAGE_ADDRESS_TYPE_*
    ULONG SlotNumber;
    ULONG BusInterruptLevel2;
    ULONG BusInterruptVector2;
    KINTERRUPT_MODE InterruptMode2;
    ULONG DmaChannel2;
    ULONG DmaPort2;
    DMA_WIDTH DmaWidth2;
    DMA_SPEED DmaSpeed2;
    ULONG DeviceExtensionSize;
    ULONG SpecificLuExtensionSize;
    ULONG SrbExtensionSize;
    // Used in both directions: the port driver's offer is read from this byte first, and the
    // miniport's choice is then written to it with the SCSI_DMA64_* values. Read the offer before
    // overwriting it.
    UCHAR Dma64BitAddresses;
    BOOLEAN ResetTargetSupported;
    UCHAR MaximumNumberOfLogicalUnits;
    BOOLEAN WmiDataProvider;
    STOR_SYNCHRONIZATION_MODEL SynchronizationModel;
    // Has an effect for message-signalled interrupts, where it takes the place of the
    // line-interrupt routine; InterruptSynchronizationMode below says how its calls are
    // serialised.
    PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE HwMSInterruptRoutine;
    INTERRUPT_SYNCHRONIZATION_MODE InterruptSynchronizationMode;
    MEMORY_REGION DumpRegion;
    ULONG RequestedDumpBufferSize;
    BOOLEAN VirtualDevice;
    UCHAR DumpMode;
    UCHAR DmaAddressWidth;
    ULONG ExtendedFlags1;
    ULONG MaxNumberOfIO;
    ULONG MaxIOsPerLun;
    ULONG InitialLunQueueDepth;
    ULONG BusResetHoldTime;
    ULONG FeatureSupport;
} PORT_CONFIGURATION_INFORMATION, *PPORT_CONFIGURATION_INFORMATION;

// The port driver and a miniport are built separately and share this record by raw offset, so the
// order and width of the fields are a binary contract. The assertions turn an accidental shift
// into a build error; a failed one means the record has to be restored, not the number adjusted.
static_assert(FIELD_OFFSET(PORT_CONFIGURATION_INFORMATION, MaximumTransferLength) == 24);
static_assert(FIELD_OFFSET(PORT_CONFIGURATION_INFORMATION, NumberOfPhysicalBreaks) == 28);
static_assert(FIELD_OFFSET(PORT_CONFIGURATION_INFORMATION, AccessRanges) == 56);
static_assert(FIELD_OFFSET(PORT_CONFIGURATION_INFORMATION, NumberOfBuses) == 72);
static_assert(FIELD_OFFSET(PORT_CONFIGURATION_INFORMATION, ScatterGather) == 81);
static_assert(FIELD_OFFSET(PORT_CONFIGURATION_INFORMATION, MaximumNumberOfTargets) == 97);
static_assert(FIELD_OFFSET(PORT_CONFIGURATION_INFORMATION, SlotNumber) == 100);
static_assert(FIELD_OFFSET(PORT_CONFIGURATION_INFORMATION, DeviceExtensionSize) == 132);
static_assert(FIELD_OFFSET(PORT_CONFIGURATION_INFORMATION, SrbExtensionSize) == 140);
static_assert(FIELD_OFFSET(PORT_CONFIGURATION_INFORMATION, Dma64BitAddresses) == 144);
static_assert(FIELD_OFFSET(PORT_CONFIGURATION_INFORMATION, SynchronizationModel) == 148);
static_assert(FIELD_OFFSET(PORT_CONFIGURATION_INFORMATION, HwMSInterruptRoutine) == 152);
static_assert(FIELD_OFFSET(PORT_CONFIGURATION_INFORMATION, InterruptSynchronizationMode) == 160);
// InterruptSynchronizationMode ends at 164, and the 8-byte alignment of the region's address moves
// it to 168. The region's 24 bytes then lead to 192, the next offset asserted.
static_assert(FIELD_OFFSET(PORT_CONFIGURATION_INFORMATION, DumpRegion) == 168);
static_assert(FIELD_OFFSET(PORT_CONFIGURATION_INFORMATION, RequestedDumpBufferSize) == 192);
static_assert(FIELD_OFFSET(PORT_CONFIGURATION_INFORMATION, ExtendedFlags1) == 200);
static_assert(FIELD_OFFSET(PORT_CONFIGURATION_INFORMATION, FeatureSupport) == 220);
static_assert(sizeof(PORT_CONFIGURATION_INFORMATION) == 224,
              "PORT_CONFIGURATION_INFORMATION is 224 bytes on x64");

// Expands to the compile-time size of the record, 224, as a size_t. Comparing it with Length tells
// whether the port driver knows the whole record as declared here.
#define CONFIG_INFO_VERSION_2 sizeof(PORT_CONFIGURATION_INFORMATION)

// ---- adapter control -------------------------------------------------------------------------
typedef enum _SCSI_ADAPTER_CONTROL_TYPE {
    // Zero is the query through which the port driver learns which other control types the
    // miniport handles. The numbers double as indexes into SupportedTypeList, so a new value
    // belongs just before ScsiAdapterControlMax; one inserted earlier would renumber those after
    // it.
    ScsiQuerySupportedControlTypes = 0,
    ScsiStopAdapter,
    ScsiRestartAdapter,
    ScsiSetBootConfig,
    ScsiSetRunningConfig,
    ScsiPowerSettingNotification,
    ScsiAdapterPower,
    ScsiAdapterPoFxPowerRequired,
    ScsiAdapterPoFxPowerActive,
    ScsiAdapterPoFxPowerSetFState,
    ScsiAdapterPoFxPowerControl,
    ScsiAdapterPrepareForBusReScan,
    ScsiAdapterSystemPowerHints,
    ScsiAdapterFilterResourceRequirements,
    ScsiAdapterPoFxMaxOperationalPower,
    ScsiAdapterPoFxSetPerfState,
    ScsiAdapterSurpriseRemoval,
    ScsiAdapterSerialNumber,
    ScsiAdapterCryptoOperation,
    ScsiAdapterQueryFruId,
    ScsiAdapterSetEventLogging,
    // One more than the highest control type, here 21. The query has its own limit in
    // MaxControlType, which may be different because it comes from the port driver.
    ScsiAdapterControlMax,
    // Not a control type. The large value makes the enum 32 bits wide, so that it has the same
    // size as a ULONG when it is passed to a callback.
    MakeAdapterControlTypeSizeOfUlong = 0xffffffff
} SCSI_ADAPTER_CONTROL_TYPE,
    *PSCSI_ADAPTER_CONTROL_TYPE;

typedef enum _SCSI_ADAPTER_CONTROL_STATUS {
    ScsiAdapterControlSuccess = 0,
    ScsiAdapterControlUnsuccessful
} SCSI_ADAPTER_CONTROL_STATUS,
    *PSCSI_ADAPTER_CONTROL_STATUS;

// Parameters of ScsiQuerySupportedControlTypes: the miniport sets SupportedTypeList[t] for each
// type t below MaxControlType that it handles.
typedef struct _SCSI_SUPPORTED_CONTROL_TYPE_LIST {
    // The exclusive upper bound for writes to the list. With the value 5 the valid indexes are 0
    // to 4, and a miniport that also handles type 5 must leave that entry alone because it lies
    // outside the caller's buffer.
    ULONG MaxControlType;
    // Declared with the conventional placeholder length, so sizeof of the structure does not cover
    // the real list. The caller allocates the rest, and MaxControlType is the sole guide to its
    // length.
    BOOLEAN SupportedTypeList[ANYSIZE_ARRAY];
} SCSI_SUPPORTED_CONTROL_TYPE_LIST, *PSCSI_SUPPORTED_CONTROL_TYPE_LIST;

// The unit counterpart of the adapter control types, with the same scheme: zero is the support
// query and the values run on from it, here up to 13. The same number means different things in
// the two enums, so a value must go to the callback it belongs to.
typedef enum _SCSI_UNIT_CONTROL_TYPE {
    ScsiQuerySupportedUnitControlTypes = 0,
    ScsiUnitUsage,
    ScsiUnitStart,
    ScsiUnitPower,
    ScsiUnitPoFxPowerInfo,
    ScsiUnitPoFxPowerRequired,
    ScsiUnitPoFxPowerActive,
    ScsiUnitPoFxPowerSetFState,
    ScsiUnitPoFxPowerControl,
    ScsiUnitRemove,
    ScsiUnitSurpriseRemoval,
    ScsiUnitRichDescription,
    ScsiUnitQueryBusType,
    ScsiUnitQueryFruId,
    ScsiUnitControlMax,
    // As in the adapter enum, this value fixes the width at 32 bits and is not a request that a
    // handler should expect.
    MakeUnitControlTypeSizeOfUlong = 0xffffffff
} SCSI_UNIT_CONTROL_TYPE,
    *PSCSI_UNIT_CONTROL_TYPE;

typedef enum _SCSI_UNIT_CONTROL_STATUS {
    ScsiUnitControlSuccess = 0,
    ScsiUnitControlUnsuccessful
} SCSI_UNIT_CONTROL_STATUS,
    *PSCSI_UNIT_CONTROL_STATUS;

// ---- DPCs and locks --------------------------------------------------------------------------
// The port driver's DPC object: storage for the kernel DPC and its lock. Opaque to the miniport.
typedef struct _STOR_DPC {
    // The bytes are raw storage for an object that holds pointers, hence the explicit 8-byte
    // alignment. The 64 bytes and the 8-byte lock give the 72 asserted below. The owner must keep
    // the object in place while the DPC is queued, since the queue refers to its address.
    DECLSPEC_ALIGN(8) UCHAR Dpc[64];
    KSPIN_LOCK Lock;
} STOR_DPC, *PSTOR_DPC;
static_assert(sizeof(STOR_DPC) == 72);

// Numbering starts at 1, so a zeroed STOR_LOCK_HANDLE names no lock. The value also decides what
// LockContext means in StorPortAcquireSpinLock: for DpcLock it is the STOR_DPC whose lock is
// wanted.
typedef enum _STOR_SPINLOCK {
    DpcLock = 1,
    StartIoLock,
    InterruptLock,
    ThreadedDpcLock,
    DpcLevelLock
} STOR_SPINLOCK;

// Carries the state of one lock acquisition from StorPortAcquireSpinLock to
// StorPortReleaseSpinLock. The caller supplies the storage and must leave it unchanged until the
// release; each lock held at the same time needs a handle of its own.
typedef struct _STOR_LOCK_HANDLE {
    STOR_SPINLOCK Lock;
    struct {
        struct {
            PVOID Next;
            PVOID Lock;
        } LockQueue;
        // The interrupt level to go back to on release. Nested locks therefore have to be released
        // in reverse order, or the level restored would be that of the wrong acquisition.
        KIRQL OldIrql;
    } Context;
} STOR_LOCK_HANDLE, *PSTOR_LOCK_HANDLE;
// The 4-byte lock kind is padded to 8, the two pointers add 16, and the one-byte level is padded
// to 8, which makes 32.
static_assert(sizeof(STOR_LOCK_HANDLE) == 32);

// ---- miniport callbacks ----------------------------------------------------------------------
typedef ULONG HW_FIND_ADAPTER(PVOID HwDeviceExtension, PVOID HwContext, PVOID BusInformation,
                              PCHAR ArgumentString, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                              PBOOLEAN Again);
// The callbacks come in pairs: a function type, with which a driver can declare its routine so
// that the compiler checks the signature, and a pointer type for the registration record. This one
// returns an SP_RETURN_* value, not a boolean or an NTSTATUS.
typedef HW_FIND_ADAPTER* PHW_FIND_ADAPTER;
typedef BOOLEAN HW_INITIALIZE(PVOID HwDeviceExtension);
typedef HW_INITIALIZE* PHW_INITIALIZE;
// Registered through StorPortEnablePassiveInitialization rather than through
// HW_INITIALIZATION_DATA. It runs at passive level, which suits setup work that cannot be done at
// the raised level of HwInitialize.
typedef BOOLEAN HW_PASSIVE_INITIALIZE_ROUTINE(PVOID HwDeviceExtension);
typedef HW_PASSIVE_INITIALIZE_ROUTINE* PHW_PASSIVE_INITIALIZE_ROUTINE;
// Storport calls this before HwStartIo for the same request and without the start-I/O lock, so
// calls can overlap on several processors. Preparation that touches nothing but the request fits
// here; shared adapter state needs its own protection. The block may be of either SRB kind, which
// the Srb* helpers at the end tell apart.
typedef BOOLEAN HW_BUILDIO(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb);
typedef HW_BUILDIO* PHW_BUILDIO;
typedef BOOLEAN HW_STARTIO(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb);
typedef HW_STARTIO* PHW_STARTIO;
// For line interrupts, which can be shared between devices. Returning FALSE says that this adapter
// did not raise the interrupt, so that the system can ask the next handler.
typedef BOOLEAN HW_INTERRUPT(PVOID HwDeviceExtension);
typedef HW_INTERRUPT* PHW_INTERRUPT;
typedef BOOLEAN HW_RESET_BUS(PVOID HwDeviceExtension, ULONG PathId);
typedef HW_RESET_BUS* PHW_RESET_BUS;
typedef VOID HW_DMA_STARTED(PVOID HwDeviceExtension);
typedef HW_DMA_STARTED* PHW_DMA_STARTED;
typedef BOOLEAN HW_ADAPTER_STATE(PVOID HwDeviceExtension, PVOID Context, BOOLEAN SaveState);
typedef HW_ADAPTER_STATE* PHW_ADAPTER_STATE;
// The meaning of Parameters depends on ControlType; for ScsiQuerySupportedControlTypes it is a
// SCSI_SUPPORTED_CONTROL_TYPE_LIST. Check the type before casting the pointer.
typedef SCSI_ADAPTER_CONTROL_STATUS HW_ADAPTER_CONTROL(PVOID HwDeviceExtension,
                                                       SCSI_ADAPTER_CONTROL_TYPE ControlType,
                                                       PVOID Parameters);
typedef HW_ADAPTER_CONTROL* PHW_ADAPTER_CONTROL;
typedef SCSI_UNIT_CONTROL_STATUS HW_UNIT_CONTROL(PVOID HwDeviceExtension,
                                                 SCSI_UNIT_CONTROL_TYPE ControlType,
                                                 PVOID Parameters);
typedef HW_UNIT_CONTROL* PHW_UNIT_CONTROL;
typedef VOID HW_FREE_ADAPTER_RESOURCES(PVOID HwDeviceExtension);
typedef HW_FREE_ADAPTER_RESOURCES* PHW_FREE_ADAPTER_RESOURCES;
typedef VOID HW_PROCESS_SERVICE_REQUEST(PVOID HwDeviceExtension, PVOID Irp);
typedef HW_PROCESS_SERVICE_REQUEST* PHW_PROCESS_SERVICE_REQUEST;
typedef VOID HW_COMPLETE_SERVICE_IRP(PVOID HwDeviceExtension);
typedef HW_COMPLETE_SERVICE_IRP* PHW_COMPLETE_SERVICE_IRP;
typedef VOID HW_INITIALIZE_TRACING(PVOID Arg1, PVOID Arg2);
typedef HW_INITIALIZE_TRACING* PHW_INITIALIZE_TRACING;
typedef VOID HW_CLEANUP_TRACING(PVOID Arg1);
typedef HW_CLEANUP_TRACING* PHW_CLEANUP_TRACING;
typedef VOID HW_TRACING_ENABLED(PVOID HwDeviceExtension, BOOLEAN Enabled);
typedef HW_TRACING_ENABLED* PHW_TRACING_ENABLED;
// Armed with the RequestTimerCall notification. The timer fires once, so a periodic check has to
// arm it again from inside the callback.
typedef VOID HW_TIMER(PVOID HwDeviceExtension);
typedef HW_TIMER* PHW_TIMER;
// The two system arguments are the values given to StorPortIssueDpc. The DPC object comes first
// and the device extension second, unlike most callbacks here, which start with the extension.
typedef VOID HW_DPC_ROUTINE(PSTOR_DPC Dpc, PVOID HwDeviceExtension, PVOID SystemArgument1,
                            PVOID SystemArgument2);
typedef HW_DPC_ROUTINE* PHW_DPC_ROUTINE;
// AddressType is the kind of the address behind the untyped Address pointer, so test it before
// casting. HwStateChangeContext returns the pointer handed to StorPortStateChangeDetected, which
// must still be valid when this runs.
typedef VOID HW_STATE_CHANGE(PVOID HwDeviceExtension, PVOID HwStateChangeContext, SHORT AddressType,
                             PVOID Address, ULONG Status);
typedef HW_STATE_CHANGE* PHW_STATE_CHANGE;
// The form of routine given to StorPortSynchronizeAccess, which runs it in step with the interrupt
// handler. It should stay short, since interrupt work waits for it.
typedef BOOLEAN STOR_SYNCHRONIZED_ACCESS(PVOID HwDeviceExtension, PVOID Context);
typedef STOR_SYNCHRONIZED_ACCESS* PSTOR_SYNCHRONIZED_ACCESS;

// ---- registration ----------------------------------------------------------------------------
typedef struct _HW_INITIALIZATION_DATA {
    // Lets the port driver recognise the layout the miniport was built with, so it must be set
    // before StorPortInitialize. Clear the whole record first: an optional callback that is not
    // provided has to be null and not stack residue.
    ULONG HwInitializationDataSize;  // sizeof(HW_INITIALIZATION_DATA)
    INTERFACE_TYPE AdapterInterfaceType;
    PHW_INITIALIZE HwInitialize;
    PHW_STARTIO HwStartIo;
    PHW_INTERRUPT HwInterrupt;
    PHW_FIND_ADAPTER HwFindAdapter;
    PHW_RESET_BUS HwResetBus;
    PHW_DMA_STARTED HwDmaStarted;
    PHW_ADAPTER_STATE HwAdapterState;
    // Sizes in bytes of the per-adapter, per-unit and per-request memory that the port driver
    // allocates for the miniport. They are fixed at registration and also appear in the port
    // configuration.
    ULONG DeviceExtensionSize;
    ULONG SpecificLuExtensionSize;
    ULONG SrbExtensionSize;
    ULONG NumberOfAccessRanges;
    PVOID Reserved;
    UCHAR MapBuffers;
    BOOLEAN NeedPhysicalAddresses;
    BOOLEAN TaggedQueuing;
    BOOLEAN AutoRequestSense;
    BOOLEAN MultipleRequestPerLu;
    BOOLEAN ReceiveEvent;
    USHORT VendorIdLength;
    PVOID VendorId;
    union {
        // Both members are the same 16 bits. The older name keeps source that clears the reserved
        // field compiling, while newer code reads the version flags from it after registration.
        USHORT ReservedUshort;
        USHORT PortVersionFlags;  // set by StorPortInitialize (SP_VER_*)
    };
    USHORT DeviceIdLength;
    PVOID DeviceId;
    PHW_ADAPTER_CONTROL HwAdapterControl;
    PHW_BUILDIO HwBuildIo;
    PHW_FREE_ADAPTER_RESOURCES HwFreeAdapterResources;
    PHW_PROCESS_SERVICE_REQUEST HwProcessServiceRequest;
    PHW_COMPLETE_SERVICE_IRP HwCompleteServiceIrp;
    PHW_INITIALIZE_TRACING HwInitializeTracing;
    PHW_CLEANUP_TRACING HwCleanupTracing;
    PHW_TRACING_ENABLED HwTracingEnabled;
    // Holds what the driver supports as a whole, before an adapter is found; the port
    // configuration has a FeatureSupport of its own for a single adapter.
    ULONG FeatureSupport;  // STOR_FEATURE_*
    ULONG SrbTypeFlags;    // SRB_TYPE_FLAG_*
    ULONG AddressTypeFlags;
    ULONG Reserved1;
    // Sits at the very end, at offset 200, so adding it left the offsets of the earlier members as
    // they were. A further member would have to follow it for the same reason.
    PHW_UNIT_CONTROL HwUnitControl;
} HW_INITIALIZATION_DATA, *PHW_INITIALIZATION_DATA;

// Pins the offsets that the separately built port driver relies on. The size field and the
// interface type take 4 bytes each, so the first callback falls at 8 and the seven pointers from
// there end at 64, where DeviceExtensionSize begins.
static_assert(FIELD_OFFSET(HW_INITIALIZATION_DATA, HwInitialize) == 8);
static_assert(FIELD_OFFSET(HW_INITIALIZATION_DATA, HwFindAdapter) == 32);
static_assert(FIELD_OFFSET(HW_INITIALIZATION_DATA, DeviceExtensionSize) == 64);
static_assert(FIELD_OFFSET(HW_INITIALIZATION_DATA, SrbExtensionSize) == 72);
static_assert(FIELD_OFFSET(HW_INITIALIZATION_DATA, MapBuffers) == 88);
static_assert(FIELD_OFFSET(HW_INITIALIZATION_DATA, PortVersionFlags) == 104);
static_assert(FIELD_OFFSET(HW_INITIALIZATION_DATA, HwAdapterControl) == 120);
static_assert(FIELD_OFFSET(HW_INITIALIZATION_DATA, HwBuildIo) == 128);
static_assert(FIELD_OFFSET(HW_INITIALIZATION_DATA, FeatureSupport) == 184);
static_assert(FIELD_OFFSET(HW_INITIALIZATION_DATA, SrbTypeFlags) == 188);
static_assert(FIELD_OFFSET(HW_INITIALIZATION_DATA, HwUnitControl) == 200);
static_assert(sizeof(HW_INITIALIZATION_DATA) == 208, "HW_INITIALIZATION_DATA is 208 bytes on x64");

// ---- scatter-gather lists --------------------------------------------------------------------
typedef struct _STOR_SCATTER_GATHER_ELEMENT {
    STOR_PHYSICAL_ADDRESS PhysicalAddress;
    // Bytes in this one physically contiguous piece. The lengths over a list add up to the
    // transfer, so a miniport copies address and length pairs into its own descriptor format.
    ULONG Length;
    ULONG_PTR Reserved;
} STOR_SCATTER_GATHER_ELEMENT, *PSTOR_SCATTER_GATHER_ELEMENT;
// Four bytes of padding follow Length, so the stride is 24 and not 20. A hardware descriptor of
// another shape cannot be filled by copying the list as one block.
static_assert(sizeof(STOR_SCATTER_GATHER_ELEMENT) == 24);

typedef struct _STOR_SCATTER_GATHER_LIST {
    ULONG NumberOfElements;
    ULONG_PTR Reserved;
    // Placeholder length again: the real number of entries is NumberOfElements. A list of three
    // elements takes 16 + 3 * 24 = 88 bytes, where 16 is the header offset asserted below.
    STOR_SCATTER_GATHER_ELEMENT List[ANYSIZE_ARRAY];
} STOR_SCATTER_GATHER_LIST, *PSTOR_SCATTER_GATHER_LIST;
static_assert(FIELD_OFFSET(STOR_SCATTER_GATHER_LIST, List) == 16);

// ---- message-signalled interrupts and performance options ------------------------------------
typedef struct _MESSAGE_INTERRUPT_INFORMATION {
    ULONG MessageId;
    ULONG MessageData;
    // MessageAddress and MessageData are the pair the device writes to memory to raise this
    // message. The other fields describe how the processor receives it.
    STOR_PHYSICAL_ADDRESS MessageAddress;
    ULONG InterruptVector;
    ULONG InterruptLevel;
    KINTERRUPT_MODE InterruptMode;
} MESSAGE_INTERRUPT_INFORMATION, *PMESSAGE_INTERRUPT_INFORMATION;
static_assert(sizeof(MESSAGE_INTERRUPT_INFORMATION) == 32);
static_assert(FIELD_OFFSET(MESSAGE_INTERRUPT_INFORMATION, MessageAddress) == 8);

// Used twice in the usual sequence: first a query through StorPortInitializePerfOpts, which
// reports the supported Flags, then a second call to request a subset of them. Version and Size
// have to be set before the query, because they tell the port driver which fields exist.
typedef struct _PERF_CONFIGURATION_DATA {
    ULONG Version;  // STOR_PERF_VERSION_*
    ULONG Size;     // sizeof(PERF_CONFIGURATION_DATA)
    ULONG Flags;    // STOR_PERF_*: supported (query) or requested (set)
    ULONG ConcurrentChannels;
    // First and last are the inclusive bounds of the range of messages that take part in
    // redirection. Messages 1 to 4, for instance, are given as 1 and 4 and make four messages.
    ULONG FirstRedirectionMessageNumber;
    ULONG LastRedirectionMessageNumber;
    ULONG DeviceNode;
    ULONG Reserved;
    // Points to an array owned by the caller, which needs room for one entry per message and not
    // merely for the messages in the redirection range.
    PGROUP_AFFINITY MessageTargets;  // one per message, with STOR_PERF_ADV_CONFIG_LOCALITY
} PERF_CONFIGURATION_DATA, *PPERF_CONFIGURATION_DATA;
static_assert(sizeof(PERF_CONFIGURATION_DATA) == 40,
              "PERF_CONFIGURATION_DATA version 4 is 40 bytes");
static_assert(FIELD_OFFSET(PERF_CONFIGURATION_DATA, FirstRedirectionMessageNumber) == 16);
static_assert(FIELD_OFFSET(PERF_CONFIGURATION_DATA, DeviceNode) == 24);
static_assert(FIELD_OFFSET(PERF_CONFIGURATION_DATA, MessageTargets) == 32);

// Filled for one request by StorPortGetStartIoPerfParams, to tell the miniport which message and
// channel to use for it. The caller sets Version to STOR_STARTIO_PERF_VERSION and Size to 16
// before the call.
typedef struct _STARTIO_PERFORMANCE_PARAMETERS {
    ULONG Version;
    ULONG Size;  // sizeof(STARTIO_PERFORMANCE_PARAMETERS)
    ULONG MessageNumber;
    ULONG ChannelNumber;
} STARTIO_PERFORMANCE_PARAMETERS, *PSTARTIO_PERFORMANCE_PARAMETERS;
static_assert(sizeof(STARTIO_PERFORMANCE_PARAMETERS) == 16);

#define STOR_STARTIO_PERF_VERSION 1

// ---- system events ---------------------------------------------------------------------------
typedef enum _STOR_EVENT_ASSOCIATION_ENUM {
    StorEventAdapterAssociation = 0,
    StorEventLunAssociation,
    StorEventTargetAssociation,
    StorEventInvalidAssociation
} STOR_EVENT_ASSOCIATION_ENUM;

#define STOR_CURRENT_LOG_INTERFACE_REVISION 0x100
// Counts the strings in StringList, not characters; a caller has to keep StringCount within it.
#define STOR_LOG_EVENT_MAX_STRING_COUNT 8

typedef struct _STOR_LOG_EVENT_DETAILS {
    ULONG InterfaceRevision;  // STOR_CURRENT_LOG_INTERFACE_REVISION
    ULONG Size;               // sizeof(STOR_LOG_EVENT_DETAILS)
    ULONG Flags;
    // Says how far down the address applies: adapter, target or unit. The path, target and LUN
    // numbers below have meaning to the extent that this value calls for them.
    STOR_EVENT_ASSOCIATION_ENUM EventAssociation;
    ULONG PathId;
    ULONG TargetId;
    ULONG LunId;
    BOOLEAN StorportSpecificErrorCode;
    ULONG ErrorCode;
    ULONG UniqueId;
    // Length in bytes of the block at DumpData. The two go together: with no data to attach, the
    // size is zero and the pointer is not needed.
    ULONG DumpDataSize;
    PVOID DumpData;
    ULONG StringCount;
    PWSTR* StringList;
} STOR_LOG_EVENT_DETAILS, *PSTOR_LOG_EVENT_DETAILS;
// The one-byte StorportSpecificErrorCode at 28 is followed by three bytes of padding, which brings
// ErrorCode to 32. The pointers at 48 and 64 are each preceded by four bytes of padding as well.
static_assert(FIELD_OFFSET(STOR_LOG_EVENT_DETAILS, ErrorCode) == 32);
static_assert(FIELD_OFFSET(STOR_LOG_EVENT_DETAILS, DumpData) == 48);
static_assert(FIELD_OFFSET(STOR_LOG_EVENT_DETAILS, StringList) == 64);
static_assert(sizeof(STOR_LOG_EVENT_DETAILS) == 72);

// ---- crash-dump hand-over (SRB_FUNCTION_DUMP_POINTERS) ---------------------------------------
#define DUMP_MINIPORT_NAME_LENGTH 15
#define DUMP_MINIPORT_VERSION_1 0x0100

// Gives the dump copy of the driver what it needs to run without the normal adapter discovery.
// Much of it repeats fields of the port configuration, in a different order and at different
// offsets, so the values are copied one by one and not as a block.
typedef struct _MINIPORT_DUMP_POINTERS {
    USHORT Version;
    USHORT Size;
    // Fifteen 16-bit units, 30 bytes in all, and a terminator has to fit within them. With the two
    // USHORT fields in front the name ends at 34, and padding takes the next pointer to 40.
    WCHAR DriverName[DUMP_MINIPORT_NAME_LENGTH];
    PVOID AdapterObject;
    PVOID MappedRegisterBase;
    ULONG CommonBufferSize;
    // The miniport's own hand-over data. It has to stay allocated for as long as a dump may be
    // taken, because it is read at that time and not when the pointers are delivered.
    PVOID MiniportPrivateDumpData;
    ULONG SystemIoBusNumber;
    INTERFACE_TYPE AdapterInterfaceType;
    ULONG MaximumTransferLength;
    ULONG NumberOfPhysicalBreaks;
    ULONG AlignmentMask;
    ULONG NumberOfAccessRanges;
    ACCESS_RANGE (*AccessRanges)[];
    ULONG NumberOfBuses;
    BOOLEAN Master;
    BOOLEAN MapBuffers;
    UCHAR MaximumNumberOfTargets;
} MINIPORT_DUMP_POINTERS, *PMINIPORT_DUMP_POINTERS;
static_assert(FIELD_OFFSET(MINIPORT_DUMP_POINTERS, AdapterObject) == 40);
static_assert(FIELD_OFFSET(MINIPORT_DUMP_POINTERS, CommonBufferSize) == 56);
static_assert(FIELD_OFFSET(MINIPORT_DUMP_POINTERS, MiniportPrivateDumpData) == 64);
static_assert(FIELD_OFFSET(MINIPORT_DUMP_POINTERS, MaximumTransferLength) == 80);
static_assert(FIELD_OFFSET(MINIPORT_DUMP_POINTERS, AccessRanges) == 96);
static_assert(FIELD_OFFSET(MINIPORT_DUMP_POINTERS, MaximumNumberOfTargets) == 110);
static_assert(sizeof(MINIPORT_DUMP_POINTERS) == 112, "MINIPORT_DUMP_POINTERS is 112 bytes");

// ---- software tracing ------------------------------------------------------------------------
// What StorPortNotification(TraceNotification, HwDeviceExtension or NULL, record) carries: the
// registration of the driver's trace provider (DriverEntry, with the driver object), a trace
// message, or the removal of the registration. Storport calls CleanupRoutine with the driver
// object when the driver unloads with the registration still in place.
typedef enum _STOR_TRACE_OPERATION {
    StorTraceRegister = 1,
    StorTraceMessage,
    StorTraceUnregister
} STOR_TRACE_OPERATION;

typedef struct _STOR_TRACE_NOTIFICATION {
    // Lets the receiver check that both sides agree on the layout, so it has to be set for each
    // operation, not just for the registration.
    ULONG Size;  // sizeof(STOR_TRACE_NOTIFICATION)
    STOR_TRACE_OPERATION Operation;
    PVOID DriverObject;                  // register
    PHW_CLEANUP_TRACING CleanupRoutine;  // register
    // The one field that changes direction. The value received on registration has to be kept and
    // put back in the record for later messages and for the removal; a fresh zeroed record without
    // it does not identify the registration.
    PVOID Registration;                  // register: out; message and unregister: in
    ULONG Level;                         // message
    ULONG Flags;                         // message
    PCSTR Text;                          // message: the formatted text
} STOR_TRACE_NOTIFICATION, *PSTOR_TRACE_NOTIFICATION;

// ---- notifications ---------------------------------------------------------------------------
// Arguments after HwDeviceExtension, by type:
//   RequestComplete             PSCSI_REQUEST_BLOCK (either kind)
//   NextRequest, ResetDetected  none
//   NextLuRequest               UCHAR PathId, UCHAR TargetId, UCHAR Lun
//   BusChangeDetected           UCHAR PathId
//   RequestTimerCall            PHW_TIMER, ULONG MiniportTimerValue (µs; 0 cancels); one-shot
//   WMIEvent                    PVOID WnodeEventItem, UCHAR PathId [, UCHAR TargetId, UCHAR Lun
//                               when PathId is not 0xFF]
//   TraceNotification           PSTOR_TRACE_NOTIFICATION
//   GetExtendedFunctionTable    PVOID* (out: Storport's extended-function table)
//   EnablePassiveInitialization PHW_PASSIVE_INITIALIZE_ROUTINE, PBOOLEAN Accepted
//   InitializeDpc               PSTOR_DPC, PHW_DPC_ROUTINE
//   IssueDpc                    PSTOR_DPC, PVOID SystemArgument1, PVOID SystemArgument2,
//                               PBOOLEAN Queued
//   AcquireSpinLock             STOR_SPINLOCK, PVOID LockContext (the STOR_DPC for DpcLock),
//                               PSTOR_LOCK_HANDLE
//   ReleaseSpinLock             PSTOR_LOCK_HANDLE
//   StateChangeDetected         ULONG ChangedEntity, PSTOR_ADDRESS, ULONG Attributes,
//                               PHW_STATE_CHANGE, PVOID HwStateChangeContext, PULONG Status
typedef enum _SCSI_NOTIFICATION_TYPE {
    RequestComplete,
    // The first group is numbered from 0 to 15 without gaps. The order is part of the interface
    // shared with the port driver, so do not sort it or insert values.
    NextRequest,
    NextLuRequest,
    ResetDetected,
    CallDisableInterrupts,
    CallEnableInterrupts,
    RequestTimerCall,
    BusChangeDetected,
    WMIEvent,
    WMIReregister,
    LinkUp,
    LinkDown,
    QueryTickCount,
    BufferOverrunDetected,
    TraceNotification,
    GetExtendedFunctionTable,
    // Starts a second group at 0x1000, well clear of the first. The five values after it count up
    // to 0x1005, which the assertion below the enum checks.
    EnablePassiveInitialization = 0x1000,
    InitializeDpc,
    IssueDpc,
    AcquireSpinLock,
    ReleaseSpinLock,
    StateChangeDetected
} SCSI_NOTIFICATION_TYPE,
    *PSCSI_NOTIFICATION_TYPE;
static_assert(StateChangeDetected == 0x1005);

// ---- extended functions ----------------------------------------------------------------------
// Arguments after HwDeviceExtension, by code:
//   AllocatePool                ULONG NumberOfBytes, ULONG Tag, PVOID* BufferPointer
//   FreePool                    PVOID BufferPointer
//   AcquireMSISpinLock          ULONG MessageId, PULONG OldIrql
//   ReleaseMSISpinLock          ULONG MessageId, ULONG OldIrql
//   GetMessageInterruptInformation  ULONG MessageId, PMESSAGE_INTERRUPT_INFORMATION
//   InitializePerformanceOptimizations  BOOLEAN Query, PPERF_CONFIGURATION_DATA
//   GetStartIoPerformanceParameters PSCSI_REQUEST_BLOCK, PSTARTIO_PERFORMANCE_PARAMETERS
//   LogSystemEvent              PSTOR_LOG_EVENT_DETAILS, PULONG MaximumSize
//   GetCurrentProcessorNumber   PPROCESSOR_NUMBER
//   GetActiveGroupCount         PUSHORT NumberGroups
//   GetGroupAffinity            USHORT GroupNumber, PKAFFINITY GroupAffinityMask
//   GetActiveNodeCount          PULONG NumberNodes
//   GetNodeAffinity             ULONG NodeNumber, PGROUP_AFFINITY NodeAffinityMask
//   GetHighestNodeNumber        PULONG HighestNode
//   GetLogicalProcessorRelationship  PPROCESSOR_NUMBER (NULL: the current one),
//                               LOGICAL_PROCESSOR_RELATIONSHIP,
//                               PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, PULONG Length
//   AllocateContiguousMemorySpecifyCacheNode  SIZE_T NumberOfBytes, PHYSICAL_ADDRESS Lowest,
//                               PHYSICAL_ADDRESS Highest, PHYSICAL_ADDRESS BoundaryMultiple,
//                               MEMORY_CACHING_TYPE, ULONG PreferredNode, PVOID* BufferPointer
//   FreeContiguousMemorySpecifyCache  PVOID BaseAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE
//   GetSystemPortNumber         PSTOR_ADDRESS (its Port field is filled)
typedef enum _STORPORT_FUNCTION_CODE {
    ExtFunctionAllocatePool,
    ExtFunctionFreePool,
    // Values with no entry in the argument list above, such as this one, still have to stay,
    // because they hold the positions of the codes after them.
    ExtFunctionAllocateMdl,
    ExtFunctionFreeMdl,
    ExtFunctionBuildMdlForNonPagedPool,
    ExtFunctionGetSystemAddress,
    ExtFunctionGetOriginalMdl,
    ExtFunctionCompleteServiceIrp,
    ExtFunctionGetDeviceObjects,
    ExtFunctionBuildScatterGatherList,
    ExtFunctionPutScatterGatherList,
    ExtFunctionAcquireMSISpinLock,
    ExtFunctionReleaseMSISpinLock,
    ExtFunctionGetMessageInterruptInformation,
    ExtFunctionInitializePerformanceOptimizations,
    ExtFunctionGetStartIoPerformanceParameters,
    ExtFunctionLogSystemEvent,
    ExtFunctionGetCurrentProcessorNumber,
    ExtFunctionGetActiveGroupCount,
    ExtFunctionGetGroupAffinity,
    ExtFunctionGetActiveNodeCount,
    ExtFunctionGetNodeAffinity,
    ExtFunctionGetHighestNodeNumber,
    ExtFunctionGetLogicalProcessorRelationship,
    ExtFunctionAllocateContiguousMemorySpecifyCacheNode,
    ExtFunctionFreeContiguousMemorySpecifyCache,
    ExtFunctionSetPowerSettingNotificationGuids,
    ExtFunctionInvokeAcpiMethod,
    ExtFunctionGetRequestInfo,
    ExtFunctionInitializeWorker,
    ExtFunctionQueueWorkItem,
    ExtFunctionFreeWorker,
    ExtFunctionInitializeTimer,
    ExtFunctionRequestTimer,
    ExtFunctionFreeTimer,
    ExtFunctionInitializeSListHead,
    ExtFunctionInterlockedFlushSList,
    ExtFunctionInterlockedPopEntrySList,
    ExtFunctionInterlockedPushEntrySList,
    ExtFunctionQueryDepthSList,
    ExtFunctionGetActivityId,
    ExtFunctionGetSystemPortNumber
} STORPORT_FUNCTION_CODE,
    *PSTORPORT_FUNCTION_CODE;
// The codes are positions counted from zero, so three checks spread over the list (15, 23 and 41)
// catch an insertion or a removal in front of them. A new code belongs at the end.
static_assert(ExtFunctionGetStartIoPerformanceParameters == 15);
static_assert(ExtFunctionGetLogicalProcessorRelationship == 23);
static_assert(ExtFunctionGetSystemPortNumber == 41);

// ---- routines --------------------------------------------------------------------------------
extern "C" {

// Called from DriverEntry with its two arguments passed on as Argument1 and Argument2. The result
// is the status that DriverEntry should return, and HwContext is handed on to the find-adapter
// callback.
ULONG StorPortInitialize(PVOID Argument1, PVOID Argument2,
                         PHW_INITIALIZATION_DATA HwInitializationData, PVOID HwContext);

// Variadic, so the compiler does not check the arguments that follow the extension. Their number,
// order and width must match the list given with SCSI_NOTIFICATION_TYPE; a UCHAR or USHORT arrives
// promoted to int. Use the typed inline forms below where there is one.
VOID StorPortNotification(SCSI_NOTIFICATION_TYPE NotificationType, PVOID HwDeviceExtension, ...);
ULONG StorPortExtendedFunction(STORPORT_FUNCTION_CODE FunctionCode, PVOID HwDeviceExtension, ...);

// Maps a device range and returns the address for the register or port routines. The mapping is
// undone with StorPortFreeDeviceBase. InIoSpace chooses port space, and the returned address must
// then be used with the port routines and not the register ones.
PVOID StorPortGetDeviceBase(PVOID HwDeviceExtension, INTERFACE_TYPE BusType,
                            ULONG SystemIoBusNumber, STOR_PHYSICAL_ADDRESS IoAddress,
                            ULONG NumberOfBytes, BOOLEAN InIoSpace);
VOID StorPortFreeDeviceBase(PVOID HwDeviceExtension, PVOID MappedAddress);
ULONG StorPortGetBusData(PVOID DeviceExtension, ULONG BusDataType, ULONG SystemIoBusNumber,
                         ULONG SlotNumber, PVOID Buffer, ULONG Length);
ULONG StorPortSetBusDataByOffset(PVOID DeviceExtension, ULONG BusDataType, ULONG SystemIoBusNumber,
                                 ULONG SlotNumber, PVOID Buffer, ULONG Offset, ULONG Length);

// Meant to be called during find-adapter, after the DMA-related fields of ConfigInfo have been
// set, since the allocation depends on them. The memory is shared with the device, so its physical
// address is then obtained from StorPortGetPhysicalAddress.
PVOID StorPortGetUncachedExtension(PVOID HwDeviceExtension,
                                   PPORT_CONFIGURATION_INFORMATION ConfigInfo, ULONG NumberOfBytes);
// Length is an output: the number of bytes that are physically contiguous from this address. When
// it is smaller than the buffer, ask again for the address just past the part covered.
STOR_PHYSICAL_ADDRESS StorPortGetPhysicalAddress(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb,
                                                 PVOID VirtualAddress, ULONG* Length);
PVOID StorPortGetVirtualAddress(PVOID HwDeviceExtension, STOR_PHYSICAL_ADDRESS PhysicalAddress);
PSTOR_SCATTER_GATHER_LIST StorPortGetScatterGatherList(PVOID DeviceExtension,
                                                       PSCSI_REQUEST_BLOCK Srb);
PVOID StorPortGetLogicalUnit(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun);

// The buffer for the registry routines comes from here and goes back through
// StorPortFreeRegistryBuffer. Length is a pointer because the size can be changed by the call, so
// use the value found there afterwards.
PUCHAR StorPortAllocateRegistryBuffer(PVOID HwDeviceExtension, PULONG Length);
VOID StorPortFreeRegistryBuffer(PVOID HwDeviceExtension, PUCHAR Buffer);
// BufferLength is passed by pointer here because it goes in as the capacity and comes back as the
// amount of data. The write routine takes it by value, as nothing has to be returned.
BOOLEAN StorPortRegistryRead(PVOID HwDeviceExtension, PUCHAR ValueName, ULONG Global, ULONG Type,
                             PUCHAR Buffer, PULONG BufferLength);
BOOLEAN StorPortRegistryWrite(PVOID HwDeviceExtension, PUCHAR ValueName, ULONG Global, ULONG Type,
                              PUCHAR Buffer, ULONG BufferLength);

// The Port routines reach I/O space and the Register routines reach mapped memory. The two are not
// interchangeable, and the width in the name is the width of the bus access, which many devices
// insist on.
UCHAR StorPortReadPortUchar(PVOID HwDeviceExtension, PUCHAR Port);
USHORT StorPortReadPortUshort(PVOID HwDeviceExtension, PUSHORT Port);
ULONG StorPortReadPortUlong(PVOID HwDeviceExtension, PULONG Port);
// Count is in units of the access width, not in bytes: eight ULONG units move 32 bytes. The Port
// buffer forms keep using one port address, while the Register buffer forms step through
// consecutive addresses.
VOID StorPortReadPortBufferUchar(PVOID HwDeviceExtension, PUCHAR Port, PUCHAR Buffer, ULONG Count);
VOID StorPortReadPortBufferUshort(PVOID HwDeviceExtension, PUSHORT Port, PUSHORT Buffer,
                                  ULONG Count);
VOID StorPortReadPortBufferUlong(PVOID HwDeviceExtension, PULONG Port, PULONG Buffer, ULONG Count);
UCHAR StorPortReadRegisterUchar(PVOID HwDeviceExtension, PUCHAR Register);
USHORT StorPortReadRegisterUshort(PVOID HwDeviceExtension, PUSHORT Register);
ULONG StorPortReadRegisterUlong(PVOID HwDeviceExtension, PULONG Register);
// Makes one 64-bit access. Two 32-bit reads are not the same thing, because the device may change
// the value between them.
ULONG64 StorPortReadRegisterUlong64(PVOID HwDeviceExtension, PULONG64 Register);
VOID StorPortReadRegisterBufferUchar(PVOID HwDeviceExtension, PUCHAR Register, PUCHAR Buffer,
                                     ULONG Count);
VOID StorPortReadRegisterBufferUshort(PVOID HwDeviceExtension, PUSHORT Register, PUSHORT Buffer,
                                      ULONG Count);
VOID StorPortReadRegisterBufferUlong(PVOID HwDeviceExtension, PULONG Register, PULONG Buffer,
                                     ULONG Count);
VOID StorPortWritePortUchar(PVOID HwDeviceExtension, PUCHAR Port, UCHAR Value);
VOID StorPortWritePortUshort(PVOID HwDeviceExtension, PUSHORT Port, USHORT Value);
VOID StorPortWritePortUlong(PVOID HwDeviceExtension, PULONG Port, ULONG Value);
VOID StorPortWritePortBufferUchar(PVOID HwDeviceExtension, PUCHAR Port, PUCHAR Buffer, ULONG Count);
VOID StorPortWritePortBufferUshort(PVOID HwDeviceExtension, PUSHORT Port, PUSHORT Buffer,
                                   ULONG Count);
VOID StorPortWritePortBufferUlong(PVOID HwDeviceExtension, PULONG Port, PULONG Buffer, ULONG Count);
VOID StorPortWriteRegisterUchar(PVOID HwDeviceExtension, PUCHAR Register, UCHAR Value);
VOID StorPortWriteRegisterUshort(PVOID HwDeviceExtension, PUSHORT Register, USHORT Value);
VOID StorPortWriteRegisterUlong(PVOID HwDeviceExtension, PULONG Register, ULONG Value);
VOID StorPortWriteRegisterUlong64(PVOID HwDeviceExtension, PULONG64 Register, ULONG64 Value);
VOID StorPortWriteRegisterBufferUchar(PVOID HwDeviceExtension, PUCHAR Register, PUCHAR Buffer,
                                      ULONG Count);
VOID StorPortWriteRegisterBufferUshort(PVOID HwDeviceExtension, PUSHORT Register, PUSHORT Buffer,
                                       ULONG Count);
VOID StorPortWriteRegisterBufferUlong(PVOID HwDeviceExtension, PULONG Register, PULONG Buffer,
                                      ULONG Count);

VOID StorPortStallExecution(ULONG Delay);  // microseconds
VOID StorPortQuerySystemTime(PLARGE_INTEGER CurrentTime);
// The performance counter and its frequency in ticks per second (either may be NULL).
ULONG StorPortQueryPerformanceCounter(PVOID HwDeviceExtension, PLARGE_INTEGER PerformanceFrequency,
                                      PLARGE_INTEGER PerformanceCounter);
// Runs the routine serialised with the interrupt handler and passes it Context unchanged. The
// routine's own BOOLEAN is the result of the call.
BOOLEAN StorPortSynchronizeAccess(PVOID HwDeviceExtension,
                                  PSTOR_SYNCHRONIZED_ACCESS SynchronizedAccessRoutine,
                                  PVOID Context);

// Holds back new requests for the adapter until StorPortResume or the timeout, whichever comes
// first. Because of the timeout the pause can end without a resume, so code must not take it as a
// lasting state.
BOOLEAN StorPortPause(PVOID HwDeviceExtension, ULONG TimeOut);  // seconds
BOOLEAN StorPortResume(PVOID HwDeviceExtension);
BOOLEAN StorPortPauseDevice(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun,
                            ULONG TimeOut);
BOOLEAN StorPortResumeDevice(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun);
// Differs from a pause in that it is lifted by progress: requests resume after the given number
// have completed, or earlier through StorPortReady. The device forms below do the same for one
// unit.
BOOLEAN StorPortBusy(PVOID HwDeviceExtension, ULONG RequestsToComplete);
BOOLEAN StorPortReady(PVOID HwDeviceExtension);
BOOLEAN StorPortDeviceBusy(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun,
                           ULONG RequestsToComplete);
BOOLEAN StorPortDeviceReady(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun);
BOOLEAN StorPortSetDeviceQueueDepth(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId,
                                    UCHAR Lun, ULONG Depth);

VOID StorPortLogError(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb, UCHAR PathId,
                      UCHAR TargetId, UCHAR Lun, ULONG ErrorCode, ULONG UniqueId);
VOID StorPortDebugPrint(ULONG DebugPrintLevel, PCCHAR DebugMessage, ...);

// The destination comes first and the source second, as in memmove, and Length is in bytes.
VOID StorPortMoveMemory(PVOID WriteBuffer, PVOID ReadBuffer, ULONG Length);
VOID StorPortCompleteRequest(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun,
                             UCHAR SrbStatus);
BOOLEAN StorPortValidateRange(PVOID HwDeviceExtension, INTERFACE_TYPE BusType,
                              ULONG SystemIoBusNumber, STOR_PHYSICAL_ADDRESS IoAddress,
                              ULONG NumberOfBytes, BOOLEAN InIoSpace);
STOR_PHYSICAL_ADDRESS StorPortConvertUlongToPhysicalAddress(ULONG_PTR UlongAddress);
// The result is a ULONG, so it can carry 32 bits of an address that has 64. Use it for addresses
// known to lie below 4 GB; the conversion in the other direction takes a pointer-sized value and
// has no such limit.
ULONG StorPortConvertPhysicalAddressToUlong(STOR_PHYSICAL_ADDRESS Address);

}  // extern "C"

// ---- inline forms over StorPortNotification and StorPortExtendedFunction --------------------
FORCEINLINE BOOLEAN StorPortEnablePassiveInitialization(
    PVOID HwDeviceExtension, PHW_PASSIVE_INITIALIZE_ROUTINE HwPassiveInitializeRoutine) {
    // FALSE is the answer if the notification leaves the variable untouched. A notification has no
    // return value, so results like this one come back through a pointer in the argument list.
    BOOLEAN accepted = FALSE;
    StorPortNotification(EnablePassiveInitialization, HwDeviceExtension, HwPassiveInitializeRoutine,
                         &accepted);
    return accepted;
}

FORCEINLINE VOID StorPortInitializeDpc(PVOID HwDeviceExtension, PSTOR_DPC Dpc,
                                       PHW_DPC_ROUTINE HwDpcRoutine) {
    // Has to come before the first StorPortIssueDpc on the object, and before its lock is used
    // through DpcLock, because it sets up both.
    StorPortNotification(InitializeDpc, HwDeviceExtension, Dpc, HwDpcRoutine);
}

FORCEINLINE BOOLEAN StorPortIssueDpc(PVOID HwDeviceExtension, PSTOR_DPC Dpc, PVOID SystemArgument1,
                                     PVOID SystemArgument2) {
    // FALSE tells the caller that this call did not add the DPC to the queue. For a DPC that is
    // already waiting this is normal: it still runs once, with the arguments of the earlier call,
    // so work must be recorded in shared state and not in the arguments alone.
    BOOLEAN queued = FALSE;
    StorPortNotification(IssueDpc, HwDeviceExtension, Dpc, SystemArgument1, SystemArgument2,
                         &queued);
    return queued;
}

FORCEINLINE VOID StorPortAcquireSpinLock(PVOID HwDeviceExtension, STOR_SPINLOCK SpinLock,
                                         PVOID LockContext, PSTOR_LOCK_HANDLE LockHandle) {
    // LockHandle is filled here and read by the release. The enum argument is an int-sized value
    // in the variadic call, while the other two are pointers.
    StorPortNotification(AcquireSpinLock, HwDeviceExtension, SpinLock, LockContext, LockHandle);
}

FORCEINLINE VOID StorPortReleaseSpinLock(PVOID HwDeviceExtension, PSTOR_LOCK_HANDLE LockHandle) {
    // The handle is enough, since it records which lock was taken and the level to return to.
    StorPortNotification(ReleaseSpinLock, HwDeviceExtension, LockHandle);
}

FORCEINLINE ULONG StorPortStateChangeDetected(PVOID HwDeviceExtension, ULONG ChangedEntity,
                                              PSTOR_ADDRESS Address, ULONG Attributes,
                                              PHW_STATE_CHANGE HwStateChange,
                                              PVOID HwStateChangeContext) {
    // The initial value is a failure on purpose: if the notification does not write the status,
    // the caller sees "not implemented" instead of a success that did not happen.
    ULONG status = STOR_STATUS_NOT_IMPLEMENTED;
    StorPortNotification(StateChangeDetected, HwDeviceExtension, ChangedEntity, Address, Attributes,
                         HwStateChange, HwStateChangeContext, &status);
    return status;
}

FORCEINLINE ULONG StorPortAllocatePool(PVOID HwDeviceExtension, ULONG NumberOfBytes, ULONG Tag,
                                       PVOID* BufferPointer) {
    // The buffer arrives through BufferPointer and the return value is the status, so check the
    // status before using the pointer. StorPortFreePool is the matching release.
    return StorPortExtendedFunction(ExtFunctionAllocatePool, HwDeviceExtension, NumberOfBytes, Tag,
                                    BufferPointer);
}

FORCEINLINE ULONG StorPortFreePool(PVOID HwDeviceExtension, PVOID BufferPointer) {
    return StorPortExtendedFunction(ExtFunctionFreePool, HwDeviceExtension, BufferPointer);
}

FORCEINLINE ULONG StorPortAcquireMSISpinLock(PVOID HwDeviceExtension, ULONG MessageId,
                                             PULONG OldIrql) {
    // Takes the lock of one message and stores the previous interrupt level in OldIrql. That value
    // has to be passed by value to StorPortReleaseMSISpinLock with the same MessageId.
    return StorPortExtendedFunction(ExtFunctionAcquireMSISpinLock, HwDeviceExtension, MessageId,
                                    OldIrql);
}

FORCEINLINE ULONG StorPortReleaseMSISpinLock(PVOID HwDeviceExtension, ULONG MessageId,
                                             ULONG OldIrql) {
    return StorPortExtendedFunction(ExtFunctionReleaseMSISpinLock, HwDeviceExtension, MessageId,
                                    OldIrql);
}

FORCEINLINE ULONG StorPortGetMSIInfo(PVOID HwDeviceExtension, ULONG MessageId,
                                     PMESSAGE_INTERRUPT_INFORMATION InterruptInfo) {
    // A miniport can find out how many messages it was given by calling this with MessageId 0, 1,
    // 2 and so on until the status is no longer success.
    return StorPortExtendedFunction(ExtFunctionGetMessageInterruptInformation, HwDeviceExtension,
                                    MessageId, InterruptInfo);
}

FORCEINLINE ULONG StorPortInitializePerfOpts(PVOID HwDeviceExtension, BOOLEAN Query,
                                             PPERF_CONFIGURATION_DATA PerfConfigData) {
    // Query is a BOOLEAN and is promoted to int on its way through the variadic call. TRUE asks
    // what is supported and FALSE applies what the record requests.
    return StorPortExtendedFunction(ExtFunctionInitializePerformanceOptimizations,
                                    HwDeviceExtension, Query, PerfConfigData);
}

FORCEINLINE ULONG StorPortGetStartIoPerfParams(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb,
                                               PSTARTIO_PERFORMANCE_PARAMETERS StartIoPerfParams) {
    return StorPortExtendedFunction(ExtFunctionGetStartIoPerformanceParameters, HwDeviceExtension,
                                    Srb, StartIoPerfParams);
}

FORCEINLINE ULONG StorPortLogSystemEvent(PVOID HwDeviceExtension,
                                         PSTOR_LOG_EVENT_DETAILS LogDetails, PULONG MaximumSize) {
    return StorPortExtendedFunction(ExtFunctionLogSystemEvent, HwDeviceExtension, LogDetails,
                                    MaximumSize);
}

FORCEINLINE ULONG StorPortGetCurrentProcessorNumber(PVOID HwDeviceExtension,
                                                    PPROCESSOR_NUMBER ProcNumber) {
    return StorPortExtendedFunction(ExtFunctionGetCurrentProcessorNumber, HwDeviceExtension,
                                    ProcNumber);
}

FORCEINLINE ULONG StorPortGetActiveGroupCount(PVOID HwDeviceExtension, PUSHORT NumberGroups) {
    return StorPortExtendedFunction(ExtFunctionGetActiveGroupCount, HwDeviceExtension,
                                    NumberGroups);
}

FORCEINLINE ULONG StorPortGetGroupAffinity(PVOID HwDeviceExtension, USHORT GroupNumber,
                                           PKAFFINITY GroupAffinityMask) {
    // GroupNumber is a USHORT and travels as an int, so the receiver has to fetch an int. The mask
    // it returns is relative to that group: bit 0 is the group's first processor, not the first in
    // the system.
    return StorPortExtendedFunction(ExtFunctionGetGroupAffinity, HwDeviceExtension, GroupNumber,
                                    GroupAffinityMask);
}

FORCEINLINE ULONG StorPortGetActiveNodeCount(PVOID HwDeviceExtension, PULONG NumberNodes) {
    return StorPortExtendedFunction(ExtFunctionGetActiveNodeCount, HwDeviceExtension, NumberNodes);
}

FORCEINLINE ULONG StorPortGetNodeAffinity(PVOID HwDeviceExtension, ULONG NodeNumber,
                                          PGROUP_AFFINITY NodeAffinityMask) {
    return StorPortExtendedFunction(ExtFunctionGetNodeAffinity, HwDeviceExtension, NodeNumber,
                                    NodeAffinityMask);
}

FORCEINLINE ULONG StorPortGetHighestNodeNumber(PVOID HwDeviceExtension, PULONG HighestNode) {
    // The highest node number is not the node count: with nodes 0 to 3 it is 3. A loop over the
    // nodes has to include it.
    return StorPortExtendedFunction(ExtFunctionGetHighestNodeNumber, HwDeviceExtension,
                                    HighestNode);
}

FORCEINLINE ULONG StorPortGetLogicalProcessorRelationship(
    PVOID HwDeviceExtension, PPROCESSOR_NUMBER ProcessorNumber,
    LOGICAL_PROCESSOR_RELATIONSHIP RelationshipType,
    PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX Buffer, PULONG Length) {
    // Length goes by pointer so that the size can be reported back, as the records are of varying
    // length. Walk them by the size stored in each record, not by sizeof.
    return StorPortExtendedFunction(ExtFunctionGetLogicalProcessorRelationship, HwDeviceExtension,
                                    ProcessorNumber, RelationshipType, Buffer, Length);
}

FORCEINLINE ULONG StorPortAllocateContiguousMemorySpecifyCacheNode(
    PVOID HwDeviceExtension, SIZE_T NumberOfBytes, PHYSICAL_ADDRESS LowestAcceptableAddress,
    PHYSICAL_ADDRESS HighestAcceptableAddress, PHYSICAL_ADDRESS BoundaryAddressMultiple,
    MEMORY_CACHING_TYPE CacheType, ULONG PreferredNode, PVOID* BufferPointer) {
    // NumberOfBytes is a SIZE_T and the three addresses are 8-byte values, so their widths matter
    // in the variadic call; the typed parameters of this wrapper guarantee them. A literal 4096
    // passed straight to the extended function would be just an int.
    return StorPortExtendedFunction(ExtFunctionAllocateContiguousMemorySpecifyCacheNode,
                                    HwDeviceExtension, NumberOfBytes, LowestAcceptableAddress,
                                    HighestAcceptableAddress, BoundaryAddressMultiple, CacheType,
                                    PreferredNode, BufferPointer);
}

FORCEINLINE ULONG StorPortFreeContiguousMemorySpecifyCache(PVOID HwDeviceExtension,
                                                           PVOID BaseAddress, SIZE_T NumberOfBytes,
                                                           MEMORY_CACHING_TYPE CacheType) {
    // Unlike StorPortFreePool this needs the size and the cache type again. They must equal those
    // of the allocation, so the owner has to keep them along with the pointer.
    return StorPortExtendedFunction(ExtFunctionFreeContiguousMemorySpecifyCache, HwDeviceExtension,
                                    BaseAddress, NumberOfBytes, CacheType);
}

FORCEINLINE ULONG StorPortGetSystemPortNumber(PVOID HwDeviceExtension, PSTOR_ADDRESS Address) {
    return StorPortExtendedFunction(ExtFunctionGetSystemPortNumber, HwDeviceExtension, Address);
}

// ---- request-block helpers: the same answers for both SRB kinds ------------------------------
// A request is extended when its Function is SRB_FUNCTION_STORAGE_REQUEST_BLOCK; the classic
// fields are read from the SCSI_REQUEST_BLOCK otherwise.
FORCEINLINE BOOLEAN SrbIsExtended(PVOID Srb) {
    // Reads Function through the classic type even when the block may be extended. That works
    // because both layouts keep this byte at the same offset, so that the kind can be told before
    // choosing a type. Srb must not be null.
    return (BOOLEAN)(((PSCSI_REQUEST_BLOCK)Srb)->Function == SRB_FUNCTION_STORAGE_REQUEST_BLOCK);
}

FORCEINLINE PSTORAGE_REQUEST_BLOCK SrbAsExtended(PVOID Srb) {
    // Joins the test and the cast, so that a null result means "classic block". The helpers below
    // branch on it. It does not mean that Srb was null, as that pointer has already been read.
    return SrbIsExtended(Srb) ? (PSTORAGE_REQUEST_BLOCK)Srb : nullptr;
}

// The extended-data block at index i, or NULL when the index or its offset is out of range.
FORCEINLINE PSRBEX_DATA SrbGetSrbExDataByIndex(PSTORAGE_REQUEST_BLOCK Srb, ULONG SrbExDataIndex) {
    // The order of the tests matters. The index is compared with NumSrbExData first, so adding 1
    // to it cannot wrap. The next test makes sure that the table entry itself lies within
    // SrbLength before it is read: index 2 needs the table start plus 3 * 4 = 12 bytes.
    if (Srb == nullptr || SrbExDataIndex >= Srb->NumSrbExData ||
        FIELD_OFFSET(STORAGE_REQUEST_BLOCK, SrbExDataOffset) +
                (SrbExDataIndex + 1) * sizeof(ULONG) >
            Srb->SrbLength) {
        return nullptr;
    }
    const ULONG* offsets =
        (const ULONG*)((const UCHAR*)Srb + FIELD_OFFSET(STORAGE_REQUEST_BLOCK, SrbExDataOffset));
    ULONG offset = offsets[SrbExDataIndex];
    // An offset inside the fixed part, including zero for an unused entry, is refused. The second
    // test must precede the subtraction, which would wrap otherwise. With SrbLength 200, offset
    // 200 fails the second test, and 196 passes it but leaves 4 bytes, too few for the type and
    // length header.
    if (offset < sizeof(STORAGE_REQUEST_BLOCK) || offset >= Srb->SrbLength ||
        Srb->SrbLength - offset < FIELD_OFFSET(SRBEX_DATA, Data)) {
        return nullptr;
    }
    // What has been checked is that the block's header fits. A caller that casts the result to a
    // larger type has to compare the remaining room with that type's size, as SrbGetScsiData does.
    return (PSRBEX_DATA)((PUCHAR)Srb + offset);
}

// The first extended-data block of the given type, or NULL.
FORCEINLINE PSRBEX_DATA SrbGetSrbExDataByType(PSTORAGE_REQUEST_BLOCK Srb, SRBEXDATATYPE Type) {
    if (Srb == nullptr)
        return nullptr;
    for (ULONG i = 0; i < Srb->NumSrbExData; i++) {
        // An unusable entry gives null and is skipped, so it does not hide a valid block at a
        // later index.
        PSRBEX_DATA data = SrbGetSrbExDataByIndex(Srb, i);
        if (data != nullptr && data->Type == Type)
            return data;
    }
    return nullptr;
}

// The request's SCSI block: CDB16, CDB32 or variable CDB, whichever comes first.
FORCEINLINE PSRBEX_DATA SrbGetScsiData(PSTORAGE_REQUEST_BLOCK Srb) {
    // SrbFunction is checked first because a request of another function carries no CDB to report,
    // even if it has extended data.
    if (Srb == nullptr || Srb->SrbFunction != SRB_FUNCTION_EXECUTE_SCSI)
        return nullptr;
    for (ULONG i = 0; i < Srb->NumSrbExData; i++) {
        PSRBEX_DATA data = SrbGetSrbExDataByIndex(Srb, i);
        if (data == nullptr)
            continue;
        // Bytes from the start of this block to the end of the request. The index helper has
        // already placed the block inside SrbLength, so the subtraction cannot go below zero.
        ULONG room = Srb->SrbLength - (ULONG)((PUCHAR)data - (PUCHAR)Srb);
        // The type and the room are tested together, and a block too short for its type is passed
        // over instead of ending the search. A non-null result is thus of one of these three types
        // with its full structure present, which is what the casts in the helpers below depend on.
        if ((data->Type == SrbExDataTypeScsiCdb16 && room >= sizeof(SRBEX_DATA_SCSI_CDB16)) ||
            (data->Type == SrbExDataTypeScsiCdb32 && room >= sizeof(SRBEX_DATA_SCSI_CDB32)) ||
            (data->Type == SrbExDataTypeScsiCdbVar && room >= sizeof(SRBEX_DATA_SCSI_CDB_VAR))) {
            return data;
        }
    }
    return nullptr;
}

FORCEINLINE ULONG SrbGetSrbFunction(PVOID Srb) {
    PSTORAGE_REQUEST_BLOCK ex = SrbAsExtended(Srb);
    // The classic Function is a UCHAR and is widened here. For an extended request it would merely
    // say SRB_FUNCTION_STORAGE_REQUEST_BLOCK, so the real operation is taken from SrbFunction.
    // Code that switches on the function should use this result.
    return ex != nullptr ? ex->SrbFunction : ((PSCSI_REQUEST_BLOCK)Srb)->Function;
}

FORCEINLINE UCHAR SrbGetSrbStatus(PVOID Srb) {
    // No branch on the kind is needed: SrbStatus, like Function, lies at the same offset in both
    // layouts. The setter below relies on the same fact.
    return ((PSCSI_REQUEST_BLOCK)Srb)->SrbStatus;
}
FORCEINLINE VOID SrbSetSrbStatus(PVOID Srb, UCHAR Status) {
    ((PSCSI_REQUEST_BLOCK)Srb)->SrbStatus = Status;
}

FORCEINLINE ULONG SrbGetSrbFlags(PVOID Srb) {
    PSTORAGE_REQUEST_BLOCK ex = SrbAsExtended(Srb);
    return ex != nullptr ? ex->SrbFlags : ((PSCSI_REQUEST_BLOCK)Srb)->SrbFlags;
}

FORCEINLINE VOID SrbSetSrbFlags(PVOID Srb, ULONG Flags) {
    PSTORAGE_REQUEST_BLOCK ex = SrbAsExtended(Srb);
    // Adds bits to those already set and does not replace the value. To change a multi-bit field,
    // clear it with SrbClearSrbFlags first: 0x40 set over 0x80 gives 0xC0.
    if (ex != nullptr)
        ex->SrbFlags |= Flags;
    else
        ((PSCSI_REQUEST_BLOCK)Srb)->SrbFlags |= Flags;
}

FORCEINLINE VOID SrbClearSrbFlags(PVOID Srb, ULONG Flags) {
    PSTORAGE_REQUEST_BLOCK ex = SrbAsExtended(Srb);
    // The complement leaves the other flags alone: clearing 0x40 from 0xC0 leaves 0x80. Bits that
    // were not set are no error.
    if (ex != nullptr)
        ex->SrbFlags &= ~Flags;
    else
        ((PSCSI_REQUEST_BLOCK)Srb)->SrbFlags &= ~Flags;
}

FORCEINLINE ULONG SrbGetDataTransferLength(PVOID Srb) {
    PSTORAGE_REQUEST_BLOCK ex = SrbAsExtended(Srb);
    return ex != nullptr ? ex->DataTransferLength : ((PSCSI_REQUEST_BLOCK)Srb)->DataTransferLength;
}

FORCEINLINE VOID SrbSetDataTransferLength(PVOID Srb, ULONG Length) {
    // Used to report the number of bytes moved as well as to read the request's size, so a caller
    // that needs the original length must read it before setting a new one.
    PSTORAGE_REQUEST_BLOCK ex = SrbAsExtended(Srb);
    if (ex != nullptr)
        ex->DataTransferLength = Length;
    else
        ((PSCSI_REQUEST_BLOCK)Srb)->DataTransferLength = Length;
}

FORCEINLINE PVOID SrbGetDataBuffer(PVOID Srb) {
    PSTORAGE_REQUEST_BLOCK ex = SrbAsExtended(Srb);
    return ex != nullptr ? ex->DataBuffer : ((PSCSI_REQUEST_BLOCK)Srb)->DataBuffer;
}

FORCEINLINE ULONG SrbGetTimeOutValue(PVOID Srb) {
    PSTORAGE_REQUEST_BLOCK ex = SrbAsExtended(Srb);
    return ex != nullptr ? ex->TimeOutValue : ((PSCSI_REQUEST_BLOCK)Srb)->TimeOutValue;
}

FORCEINLINE PVOID SrbGetOriginalRequest(PVOID Srb) {
    PSTORAGE_REQUEST_BLOCK ex = SrbAsExtended(Srb);
    return ex != nullptr ? ex->OriginalRequest : ((PSCSI_REQUEST_BLOCK)Srb)->OriginalRequest;
}

// The SRB extension: the classic block's field; for an extended request the port driver keeps
// it in MiniportContext.
FORCEINLINE PVOID SrbGetMiniportContext(PVOID Srb) {
    // Here the two layouts use different field names for the same thing, so code that reads
    // SrbExtension directly would work for classic blocks alone.
    PSTORAGE_REQUEST_BLOCK ex = SrbAsExtended(Srb);
    return ex != nullptr ? ex->MiniportContext : ((PSCSI_REQUEST_BLOCK)Srb)->SrbExtension;
}

FORCEINLINE PVOID SrbGetNextSrb(PVOID Srb) {
    PSTORAGE_REQUEST_BLOCK ex = SrbAsExtended(Srb);
    // The two links have different pointer types, so both are cast to PVOID to give the
    // conditional one type. The next block may be of the other kind and has to go through
    // SrbIsExtended again.
    return ex != nullptr ? (PVOID)ex->NextSrb : (PVOID)((PSCSI_REQUEST_BLOCK)Srb)->NextSrb;
}

FORCEINLINE PSTOR_ADDRESS SrbGetAddress(PSTORAGE_REQUEST_BLOCK Srb) {
    // Offset zero means that there is no address. The comparison with SrbLength comes before the
    // subtraction so that it cannot wrap. The room test uses the BTL8 size whatever the address
    // type, so the type still has to be checked by the caller.
    if (Srb == nullptr || Srb->AddressOffset == 0 || Srb->AddressOffset >= Srb->SrbLength ||
        Srb->SrbLength - Srb->AddressOffset < sizeof(STOR_ADDR_BTL8)) {
        return nullptr;
    }
    return (PSTOR_ADDRESS)((PUCHAR)Srb + Srb->AddressOffset);
}

// Path, target and LUN of either kind; an extended request without a BTL8 address reports 0xFF
// for each.
FORCEINLINE VOID SrbGetPathTargetLun(PVOID Srb, PUCHAR PathId, PUCHAR TargetId, PUCHAR Lun) {
    PSTORAGE_REQUEST_BLOCK ex = SrbAsExtended(Srb);
    if (ex == nullptr) {
        PSCSI_REQUEST_BLOCK srb = (PSCSI_REQUEST_BLOCK)Srb;
        // Each output pointer is optional, which lets the one-value helpers below ask for a single
        // number and pass null for the rest.
        if (PathId != nullptr)
            *PathId = srb->PathId;
        if (TargetId != nullptr)
            *TargetId = srb->TargetId;
        if (Lun != nullptr)
            *Lun = srb->Lun;
        return;
    }
    PSTOR_ADDRESS address = SrbGetAddress(ex);
    // Both conditions are needed: an address of another type would have different data where Path,
    // Target and Lun are expected.
    PSTOR_ADDR_BTL8 btl = (address != nullptr && address->Type == STOR_ADDRESS_TYPE_BTL8)
                              ? (PSTOR_ADDR_BTL8)address
                              : nullptr;
    // 0xFF is a marker and not a real position, so compare with it before using the value as an
    // array index.
    if (PathId != nullptr)
        *PathId = btl != nullptr ? btl->Path : 0xFF;
    if (TargetId != nullptr)
        *TargetId = btl != nullptr ? btl->Target : 0xFF;
    if (Lun != nullptr)
        *Lun = btl != nullptr ? btl->Lun : 0xFF;
}

FORCEINLINE UCHAR SrbGetPathId(PVOID Srb) {
    // The zero is overwritten on both paths of the call, so it is not a default: an extended
    // request without a usable address yields 0xFF here.
    UCHAR path = 0;
    SrbGetPathTargetLun(Srb, &path, nullptr, nullptr);
    return path;
}

FORCEINLINE UCHAR SrbGetTargetId(PVOID Srb) {
    UCHAR target = 0;
    SrbGetPathTargetLun(Srb, nullptr, &target, nullptr);
    return target;
}

FORCEINLINE UCHAR SrbGetLun(PVOID Srb) {
    UCHAR lun = 0;
    SrbGetPathTargetLun(Srb, nullptr, nullptr, &lun);
    return lun;
}

FORCEINLINE PCDB SrbGetCdb(PVOID Srb) {
    PSTORAGE_REQUEST_BLOCK ex = SrbAsExtended(Srb);
    if (ex == nullptr)
        return (PCDB)((PSCSI_REQUEST_BLOCK)Srb)->Cdb;
    // Null is a normal result for an extended request that is not a SCSI command, so callers have
    // to test it before reading an opcode. A classic block gives the address of its embedded
    // array, which is not null even for other functions.
    PSRBEX_DATA data = SrbGetScsiData(ex);
    if (data == nullptr)
        return nullptr;
    switch (data->Type) {
        case SrbExDataTypeScsiCdb16:
            return (PCDB)((PSRBEX_DATA_SCSI_CDB16)data)->Cdb;
        case SrbExDataTypeScsiCdb32:
            return (PCDB)((PSRBEX_DATA_SCSI_CDB32)data)->Cdb;
        case SrbExDataTypeScsiCdbVar:
            return (PCDB)((PSRBEX_DATA_SCSI_CDB_VAR)data)->Cdb;
        // SrbGetScsiData returns just the three types above, so this branch exists to give the
        // function a result on each path.
        default:
            return nullptr;
    }
}

FORCEINLINE ULONG SrbGetCdbLength(PVOID Srb) {
    PSTORAGE_REQUEST_BLOCK ex = SrbAsExtended(Srb);
    if (ex == nullptr)
        return ((PSCSI_REQUEST_BLOCK)Srb)->CdbLength;
    PSRBEX_DATA data = SrbGetScsiData(ex);
    // Zero goes with the null that SrbGetCdb returns in the same case, so a length test protects a
    // following read of an extended request as well as a pointer test.
    if (data == nullptr)
        return 0;
    switch (data->Type) {
        case SrbExDataTypeScsiCdb16:
            return ((PSRBEX_DATA_SCSI_CDB16)data)->CdbLength;
        case SrbExDataTypeScsiCdb32:
            return ((PSRBEX_DATA_SCSI_CDB32)data)->CdbLength;
        case SrbExDataTypeScsiCdbVar:
            return ((PSRBEX_DATA_SCSI_CDB_VAR)data)->CdbLength;
        default:
            return 0;
    }
}

FORCEINLINE UCHAR SrbGetScsiStatus(PVOID Srb) {
    PSTORAGE_REQUEST_BLOCK ex = SrbAsExtended(Srb);
    if (ex == nullptr)
        return ((PSCSI_REQUEST_BLOCK)Srb)->ScsiStatus;
    PSRBEX_DATA data = SrbGetScsiData(ex);
    // Good is also the answer when there is no SCSI block to hold a status, so it does not show
    // that a command ran. Look at the SRB status for the outcome of the request.
    if (data == nullptr)
        return SCSISTAT_GOOD;
    switch (data->Type) {
        case SrbExDataTypeScsiCdb16:
            return ((PSRBEX_DATA_SCSI_CDB16)data)->ScsiStatus;
        case SrbExDataTypeScsiCdb32:
            return ((PSRBEX_DATA_SCSI_CDB32)data)->ScsiStatus;
        case SrbExDataTypeScsiCdbVar:
            return ((PSRBEX_DATA_SCSI_CDB_VAR)data)->ScsiStatus;
        default:
            return SCSISTAT_GOOD;
    }
}

FORCEINLINE VOID SrbSetScsiStatus(PVOID Srb, UCHAR ScsiStatus) {
    PSTORAGE_REQUEST_BLOCK ex = SrbAsExtended(Srb);
    if (ex == nullptr) {
        ((PSCSI_REQUEST_BLOCK)Srb)->ScsiStatus = ScsiStatus;
        return;
    }
    PSRBEX_DATA data = SrbGetScsiData(ex);
    // Without a SCSI block there is no place for the status and it is dropped silently. A later
    // SrbGetScsiStatus on such a request returns good whatever was set.
    if (data == nullptr)
        return;
    switch (data->Type) {
        case SrbExDataTypeScsiCdb16:
            ((PSRBEX_DATA_SCSI_CDB16)data)->ScsiStatus = ScsiStatus;
            break;
        case SrbExDataTypeScsiCdb32:
            ((PSRBEX_DATA_SCSI_CDB32)data)->ScsiStatus = ScsiStatus;
            break;
        case SrbExDataTypeScsiCdbVar:
            ((PSRBEX_DATA_SCSI_CDB_VAR)data)->ScsiStatus = ScsiStatus;
            break;
        default:
            break;
    }
}

FORCEINLINE VOID SrbGetSenseInfo(PVOID Srb, PVOID* SenseInfoBuffer, PUCHAR SenseInfoBufferLength) {
    // Starting from null and zero, the two outputs stay consistent when no SCSI block is found,
    // and the caller never receives uninitialised values.
    PVOID buffer = nullptr;
    UCHAR length = 0;
    PSTORAGE_REQUEST_BLOCK ex = SrbAsExtended(Srb);
    if (ex == nullptr) {
        buffer = ((PSCSI_REQUEST_BLOCK)Srb)->SenseInfoBuffer;
        length = ((PSCSI_REQUEST_BLOCK)Srb)->SenseInfoBufferLength;
    } else {
        // The search runs once and both values are taken from the same block, so the pointer and
        // the length belong together.
        PSRBEX_DATA data = SrbGetScsiData(ex);
        if (data != nullptr && data->Type == SrbExDataTypeScsiCdb16) {
            buffer = ((PSRBEX_DATA_SCSI_CDB16)data)->SenseInfoBuffer;
            length = ((PSRBEX_DATA_SCSI_CDB16)data)->SenseInfoBufferLength;
        } else if (data != nullptr && data->Type == SrbExDataTypeScsiCdb32) {
            buffer = ((PSRBEX_DATA_SCSI_CDB32)data)->SenseInfoBuffer;
            length = ((PSRBEX_DATA_SCSI_CDB32)data)->SenseInfoBufferLength;
        } else if (data != nullptr && data->Type == SrbExDataTypeScsiCdbVar) {
            buffer = ((PSRBEX_DATA_SCSI_CDB_VAR)data)->SenseInfoBuffer;
            length = ((PSRBEX_DATA_SCSI_CDB_VAR)data)->SenseInfoBufferLength;
        }
    }
    // Either output may be omitted, which the two short helpers below make use of.
    if (SenseInfoBuffer != nullptr)
        *SenseInfoBuffer = buffer;
    if (SenseInfoBufferLength != nullptr)
        *SenseInfoBufferLength = length;
}

FORCEINLINE PVOID SrbGetSenseInfoBuffer(PVOID Srb) {
    PVOID buffer = nullptr;
    SrbGetSenseInfo(Srb, &buffer, nullptr);
    return buffer;
}

FORCEINLINE UCHAR SrbGetSenseInfoBufferLength(PVOID Srb) {
    // Reads the same field that SrbSetSenseInfoBufferLength changes. It is the buffer's capacity
    // until a sense length is reported and the reported length afterwards, so read the capacity
    // first.
    UCHAR length = 0;
    SrbGetSenseInfo(Srb, nullptr, &length);
    return length;
}

// Sets the sense length the request reports (classic block, or the SCSI CDB data block of an
// extended one); nothing for an extended block without one.
FORCEINLINE VOID SrbSetSenseInfoBufferLength(PVOID Srb, UCHAR SenseInfoBufferLength) {
    PSTORAGE_REQUEST_BLOCK ex = SrbAsExtended(Srb);
    if (ex == nullptr) {
        ((PSCSI_REQUEST_BLOCK)Srb)->SenseInfoBufferLength = SenseInfoBufferLength;
        return;
    }
    // The same search as in SrbGetSenseInfo, so setter and getter act on the same block when a
    // request carries more than one.
    PSRBEX_DATA data = SrbGetScsiData(ex);
    if (data != nullptr && data->Type == SrbExDataTypeScsiCdb16) {
        ((PSRBEX_DATA_SCSI_CDB16)data)->SenseInfoBufferLength = SenseInfoBufferLength;
    } else if (data != nullptr && data->Type == SrbExDataTypeScsiCdb32) {
        ((PSRBEX_DATA_SCSI_CDB32)data)->SenseInfoBufferLength = SenseInfoBufferLength;
    } else if (data != nullptr && data->Type == SrbExDataTypeScsiCdbVar) {
        ((PSRBEX_DATA_SCSI_CDB_VAR)data)->SenseInfoBufferLength = SenseInfoBufferLength;
    }
}

FORCEINLINE UCHAR SrbGetQueueTag(PVOID Srb) {
    PSTORAGE_REQUEST_BLOCK ex = SrbAsExtended(Srb);
    // The cast keeps the low 8 bits of an extended tag: 0x0123 becomes 0x23. Two extended requests
    // can therefore show the same value here, so do not use it as a unique key for them.
    return ex != nullptr ? (UCHAR)ex->RequestTag : ((PSCSI_REQUEST_BLOCK)Srb)->QueueTag;
}
