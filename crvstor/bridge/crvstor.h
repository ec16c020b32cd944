// Base header of the crvcna driver: the platform headers every crvstor source needs, the
// export marker, the pool tags and the forward names of the records that cross modules.
// Holds no records and no code; each record lives in the header of the module that owns it.
#pragma once

#include <ntddk.h>
#include <storport.h>

// The module builds with hidden visibility; exactly the routines the image exports by name
// carry this marker (DriverEntry and the exported upper-driver interface).
#define CRV_EXPORT extern "C" __attribute__((visibility("default")))

// Four-character pool tags, low byte first as the pool shows them: 'CrvS' for the driver's
// own blocks, 'CrvR' for the short-lived path buffers of the registry readers.
#define CRV_MAKE_TAG(a, b, c, d)                                                \
    ((ULONG)(UCHAR)(a) | ((ULONG)(UCHAR)(b) << 8) | ((ULONG)(UCHAR)(c) << 16) | \
     ((ULONG)(UCHAR)(d) << 24))
#define CRV_POOL_TAG CRV_MAKE_TAG('C', 'r', 'v', 'S')
#define CRV_POOL_TAG_REGISTRY CRV_MAKE_TAG('C', 'r', 'v', 'R')

// The calling context a routine's header line states, asserted first thing in the routine: the
// current IRQL lies between Low and High. The driver keeps no record of who holds the adapter
// lock, so a routine that runs under it states the level the lock raises to.
#define CRV_ASSERT_IRQL(Low, High) \
    NT_ASSERT(KeGetCurrentIrql() >= (Low) && KeGetCurrentIrql() <= (High))
#define CRV_DEVICE_LEVEL (DISPATCH_LEVEL + 1)  // the lowest device IRQL

// Driver version text, printed at entry and start-up.
#define CRV_DRIVER_VERSION "1.0.0.0"
#define CRV_DRIVER_VERSION_TEXT "crvcna " CRV_DRIVER_VERSION

struct CrvDeviceExtension;
struct PortObject;
