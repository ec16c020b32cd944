// Request entries discovery builds for the firmware, with their documented layouts. Entries
// exchanged with the firmware are little-endian; port IDs in them are AL_PA first.
#pragma once

#include <fcbytes.h>

#define TV_ET_LOGIN 0x52  // login, logout and ADISC of one remote port

// TvLoginIocb control flags.
#define TV_LCF_LOGOUT 0x0098  // implicit logout, free the handle
#define TV_LCF_LOGOUT_EXTRA_MASK 0x000F
#define TV_LCF_LOGOUT_EXTRA 0x000A  // a logout whose entry carries the extra words

// Completion statuses of a login entry.
#define TV_LCS_COMPLETE 0x0000
#define TV_LCS_LOGIN_ERROR 0x0031

// A login entry's I/O parameter 0 for a handle that is not logged in.
#define TV_LIOP_NOT_LOGGED_IN 0x0009

// The login/logout request entry (type 0x52, 64 bytes). The status entry the firmware returns
// has the same layout with I/O parameters 0-2 at offsets 20, 24 and 28.
struct TvLoginIocb {
    UCHAR EntryType;
    UCHAR EntryCount;
    UCHAR SystemDefined;
    UCHAR EntryStatus;
    ULONG Handle;
    USHORT CompletionStatus;
    USHORT NPortHandle;
    USHORT ControlFlags;
    UCHAR VpIndex;
    UCHAR Reserved0;
    UCHAR PortId[3];  // AL_PA, area, domain
    UCHAR Reserved1;
    ULONG IoParam[3];  // status entry only; some logouts carry extra words here
    UCHAR Reserved2[32];
};
static_assert(FIELD_OFFSET(TvLoginIocb, Handle) == 4);
static_assert(FIELD_OFFSET(TvLoginIocb, CompletionStatus) == 8);
static_assert(FIELD_OFFSET(TvLoginIocb, NPortHandle) == 10);
static_assert(FIELD_OFFSET(TvLoginIocb, ControlFlags) == 12);
static_assert(FIELD_OFFSET(TvLoginIocb, VpIndex) == 14);
static_assert(FIELD_OFFSET(TvLoginIocb, PortId) == 16);
static_assert(FIELD_OFFSET(TvLoginIocb, IoParam) == 20);
static_assert(sizeof(TvLoginIocb) == 64, "request entries are 64 bytes");

// ---- name-server CT requests ---------------------------------------------------------------

#define TV_ET_CT_PASSTHROUGH 0x29  // CT pass-through
#define TV_SYS_RING 0x85           // system-defined byte of entries on the request ring
#define TV_SYS_MAILBOX_FORM 0x80   // ... of entries executed by mailbox

#define TV_ET_MAILBOX 0x39  // a mailbox command carried as a request entry

// Name-server command codes (FC-GS directory service 0xFC, name server 0x02).
#define TV_GS_GA_NXT 0x0100
#define TV_GS_GPN_ID 0x0112
#define TV_GS_GFPN_ID 0x011C
#define TV_GS_GID_FT 0x0171
#define TV_GS_GNN_FT 0x0173
#define TV_GS_RNN_ID 0x0213
#define TV_GS_RFT_ID 0x0217
#define TV_GS_RSPN_ID 0x0218
#define TV_GS_RFF_ID 0x021F
#define TV_GS_RSNN_NN 0x0239

#define TV_CT_IU_HEADER_BYTES 16
#define TV_CT_IU_LONG_REQUEST 281     // GA_NXT and commands without a length of their own
#define TV_CT_IU_BUILT_BYTES 89       // header and the longest payload (RSNN_NN), zeroed first
#define TV_CT_SYMBOLIC_NAME_BYTES 64  // room for a symbolic name in RSPN_ID and RSNN_NN
#define TV_CT_RESPONSE_ACCEPT 0x8002
#define TV_CT_RESPONSE_REJECT 0x8001

// The CT pass-through request entry (type 0x29, 64 bytes); the status entry has the same type.
struct TvCtPassThroughIocb {
    UCHAR EntryType;
    UCHAR EntryCount;
    UCHAR SystemDefined;  // 0x85 on the request ring, 0x80 in the mailbox form
    UCHAR EntryStatus;
    ULONG Handle;
    USHORT CompletionStatus;
    USHORT NPortHandle;
    USHORT CommandSegments;
    UCHAR VpIndex;
    UCHAR Reserved0;
    USHORT Timeout;  // seconds
    USHORT Reserved1;
    USHORT ResponseSegments;
    UCHAR Reserved2[10];
    ULONG ResponseByteCount;
    ULONG CommandByteCount;
    ULONG CommandAddressLow;  // 64-bit address at offset 40, not 8-byte aligned in the entry
    ULONG CommandAddressHigh;
    ULONG CommandLength;
    ULONG ResponseAddressLow;
    ULONG ResponseAddressHigh;
    ULONG ResponseLength;
};
static_assert(FIELD_OFFSET(TvCtPassThroughIocb, CompletionStatus) == 8);
static_assert(FIELD_OFFSET(TvCtPassThroughIocb, NPortHandle) == 10);
static_assert(FIELD_OFFSET(TvCtPassThroughIocb, CommandSegments) == 12);
static_assert(FIELD_OFFSET(TvCtPassThroughIocb, VpIndex) == 14);
static_assert(FIELD_OFFSET(TvCtPassThroughIocb, Timeout) == 16);
static_assert(FIELD_OFFSET(TvCtPassThroughIocb, ResponseSegments) == 20);
static_assert(FIELD_OFFSET(TvCtPassThroughIocb, ResponseByteCount) == 32);
static_assert(FIELD_OFFSET(TvCtPassThroughIocb, CommandByteCount) == 36);
static_assert(FIELD_OFFSET(TvCtPassThroughIocb, CommandAddressLow) == 40);
static_assert(FIELD_OFFSET(TvCtPassThroughIocb, CommandLength) == 48);
static_assert(FIELD_OFFSET(TvCtPassThroughIocb, ResponseAddressLow) == 52);
static_assert(FIELD_OFFSET(TvCtPassThroughIocb, ResponseLength) == 60);
static_assert(sizeof(TvCtPassThroughIocb) == 64, "request entries are 64 bytes");

// A mailbox command as a request entry (type 0x39, system-defined 0x80). The status entry
// returns mailbox registers 0-7 at offsets 8-22.
struct TvMailboxIocb {
    UCHAR EntryType;
    UCHAR EntryCount;
    UCHAR SystemDefined;
    UCHAR EntryStatus;
    ULONG Handle;
    USHORT Mailbox0to3[4];
    USHORT Reserved0[2];
    USHORT Mailbox6;
    USHORT Mailbox7;
    USHORT Reserved1;
    USHORT Mailbox9;
    USHORT Mailbox10;
    UCHAR Reserved2[34];
};
static_assert(FIELD_OFFSET(TvMailboxIocb, Mailbox0to3) == 8);
static_assert(FIELD_OFFSET(TvMailboxIocb, Mailbox6) == 20);
static_assert(FIELD_OFFSET(TvMailboxIocb, Mailbox9) == 26);
static_assert(FIELD_OFFSET(TvMailboxIocb, Mailbox10) == 28);
static_assert(sizeof(TvMailboxIocb) == 64, "request entries are 64 bytes");
