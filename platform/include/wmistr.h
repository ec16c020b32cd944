// The WMI buffer records (WNODEs) that the WMI service and a data provider exchange: the common
// header, the all-data, single-instance, single-item, method, event-reference and too-small
// forms, their flag values, and the registration records a provider answers a reginfo request
// with. Layouts are Windows x64's; every offset a provider or the service reads is checked here.
#pragma once

#include <ntdef.h>

// ---- WNODE_HEADER.Flags ---------------------------------------------------------------------
#define WNODE_FLAG_ALL_DATA 0x00000001
#define WNODE_FLAG_SINGLE_INSTANCE 0x00000002
#define WNODE_FLAG_SINGLE_ITEM 0x00000004
#define WNODE_FLAG_EVENT_ITEM 0x00000008
#define WNODE_FLAG_FIXED_INSTANCE_SIZE 0x00000010
#define WNODE_FLAG_TOO_SMALL 0x00000020
#define WNODE_FLAG_INSTANCES_SAME 0x00000040
#define WNODE_FLAG_STATIC_INSTANCE_NAMES 0x00000080
#define WNODE_FLAG_INTERNAL 0x00000100
#define WNODE_FLAG_USE_TIMESTAMP 0x00000200
#define WNODE_FLAG_PERSIST_EVENT 0x00000400
#define WNODE_FLAG_EVENT_REFERENCE 0x00002000
#define WNODE_FLAG_ANSI_INSTANCENAMES 0x00004000
#define WNODE_FLAG_METHOD_ITEM 0x00008000
#define WNODE_FLAG_PDO_INSTANCE_NAMES 0x00010000
#define WNODE_FLAG_SEVERITY_MASK 0xFF000000

typedef struct _WNODE_HEADER {
    ULONG BufferSize;  // the whole WNODE, this header included
    ULONG ProviderId;
    union {
        ULONG64 HistoricalContext;
        struct {
            ULONG Version;
            ULONG Linkage;  // offset of the next WNODE in a chain, 0 for the last
        };
    };
    union {
        ULONG CountLost;
        HANDLE KernelHandle;
        LARGE_INTEGER TimeStamp;
    };
    GUID Guid;
    ULONG ClientContext;
    ULONG Flags;
} WNODE_HEADER, *PWNODE_HEADER;
static_assert(sizeof(WNODE_HEADER) == 48);
static_assert(FIELD_OFFSET(WNODE_HEADER, Linkage) == 12);
static_assert(FIELD_OFFSET(WNODE_HEADER, TimeStamp) == 16);
static_assert(FIELD_OFFSET(WNODE_HEADER, Guid) == 24);
static_assert(FIELD_OFFSET(WNODE_HEADER, Flags) == 44);

typedef struct _OFFSETINSTANCEDATAANDLENGTH {
    ULONG OffsetInstanceData;  // from the start of the WNODE
    ULONG LengthInstanceData;
} OFFSETINSTANCEDATAANDLENGTH, *POFFSETINSTANCEDATAANDLENGTH;
static_assert(sizeof(OFFSETINSTANCEDATAANDLENGTH) == 8);

// Every instance of a data block. With WNODE_FLAG_FIXED_INSTANCE_SIZE the instances are
// FixedInstanceSize bytes each from DataBlockOffset; otherwise one offset and length per
// instance follows InstanceCount (the array starts where FixedInstanceSize is).
typedef struct _WNODE_ALL_DATA {
    WNODE_HEADER WnodeHeader;
    ULONG DataBlockOffset;
    ULONG InstanceCount;
    ULONG OffsetInstanceNameOffsets;  // 0 when the names are static (by index)
    union {
        ULONG FixedInstanceSize;
        OFFSETINSTANCEDATAANDLENGTH OffsetInstanceDataAndLength[1];
    };
} WNODE_ALL_DATA, *PWNODE_ALL_DATA;
static_assert(FIELD_OFFSET(WNODE_ALL_DATA, DataBlockOffset) == 48);
static_assert(FIELD_OFFSET(WNODE_ALL_DATA, OffsetInstanceNameOffsets) == 56);
static_assert(FIELD_OFFSET(WNODE_ALL_DATA, OffsetInstanceDataAndLength) == 60);

typedef struct _WNODE_SINGLE_INSTANCE {
    WNODE_HEADER WnodeHeader;
    ULONG OffsetInstanceName;  // a counted UTF-16 string; 0 with static names (by index)
    ULONG InstanceIndex;
    ULONG DataBlockOffset;
    ULONG SizeDataBlock;
    UCHAR VariableData[1];
} WNODE_SINGLE_INSTANCE, *PWNODE_SINGLE_INSTANCE;
static_assert(FIELD_OFFSET(WNODE_SINGLE_INSTANCE, InstanceIndex) == 52);
static_assert(FIELD_OFFSET(WNODE_SINGLE_INSTANCE, SizeDataBlock) == 60);
static_assert(FIELD_OFFSET(WNODE_SINGLE_INSTANCE, VariableData) == 64);

typedef struct _WNODE_SINGLE_ITEM {
    WNODE_HEADER WnodeHeader;
    ULONG OffsetInstanceName;
    ULONG InstanceIndex;
    ULONG ItemId;  // the WmiDataId of the item
    ULONG DataBlockOffset;
    ULONG SizeDataItem;
    UCHAR VariableData[1];
} WNODE_SINGLE_ITEM, *PWNODE_SINGLE_ITEM;
static_assert(FIELD_OFFSET(WNODE_SINGLE_ITEM, ItemId) == 56);
static_assert(FIELD_OFFSET(WNODE_SINGLE_ITEM, SizeDataItem) == 64);
static_assert(FIELD_OFFSET(WNODE_SINGLE_ITEM, VariableData) == 68);

// A method call: the input parameters on the way in, the output parameters on the way out,
// both at DataBlockOffset.
typedef struct _WNODE_METHOD_ITEM {
    WNODE_HEADER WnodeHeader;
    ULONG OffsetInstanceName;
    ULONG InstanceIndex;
    ULONG MethodId;
    ULONG DataBlockOffset;
    ULONG SizeDataBlock;
    UCHAR VariableData[1];
} WNODE_METHOD_ITEM, *PWNODE_METHOD_ITEM;
static_assert(FIELD_OFFSET(WNODE_METHOD_ITEM, MethodId) == 56);
static_assert(FIELD_OFFSET(WNODE_METHOD_ITEM, SizeDataBlock) == 64);
static_assert(FIELD_OFFSET(WNODE_METHOD_ITEM, VariableData) == 68);

// An event that names a data block to query instead of carrying the data.
typedef struct _WNODE_EVENT_REFERENCE {
    WNODE_HEADER WnodeHeader;
    GUID TargetGuid;
    ULONG TargetDataBlockSize;
    union {
        ULONG TargetInstanceIndex;
        WCHAR TargetInstanceName[1];
    };
} WNODE_EVENT_REFERENCE, *PWNODE_EVENT_REFERENCE;
static_assert(sizeof(WNODE_EVENT_REFERENCE) == 72);
static_assert(FIELD_OFFSET(WNODE_EVENT_REFERENCE, TargetGuid) == 48);
static_assert(FIELD_OFFSET(WNODE_EVENT_REFERENCE, TargetDataBlockSize) == 64);
static_assert(FIELD_OFFSET(WNODE_EVENT_REFERENCE, TargetInstanceIndex) == 68);

// The answer to a request whose buffer was too small: the size that would do.
typedef struct _WNODE_TOO_SMALL {
    WNODE_HEADER WnodeHeader;
    ULONG SizeNeeded;
} WNODE_TOO_SMALL, *PWNODE_TOO_SMALL;
static_assert(sizeof(WNODE_TOO_SMALL) == 56);
static_assert(FIELD_OFFSET(WNODE_TOO_SMALL, SizeNeeded) == 48);

// ---- registration (the answer to a reginfo request) -----------------------------------------
#define WMIREG_FLAG_EXPENSIVE 0x00000001
#define WMIREG_FLAG_INSTANCE_LIST 0x00000004
#define WMIREG_FLAG_INSTANCE_BASENAME 0x00000008
#define WMIREG_FLAG_INSTANCE_PDO 0x00000020
#define WMIREG_FLAG_EVENT_ONLY_GUID 0x00000040
#define WMIREG_FLAG_REMOVE_GUID 0x00010000

typedef struct _WMIREGGUIDW {
    GUID Guid;
    ULONG Flags;
    ULONG InstanceCount;
    union {
        ULONG InstanceNameList;
        ULONG BaseNameOffset;
        ULONG_PTR Pdo;  // with WMIREG_FLAG_INSTANCE_PDO: names from the device's instance path
        ULONG_PTR InstanceInfo;
    };
} WMIREGGUIDW, *PWMIREGGUIDW;
typedef WMIREGGUIDW WMIREGGUID;
typedef PWMIREGGUIDW PWMIREGGUID;
static_assert(sizeof(WMIREGGUIDW) == 32);
static_assert(FIELD_OFFSET(WMIREGGUIDW, Pdo) == 24);

// The strings RegistryPath and MofResourceName name are counted: a USHORT byte length, then
// that many bytes of UTF-16. An offset of 0 means none.
typedef struct _WMIREGINFOW {
    ULONG BufferSize;
    ULONG NextWmiRegInfo;
    ULONG RegistryPath;
    ULONG MofResourceName;
    ULONG GuidCount;
    WMIREGGUIDW WmiRegGuid[1];
} WMIREGINFOW, *PWMIREGINFOW;
typedef WMIREGINFOW WMIREGINFO;
typedef PWMIREGINFOW PWMIREGINFO;
static_assert(FIELD_OFFSET(WMIREGINFOW, GuidCount) == 16);
static_assert(FIELD_OFFSET(WMIREGINFOW, WmiRegGuid) == 24);
