// Base header of the tvport driver: the platform headers every tvport source needs, the export
// marker, the pool tags, and the driver-wide values (one copy per loaded image). Holds no
// per-adapter record; TvDeviceExtension lives in devext.h.
#pragma once

#include <storport.h>
#include <wdm.h>

// The module builds with hidden visibility; only DriverEntry carries this marker.
#define TVPORT_EXPORT extern "C" __attribute__((visibility("default")))

// The calling context a routine's header states, checked first in the routine: the IRQL it runs
// at exactly, at most or at least. A false one fails the test that reaches it on the host.
#define TV_ASSERT_IRQL(Level) NT_ASSERT(KeGetCurrentIrql() == (Level))
#define TV_ASSERT_IRQL_AT_MOST(Level) NT_ASSERT(KeGetCurrentIrql() <= (Level))
#define TV_ASSERT_IRQL_AT_LEAST(Level) NT_ASSERT(KeGetCurrentIrql() >= (Level))

// Four-character pool tags, one per allocation kind, low byte first as the pool shows them.
#define TV_MAKE_TAG(a, b, c, d)                                                 \
    ((ULONG)(UCHAR)(a) | ((ULONG)(UCHAR)(b) << 8) | ((ULONG)(UCHAR)(c) << 16) | \
     ((ULONG)(UCHAR)(d) << 24))
#define TV_TAG_TRACE TV_MAKE_TAG('T', 'v', 'T', 'r')
#define TV_TAG_FWDUMP TV_MAKE_TAG('T', 'v', 'D', 'p')
#define TV_TAG_FWDUMP_BIN TV_MAKE_TAG('T', 'v', 'D', 'b')
#define TV_TAG_DUMP_WORK TV_MAKE_TAG('T', 'v', 'D', 'w')
#define TV_TAG_EXCHANGE TV_MAKE_TAG('T', 'v', 'E', 'x')
#define TV_TAG_ELS TV_MAKE_TAG('T', 'v', 'E', 'l')
#define TV_TAG_DEVICE_DB TV_MAKE_TAG('T', 'v', 'D', 'd')
#define TV_TAG_QOS_DB TV_MAKE_TAG('T', 'v', 'Q', 'd')
#define TV_TAG_MQ_REQUEST TV_MAKE_TAG('T', 'v', 'M', 'r')
#define TV_TAG_MQ_COMPLETION TV_MAKE_TAG('T', 'v', 'M', 'c')
#define TV_TAG_MQ_DESCRIPTOR TV_MAKE_TAG('T', 'v', 'M', 'd')
#define TV_TAG_MQ_NUMA TV_MAKE_TAG('T', 'v', 'M', 'n')
#define TV_TAG_MQ_TABLE TV_MAKE_TAG('T', 'v', 'M', 't')
#define TV_TAG_FLASH_SECTOR TV_MAKE_TAG('T', 'v', 'F', 's')
#define TV_TAG_NPIV_AREA TV_MAKE_TAG('T', 'v', 'N', 'p')
#define TV_TAG_DIF_PROBE TV_MAKE_TAG('T', 'v', 'P', 'r')
#define TV_TAG_RSCN_LIST TV_MAKE_TAG('T', 'v', 'R', 's')

// Registered sizes (see TvMsPortInitialize).
#define TV_DEVICE_EXTENSION_SIZE 475392      // 0x74100
#define TV_DUMP_DEVICE_EXTENSION_SIZE 64512  // 0xFC00: crash-dump instance, caching family too
#define TV_SRB_EXTENSION_SIZE 6820           // 0x1AA4
#define TV_UNCACHED_REPORTED_SIZE 31784      // the fixed uncached area plus alignment slack

// Debug levels of the debug points.
#define TV_DBG_ALWAYS 0
#define TV_DBG_ERROR 1
#define TV_DBG_STARTUP 2
#define TV_DBG_FLOW 3

// Driver-wide values: one copy for the loaded image, shared by every adapter it serves.
// Constant-initialised (no static constructor). Written at PASSIVE by DriverEntry and
// find-adapter; read at every level without a lock.
struct TvDriverGlobals {
    USHORT DebugLevel;       // gates every debug point; 1 until `dbglevel` says otherwise
    USHORT TimeStampLog;     // non-zero: trace records carry a time stamp (`timestamplog`)
    UCHAR CrashDump;         // DriverEntry saw no driver object (crash-dump or hibernation load)
    UCHAR TracingSupported;  // Storport reported SP_VER_TRACE_SUPPORT
    UCHAR Fd8048;            // `fd8048`, read by the firmware-event handler
    UCHAR Reserved;
    ULONG Sequence;              // trace-record sequence number, incremented before each record
    ULONG64 LoadTime;            // system time (100 ns) taken once by DriverEntry
    PVOID TraceRegistration;     // software-tracing registration, for its cleanup callback
    ULONG BaseLunNumber;         // `lunmappage` × 256 or `baselunnum`
    USHORT FabricDeviceCount;    // `fabricdevicecount`: fabric devices planned for (16-2048, 130)
    USHORT NsListOverflowBytes;  // name-server list bytes beyond the fixed uncached area's 0x260
    ULONG NsListBytes;           // name-server list: (fabric device count + 1) × 16
    ULONG DeviceExtensionBytes;  // the device extension registered with Storport
};

extern TvDriverGlobals TvDriver;

struct TvDeviceExtension;
struct TvQueueDescriptor;
struct TvSrbExtension;
struct TvVpTableEntry;
