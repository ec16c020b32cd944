// SCSI command-set definitions a miniport and the port driver share: operation codes, status
// bytes, sense keys and codes, the CDB layouts, and the INQUIRY, sense, READ CAPACITY and
// REPORT LUNS data formats. Multi-byte fields in CDBs and data are big-endian on the wire.
#pragma once

#include <ntdef.h>

#ifndef ANYSIZE_ARRAY
// Length given to trailing arrays whose real element count is known only at run time. Space for
// such a structure is computed from the array's offset, not from sizeof.
#define ANYSIZE_ARRAY 1
#endif

// ---- operation codes -------------------------------------------------------------------------
#define SCSIOP_TEST_UNIT_READY 0x00
#define SCSIOP_REZERO_UNIT 0x01
#define SCSIOP_REQUEST_SENSE 0x03
#define SCSIOP_FORMAT_UNIT 0x04
#define SCSIOP_REASSIGN_BLOCKS 0x07
#define SCSIOP_READ6 0x08
#define SCSIOP_WRITE6 0x0A
#define SCSIOP_SEEK6 0x0B
#define SCSIOP_INQUIRY 0x12
#define SCSIOP_VERIFY6 0x13
#define SCSIOP_MODE_SELECT 0x15
#define SCSIOP_RESERVE_UNIT 0x16
#define SCSIOP_RELEASE_UNIT 0x17
#define SCSIOP_COPY 0x18
#define SCSIOP_ERASE 0x19
#define SCSIOP_MODE_SENSE 0x1A
#define SCSIOP_START_STOP_UNIT 0x1B
#define SCSIOP_RECEIVE_DIAGNOSTIC 0x1C
#define SCSIOP_SEND_DIAGNOSTIC 0x1D
#define SCSIOP_MEDIUM_REMOVAL 0x1E
#define SCSIOP_READ_FORMATTED_CAPACITY 0x23
#define SCSIOP_READ_CAPACITY 0x25
// The top three bits of an operation code give the CDB length: 0x12 >> 5 is 0 for 6 bytes, 0x28 >>
// 5 is 1 for 10, 0x88 >> 5 is 4 for 16 and 0xA8 >> 5 is 5 for 12.
#define SCSIOP_READ 0x28
#define SCSIOP_WRITE 0x2A
#define SCSIOP_SEEK 0x2B
#define SCSIOP_WRITE_VERIFY 0x2E
#define SCSIOP_VERIFY 0x2F
#define SCSIOP_SYNCHRONIZE_CACHE 0x35
#define SCSIOP_READ_DEFECT_DATA 0x37
#define SCSIOP_WRITE_BUFFER 0x3B
#define SCSIOP_READ_BUFFER 0x3C
#define SCSIOP_WRITE_SAME 0x41
#define SCSIOP_UNMAP 0x42
#define SCSIOP_LOG_SELECT 0x4C
#define SCSIOP_LOG_SENSE 0x4D
#define SCSIOP_MODE_SELECT10 0x55
#define SCSIOP_RESERVE_UNIT10 0x56
#define SCSIOP_RELEASE_UNIT10 0x57
#define SCSIOP_MODE_SENSE10 0x5A
#define SCSIOP_PERSISTENT_RESERVE_IN 0x5E
#define SCSIOP_PERSISTENT_RESERVE_OUT 0x5F
#define SCSIOP_ATA_PASSTHROUGH16 0x85
#define SCSIOP_READ16 0x88
#define SCSIOP_COMPARE_AND_WRITE 0x89
#define SCSIOP_WRITE16 0x8A
#define SCSIOP_WRITE_VERIFY16 0x8E
#define SCSIOP_VERIFY16 0x8F
#define SCSIOP_SYNCHRONIZE_CACHE16 0x91
#define SCSIOP_WRITE_SAME16 0x93
// The code alone does not name the command; the low five bits of the second CDB byte select it, as
// with READ CAPACITY (16) below.
#define SCSIOP_SERVICE_ACTION_IN16 0x9E
#define SCSIOP_SERVICE_ACTION_OUT16 0x9F
#define SCSIOP_REPORT_LUNS 0xA0
#define SCSIOP_ATA_PASSTHROUGH12 0xA1
#define SCSIOP_MAINTENANCE_IN 0xA3
#define SCSIOP_MAINTENANCE_OUT 0xA4
#define SCSIOP_READ12 0xA8
#define SCSIOP_WRITE12 0xAA
#define SCSIOP_WRITE_VERIFY12 0xAE
#define SCSIOP_VERIFY12 0xAF
// Introduces variable-length CDBs. A 32-byte one does not fit the 16-byte CDB union in this
// header.
#define SCSIOP_OPERATION32 0x7F

// Service actions of SERVICE ACTION IN (16).
#define SERVICE_ACTION_READ_CAPACITY16 0x10
#define SERVICE_ACTION_GET_LBA_STATUS 0x12

// ---- status bytes ----------------------------------------------------------------------------
#define SCSISTAT_GOOD 0x00
// The command did not complete normally, and the reason is in the sense data: key, additional code
// and qualifier.
#define SCSISTAT_CHECK_CONDITION 0x02
#define SCSISTAT_CONDITION_MET 0x04
#define SCSISTAT_BUSY 0x08
#define SCSISTAT_INTERMEDIATE 0x10
#define SCSISTAT_INTERMEDIATE_COND_MET 0x14
#define SCSISTAT_RESERVATION_CONFLICT 0x18
#define SCSISTAT_COMMAND_TERMINATED 0x22
#define SCSISTAT_QUEUE_FULL 0x28

// ---- sense keys and additional sense codes ---------------------------------------------------
#define SCSI_SENSE_NO_SENSE 0x00
#define SCSI_SENSE_RECOVERED_ERROR 0x01
#define SCSI_SENSE_NOT_READY 0x02
#define SCSI_SENSE_MEDIUM_ERROR 0x03
#define SCSI_SENSE_HARDWARE_ERROR 0x04
#define SCSI_SENSE_ILLEGAL_REQUEST 0x05
#define SCSI_SENSE_UNIT_ATTENTION 0x06
#define SCSI_SENSE_DATA_PROTECT 0x07
#define SCSI_SENSE_BLANK_CHECK 0x08
#define SCSI_SENSE_UNIQUE 0x09
#define SCSI_SENSE_COPY_ABORTED 0x0A
#define SCSI_SENSE_ABORTED_COMMAND 0x0B
#define SCSI_SENSE_EQUAL 0x0C
#define SCSI_SENSE_VOL_OVERFLOW 0x0D
#define SCSI_SENSE_MISCOMPARE 0x0E
#define SCSI_SENSE_RESERVED 0x0F

#define SCSI_ADSENSE_NO_SENSE 0x00
#define SCSI_ADSENSE_LUN_NOT_READY 0x04
#define SCSI_ADSENSE_LUN_COMMUNICATION 0x08
#define SCSI_ADSENSE_WRITE_ERROR 0x0C
#define SCSI_ADSENSE_TRACK_ERROR 0x14
#define SCSI_ADSENSE_SEEK_ERROR 0x15
#define SCSI_ADSENSE_REC_DATA_NOECC 0x17
#define SCSI_ADSENSE_REC_DATA_ECC 0x18
#define SCSI_ADSENSE_PARAMETER_LIST_LENGTH 0x1A
#define SCSI_ADSENSE_ILLEGAL_COMMAND 0x20
#define SCSI_ADSENSE_ILLEGAL_BLOCK 0x21
#define SCSI_ADSENSE_INVALID_CDB 0x24
#define SCSI_ADSENSE_INVALID_LUN 0x25
#define SCSI_ADSENSE_INVALID_FIELD_PARAMETER_LIST 0x26
#define SCSI_ADSENSE_WRITE_PROTECT 0x27
#define SCSI_ADSENSE_MEDIUM_CHANGED 0x28
#define SCSI_ADSENSE_BUS_RESET 0x29
#define SCSI_ADSENSE_PARAMETERS_CHANGED 0x2A
#define SCSI_ADSENSE_INSUFFICIENT_TIME_FOR_OPERATION 0x2E
#define SCSI_ADSENSE_INVALID_MEDIA 0x30
#define SCSI_ADSENSE_NO_MEDIA_IN_DEVICE 0x3A
#define SCSI_ADSENSE_POSITION_ERROR 0x3B
#define SCSI_ADSENSE_OPERATING_CONDITIONS_CHANGED 0x3F
#define SCSI_ADSENSE_OPERATOR_REQUEST 0x5A
#define SCSI_ADSENSE_FAILURE_PREDICTION_THRESHOLD_EXCEEDED 0x5D

// A qualifier has meaning only together with its additional sense code. The value 0x03 appears
// twice in this group: with code 0x04 it asks for manual intervention, with 0x3F it reports
// changed INQUIRY data.
#define SCSI_SENSEQ_CAUSE_NOT_REPORTABLE 0x00
#define SCSI_SENSEQ_BECOMING_READY 0x01
#define SCSI_SENSEQ_INIT_COMMAND_REQUIRED 0x02
#define SCSI_SENSEQ_MANUAL_INTERVENTION_REQUIRED 0x03
#define SCSI_SENSEQ_FORMAT_IN_PROGRESS 0x04
#define SCSI_SENSEQ_INQUIRY_DATA_CHANGED 0x03  // with SCSI_ADSENSE_OPERATING_CONDITIONS_CHANGED
#define SCSI_SENSEQ_REPORTED_LUNS_DATA_CHANGED 0x0E

// Response codes of fixed- and descriptor-format sense data.
#define SCSI_SENSE_ERRORCODE_FIXED_CURRENT 0x70
// Deferred means that the error belongs to an earlier command, not to the one that returned this
// sense data.
#define SCSI_SENSE_ERRORCODE_FIXED_DEFERRED 0x71
// Descriptor-format data is laid out differently, so the response code must be checked before
// SENSE_DATA, the fixed format, is applied to a buffer.
#define SCSI_SENSE_ERRORCODE_DESCRIPTOR_CURRENT 0x72
#define SCSI_SENSE_ERRORCODE_DESCRIPTOR_DEFERRED 0x73

// ---- peripheral device types and qualifiers --------------------------------------------------
#define DIRECT_ACCESS_DEVICE 0x00
#define SEQUENTIAL_ACCESS_DEVICE 0x01
#define PRINTER_DEVICE 0x02
#define PROCESSOR_DEVICE 0x03
#define WRITE_ONCE_READ_MULTIPLE_DEVICE 0x04
#define READ_ONLY_DIRECT_ACCESS_DEVICE 0x05
#define SCANNER_DEVICE 0x06
#define OPTICAL_DEVICE 0x07
#define MEDIUM_CHANGER 0x08
#define COMMUNICATION_DEVICE 0x09
#define ARRAY_CONTROLLER_DEVICE 0x0C
#define SCSI_ENCLOSURE_DEVICE 0x0D
#define REDUCED_BLOCK_DEVICE 0x0E
#define OPTICAL_CARD_READER_WRITER_DEVICE 0x0F
#define BRIDGE_CONTROLLER_DEVICE 0x10
#define OBJECT_BASED_STORAGE_DEVICE 0x11
// This is the whole first INQUIRY byte, not a five-bit type: qualifier 3 in the top bits and type
// 0x1F give (3 << 5) | 0x1F = 0x7F. Comparing it with DeviceType alone can never match.
#define LOGICAL_UNIT_NOT_PRESENT_DEVICE 0x7F

#define DEVICE_QUALIFIER_ACTIVE 0x00
#define DEVICE_QUALIFIER_NOT_ACTIVE 0x01
#define DEVICE_QUALIFIER_NOT_SUPPORTED 0x03

// Vital product data pages (INQUIRY with EVPD).
#define VPD_SUPPORTED_PAGES 0x00
#define VPD_SERIAL_NUMBER 0x80
#define VPD_DEVICE_IDENTIFIERS 0x83
#define VPD_BLOCK_LIMITS 0xB0

#define CDB_INQUIRY_EVPD 0x01

// ---- CDBs ------------------------------------------------------------------------------------
#pragma pack(push, 1)
typedef union _CDB {
    // In these layouts the first bit-field of a byte takes its lowest bits. Here Immediate is bit
    // 0 and LogicalUnitNumber bits 5 to 7, so reordering the fields would change the bytes sent to
    // the device.
    struct _CDB6GENERIC {
        UCHAR OperationCode;
        UCHAR Immediate : 1;
        UCHAR CommandUniqueBits : 4;
        UCHAR LogicalUnitNumber : 3;
        UCHAR CommandUniqueBytes[3];
        UCHAR Link : 1;
        UCHAR Flag : 1;
        UCHAR Reserved : 4;
        UCHAR VendorUnique : 2;
    } CDB6GENERIC;

    struct _CDB6READWRITE {
        UCHAR OperationCode;
        // Upper five bits of a 21-bit block address. Block 0x12345 is split into 0x01 here, then
        // 0x23 and 0x45; addresses above 0x1FFFFF need a longer CDB.
        UCHAR LogicalBlockMsb1 : 5;
        UCHAR LogicalUnitNumber : 3;
        UCHAR LogicalBlockMsb0;
        UCHAR LogicalBlockLsb;
        // Zero stands for 256 blocks in the 6-byte READ and WRITE, whereas a zero count in the
        // longer forms transfers nothing.
        UCHAR TransferBlocks;
        UCHAR Control;
    } CDB6READWRITE;

    struct _CDB6INQUIRY3 {
        UCHAR OperationCode;
        UCHAR EnableVitalProductData : 1;
        UCHAR CommandSupportData : 1;
        UCHAR Reserved1 : 6;
        UCHAR PageCode;
        UCHAR AllocationLength[2];  // big-endian
        UCHAR Control;
    } CDB6INQUIRY3;

    struct _REQUEST_SENSE {
        UCHAR OperationCode;
        UCHAR DescriptorFormat : 1;
        UCHAR Reserved1 : 7;
        UCHAR Reserved2[2];
        UCHAR AllocationLength;
        UCHAR Control;
    } REQUEST_SENSE;

    struct _MODE_SENSE {
        UCHAR OperationCode;
        UCHAR Reserved1 : 3;
        UCHAR Dbd : 1;
        UCHAR Reserved2 : 4;
        UCHAR PageCode : 6;
        // Selects which values are returned: 0 current, 1 changeable, 2 default, 3 saved.
        UCHAR Pc : 2;
        UCHAR SubPageCode;
        UCHAR AllocationLength;
        UCHAR Control;
    } MODE_SENSE;

    struct _START_STOP {
        UCHAR OperationCode;
        UCHAR Immediate : 1;
        UCHAR Reserved1 : 7;
        UCHAR Reserved2[2];
        UCHAR Start : 1;
        // Works together with Start: LoadEject set with Start clear ejects the medium, and with
        // both set loads it.
        UCHAR LoadEject : 1;
        UCHAR Reserved3 : 6;
        UCHAR Control;
    } START_STOP;

    struct _CDB10 {
        UCHAR OperationCode;
        UCHAR RelativeAddress : 1;
        UCHAR Reserved1 : 2;
        // Bit 3 of the second byte, mask 0x08, in the 10-, 12- and 16-byte layouts alike.
        UCHAR ForceUnitAccess : 1;
        UCHAR DisablePageOut : 1;
        UCHAR LogicalUnitNumber : 3;
        UCHAR LogicalBlockByte0;  // most significant
        UCHAR LogicalBlockByte1;
        UCHAR LogicalBlockByte2;
        UCHAR LogicalBlockByte3;
        UCHAR Reserved2;
        // The count is 16 bits, high byte first: 0x0108 blocks are stored as 0x01 here and 0x08 in
        // the next field. One command therefore moves at most 65535 blocks.
        UCHAR TransferBlocksMsb;
        UCHAR TransferBlocksLsb;
        UCHAR Control;
    } CDB10;

    struct _CDB12 {
        UCHAR OperationCode;
        UCHAR RelativeAddress : 1;
        UCHAR Reserved1 : 2;
        UCHAR ForceUnitAccess : 1;
        UCHAR DisablePageOut : 1;
        UCHAR LogicalUnitNumber : 3;
        UCHAR LogicalBlock[4];
        // Widens the count to 32 bits, but the block address is still 32 bits as in CDB10; only
        // CDB16 extends the address to 64.
        UCHAR TransferLength[4];
        UCHAR Reserved2;
        UCHAR Control;
    } CDB12;

    struct _CDB16 {
        UCHAR OperationCode;
        UCHAR Reserved1 : 3;
        UCHAR ForceUnitAccess : 1;
        UCHAR DisablePageOut : 1;
        UCHAR Protection : 3;
        UCHAR LogicalBlock[8];
        UCHAR TransferLength[4];
        UCHAR Reserved2;
        UCHAR Control;
    } CDB16;

    struct _READ_CAPACITY16 {
        UCHAR OperationCode;  // SCSIOP_SERVICE_ACTION_IN16
        UCHAR ServiceAction : 5;
        UCHAR Reserved1 : 3;
        UCHAR LogicalBlock[8];
        UCHAR AllocationLength[4];
        UCHAR PMI : 1;
        UCHAR Reserved2 : 7;
        UCHAR Control;
    } READ_CAPACITY16;

    struct _REPORT_LUNS {
        UCHAR OperationCode;
        UCHAR Reserved1;
        UCHAR SelectReport;
        UCHAR Reserved2[3];
        UCHAR AllocationLength[4];
        UCHAR Reserved3;
        UCHAR Control;
    } REPORT_LUNS;

    struct _SYNCHRONIZE_CACHE10 {
        UCHAR OperationCode;
        UCHAR RelAddr : 1;
        UCHAR Immediate : 1;
        UCHAR Reserved : 3;
        UCHAR Lun : 3;
        UCHAR LogicalBlockAddress[4];
        UCHAR Reserved2;
        UCHAR BlockCount[2];
        UCHAR Control;
    } SYNCHRONIZE_CACHE10;

    // Views of the same 16 bytes for clearing, copying or dumping. On little-endian x64 the
    // operation code is the low byte of AsUlong[0], so these words are not in wire order.
    ULONG AsUlong[4];
    UCHAR AsByte[16];
} CDB, *PCDB;
#pragma pack(pop)

static_assert(sizeof(CDB) == 16);

#define CDB6GENERIC_LENGTH 6
#define CDB10GENERIC_LENGTH 10
#define CDB12GENERIC_LENGTH 12
#define CDB16GENERIC_LENGTH 16

// ---- data formats ----------------------------------------------------------------------------
#pragma pack(push, 1)
typedef struct _INQUIRYDATA {
    // Low five bits of the first byte, the qualifier being the upper three. Both must be read: a
    // type is meaningful for a present unit only when the qualifier is DEVICE_QUALIFIER_ACTIVE.
    UCHAR DeviceType : 5;
    UCHAR DeviceTypeQualifier : 3;
    UCHAR DeviceTypeModifier : 7;
    UCHAR RemovableMedia : 1;
    UCHAR Versions;
    UCHAR ResponseDataFormat : 4;
    UCHAR HiSupport : 1;
    UCHAR NormACA : 1;
    UCHAR TerminateTask : 1;
    UCHAR AERC : 1;
    // A 36-byte answer carries 36 - 5 = 31 here, and the full 96-byte structure 91.
    UCHAR AdditionalLength;  // bytes after this one
    UCHAR Reserved;
    UCHAR Addr16 : 1;
    UCHAR Addr32 : 1;
    UCHAR AckReqQ : 1;
    UCHAR MediumChanger : 1;
    UCHAR MultiPort : 1;
    UCHAR ReservedBit2 : 1;
    UCHAR EnclosureServices : 1;
    UCHAR ReservedBit3 : 1;
    UCHAR SoftReset : 1;
    UCHAR CommandQueue : 1;
    UCHAR TransferDisable : 1;
    UCHAR LinkedCommands : 1;
    UCHAR Synchronous : 1;
    UCHAR Wide16Bit : 1;
    UCHAR Wide32Bit : 1;
    UCHAR RelativeAddressing : 1;
    // The identification fields are fixed-width text padded with spaces and have no terminator, so
    // they must be copied by length and not handled as C strings.
    UCHAR VendorId[8];
    UCHAR ProductId[16];
    UCHAR ProductRevisionLevel[4];
    UCHAR VendorSpecific[20];
    UCHAR Reserved3[2];
    UCHAR VersionDescriptors[16];  // eight big-endian words
    UCHAR Reserved4[22];
} INQUIRYDATA, *PINQUIRYDATA;
#pragma pack(pop)

// Covers the standard fields up to the end of ProductRevisionLevel (32 + 4). Data this short ends
// before VendorSpecific, so later fields must not be read from it.
#define INQUIRYDATABUFFERSIZE 36
static_assert(FIELD_OFFSET(INQUIRYDATA, AdditionalLength) == 4);
static_assert(FIELD_OFFSET(INQUIRYDATA, VendorId) == 8);
static_assert(FIELD_OFFSET(INQUIRYDATA, ProductId) == 16);
static_assert(FIELD_OFFSET(INQUIRYDATA, ProductRevisionLevel) == 32);
static_assert(FIELD_OFFSET(INQUIRYDATA, VendorSpecific) == INQUIRYDATABUFFERSIZE);
static_assert(sizeof(INQUIRYDATA) == 96);

// Fixed-format sense data.
#pragma pack(push, 1)
typedef struct _SENSE_DATA {
    // Seven bits, to be compared with the response codes above. With Valid set the raw byte for
    // 0x70 reads 0xF0, so comparing the whole byte would miss it.
    UCHAR ErrorCode : 7;
    UCHAR Valid : 1;
    UCHAR SegmentNumber;
    UCHAR SenseKey : 4;
    UCHAR Reserved : 1;
    UCHAR IncorrectLength : 1;
    UCHAR EndOfMedia : 1;
    UCHAR FileMark : 1;
    UCHAR Information[4];
    // The full 18-byte structure carries 18 - 8 = 10. AdditionalSenseCode and its qualifier, at
    // offsets 12 and 13, are present only when this is at least 6.
    UCHAR AdditionalSenseLength;  // bytes after this one
    UCHAR CommandSpecificInformation[4];
    UCHAR AdditionalSenseCode;
    UCHAR AdditionalSenseCodeQualifier;
    UCHAR FieldReplaceableUnitCode;
    UCHAR SenseKeySpecific[3];
} SENSE_DATA, *PSENSE_DATA;
#pragma pack(pop)

#define SENSE_BUFFER_SIZE sizeof(SENSE_DATA)
#define SENSE_BUFFER_SIZE_EX 255
static_assert(sizeof(SENSE_DATA) == 18);
static_assert(FIELD_OFFSET(SENSE_DATA, AdditionalSenseCode) == 12);

// READ CAPACITY (10) and (16) answers, big-endian.
typedef struct _READ_CAPACITY_DATA {
    // The block count is this value plus one, after a byte swap. 0xFFFFFFFF means that the
    // capacity does not fit, and READ CAPACITY (16) has to be used.
    ULONG LogicalBlockAddress;  // last block
    // Also needs swapping: 512 arrives as 00 00 02 00, which x64 would read as 0x00020000.
    ULONG BytesPerBlock;
} READ_CAPACITY_DATA, *PREAD_CAPACITY_DATA;
static_assert(sizeof(READ_CAPACITY_DATA) == 8);

#pragma pack(push, 1)
// Packing is required: the 8-byte alignment of LARGE_INTEGER would otherwise pad the size from 12
// to 16.
typedef struct _READ_CAPACITY_DATA_EX {
    LARGE_INTEGER LogicalBlockAddress;  // last block
    ULONG BytesPerBlock;
} READ_CAPACITY_DATA_EX, *PREAD_CAPACITY_DATA_EX;
#pragma pack(pop)
static_assert(sizeof(READ_CAPACITY_DATA_EX) == 12);

// REPORT LUNS answer: a big-endian byte count of the list, then 8-byte LUN entries.
typedef struct _LUN_LIST {
    // Counts only the entries, not this 8-byte header: three LUNs give 24, stored as 00 00 00 18,
    // in a 32-byte answer. A device may report more than the buffer holds, so a walk must also
    // stop at the bytes received.
    UCHAR LunListLength[4];
    UCHAR Reserved[4];
    UCHAR Lun[ANYSIZE_ARRAY][8];
} LUN_LIST, *PLUN_LIST;
static_assert(FIELD_OFFSET(LUN_LIST, Lun) == 8);

// Mode parameter header (MODE SENSE (6)).
typedef struct _MODE_PARAMETER_HEADER {
    // Excludes itself, so a bare four-byte header carries 3.
    UCHAR ModeDataLength;
    UCHAR MediumType;
    UCHAR DeviceSpecificParameter;
    // The first mode page starts at 4 plus this value: offset 12 with one 8-byte descriptor, or 4
    // when it is zero. Code must not assume that descriptors are absent.
    UCHAR BlockDescriptorLength;
} MODE_PARAMETER_HEADER, *PMODE_PARAMETER_HEADER;
static_assert(sizeof(MODE_PARAMETER_HEADER) == 4);

#define MODE_PAGE_CACHING 0x08
#define MODE_PAGE_CONTROL 0x0A
// The largest value the six-bit PageCode can hold; it asks for all pages instead of naming one.
#define MODE_SENSE_RETURN_ALL 0x3F
