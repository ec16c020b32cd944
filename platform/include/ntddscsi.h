// The SCSI port device-control interface: the control-code macros, the IOCTL_SCSI_* codes a
// tool sends to "\\.\Scsi<N>:", the SRB_IO_CONTROL header that IOCTL_SCSI_MINIPORT carries to
// the miniport, the SCSI address record and the crash-dump pointers a miniport reports.
#pragma once

#include <ntdef.h>

// ---- control codes ---------------------------------------------------------------------------
#include <devioctl.h>

#define IOCTL_SCSI_BASE FILE_DEVICE_CONTROLLER

#define IOCTL_SCSI_PASS_THROUGH \
    CTL_CODE(IOCTL_SCSI_BASE, 0x0401, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_SCSI_MINIPORT \
    CTL_CODE(IOCTL_SCSI_BASE, 0x0402, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_SCSI_GET_INQUIRY_DATA \
    CTL_CODE(IOCTL_SCSI_BASE, 0x0403, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SCSI_GET_CAPABILITIES \
    CTL_CODE(IOCTL_SCSI_BASE, 0x0404, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SCSI_PASS_THROUGH_DIRECT \
    CTL_CODE(IOCTL_SCSI_BASE, 0x0405, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_SCSI_GET_ADDRESS CTL_CODE(IOCTL_SCSI_BASE, 0x0406, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SCSI_RESCAN_BUS CTL_CODE(IOCTL_SCSI_BASE, 0x0407, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SCSI_GET_DUMP_POINTERS \
    CTL_CODE(IOCTL_SCSI_BASE, 0x0408, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SCSI_FREE_DUMP_POINTERS \
    CTL_CODE(IOCTL_SCSI_BASE, 0x0409, METHOD_BUFFERED, FILE_ANY_ACCESS)

static_assert(IOCTL_SCSI_MINIPORT == 0x0004D008);
static_assert(IOCTL_SCSI_PASS_THROUGH == 0x0004D004);
static_assert(IOCTL_SCSI_GET_ADDRESS == 0x00041018);

// ---- IOCTL_SCSI_MINIPORT ---------------------------------------------------------------------
// The input buffer starts with this header; the miniport's data follows it (Length bytes). The
// miniport sees the same buffer as the DataBuffer of an SRB_FUNCTION_IO_CONTROL request and
// answers in place; ReturnCode is its own status word.
typedef struct _SRB_IO_CONTROL {
    ULONG HeaderLength;  // sizeof(SRB_IO_CONTROL)
    UCHAR Signature[8];  // names the miniport's command family
    ULONG Timeout;       // seconds
    ULONG ControlCode;
    ULONG ReturnCode;
    ULONG Length;  // bytes of data after the header
} SRB_IO_CONTROL, *PSRB_IO_CONTROL;
static_assert(sizeof(SRB_IO_CONTROL) == 28, "SRB_IO_CONTROL is 28 bytes");
static_assert(FIELD_OFFSET(SRB_IO_CONTROL, Signature) == 4);
static_assert(FIELD_OFFSET(SRB_IO_CONTROL, Timeout) == 12);
static_assert(FIELD_OFFSET(SRB_IO_CONTROL, ControlCode) == 16);
static_assert(FIELD_OFFSET(SRB_IO_CONTROL, ReturnCode) == 20);
static_assert(FIELD_OFFSET(SRB_IO_CONTROL, Length) == 24);

// ---- IOCTL_SCSI_GET_ADDRESS ------------------------------------------------------------------
typedef struct _SCSI_ADDRESS {
    ULONG Length;
    UCHAR PortNumber;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
} SCSI_ADDRESS, *PSCSI_ADDRESS;
static_assert(sizeof(SCSI_ADDRESS) == 8);

// ---- IOCTL_SCSI_PASS_THROUGH -----------------------------------------------------------------
typedef struct _SCSI_PASS_THROUGH {
    USHORT Length;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR CdbLength;
    UCHAR SenseInfoLength;
    UCHAR DataIn;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    ULONG_PTR DataBufferOffset;
    ULONG SenseInfoOffset;
    UCHAR Cdb[16];
} SCSI_PASS_THROUGH, *PSCSI_PASS_THROUGH;
static_assert(sizeof(SCSI_PASS_THROUGH) == 56);

#define SCSI_IOCTL_DATA_OUT 0
#define SCSI_IOCTL_DATA_IN 1
#define SCSI_IOCTL_DATA_UNSPECIFIED 2
