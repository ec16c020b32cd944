// The DHI-4 exchange, SGL and resource-extent records of the port object (group 3), the channel
// tokens (group 16), and the routines that build the pools at bring-up and move indexes between
// them afterwards (resources.cpp). Nothing here allocates after initialisation; queue records,
// mailbox state and the bring-up's own fields belong to the other DHI-4 headers.
#pragma once

#include "crvstor/hostif/dhi4/dhi4_formats.h"
#include "crvstor/hostif/pools.h"

struct IocbContext;
struct RingObject;
struct QZMbxContext;
struct Dhi4SglElement;
struct Dhi4XriDescriptor;

// ---- resource extents ----

// Kinds of an extent descriptor.
#define DHI4_EXTENT_KIND_XRI 0x0001
#define DHI4_EXTENT_KIND_RPI 0x0101
#define DHI4_EXTENT_KIND_VFI 0x0201
#define DHI4_EXTENT_KIND_VPI 0x0301

// Extent tables (an adapter that reports more extents gets only these).
#define DHI4_XRI_EXTENTS 128
#define DHI4_RPI_EXTENTS 64
#define DHI4_VFI_EXTENTS 4
#define DHI4_VPI_EXTENTS 32

// Consecutive extents cut from a READ_CONFIG range without resource extents.
#define DHI4_XRI_EXTENT_SPLIT 8
#define DHI4_RPI_EXTENT_SPLIT 2
#define DHI4_VFI_EXTENT_SPLIT 2
#define DHI4_VPI_EXTENT_SPLIT 2

// Resource types of GET_EXTENT_INFO and ALLOC_EXTENTS.
#define DHI4_RESOURCE_TYPE_VFI 0x20
#define DHI4_RESOURCE_TYPE_VPI 0x21
#define DHI4_RESOURCE_TYPE_RPI 0x22
#define DHI4_RESOURCE_TYPE_XRI 0x23

// POST_SGL_PAGES (command word and lengths in dhi4_mailbox.h's table).
#define DHI4_POST_SGL_PAGES_ZEROED 16416  // bytes of the DMA buffer cleared before formatting
#define DHI4_POST_SGL_PAGES_MAX_XRIS 1024

struct Dhi4ExtentDescriptor {
    Dhi4ExtentDescriptor* next;  // the kind's list, newest first
    USHORT kind;
    UCHAR extentId;
    USHORT sglCursor;  // XRI only: the next XRI whose SGL is not registered yet
    USHORT base;
    USHORT count;
};

// ---- exchange descriptors ----

// States of an exchange (RqstDesc::state).
#define XRI_STATE_IDLE 0
#define XRI_STATE_ACTIVE 2
#define XRI_STATE_ABORTING 3
#define XRI_STATE_ABORT_SCAN 4
#define XRI_STATE_OPEN 5
#define XRI_STATE_SPECIAL_RSP 6
#define XRI_STATE_MULTI_ABORT 7

#define DHI4_XRI_TAG_NONE 0xFFFF
#define DHI4_COMMAND_PATH_NONE 255
#define DHI4_SPARE_REQUEST_DESCRIPTORS 256

// One per XRI plus 256 spare. The request tag is the descriptor's index in the pool.
struct RqstDesc {
    LIST_ENTRY links;  // free list of descriptors without an SGL page
    USHORT xriTag;     // DHI4_XRI_TAG_NONE until bound to an XRI
    USHORT requestTag;
    USHORT ioTagCopy;
    UCHAR state;        // XRI_STATE_*
    UCHAR commandPath;  // DHI4_COMMAND_PATH_NONE = none
    ULONG abortTag;
    ULONG abortRefCount;
    ULONG abortScanPosition;
    ULONG generation;  // incremented at every allocation
    ULONG dId;
    ULONG sId;
    USHORT oxId;
    USHORT rxId;
    Dhi4SglElement* sgl;         // posted XRIs
    Dhi4XriDescriptor* xriDesc;  // unposted XRIs
    IocbContext* owner;
    PVOID completionObject;  // NVMe or completion object
    PVOID node;              // FCP: the FcNodeObject of the command, null otherwise
};

// ---- SGL pool ----

#define DHI4_SGL_RANGES 10   // range r holds 2^r scatter entries of 16 bytes
#define DHI4_SGL_T2_RANGE 8  // the one range of IFType 2 and 6 (256 SGEs)
#define DHI4_SGL_T2_MAX 1024
#define DHI4_SGL_RESERVE 64  // a range down to this many free SGLs serves only the reserved kinds
#define DHI4_SGL_PAGE_SIZE 4096
#define DHI4_LOCUS_SECONDARY 0
#define DHI4_LOCUS_PRIMARY 1

// One per XRI in an extent. Interlocked-list entry first (16-byte aligned).
struct Dhi4SglElement {
    SLIST_ENTRY entry;
    USHORT xri;
    UCHAR range;
    UCHAR locus;
    USHORT size;  // SGL size in bytes
    PVOID page;   // SGL page (virtual)
    ULONG64 pagePhysical;
    RqstDesc* rqst;
    Dhi4ExtentDescriptor* extent;
};
static_assert(FIELD_OFFSET(Dhi4SglElement, entry) == 0);

struct Dhi4SglRange {
    SLIST_HEADER primary;
    SLIST_HEADER secondary;
    UCHAR locus;  // DHI4_LOCUS_*: the list allocation takes from (PerfMode bit 4)
    USHORT sglCount;
    USHORT sgeCount;
    volatile LONG freeCount;
    PUCHAR blockVirtual;  // the SGL pages of the range
    ULONG64 blockPhysical;
    ULONG blockLength;
};

// One per unposted XRI (requests that bring their own SGL).
struct Dhi4XriDescriptor {
    SLIST_ENTRY entry;
    USHORT xri;
    USHORT index;
    UCHAR locus;
    PVOID ownSgl;  // the request's own SGL, set at allocation
    RqstDesc* rqst;
};
static_assert(FIELD_OFFSET(Dhi4XriDescriptor, entry) == 0);

// ---- RPI, VPI, VFI and RQ buffer pools ----

struct Dhi4RpiDescriptor {
    LIST_ENTRY links;  // free or in-use list
    USHORT rpi;
    USHORT rpiValue;
    UCHAR inUse;
    UCHAR bound;
    USHORT vpi;
    ULONG remoteId;
};

struct Dhi4VpiDescriptor {
    LIST_ENTRY links;  // free or in-use list
    USHORT vpi;
    USHORT vpiValue;
    UCHAR inUse;
    UCHAR discoveryId;
    ULONG localId;
};

struct Dhi4VfiDescriptor {
    LIST_ENTRY links;  // free list
    USHORT vfi;
    UCHAR inUse;
    USHORT vfiValue;
};

// An index pool: descriptors indexed by resource value, array length = the kind's range.
struct Dhi4IndexPool {
    PVOID array;           // Dhi4RpiDescriptor, Dhi4VpiDescriptor or Dhi4VfiDescriptor[range]
    ULONG arrayBytes;      // carved once; a rebuild never exceeds it
    USHORT range;          // entries of the array
    LIST_ENTRY freeList;   // increasing order after a build
    LIST_ENTRY inUseList;  // RPI and VPI
    USHORT totalCount;
    USHORT freeCount;
    USHORT base;
    USHORT count;
};

#define DHI4_RQ_BUFFERS 64
#define DHI4_RQ_HEADER_BUFFER_SIZE 128
#define DHI4_RQ_DATA_BUFFER_SIZE 4096

struct Dhi4RqBufDesc {
    LIST_ENTRY links;
    USHORT index;
    PUCHAR header;  // 128 bytes
    ULONG64 headerPhysical;
    PUCHAR data;  // 4,096 bytes
    ULONG64 dataPhysical;
};

// Special ELS buffers of the MDSD loopback responder: one IocbContext (IocbType 17, ring 1,
// IoTag = entry number) and one uncached buffer each; free entries are chained on the port's
// loopback list. Built by the receive work; the loopback completion gives them back.
#define DHI4_SPECIAL_ELS_BUFFERS 128
#define DHI4_SPECIAL_ELS_BUFFER_SIZE 2112
#define DHI4_SPECIAL_ELS_NOT_BUILT 0
#define DHI4_SPECIAL_ELS_FREE 1
#define DHI4_SPECIAL_ELS_IN_USE 2

struct Dhi4SpecialElsBuffer {
    LIST_ENTRY links;
    UCHAR state;  // DHI4_SPECIAL_ELS_*
    IocbContext* context;
    PVOID buffer;
    ULONG64 physical;
};

// Exchange and SGL resources, extents and pools (group 3).
struct Dhi4ResourceState {
    // XRI split and the READ_CONFIG ranges as this layer uses them.
    USHORT xriPosted;
    USHORT xriUnposted;
    USHORT xriBase;
    USHORT xriCount;  // the posted count once the split is made
    USHORT rpiBase;
    USHORT rpiCount;  // at most 1,024
    USHORT vfiBase;
    USHORT vfiCount;
    USHORT vpiBase;
    USHORT vpiCount;
    // Derived limits.
    USHORT maxVfi;
    USHORT maxVpi;
    USHORT xriRange;
    USHORT rpiRange;
    USHORT vfiRange;
    USHORT vpiRange;
    // Resource extents, with the geometry GET_EXTENT_INFO gave per kind (XRI, RPI, VFI, VPI).
    UCHAR extentsInUse;
    USHORT extentInfoCount[4];
    USHORT extentInfoSize[4];
    Dhi4ExtentDescriptor xriExtents[DHI4_XRI_EXTENTS];
    Dhi4ExtentDescriptor rpiExtents[DHI4_RPI_EXTENTS];
    Dhi4ExtentDescriptor vfiExtents[DHI4_VFI_EXTENTS];
    Dhi4ExtentDescriptor vpiExtents[DHI4_VPI_EXTENTS];
    Dhi4ExtentDescriptor* xriExtentList;
    Dhi4ExtentDescriptor* rpiExtentList;
    Dhi4ExtentDescriptor* vfiExtentList;
    Dhi4ExtentDescriptor* vpiExtentList;
    // Request descriptors.
    RqstDesc* rqstPool;
    ULONG rqstCapacity;  // descriptors carved
    USHORT rqstCount;
    USHORT rqstFreeCount;
    LIST_ENTRY rqstFreeList;  // descriptors without an SGL page
    // SGL elements and ranges.
    SLIST_HEADER sglElementList;
    Dhi4SglElement* sglElements;
    ULONG sglElementCapacity;
    ULONG sglElementCount;
    Dhi4SglRange ranges[DHI4_SGL_RANGES];
    // Unposted XRIs.
    SLIST_HEADER xriPrimary;
    SLIST_HEADER xriSecondary;
    Dhi4XriDescriptor* xriDescs;
    ULONG xriDescCapacity;
    USHORT xriDescFirst;  // XRI of the first descriptor
    ULONG xriDescCount;
    UCHAR xriLocus;
    // RPI, VPI, VFI and RQ buffers.
    Dhi4IndexPool rpiPool;
    Dhi4IndexPool vpiPool;
    Dhi4IndexPool vfiPool;
    Dhi4RqBufDesc* rqBufDescs;
    LIST_ENTRY rqBufFreeList;
    USHORT rqBufTotalCount;
    USHORT rqBufFreeCount;
    PUCHAR rqHeaderBlock;  // 8,192 bytes
    ULONG64 rqHeaderBlockPhysical;
    PUCHAR rqDataBlock;  // 262,144 bytes, 4 KB aligned
    ULONG64 rqDataBlockPhysical;
    // The special ELS buffer table (null until built).
    Dhi4SpecialElsBuffer* specialEls;
};

// ---- channel tokens (group 16) ----

#define DHI4_CHANNEL_TOKENS 128
#define DHI4_CHANNEL_NONE 0xFF

struct Dhi4ChannelToken {
    SLIST_ENTRY entry;
    UCHAR channelId;
};
static_assert(FIELD_OFFSET(Dhi4ChannelToken, entry) == 0);

struct Dhi4ChannelTokenState {
    Dhi4ChannelToken tokens[DHI4_CHANNEL_TOKENS];
    SLIST_HEADER normalList;
    SLIST_HEADER vfaList;
    ULONG normalCount;
    ULONG vfaCount;
};

// ---- extents and pools (bring-up: PASSIVE in find-adapter, or the port timer under the
// adapter lock on re-initialisation) ----

// Splits the READ_CONFIG counts, derives the ranges and creates the extents of all four kinds
// (with resource extents through two polled subsystem commands per kind on Context).
void Dhi4AbInitializeResourceExtents(PortObject* Port, QZMbxContext* Context);
void Dhi4AbCreateXRIExtents(PortObject* Port, QZMbxContext* Context);
void Dhi4AbCreateRPIExtents(PortObject* Port, QZMbxContext* Context);
void Dhi4AbCreateVFIExtents(PortObject* Port, QZMbxContext* Context);
void Dhi4AbCreateVPIExtents(PortObject* Port, QZMbxContext* Context);
// Builds every pool of the adapter initialisation, right after the extents and in order;
// FALSE (traced) when a pool the port cannot run without failed.
BOOLEAN Dhi4AbInitializeResourcePools(PortObject* Port, QZMbxContext* Context);
BOOLEAN Dhi4AbInitializeRqstPool(PortObject* Port, USHORT Count);
// Binds a descriptor to every XRI of an extent and registers the SGLs of the posted ones (an
// XRI past the equal extents has no element and is left out, not asked for).
BOOLEAN Dhi4AbInitializeSGLPool(PortObject* Port, QZMbxContext* Context, USHORT XriBase,
                                USHORT PostedCount, USHORT XriRange);
// Registers Count SGLs of Range with the adapter; the number registered (Count) or 0.
USHORT Dhi4AbInitializeSGLList(PortObject* Port, QZMbxContext* Context, USHORT Count, UCHAR Range);
// Formats a POST_SGL_PAGES payload into Buffer (the DMA buffer, at least 16,416 bytes): XriCount
// consecutive SGLs of SglSize bytes from BlockPhysical. The request length, or 0 past 1,024
// XRIs.
ULONG Dhi4AbFormatPostSGLPages(PortObject* Port, PUCHAR Buffer, ULONG64 BlockPhysical,
                               USHORT SgeCount, USHORT FirstXri, USHORT XriCount);
BOOLEAN Dhi4AbInitializeXRIDescPool(PortObject* Port, USHORT FirstXri, USHORT Count);
BOOLEAN Dhi4AbInitializeRPIPool(PortObject* Port, USHORT Base, USHORT Count, USHORT Range);
BOOLEAN Dhi4AbInitializeVPIPool(PortObject* Port, USHORT Base, USHORT Count, USHORT Range);
BOOLEAN Dhi4AbInitializeVFIPool(PortObject* Port, USHORT Base, USHORT Count, USHORT Range);
BOOLEAN Dhi4AbInitializeRQBufDescPool(PortObject* Port, USHORT Count);

// The extent of Xri, or null.
Dhi4ExtentDescriptor* Dhi4AbIsExtentXRI(PortObject* Port, USHORT Xri);
BOOLEAN Dhi4AbIsExtentRPI(PortObject* Port, USHORT Rpi);
BOOLEAN Dhi4AbIsExtentVFI(PortObject* Port, USHORT Vfi);
BOOLEAN Dhi4AbIsExtentVPI(PortObject* Port, USHORT Vpi);

// Size + 4,096 bytes of uncached memory with both addresses moved up to a 4 KB boundary; the
// request's size is left as asked. FALSE when the pool is exhausted.
BOOLEAN Dhi4AbAllocAlignedUncachedMemory(PortObject* Port, DhiResourceRequest* Request);

// ---- exchanges (any IRQL up to DIRQL; the interlocked lists need no lock, the descriptor
// free list is changed under the adapter lock or the owning vector's lock) ----

RqstDesc* Dhi4AbAllocateXRI(PortObject* Port, IocbContext* Context);  // entry 11
// Entry 12. FALSE for a descriptor already freed (its owner cleared).
BOOLEAN Dhi4AbFreeXRI(PortObject* Port, RqstDesc* Descriptor);
Dhi4SglElement* Dhi4AbAllocSGL(PortObject* Port, USHORT SgeCount, UCHAR CommandType);
void Dhi4AbFreeSGL(PortObject* Port, Dhi4SglElement* Element);
void Dhi4AbFreeRequestDesc(PortObject* Port, RqstDesc* Descriptor);
// The first free descriptor without an SGL page, or null.
RqstDesc* Dhi4AbPopFreeXriDesc(PortObject* Port);
// The RqstDesc recorded for Xri, or null.
RqstDesc* Dhi4AbFindXriDesc(PortObject* Port, USHORT Xri);
// Exchanges the SCSI path may use (never below 0).
ULONG Dhi4AbGetIOXRICount(PortObject* Port);

// ---- RPIs, VPIs, VFIs and RQ buffers (adapter lock) ----

ULONG Dhi4AbAllocateRPI(PortObject* Port);           // entry 9: 0 when none
BOOLEAN Dhi4AbFreeRPI(PortObject* Port, ULONG Rpi);  // entry 10
ULONG Dhi4AbAllocateVPI(PortObject* Port);           // entry 7: 0 when none
BOOLEAN Dhi4AbFreeVPI(PortObject* Port, ULONG Vpi);  // entry 8
ULONG Dhi4AbAllocateVFI(PortObject* Port);           // entry 5: 0 when none
BOOLEAN Dhi4AbFreeVFI(PortObject* Port, ULONG Vfi);  // entry 6
BOOLEAN Dhi4AbBindRPI(PortObject* Port, ULONG Rpi, USHORT Vpi, ULONG RemoteId);
void Dhi4AbBindVPI(PortObject* Port, ULONG Vpi, ULONG LocalId, UCHAR DiscoveryId);
// The first bound in-use RPI of Vpi and RemoteId, or 0.
ULONG Dhi4AbGetRPIFromRemoteId(PortObject* Port, USHORT Vpi, ULONG RemoteId);
// The in-use VPI of LocalId (0xFFFFFE: the one whose local id is still 0), or DHI4_VPI_NONE.
#define DHI4_VPI_NONE 0xFFFF
USHORT Dhi4AbGetVPIFromSId(PortObject* Port, ULONG LocalId);
// Null for an index at or beyond the pool's range.
Dhi4RpiDescriptor* Dhi4AbGetRPIDescriptor(PortObject* Port, ULONG Rpi);
Dhi4VpiDescriptor* Dhi4AbGetVPIDescriptor(PortObject* Port, ULONG Vpi);
Dhi4VfiDescriptor* Dhi4AbGetVFIDescriptor(PortObject* Port, ULONG Vfi);
Dhi4RqBufDesc* Dhi4AbAllocateRQBufDesc(PortObject* Port);
void Dhi4AbFreeRQBufDesc(PortObject* Port, Dhi4RqBufDesc* Descriptor);

// ---- channel tokens (interlocked; built at queue engagement) ----

void Dhi4AbInitChannelTokenList(PortObject* Port);
// A channel id, or DHI4_CHANNEL_NONE.
UCHAR Dhi4AbAllocChannelToken(PortObject* Port, UCHAR Vfa);
void Dhi4AbFreeChannelToken(PortObject* Port, UCHAR ChannelId);
void Dhi4AbSetVfaMode(PortObject* Port, UCHAR Mode);

// ---- request contexts and the MDSD loopback ----

// Lays out (or carves from pool 1 when Buffer is null) the DMA block of a DHI-4 IocbContext
// built for BdeCount descriptors. FALSE when pool 1 is exhausted (traced).
BOOLEAN Dhi4AbInitIocbRequestContext(PortObject* Port, IocbContext* Context, USHORT BdeCount,
                                     PVOID Buffer, ULONG PhysicalLow, ULONG PhysicalHigh);
// The first context of the ring's received-exchange list whose recorded S_ID and OX_ID equal
// Key1 and Key2, unlinked; null when none. Under the lock of the ring's receive path.
IocbContext* Dhi4AbTakeRingExchange(RingObject* Ring, ULONG Key1, ULONG Key2);

// The received frame-header words a loopback answer reuses: WQE words 4, 5 and 12 to 15.
#define DHI4_LOOPBACK_FRAME_WORDS 6
// Sends the payload of Context's special ELS buffer back as one SEND_FRAME on its exchange.
// TRUE when posted, FALSE when queued on the WQ's pending list. Receive path (vector lock).
BOOLEAN Dhi4AbSendMdsdLoopbackFrame(PortObject* Port, IocbContext* Context,
                                    const ULONG* FrameWords);
// Completion status 6: frees the exchange and gives the special ELS buffer back.
void Dhi4AbCompleteMdsdLoopbackFrame(PortObject* Port, RqstDesc* Descriptor);
