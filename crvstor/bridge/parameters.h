// Driver parameter table: the 51 static rows, the per-adapter slot and value tables, the
// name=value scanner and the parser that stores values into the adapter record. Never writes
// the registry and never modifies the string it parses.
#pragma once

#include "crvstor/bridge/crvstor.h"

#define CRV_PARAM_NAME_LENGTH 16
#define CRV_PARAM_DESCRIPTION_LENGTH 80
#define CRV_PARAM_ROW_COUNT 51   // rows before the end row
#define CRV_PARAM_TABLE_SIZE 52  // rows including the end row; size of the per-adapter tables

// Row types. A bit field is CRV_PARAM_TYPE_BITFIELD + its first bit in a 32-bit word.
#define CRV_PARAM_TYPE_U8 1
#define CRV_PARAM_TYPE_U16 2
#define CRV_PARAM_TYPE_U32 3
#define CRV_PARAM_TYPE_END 4
#define CRV_PARAM_TYPE_BITFIELD 0x80000000U

// What the scanner returns for an absent or malformed value.
#define CRV_PARAM_NOT_FOUND 0xFFFFFFFFU

// Attribute bits 12-15: the adapter families a parameter applies to.
#define CRV_PARAM_ATTR_DHI4 0x1000
#define CRV_PARAM_ATTR_DHI23 0x2000
#define CRV_PARAM_ATTR_FCOE 0x4000
#define CRV_PARAM_ATTR_FC 0x8000

// Row numbers, the indexes of the value table and of management requests.
#define CRV_ROW_ABORT_STATUS 0
#define CRV_ROW_AUTO_MAP 1
#define CRV_ROW_CLASS 2
#define CRV_ROW_COALESCE_MS_CNT 3
#define CRV_ROW_COALESCE_RSP_CNT 4
#define CRV_ROW_ENABLE_ACK0 5
#define CRV_ROW_FRAME_SIZE_MSB 6
#define CRV_ROW_LINK_TIME_OUT 7
#define CRV_ROW_LINK_SPEED 8
#define CRV_ROW_LOG_ERRORS 9
#define CRV_ROW_NODE_TIME_OUT 10
#define CRV_ROW_QUEUE_DEPTH 11
#define CRV_ROW_QUEUE_TARGET 12
#define CRV_ROW_SCAN_DOWN 13
#define CRV_ROW_TOPOLOGY 14
#define CRV_ROW_ENABLE_FDMI 15
#define CRV_ROW_ENABLE_KEEN_SAN 16
#define CRV_ROW_TARGET_OPTION 17
#define CRV_ROW_RMA_DEPTH 18
#define CRV_ROW_TRACE_BUF_SIZ 19
#define CRV_ROW_NUM_ELS_CONTEXT 20
#define CRV_ROW_NUM_FCP_CONTEXT 21
#define CRV_ROW_NUM_GEN_CONTEXT 22
#define CRV_ROW_UNAVAIL_STATUS 23
#define CRV_ROW_INIT_TIME_OUT 24
#define CRV_ROW_DHI_MODE 25
#define CRV_ROW_CONFIG_SCALE 26
#define CRV_ROW_EXTERNAL_DIF 27
#define CRV_ROW_ENABLE_NPIV 28
#define CRV_ROW_ENABLE_AUTH 29
#define CRV_ROW_ENABLE_VELV 30
#define CRV_ROW_VELV_PRIORITY 31
#define CRV_ROW_ENABLE_MDSD 32
#define CRV_ROW_ENABLE_NVME 33
#define CRV_ROW_NUM_NVME_NODE 34
#define CRV_ROW_NUM_NVME_NS 35
#define CRV_ROW_NUM_NVME_IOQ 36
#define CRV_ROW_NVME_KA_TIME_INT 37
#define CRV_ROW_PER_PORT_TRACE 38
#define CRV_ROW_PCI_MAX_READ 39
#define CRV_ROW_EXT_TRANSFER_SIZE 40
#define CRV_ROW_LIM_TRANSFER_SIZE 41
#define CRV_ROW_SRB_TIMEOUT 42
#define CRV_ROW_PERSIST_LNK_DN 43
#define CRV_ROW_PERF_MODE 44
#define CRV_ROW_AUTO_DELAY 45
#define CRV_ROW_MSIX_MODE 46
#define CRV_ROW_MAX_EQ_DELAY 47
#define CRV_ROW_DBG_MODE 48
#define CRV_ROW_DRIVER_TRACE_MASK 49
#define CRV_ROW_BBC_RECOVERY 50

// The option word of the adapter record: five parameters share it.
#define CRV_OPTION_CLASS_SHIFT 0          // bits 0-1
#define CRV_OPTION_ENABLE_ACK0_SHIFT 2    // bit 2
#define CRV_OPTION_SCAN_DOWN_SHIFT 7      // bit 7
#define CRV_OPTION_TOPOLOGY_SHIFT 8       // bits 8-9
#define CRV_OPTION_EXTERNAL_DIF_SHIFT 20  // bit 20
#define CRV_OPTION_CLASS_MASK (0x3U << CRV_OPTION_CLASS_SHIFT)
#define CRV_OPTION_ENABLE_ACK0 (0x1U << CRV_OPTION_ENABLE_ACK0_SHIFT)
#define CRV_OPTION_SCAN_DOWN (0x1U << CRV_OPTION_SCAN_DOWN_SHIFT)
#define CRV_OPTION_TOPOLOGY_MASK (0x3U << CRV_OPTION_TOPOLOGY_SHIFT)
#define CRV_OPTION_EXTERNAL_DIF (0x1U << CRV_OPTION_EXTERNAL_DIF_SHIFT)

// One row of the static table. `field` is the byte offset of the receiving field in the
// adapter record; the row's type gives its width (8-bit rows into 32-bit fields write the
// low byte).
struct CrvParameterEntry {
    CHAR name[CRV_PARAM_NAME_LENGTH];
    ULONG type;
    ULONG reserved;
    ULONG_PTR field;
    ULONG minimum;
    ULONG maximum;
    ULONG defaultValue;
    ULONG attributes;
    CHAR description[CRV_PARAM_DESCRIPTION_LENGTH];
};
static_assert(sizeof(CrvParameterEntry) == 128);

// Per-adapter slot: the value the last parse produced for the row and the row's field in
// this adapter's record.
struct CrvParameterSlot {
    ULONG value;
    PVOID field;
};
static_assert(sizeof(CrvParameterSlot) == 16);

// Per-adapter mirror of the current values, handed to the host interface and management.
struct CrvParameterValue {
    ULONG index;
    ULONG value;
    ULONG minimum;
    ULONG maximum;
    ULONG defaultValue;
    USHORT attributesLow;
    USHORT attributesHigh;
    CHAR description[CRV_PARAM_DESCRIPTION_LENGTH];
};
static_assert(sizeof(CrvParameterValue) == 104);
static_assert(FIELD_OFFSET(CrvParameterValue, description) == 24);

// The static table: rows 0-50 and the end row.
extern const CrvParameterEntry CrvParameterTable[CRV_PARAM_TABLE_SIZE];

// Finds name=value in string (names compared ignoring case, the string left untouched);
// returns the value or CRV_PARAM_NOT_FOUND for an absent, malformed or overflowing value.
ULONG CrvStorUtilScanParameter(PCSTR String, PCSTR Name);

// Parses String against every row and stores the values; with OnlyPresent a row whose value
// is absent or out of range is left untouched, otherwise it gets its default. Ends by
// refreshing the value table. PASSIVE or DISPATCH; the caller serialises with readers.
void CrvStorUtilParseParameters(CrvDeviceExtension* Adapter, PCSTR String, BOOLEAN OnlyPresent);
// The management import: only the rows the string names change, and a named value that is
// malformed or out of range gives the row its default. Ends by refreshing the value table.
void CrvStorUtilImportParameters(CrvDeviceExtension* Adapter, PCSTR String);

// Rebuilds every value-table entry from the live fields of the record.
void CrvStorUtilUpdateParamValues(CrvDeviceExtension* Adapter);

// Fills one value-table entry from static row Row and a current value.
void CrvStorUtilCopyParamRow(ULONG Row, CrvParameterValue* Entry, ULONG Value);

// Writes the row indexes 0..51 into the 52 entries of a value table.
void CrvStorUtilInitParamTable(CrvParameterValue* Table);

// Current value of entry Row of a value table (0 for a row beyond the table).
ULONG CrvStorUtilGetParamValue(const CrvParameterValue* Table, ULONG Row);

// Points every slot up to the end row at its field in Adapter and records the driver-wide
// row count.
void CrvStorUtilInitParamSlots(CrvDeviceExtension* Adapter);

// Guard of a management import: 2 (refused) when String would switch EnableNPIV off while
// NPIV is on and virtual ports exist, else 0.
ULONG CrvStorUtilCheckParam(CrvDeviceExtension* Adapter, PCSTR String);
