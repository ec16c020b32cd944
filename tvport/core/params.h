// The DriverParameter string: the keyword lookup, the keyword table as data (name, stored
// width, accepted range, default, flag effect), the readers that turn values into adapter
// settings, and the small MSI-X/NUMA/pool readers. Runs in find-adapter at PASSIVE; the lookup
// lower-cases the string in place (Storport owns it for the call).
#pragma once

#include "tvport/core/devext.h"

#define TV_PARAM_ABSENT (-1)

// Looks Keyword (lower case) up in String: −1 when absent or malformed, else its unsigned
// 32-bit value (wrapping). Items begin with their keyword (prefix match); see params.cpp.
LONG TvParseRegistryString(PCHAR String, PCSTR Keyword);

// Keywords, in the order of the table.
enum TvParameterId {
    TV_PARAM_MSGFILE,
    TV_PARAM_MSEVTWRKAROUND,
    TV_PARAM_TIMESTAMPLOG,
    TV_PARAM_DBGLEVEL,
    TV_PARAM_DUMP,
    TV_PARAM_PCICTO,
    TV_PARAM_MSIX,
    TV_PARAM_NVFLASH,
    TV_PARAM_FWLOAD,
    TV_PARAM_PPTSHOOT,
    TV_PARAM_TGLS,
    TV_PARAM_WMIFCPTMAP,
    TV_PARAM_FULLDUMP,
    TV_PARAM_FWDUMPMQ,
    TV_PARAM_VSA,
    TV_PARAM_RBFWDMP,
    TV_PARAM_FD8048,
    TV_PARAM_TS,
    TV_PARAM_BS,
    TV_PARAM_SUPPORTS64BIT,
    TV_PARAM_MAXNUMIO,
    TV_PARAM_MAXIOLUN,
    TV_PARAM_W12NOTIMEOUTLOG,
    TV_PARAM_SNSGET,
    TV_PARAM_INITRESET,
    TV_PARAM_INITWAIT,
    TV_PARAM_RSTTOSC,
    TV_PARAM_LUNMAPPAGE,
    TV_PARAM_BASELUNNUM,
    TV_PARAM_FWDUMP,
    TV_PARAM_BIND,
    TV_PARAM_FCDMP,
    TV_PARAM_FCSP,
    TV_PARAM_LOGIS,
    TV_PARAM_REGNS,
    TV_PARAM_REGFDMI,
    TV_PARAM_REGDIF,
    TV_PARAM_OEMLEDOVERRIDE,
    TV_PARAM_VCNOTIFY,
    TV_PARAM_FWTB,
    TV_PARAM_FCTB,
    TV_PARAM_MAPDDB,
    TV_PARAM_RESETDELAY,
    TV_PARAM_RSTBUS,
    TV_PARAM_ULPTO,
    TV_PARAM_QF2BSY,
    TV_PARAM_QD,
    TV_PARAM_DPC,
    TV_PARAM_RESETDISABLE,
    TV_PARAM_DISABLERESET,
    TV_PARAM_REBOOTDISABLE,
    TV_PARAM_FABRICDEVICECOUNT,
    TV_PARAM_BIOONLY,
    TV_PARAM_MSILOCK,
    TV_PARAM_QOS,
    TV_PARAM_ORQ,
    TV_PARAM_NQ,
    TV_PARAM_FULLGRP,
    TV_PARAM_MQV0,
    TV_PARAM_MQ2,
    TV_PARAM_FWMDP,
    TV_PARAM_TBE,
    TV_PARAM_NTARGET,
    TV_PARAM_MAXV,
    TV_PARAM_VFCONLY,
    TV_PARAM_MAXTARGET,
    TV_PARAM_NUMNPIV,
    TV_PARAM_NUMTGTPERNPIV,
    TV_PARAM_KEENSANZT,
    TV_PARAM_VSAN,
    TV_PARAM_INITGETDUMPRISCMEM,
    TV_PARAM_NM,
    TV_PARAM_NEWBUSYRETRY,
    TV_PARAM_CONFIGREQUIRED,
    TV_PARAM_FIRSTMSG,
    TV_PARAM_LASTMSG,
    TV_PARAM_LIMITMSG,
    TV_PARAM_NUMA,
    TV_PARAM_TESTNUMA,
    TV_PARAM_POOLCONT,
    TV_PARAM_FRAMESIZE,
    TV_PARAM_PN0,
    TV_PARAM_PS,
    TV_PARAM_COUNT
};

// Flag effects a keyword can have on its word.
enum TvParameterRule : UCHAR {
    TV_RULE_VALUE,                    // no flag effect: the caller uses the value
    TV_RULE_SET_ON_MATCH,             // value == Min: set Bits
    TV_RULE_CLEAR_ON_MATCH,           // value == Min: clear Bits
    TV_RULE_CLEAR_ON_MATCH_ELSE_SET,  // value == Min: clear Bits; absent or any other: set
    TV_RULE_ONE_SETS_ZERO_CLEARS,     // 1 sets, 0 clears, anything else leaves
    TV_RULE_ONE_SETS_ELSE_CLEARS,     // 1 sets, anything else (absent too) clears
    TV_RULE_ZERO_SETS_ONE_CLEARS,     // 0 sets, 1 clears, anything else leaves
};

// The word a flag effect applies to.
enum TvParameterWord : UCHAR {
    TV_WORD_NONE,
    TV_WORD_ADAPTER_FLAGS,
    TV_WORD_EXTENDED_FLAGS,
    TV_WORD_EXTRA_FLAGS,
    TV_WORD_EXTRA_FLAGS2,
    TV_WORD_EXTRA_FLAGS3,
    TV_WORD_EXTRA_FLAGS4,
    TV_WORD_ADDITIONAL_FLAGS,
    TV_WORD_FW_DUMP_FLAG,
    TV_WORD_VP_FLAGS,
    TV_WORD_QOM,
    TV_WORD_DPC,
    TV_WORD_NOTIFY,
};

struct TvParameter {
    PCSTR Keyword;
    UCHAR Width;  // bytes the value is kept in (1, 2, 4): narrowed before the range test
    TvParameterRule Rule;
    TvParameterWord Word;
    ULONG Min;  // accepted range after narrowing
    ULONG Max;
    ULONG Default;  // value when absent or outside the range
    ULONG Bits;     // bits of the flag effect
};

extern const TvParameter TvParameterTable[TV_PARAM_COUNT];

// The raw lookup result of a keyword of the table (−1 when absent, NULL string included).
LONG TvParameterRaw(PCHAR String, TvParameterId Id);
// The value as kept: narrowed to the keyword's width; absent or outside the range gives the
// default.
ULONG TvReadParameter(PCHAR String, TvParameterId Id);
// Applies the keyword's flag effect (if any) to the adapter and returns the raw lookup.
LONG TvApplyParameter(TvDeviceExtension* Adapter, PCHAR String, TvParameterId Id);

// `ts`: maximum transfer length and physical breaks into the adapter (512 KB / 129 unless `ts`
// is 1-6); traces the choice when `ts` was valid.
VOID TvApplyTransferSize(TvDeviceExtension* Adapter, PCHAR String);
// `bs`: the command-entry scheme (10, 11, 12, 20; other values 10, absent 12; 10 raised to 12
// above 129 breaks; with 20 the transfer size is capped at 1 MB / 257 breaks). Returns the SRB
// extension size of the scheme (never below 208).
ULONG TvApplyCommandScheme(TvDeviceExtension* Adapter, PCHAR String);

// The switches that are on by default: `ulpto`, `regns`, `nm`, `dpc`, `regfdmi` always, and
// `fulldump`, `fwdumpmq` and `newbusyretry` only with a parameter string (`tgls` follows the
// same rule through its table entry). The keywords then switch them off.
VOID TvApplyDefaultSwitches(TvDeviceExtension* Adapter, PCHAR String);

// MSI-X message range, `limitmsg`, NUMA placement and pool contiguity readers.
VOID TvGetRegpMsgRange(TvDeviceExtension* Adapter, PCHAR String);
VOID TvGetRegpLimitMsg(TvDeviceExtension* Adapter, PCHAR String);
VOID TvGetRegpNumaPerf(TvDeviceExtension* Adapter, PCHAR String);
VOID TvGetRegpPoolCont(TvDeviceExtension* Adapter, PCHAR String);
