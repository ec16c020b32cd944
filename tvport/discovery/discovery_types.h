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
