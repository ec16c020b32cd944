// tvfc: the console utility for tvport. The run state every part reads (module-level, set up by
// the entry routine), and the routines the parts call across files. User-mode program: only the
// platform's Windows, COM/WMI and C runtime headers.
#pragma once

#include <conio.h>
#include <objbase.h>
#include <oleauto.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wbemidl.h>
#include <windows.h>
#include <winioctl.h>

// Operation codes.
#define TV_OP_NONE 0
#define TV_OP_LIST 1
#define TV_OP_FWDUMP 2
#define TV_OP_FWDUMP_ALL 3
#define TV_OP_FORCE_FWDUMP 4
#define TV_OP_TRACE 5
#define TV_OP_FCE_TRACE 6
#define TV_OP_FW_TRACE 7
#define TV_OP_READ_FLASH 8
#define TV_OP_WRITE_FLASH 9
#define TV_OP_LIST_FLASH 10
#define TV_OP_FORCE_MCTP 11
#define TV_OP_GET_MCTP 12

#define TV_MAX_INSTANCES 32
#define TV_NO_INSTANCE 64  // no "fc" word given
#define TV_NO_PORT 164     // no answering port for an instance
#define TV_MAX_PORTS 64
#define TV_HOST_PREFIX_BYTES 128
#define TV_INSTANCE_CHARS 256
#define TV_LOG_MESSAGE_CHARS 255

// Exit codes.
#define TV_EXIT_OK 0
#define TV_EXIT_CONSOLE_EVENT 1
#define TV_EXIT_ERROR 2

// Run state.
extern HANDLE TvLogHandle;
extern ULONG TvOperation;
extern ULONG TvInstance;
extern char TvHostPrefix[TV_HOST_PREFIX_BYTES];
extern UCHAR TvRemote;
extern UCHAR TvListFlag;
extern ULONG TvIoctlMode;
extern BSTR TvNamespace;
extern UCHAR TvChipClass;

// log.cpp
void TvPrintMessage(BOOL Console, const char* Format, ...) __attribute__((format(printf, 2, 3)));
void TvCloseLog(void);
// Where a message goes: the log, the console, or both.
#define TV_TO_LOG 1
#define TV_TO_CONSOLE 2
#define TV_TO_BOTH 3
void TvSay(int Route, const char* Format, ...) __attribute__((format(printf, 2, 3)));

// cmdline.cpp: < 0 to go on with the operation, else the exit code.
int TvParseCommandLine(int argc, char** argv);

// main.cpp
int TvRunIoctlOperation(ULONG Instance, ULONG Operation);
int TvRunWmiOperation(ULONG Operation);

// run_state.cpp: closes every stream of the run and answers Code.
int TvFinish(int Code);
void TvInstallInterruptHandlers(void);

// ---- ioctl.cpp --------------------------------------------------------------------------------
#define IOCTL_SCSI_MINIPORT_CODE 0x4D008
#define EXT_CC_QUERY 0xF0001001
#define EXT_SC_QUERY_HBA_NODE 1
#define EXT_SC_QUERY_HBA_PORT 2
#define EXT_SC_QUERY_DRIVER 6
#define EXT_SC_QUERY_CHIP 8
#define INT_CC_UPDATE_OPTION_ROM 0xF000100D
#define INT_CC_READ_OPTION_ROM 0xF0001012
#define INT_CC_GET_OPTION_ROM_LAYOUT 0xF0001015
#define IOCTL_PQM_CC_GET_TRACE_BUFFER 0xF0006C88
#define IOCTL_PQM_CC_GET_TRACE_INIT_PARAMS 0xF0006C94

#define TV_EXT_HEADER_BYTES 116  // SRB_IO_CONTROL and EXT_IOCTL ahead of the data
#define TV_EXT_STATUS_LAST 37    // the highest Status value tvport answers with

#pragma pack(push, 1)
struct TvExtIoctlRequest {
    ULONG HeaderLength;     // 0: 28
    UCHAR Signature[8];     // 4: "NRVT" and four zero bytes
    ULONG Timeout;          // 12: 5
    ULONG ControlCode;      // 16
    ULONG ReturnCode;       // 20
    ULONG Length;           // 24: buffer size - 28
    UCHAR ExtReserved[12];  // 28: start of EXT_IOCTL
    USHORT SubCode;         // 40
    USHORT Reserved2;       // 42
    ULONG Status;           // 44
    ULONG DetailStatus;     // 48
    ULONG Reserved1;        // 52: flash byte offset
    ULONG RequestLen;       // 56
    ULONG ResponseLen;      // 60
    ULONG Reserved3;        // 64
    ULONG64 AdapterFilter;  // 68
    UCHAR ExtTail[40];      // 76
};
#pragma pack(pop)
static_assert(sizeof(TvExtIoctlRequest) == TV_EXT_HEADER_BYTES);
static_assert(__builtin_offsetof(TvExtIoctlRequest, SubCode) == 40);
static_assert(__builtin_offsetof(TvExtIoctlRequest, Status) == 44);
static_assert(__builtin_offsetof(TvExtIoctlRequest, DetailStatus) == 48);
static_assert(__builtin_offsetof(TvExtIoctlRequest, Reserved1) == 52);
static_assert(__builtin_offsetof(TvExtIoctlRequest, RequestLen) == 56);
static_assert(__builtin_offsetof(TvExtIoctlRequest, ResponseLen) == 60);
static_assert(__builtin_offsetof(TvExtIoctlRequest, AdapterFilter) == 68);

// Node attributes reply (696 bytes): the offsets tvfc reads.
#define TV_NODE_REPLY_BYTES 696
#define TV_NODE_MODEL 136
#define TV_NODE_DRIVER_VERSION 268
#define TV_NODE_FW_VERSION 396
#define TV_PORT_REPLY_BYTES 56
#define TV_CHIP_REPLY_BYTES 80
#define TV_DRIVER_REPLY_BYTES 200
#define TV_DRIVER_VERSION_BYTES 128

void TvBuildExtRequest(PUCHAR Buffer, ULONG Size, ULONG ControlCode, USHORT SubCode);
HANDLE TvOpenScsiPort(ULONG Port);
BOOL TvSendExtRequest(HANDLE Port, PUCHAR Buffer, ULONG Size);
BOOL TvProbeScsiPort(ULONG Port);
ULONG TvScsiPortOfInstance(ULONG Instance);
BOOL TvQueryHbaNode(ULONG Port, PUCHAR Out, ULONG Length);
BOOL TvQueryHbaPort(ULONG Port, PUCHAR Out, ULONG Length);
BOOL TvGetHbaDeviceChipProperty(ULONG Port, PUCHAR Out, ULONG Length);
BOOL TvGetOptionRomLayout(ULONG Port, PUCHAR Buffer, ULONG Length);
BOOL TvGetOptionRomOffsetIoctl(ULONG Port, PUCHAR Out, ULONG Length, ULONG FlashOffset);
BOOL TvUpdateOptionRomOffset(ULONG Port, const UCHAR* Data, ULONG Length, ULONG FlashOffset);
int TvGetOptionRomOffset(ULONG Port, PUCHAR Out, ULONG Length, ULONG FlashOffset);

// ---- wmi.cpp ----------------------------------------------------------------------------------
#define TV_FILL_OK 0
#define TV_FILL_FAILED 1
#define TV_FILL_NO_CONNECTION 2  // the connection failed: a local run falls back to IOCTL
#define TV_FILL_INVALID_CLASS 4

struct TvAdapterAttributes {
    UCHAR NodeWWN[8];
    ULONG VendorSpecificID;
    ULONG NumberOfPorts;
    char Manufacturer[64];
    char SerialNumber[64];
    char Model[256];
    char ModelDescription[256];
    char NodeSymbolicName[256];
    char HardwareVersion[256];
    char DriverVersion[256];
    char OptionROMVersion[256];
    char FirmwareVersion[256];
    char DriverName[256];
    char MfgDomain[256];
    char InstanceName[256];
};

extern char TvInstanceTable[TV_MAX_INSTANCES][TV_INSTANCE_CHARS];
extern IWbemServices* TvServices;
extern ULONG TvComFlags;

ULONG TvInitCOM(void);
void TvReleaseCOM(void);
ULONG TvFillInstanceNames(void);
BOOL TvInstanceNameOfNumber(char* Name, ULONG Number);
ULONG TvInstanceNumberOfName(const char* Name);
BOOL TvReadAdapterAttributes(IWbemServices* Services, const char* Name, TvAdapterAttributes* Out);
BSTR TvAnsiToBstr(const char* Text);
void TvWideToAnsi(const OLECHAR* In, char* Out, size_t Size);
BOOL TvWmiGetStringProperty(IWbemClassObject* Object, const char* Name, char* Buffer, size_t Size);
BOOL TvWmiGetUlongProperty(IWbemClassObject* Object, const char* Name, ULONG* Out);
BOOL TvWmiGetByteArrayProperty(IWbemClassObject* Object, const char* Name, PUCHAR Buffer,
                               ULONG Size);
BOOL TvWmiPutUlongProperty(IWbemClassObject* Object, const char* Name, ULONG Value);
ULONG TvWmiForceFwDump(const char* Name);
ULONG TvWmiGetFwDump(const char* Name, PUCHAR* Out);
ULONG TvWmiGetFwExtTrace(const char* Name, ULONG CommandCode, PUCHAR* Out, ULONG* Size);
ULONG TvWmiGetTraceBuffer(ULONG Index, PUCHAR* Out, ULONG* Size);
ULONG TvWmiGetTraceBufferInitParams(const char* Name, PUCHAR* Out, ULONG* Size);
int TvWmiGetNumAdapters(void);
const char* TvWbemErrorName(ULONG Code);
UCHAR TvFwDumpChipClass(USHORT DeviceId);

// ---- trace_capture.cpp ------------------------------------------------------------------------
#define TV_TRACE_MARKER 0x4E525654  // "TVRN" in memory order
#define TV_TRACE_FLAG_WIDE_ADAPTER 0x80000000u
#define TV_TRACE_FLAG_TIMESTAMP 0x40000000u
#define TV_TRACE_ID_MASK 0x00FFFFFFu
#define TV_TRACE_TEXT_WORDS 64
#define TV_TRACE_ARG_WORDS 32
#define TV_TRACE_IMAGE_HEADER 8

#pragma pack(push, 1)
struct TvTraceInitParams {
    ULONG RingBytes;
    ULONG BaseTimeHigh;
    ULONG BaseTimeLow;
    ULONG Rate;
    ULONG Version;
    USHORT Flags;
};
#pragma pack(pop)
static_assert(sizeof(TvTraceInitParams) == 22);
#define TV_TRACE_INIT_TEXT_MODE 0x0001

extern FILE* TvRawDatFile;
extern FILE* TvRawLivFile;
extern ULONG TvTraceRingBytes;
extern ULONG TvTraceVersion;
extern UCHAR TvTraceTextMode;
extern UCHAR TvTraceHeaderFlag;
extern ULONG TvTraceRecordCount;

int TvCaptureTraceWmi(void);
BOOL TvCaptureTraceIoctl(void);
void TvOpenTracePorts(void);
void TvCloseTracePorts(void);
int ProcessGetRawData(void);
void TvWriteRawTraceRecords(const UCHAR* Image, ULONG ImageBytes, FILE* First, FILE* Second,
                            ULONG Slot, ULONG RingBytes);
void TvWriteRawLogHeader(FILE* File, ULONG64 BaseTime, const char* DriverVersion,
                         ULONG TraceVersion);
BOOL TvQueryDriverVersionIoctl(void);
void TvDeleteTraceFiles(void);
void TvCloseOpenStreams(void);

// ---- trace_decode.cpp, msgfile.cpp ------------------------------------------------------------
#define TV_LINE_CHARS 512
#define TV_FORMAT_CHARS 511

struct TvTraceArgument {
    ULONG Value;
    const char* Text;  // the argument of a string conversion, else NULL
};

void TvSplitRawLogBySlot(const char* Path);
void TvDecodeRawTraceLog(const char* Path);
void TvDecodeAndReportTrace(void);
void TvExtractFwDumpFromTrace(const char* Path);
void TvDecodeTraceRecord(FILE* First, FILE* Second, const char* Line, size_t Length, BOOL Dump);
void TvFormatTraceLine(FILE* First, FILE* Second, ULONG Sequence, ULONG AdapterHigh,
                       ULONG AdapterLow, const char* TimeText, const char* SourceName,
                       ULONG MessageId, const char* Format, const TvTraceArgument* Arguments,
                       ULONG Count, BOOL Text, BOOL Dump);
void TvRawLineTimestamp(const char* Line, char* TimeText);
void TvFormatFileTime(ULONG64 Time, char* Text);

// msgfile.cpp
extern FILE* TvMessageFile;
extern FILE* TvSourceList;
BOOL TvCheckMessageFileVersion(const char* SectionVersion);
BOOL TvLookupMessage(ULONG MessageId, char* Line, size_t Size);
void TvLookupSourceFileName(ULONG MessageId, char* Name, size_t Size);
// Formats a message-file format with record arguments into Out (at most Size - 1 characters).
size_t TvFormatMessage(char* Out, size_t Size, const char* Format, const TvTraceArgument* Arguments,
                       ULONG Count);
// The conversion at Percent (a "%"): its length, and in Kind what it takes: 's' a string, 'w' one
// word, 'p' a pointer, '%' nothing (a literal percent), 0 nothing (printed literally).
size_t TvNextConversion(const char* Percent, char* Kind);
