// The DriverParameter string: TvParseRegistryString, the keyword table and its readers. The
// string is Storport's for the duration of one find-adapter call; the lookup lower-cases it in
// place. PASSIVE; no lock. Writes only the adapter fields and driver-wide values named in the
// table and in the readers below.
#include "tvport/core/params.h"

#include "tvport/core/srbext.h"

namespace {

// The range runs from 'A' to 'z', so it also takes in the six punctuation characters between 'Z'
// and 'a', underscore among them. Digits, blanks, ';' and '=' lie below it and are skipped as
// filler between items. The parameter is unsigned so that bytes from 0x80 up compare as large
// values and fall outside.
BOOLEAN TvIsKeywordStart(UCHAR C) {
    return C >= 0x41 && C <= 0x7A;
}
// Takes in spaces and tabs but not the terminating zero, so a loop that skips blanks stops at the
// end of the string.
BOOLEAN TvIsBlank(CHAR C) {
    return C == ' ' || C == '\t';
}
// The zero counts as an end, which keeps the digit loops inside the string. Other characters, such
// as a comma or a line break, do not end a value; they make it malformed.
BOOLEAN TvIsValueEnd(CHAR C) {
    return C == 0 || C == ' ' || C == '\t' || C == ';';
}

// The value at P: "0x" and hexadecimal digits, or decimal digits, up to the end, a blank, a
// tab or ';'. A character outside the base gives −1; an empty value (also "0x") gives 0.
LONG TvParseValue(PCSTR P) {
    ULONG value = 0;
    // Testing for a lower-case 'x' is enough, because the lookup has lower-cased the string before
    // it gets here: "0X1F" arrives as "0x1f". P[1] is read only when P[0] is '0', so an empty
    // value is not read past its end.
    if (P[0] == '0' && P[1] == 'x') {
        for (P += 2; !TvIsValueEnd(*P); P++) {
            ULONG digit;
            if (*P >= '0' && *P <= '9') {
                digit = (ULONG)(*P - '0');
            } else if (*P >= 'a' && *P <= 'f') {
                digit = (ULONG)(*P - 'a' + 10);
            } else {
                // One bad character discards the whole value, not just the rest of it: "0x1g"
                // counts as absent and does not yield 1.
                return TV_PARAM_ABSENT;
            }
            // For "0x1f" the value goes 1, then 1 * 16 + 15 = 31. The sum is unsigned, so too many
            // digits wrap modulo 2^32 and are not reported.
            value = value * 16 + digit;
        }
        // Values from 0x80000000 up turn negative here, and callers get them back by casting to
        // ULONG. The exception is 0xffffffff, which comes out as −1 and so reads as absent.
        return (LONG)value;
    }
    for (; !TvIsValueEnd(*P); P++) {
        if (*P < '0' || *P > '9') {
            return TV_PARAM_ABSENT;
        }
        value = value * 10 + (ULONG)(*P - '0');
    }
    return (LONG)value;
}

// Past the next ';' from P, or at the end of the string.
PCHAR TvPastSeparator(PCHAR P) {
    // A ';' is the only thing that separates items; blanks inside an item do not stop the scan.
    while (*P != 0 && *P != ';') {
        P++;
    }
    // The terminator is not stepped over, so the result still points into the string and a caller
    // can test it for zero to learn that no item is left.
    return *P == ';' ? P + 1 : P;
}

// Cuts a value to the parameter's stored width in bytes. With width 1, 300 (0x12C) becomes 44
// (0x2C); a width other than 1 or 2 leaves the value whole.
ULONG TvNarrow(ULONG Value, UCHAR Width) {
    switch (Width) {
        case 1:
            return (UCHAR)Value;
        case 2:
            return (USHORT)Value;
        default:
            return Value;
    }
}

}  // namespace

// Looks the keyword up item by item and returns the value of the first match, so in "ts=1;ts=2"
// the first one counts. For "ts" in "BS=0x14;ts=2", the string is lower-cased, 'b' fails to match,
// the scan moves past the ';' and the result is 2. The string must be writable, and the keyword
// must be given in lower case because it is compared as it stands.
LONG TvParseRegistryString(PCHAR String, PCSTR Keyword) {
    if (String == nullptr || Keyword == nullptr) {
        return TV_PARAM_ABSENT;
    }
    ULONG length = 0;
    // One pass both measures and lower-cases the string. Repeating it on every lookup does no
    // harm, since a lower-cased string comes through unchanged.
    for (; String[length] != 0; length++) {
        if (String[length] >= 'A' && String[length] <= 'Z') {
            String[length] = (CHAR)(String[length] - 'A' + 'a');
        }
    }
    const ULONG keywordLength = TvStrLen(Keyword);
    if (keywordLength > length) {
        return TV_PARAM_ABSENT;
    }

    PCHAR p = String;
    for (;;) {
        // Leading blanks, digits and stray separators are skipped here, so empty items such as
        // those in ";; ts=4" do not end the search.
        while (*p != 0 && !TvIsKeywordStart((UCHAR)*p)) {
            p++;
        }
        if (*p == 0) {
            return TV_PARAM_ABSENT;
        }
        ULONG i = 0;
        // The comparison cannot run past the end of the string: the terminating zero differs from
        // every character of the keyword and stops it.
        while (i < keywordLength && p[i] == Keyword[i]) {
            i++;
        }
        if (i == keywordLength) {
            p += keywordLength;
            break;
        }
        p = TvPastSeparator(p);
        if (*p == 0) {
            return TV_PARAM_ABSENT;
        }
    }

    // Blanks are allowed on both sides of the '=', so "ts = 4" reads the same as "ts=4".
    while (TvIsBlank(*p)) {
        p++;
    }
    if (*p == '=') {
        p++;
        while (TvIsBlank(*p)) {
            p++;
        }
    } else {
        p = TvPastSeparator(p);  // no '=': the value is read at the start of the next item
    }
    return TvParseValue(p);
}

// As an upper limit this leaves the range open, since values are compared unsigned. As a default
// it lies outside the narrower ranges, so a reader of "msix" (0 to 2) can tell that no usable
// value was given.
#define TV_ANY 0xFFFFFFFFU

// The keywords: stored width, accepted range, default, flag effect. Effects that need more than
// one word or a message are made by find-adapter from the value.
const TvParameter TvParameterTable[TV_PARAM_COUNT] = {
    {"msgfile", 4, TV_RULE_VALUE, TV_WORD_NONE, 1, 1, 0, 0},
    {"msevtwrkaround", 4, TV_RULE_CLEAR_ON_MATCH, TV_WORD_EXTRA_FLAGS, 0, 0, 1,
     TV_XF_EVTLOG_WORKAROUND},
    {"timestamplog", 2, TV_RULE_VALUE, TV_WORD_NONE, 0, 0xFFFF, 0, 0},
    {"dbglevel", 4, TV_RULE_VALUE, TV_WORD_NONE, 0, 3, 1, 0},
    {"dump", 4, TV_RULE_VALUE, TV_WORD_NONE, 1, 1, 0, 0},
    {"pcicto", 4, TV_RULE_VALUE, TV_WORD_NONE, 1, 1, 0, 0},
    {"msix", 4, TV_RULE_VALUE, TV_WORD_NONE, 0, 2, TV_ANY, 0},
    {"nvflash", 4, TV_RULE_SET_ON_MATCH, TV_WORD_EXTRA_FLAGS, 1, 1, 0, TV_XF_NVFLASH},
    {"fwload", 4, TV_RULE_VALUE, TV_WORD_NONE, 0, 2, 2, 0},
    {"pptshoot", 4, TV_RULE_SET_ON_MATCH, TV_WORD_EXTRA_FLAGS2, 1, 1, 0, TV_XF2_PPTSHOOT},
    {"tgls", 4, TV_RULE_CLEAR_ON_MATCH_ELSE_SET, TV_WORD_EXTRA_FLAGS, 0, 0, 1, TV_XF_TGLS},
    {"wmifcptmap", 4, TV_RULE_SET_ON_MATCH, TV_WORD_EXTRA_FLAGS, 1, 1, 0, TV_XF_WMIFCPTMAP},
    {"fulldump", 4, TV_RULE_CLEAR_ON_MATCH, TV_WORD_ADDITIONAL_FLAGS, 0, 0, 1, TV_ADF_FULL_DUMP},
    {"fwdumpmq", 4, TV_RULE_CLEAR_ON_MATCH, TV_WORD_EXTRA_FLAGS2, 0, 0, 1, TV_XF2_FWDUMPMQ},
    {"vsa", 4, TV_RULE_VALUE, TV_WORD_NONE, 0, 1, TV_ANY, 0},
    {"rbfwdmp", 4, TV_RULE_SET_ON_MATCH, TV_WORD_ADDITIONAL_FLAGS, 1, 1, 0, TV_ADF_RBFWDMP},
    {"fd8048", 4, TV_RULE_VALUE, TV_WORD_NONE, 1, 1, 0, 0},
    {"ts", 4, TV_RULE_VALUE, TV_WORD_NONE, 1, 6, 4, 0},
    {"bs", 4, TV_RULE_VALUE, TV_WORD_NONE, 10, 20, 12, 0},
    {"supports64bitaddressing", 4, TV_RULE_VALUE, TV_WORD_NONE, 0, TV_ANY, TV_ANY, 0},
    {"maxnumio", 4, TV_RULE_VALUE, TV_WORD_NONE, 0, TV_ANY, TV_ANY, 0},
    {"maxiolun", 4, TV_RULE_VALUE, TV_WORD_NONE, 0, TV_ANY, TV_ANY, 0},
    {"w12notimeoutlog", 4, TV_RULE_SET_ON_MATCH, TV_WORD_EXTRA_FLAGS4, 1, 1, 0,
     TV_XF4_W12_NO_TIMEOUT_LOG},
    {"snsget", 1, TV_RULE_VALUE, TV_WORD_NONE, 0, 5, 3, 0},
    {"initreset", 4, TV_RULE_SET_ON_MATCH, TV_WORD_EXTENDED_FLAGS, 1, 1, 0, TV_EF_INITRESET},
    {"initwait", 4, TV_RULE_SET_ON_MATCH, TV_WORD_EXTENDED_FLAGS, 1, 1, 0, TV_EF_INITWAIT},
    {"rsttosc", 4, TV_RULE_SET_ON_MATCH, TV_WORD_EXTRA_FLAGS, 1, 1, 0, TV_XF_RSTTOSC},
    {"lunmappage", 4, TV_RULE_VALUE, TV_WORD_NONE, 1, 3, 0, 0},
    {"baselunnum", 4, TV_RULE_VALUE, TV_WORD_NONE, 1, 768, 0, 0},
    {"fwdump", 4, TV_RULE_SET_ON_MATCH, TV_WORD_FW_DUMP_FLAG, 2, 2, 0, TV_FWD_FLASH_SIMULATION},
    {"bind", 4, TV_RULE_SET_ON_MATCH, TV_WORD_EXTENDED_FLAGS, 1, 1, 0, TV_EF_BIND_PID},
    {"fcdmp", 4, TV_RULE_ZERO_SETS_ONE_CLEARS, TV_WORD_FW_DUMP_FLAG, 0, 1, 1, TV_FWD_DISABLED},
    {"fcsp", 4, TV_RULE_VALUE, TV_WORD_NONE, 1, 2, 0, 0},
    {"logis", 4, TV_RULE_SET_ON_MATCH, TV_WORD_EXTENDED_FLAGS, 1, 1, 0, TV_EF_LOGIS},
    {"regns", 4, TV_RULE_CLEAR_ON_MATCH, TV_WORD_EXTENDED_FLAGS, 0, 0, 1, TV_EF_REGNS},
    {"regfdmi", 4, TV_RULE_VALUE, TV_WORD_NONE, 0, 0, 1, 0},
    {"regdif", 4, TV_RULE_VALUE, TV_WORD_NONE, 0, 0, 1, 0},
    {"oemledoverride", 4, TV_RULE_CLEAR_ON_MATCH, TV_WORD_ADDITIONAL_FLAGS, 1, 1, 0,
     TV_ADF_DRIVER_LED},
    {"vcnotify", 4, TV_RULE_SET_ON_MATCH, TV_WORD_NOTIFY, 1, 1, 0, TV_NOTIFY_VCNOTIFY},
    {"fwtb", 4, TV_RULE_VALUE, TV_WORD_NONE, 0, 8, 1, 0},
    {"fctb", 4, TV_RULE_VALUE, TV_WORD_NONE, 0, 8, 1, 0},
    {"mapddb", 4, TV_RULE_VALUE, TV_WORD_NONE, 0, 2, 0, 0},
    {"resetdelay", 1, TV_RULE_VALUE, TV_WORD_NONE, 1, 0xFF, 4, 0},
    {"rstbus", 1, TV_RULE_VALUE, TV_WORD_NONE, 0, 2, 0, 0},
    {"ulpto", 4, TV_RULE_CLEAR_ON_MATCH, TV_WORD_EXTENDED_FLAGS, 0, 0, 1, TV_EF_ULPTO},
    {"qf2bsy", 4, TV_RULE_SET_ON_MATCH, TV_WORD_EXTENDED_FLAGS, 1, 1, 0, TV_EF_QF2BSY},
    {"qd", 2, TV_RULE_VALUE, TV_WORD_NONE, 1, 254, 0, 0},
    {"dpc", 4, TV_RULE_CLEAR_ON_MATCH, TV_WORD_DPC, 0, 0, 1, TV_DPC_RESPONSES_IN_DPC},
    {"resetdisable", 4, TV_RULE_SET_ON_MATCH, TV_WORD_EXTRA_FLAGS2, 1, 1, 0,
     TV_XF2_RESETS_DISABLED},
    {"disablereset", 4, TV_RULE_SET_ON_MATCH, TV_WORD_EXTRA_FLAGS2, 1, 1, 0,
     TV_XF2_RESETS_DISABLED},
    {"rebootdisable", 4, TV_RULE_SET_ON_MATCH, TV_WORD_EXTRA_FLAGS2, 1, 1, 0,
     TV_XF2_RESETS_DISABLED},
    {"fabricdevicecount", 4, TV_RULE_VALUE, TV_WORD_NONE, 16, 2048, 130, 0},
    {"bioonly", 4, TV_RULE_VALUE, TV_WORD_NONE, 0, 2, TV_ANY, 0},
    {"msilock", 4, TV_RULE_CLEAR_ON_MATCH, TV_WORD_EXTRA_FLAGS4, 0, 0, 1, TV_XF4_MSILOCK},
    {"qos", 4, TV_RULE_VALUE, TV_WORD_NONE, 0, 2, 1, 0},
    {"orq", 4, TV_RULE_VALUE, TV_WORD_NONE, 0, TV_ANY, 1, 0},
    {"nq", 4, TV_RULE_VALUE, TV_WORD_NONE, 0, TV_ANY, 0, 0},
    {"fullgrp", 4, TV_RULE_SET_ON_MATCH, TV_WORD_QOM, 1, 1, 0, 0x00080000},
    {"mqv0", 4, TV_RULE_VALUE, TV_WORD_NONE, 1, 15, 0, 0},
    {"mq2", 4, TV_RULE_VALUE, TV_WORD_NONE, 1, 2, 0, 0},
    {"fwmdp", 4, TV_RULE_SET_ON_MATCH, TV_WORD_EXTRA_FLAGS3, 0, 0, 1, TV_XF3_NO_MCTP_BUFFER},
    {"tbe", 4, TV_RULE_VALUE, TV_WORD_NONE, 1024, 131072, 32768, 0},
    {"ntarget", 2, TV_RULE_VALUE, TV_WORD_NONE, 0, 0xFFFF, 1024, 0},
    {"maxv", 4, TV_RULE_VALUE, TV_WORD_NONE, 0, TV_ANY, TV_ANY, 0},
    {"vfconly", 4, TV_RULE_ONE_SETS_ZERO_CLEARS, TV_WORD_VP_FLAGS, 0, 1, 0, TV_VPF_VFCONLY},
    {"maxtarget", 4, TV_RULE_ONE_SETS_ZERO_CLEARS, TV_WORD_VP_FLAGS, 0, 1, 1, TV_VPF_MAXTARGET},
    {"numnpiv", 4, TV_RULE_VALUE, TV_WORD_NONE, 16, 128, 0, 0},
    {"numtgtpernpiv", 4, TV_RULE_VALUE, TV_WORD_NONE, 0, TV_ANY, TV_ANY, 0},
    {"keensanzt", 4, TV_RULE_ONE_SETS_ZERO_CLEARS, TV_WORD_EXTRA_FLAGS3, 0, 1, 0, TV_XF3_KEEN_SAN},
    {"vsan", 4, TV_RULE_VALUE, TV_WORD_NONE, 0, 1, TV_ANY, 0},
    {"initgetdumpriscmem", 4, TV_RULE_VALUE, TV_WORD_NONE, 0, TV_ANY, TV_ANY, 0},
    {"nm", 4, TV_RULE_CLEAR_ON_MATCH, TV_WORD_EXTRA_FLAGS3, 0, 0, 1, TV_XF3_NM},
    {"newbusyretry", 4, TV_RULE_CLEAR_ON_MATCH, TV_WORD_EXTRA_FLAGS3, 0, 0, 1, TV_XF3_NEWBUSYRETRY},
    {"configrequired", 4, TV_RULE_ONE_SETS_ELSE_CLEARS, TV_WORD_ADAPTER_FLAGS, 1, 1, 0,
     TV_AF_CONFIG_REQUIRED},
    {"firstmsg", 4, TV_RULE_VALUE, TV_WORD_NONE, 0, TV_ANY, TV_ANY, 0},
    {"lastmsg", 4, TV_RULE_VALUE, TV_WORD_NONE, 0, TV_ANY, TV_ANY, 0},
    {"limitmsg", 4, TV_RULE_VALUE, TV_WORD_NONE, 0, 0, TV_ANY, 0},
    {"numa", 4, TV_RULE_VALUE, TV_WORD_NONE, 1, 1, 0, 0},
    {"testnuma", 4, TV_RULE_SET_ON_MATCH, TV_WORD_QOM, 1, 1, 0, TV_QOM_TEST_NUMA},
    {"poolcont", 4, TV_RULE_SET_ON_MATCH, TV_WORD_QOM, 1, 1, 0, TV_QOM_POOL_CONTIGUOUS},
    {"framesize", 4, TV_RULE_VALUE, TV_WORD_NONE, 0, 2, 2, 0},
    {"pn0", 4, TV_RULE_VALUE, TV_WORD_NONE, 22, 255, TV_ANY, 0},
    {"ps", 4, TV_RULE_VALUE, TV_WORD_NONE, 0, 4, TV_ANY, 0},
};

// Gives the value as parsed, with neither narrowing nor range check. The id is used directly as
// the table index, so the table's rows must stay in the order of TvParameterId; a row inserted in
// only one of the two shifts every keyword after it.
LONG TvParameterRaw(PCHAR String, TvParameterId Id) {
    if (String == nullptr || Id >= TV_PARAM_COUNT) {
        return TV_PARAM_ABSENT;
    }
    return TvParseRegistryString(String, TvParameterTable[Id].Keyword);
}

// Gives a value that can be used as it is: the default stands in for a missing, malformed or
// out-of-range one. "dbglevel=7" gives 1, because the range is 0 to 3. The id must be below
// TV_PARAM_COUNT, since its row is taken before the lookup checks it.
ULONG TvReadParameter(PCHAR String, TvParameterId Id) {
    const TvParameter& entry = TvParameterTable[Id];
    const LONG raw = TvParameterRaw(String, Id);
    if (raw == TV_PARAM_ABSENT) {
        return entry.Default;
    }
    // Narrowing comes before the range check, so the check sees what would be stored:
    // "resetdelay=300" is cut to 44 and accepted as 44.
    const ULONG value = TvNarrow((ULONG)raw, entry.Width);
    return (value >= entry.Min && value <= entry.Max) ? value : entry.Default;
}

namespace {

// Sets or clears Bits in the adapter word the effect names.
VOID TvChangeWord(TvDeviceExtension* Adapter, TvParameterWord Word, ULONG Bits, BOOLEAN Set) {
    // The flag words differ in size, so one of three pointers is set to match the field. Writing
    // an 8-bit or 16-bit field through a 32-bit pointer would alter its neighbours.
    ULONG* word32 = nullptr;
    USHORT* word16 = nullptr;
    UCHAR* word8 = nullptr;
    switch (Word) {
        case TV_WORD_ADAPTER_FLAGS:
            word32 = &Adapter->AdapterFlags;
            break;
        case TV_WORD_EXTENDED_FLAGS:
            word32 = &Adapter->ExtendedFlags;
            break;
        case TV_WORD_EXTRA_FLAGS:
            word32 = &Adapter->ExtraFlags;
            break;
        case TV_WORD_EXTRA_FLAGS2:
            word32 = &Adapter->ExtraFlags2;
            break;
        case TV_WORD_EXTRA_FLAGS3:
            word32 = &Adapter->ExtraFlags3;
            break;
        case TV_WORD_VP_FLAGS:
            word32 = &Adapter->VPFlags;
            break;
        case TV_WORD_QOM:
            word32 = &Adapter->Qom;
            break;
        case TV_WORD_EXTRA_FLAGS4:
            word16 = &Adapter->ExtraFlags4;
            break;
        case TV_WORD_FW_DUMP_FLAG:
            word16 = &Adapter->FwDumpFlag;
            break;
        case TV_WORD_DPC:
            word16 = &Adapter->DpcWord;
            break;
        case TV_WORD_ADDITIONAL_FLAGS:
            word8 = &Adapter->AdditionalFlags;
            break;
        case TV_WORD_NOTIFY:
            word8 = &Adapter->NotifyByte;
            break;
        default:
            // TV_WORD_NONE ends here, and returning leaves all three pointers unused; going on
            // would write through a null word8.
            return;
    }
    if (word32 != nullptr) {
        *word32 = Set ? (*word32 | Bits) : (*word32 & ~Bits);
    } else if (word16 != nullptr) {
        *word16 = (USHORT)(Set ? (*word16 | Bits) : (*word16 & ~Bits));
    } else {
        *word8 = (UCHAR)(Set ? (*word8 | Bits) : (*word8 & ~Bits));
    }
}

}  // namespace

// Applies a keyword's flag effect and returns the raw value, so the caller can act further on it.
// The flag rules compare with the row's Min or with 0 and 1; Max and Default play no part here.
LONG TvApplyParameter(TvDeviceExtension* Adapter, PCHAR String, TvParameterId Id) {
    const TvParameter& entry = TvParameterTable[Id];
    const LONG raw = TvParameterRaw(String, Id);
    const ULONG value = TvNarrow((ULONG)raw, entry.Width);
    // Absence is judged on the raw value, because narrowing would turn −1 into an ordinary 0xFF or
    // 0xFFFF.
    const BOOLEAN present = raw != TV_PARAM_ABSENT;
    switch (entry.Rule) {
        case TV_RULE_SET_ON_MATCH:
            // The matching value is the row's Min, which need not be 1: "fwdump" sets its bit on 2
            // and "fwmdp" on 0. Any other value leaves the bit as it was.
            if (present && value == entry.Min) {
                TvChangeWord(Adapter, entry.Word, entry.Bits, TRUE);
            }
            break;
        case TV_RULE_CLEAR_ON_MATCH:
            // Clearing has an effect only if the bit is already set. For "ulpto", "regns", "nm",
            // "dpc", "fulldump", "fwdumpmq" and "newbusyretry" TvApplyDefaultSwitches sets it, so
            // that must run first; run later, it would undo the "=0".
            if (present && value == entry.Min) {
                TvChangeWord(Adapter, entry.Word, entry.Bits, FALSE);
            }
            break;
        case TV_RULE_CLEAR_ON_MATCH_ELSE_SET:  // a switch that is off without a parameter string
            // With a string present, only the matching value turns the bit off: "tgls=0" clears
            // it, while "tgls=5", a malformed value or no "tgls" at all sets it.
            TvChangeWord(Adapter, entry.Word, entry.Bits,
                         (BOOLEAN)(String != nullptr && !(present && value == entry.Min)));
            break;
        case TV_RULE_ONE_SETS_ZERO_CLEARS:
            // Values other than 0 and 1 leave the bit alone, so an earlier setting survives a
            // mistyped number.
            if (present && (value == 0 || value == 1)) {
                TvChangeWord(Adapter, entry.Word, entry.Bits, (BOOLEAN)(value == 1));
            }
            break;
        case TV_RULE_ONE_SETS_ELSE_CLEARS:
            // Unlike the rule above, this one writes the bit every time: a missing keyword or a
            // value such as 2 clears it.
            TvChangeWord(Adapter, entry.Word, entry.Bits, (BOOLEAN)(present && value == 1));
            break;
        case TV_RULE_ZERO_SETS_ONE_CLEARS:
            // The polarity is reversed because the bit stands for "disabled": "fcdmp=0" sets
            // TV_FWD_DISABLED and "fcdmp=1" clears it.
            if (present && (value == 0 || value == 1)) {
                TvChangeWord(Adapter, entry.Word, entry.Bits, (BOOLEAN)(value == 0));
            }
            break;
        // Plain value rows change no flag; their effect is left to the caller, through the
        // returned value.
        default:
            break;
    }
    return raw;
}

namespace {

// The two numbers belong together and are always taken from the same row.
struct TvTransferSize {
    ULONG MaxTransferLength;
    ULONG Breaks;
};

// Breaks is the length in 4 KB pages plus one, because a buffer that starts inside a page touches
// one page more: 0x10000 / 0x1000 = 16, plus 1 gives 17. A changed length needs its break count
// changed with it.
const TvTransferSize kTransferSizes[7] = {
    {0x80000, 0x81},  // default (512 KB)
    {0x10000, 17},    // 1: 64 KB
    {0x20000, 33},    // 2: 128 KB
    {0x40000, 65},    // 3: 256 KB
    {0x80000, 129},   // 4: 512 KB
    {0x100000, 257},  // 5: 1 MB
    {0x200000, 513},  // 6: 2 MB
};

}  // namespace

// Must run before TvApplyCommandScheme, which picks the scheme from the break count set here and
// may lower both fields; run afterwards, this would overwrite that cap.
VOID TvApplyTransferSize(TvDeviceExtension* Adapter, PCHAR String) {
    const LONG raw = TvParameterRaw(String, TV_PARAM_TS);
    ULONG index = 0;
    // The raw value is checked here so that row 0 can stand for "not given". An absent or
    // out-of-range "ts" takes that row, which has the same sizes as row 4 but is not logged.
    if (raw >= 1 && raw <= 6) {
        index = (ULONG)raw;
    }
    Adapter->MaxTransferLength = kTransferSizes[index].MaxTransferLength;
    Adapter->NumPhysicalBreaks = kTransferSizes[index].Breaks;
    if (index != 0) {
        TvDebug(TV_DBG_ERROR, Adapter, "TvFindAdapter: NumPhyBreak %x MaxTransferLen %x\n",
                Adapter->NumPhysicalBreaks, Adapter->MaxTransferLength);
    }
}

// Settles the command scheme and returns the SRB extension size in bytes that goes with it. The
// size is not stored in the adapter, so the caller has to use the result.
ULONG TvApplyCommandScheme(TvDeviceExtension* Adapter, PCHAR String) {
    const LONG raw = TvParameterRaw(String, TV_PARAM_BS);
    UCHAR scheme = TV_BS_AUTO;
    // A missing or malformed value keeps TV_BS_AUTO, while a number that is not a known scheme
    // selects TV_BS_ENTRIES, which the next check can still turn into TV_BS_AUTO.
    if (raw != TV_PARAM_ABSENT) {
        scheme = (raw == TV_BS_ENTRIES || raw == TV_BS_COMMAND_IU || raw == TV_BS_AUTO ||
                  raw == TV_BS_ENTRIES_LARGE)
                     ? (UCHAR)raw
                     : TV_BS_ENTRIES;
    }
    // 129 breaks is the 512 KB size, so the default and "ts=1" to "ts=4" keep this scheme, while
    // "ts=5" (257) and "ts=6" (513) move to TV_BS_AUTO.
    if (scheme == TV_BS_ENTRIES && Adapter->NumPhysicalBreaks > 129) {
        scheme = TV_BS_AUTO;
    }
    if (scheme == TV_BS_ENTRIES_LARGE && Adapter->NumPhysicalBreaks > 257) {
        // 513 breaks need more scheme-10 entries than the 6,384-byte extension holds.
        Adapter->MaxTransferLength = kTransferSizes[5].MaxTransferLength;
        Adapter->NumPhysicalBreaks = kTransferSizes[5].Breaks;
        TvDebug(TV_DBG_ALWAYS, Adapter,
                "TvFindAdapter: bs %d caps NumPhyBreak %x MaxTransferLen %x\n", scheme,
                Adapter->NumPhysicalBreaks, Adapter->MaxTransferLength);
    }
    // Stored after both adjustments, so the field holds the scheme that fits the final break
    // count.
    Adapter->CommandScheme = scheme;
    ULONG size = TV_SRB_EXTENSION_SIZE;
    if (scheme == TV_BS_COMMAND_IU) {
        size = TV_SRBX_BYTES_BS11;
    } else if (scheme == TV_BS_ENTRIES_LARGE) {
        size = TV_SRBX_BYTES_BS20;
    }
    // Whatever the scheme, the result is at least 208 bytes.
    return size < 208 ? 208 : size;
}

// Sets the switches that are on unless the string turns them off. The flags are added with OR, so
// other bits in the same words survive; with a null string the last three are left as they were,
// not cleared.
VOID TvApplyDefaultSwitches(TvDeviceExtension* Adapter, PCHAR String) {
    Adapter->ExtendedFlags |= TV_EF_ULPTO | TV_EF_REGNS;
    Adapter->ExtraFlags3 |= TV_XF3_NM;
    Adapter->DpcWord |= TV_DPC_RESPONSES_IN_DPC;
    Adapter->FdmiEnabled = 1;
    Adapter->ActiveFc4Types = 0x01;  // an FCP initiator
    if (String != nullptr) {         // switched on only while a string is read (`tgls` by its rule)
        Adapter->AdditionalFlags |= TV_ADF_FULL_DUMP;
        Adapter->ExtraFlags2 |= TV_XF2_FWDUMPMQ;
        Adapter->ExtraFlags3 |= TV_XF3_NEWBUSYRETRY;
    }
}

// Reads the range of MSI-X messages from "firstmsg" to "lastmsg", both counted from 1. With 32
// messages, "firstmsg=4;lastmsg=10" is stored as 4 and 10, while "firstmsg=10;lastmsg=4" ends with
// FirstMsg 0. LastMsg is not reset in that case, so FirstMsg is the field that tells whether a
// range exists.
VOID TvGetRegpMsgRange(TvDeviceExtension* Adapter, PCHAR String) {
    if (String == nullptr) {
        return;
    }
    // The low 11 bits of the MSI-X control word hold the table size less one, so 0x1F means 32
    // messages. Without the mask, the enable and function-mask bits above them would be counted
    // in.
    Adapter->MsixTableSize = (USHORT)((Adapter->MsixControl & 0x7FF) + 1);
    const ULONG messages = Adapter->MsixTableSize;
    const LONG first = TvParseRegistryString(String, "firstmsg");
    // The signed test comes first because an absent value is −1, which the cast would turn into a
    // huge number. A refused value leaves FirstMsg as it was.
    if (first >= 1 && (ULONG)first <= messages) {
        Adapter->FirstMsg = (USHORT)first;
    }
    const LONG last = TvParseRegistryString(String, "lastmsg");
    if (last >= 1 && (ULONG)last <= messages && (ULONG)last >= Adapter->FirstMsg) {
        Adapter->LastMsg = (USHORT)last;
    } else {
        Adapter->FirstMsg = 0;  // no message range
    }
}

VOID TvGetRegpLimitMsg(TvDeviceExtension* Adapter, PCHAR String) {
    // Only a value of 0 drops the range; a missing keyword gives −1 and changes nothing. This has
    // to follow TvGetRegpMsgRange, which could otherwise set FirstMsg again.
    if (String != nullptr && TvParseRegistryString(String, "limitmsg") == 0) {
        Adapter->FirstMsg = 0;
    }
}

VOID TvGetRegpNumaPerf(TvDeviceExtension* Adapter, PCHAR String) {
    TvDebug(TV_DBG_ERROR, Adapter,
            "TvGetRegpNumaPerf: NUMA support is disabled by default, clear QOM_NUMA_PERF\n");
    // Cleared before the null check, so the bit is off without a string too, and a value left from
    // before cannot survive.
    Adapter->Qom &= ~TV_QOM_NUMA_PERF;
    if (String == nullptr) {
        return;
    }
    if (TvParseRegistryString(String, "numa") == 1) {
        Adapter->Qom |= TV_QOM_NUMA_PERF;
        TvDebug(TV_DBG_ERROR, Adapter, "TvGetRegpNumaPerf: NUMA is enabled in registry\n");
    }
    // Applied whatever "numa" says: "testnuma=1" sets its own bit even when the performance bit
    // stays clear.
    TvApplyParameter(Adapter, String, TV_PARAM_TESTNUMA);
}

VOID TvGetRegpPoolCont(TvDeviceExtension* Adapter, PCHAR String) {
    if (String != nullptr) {
        // The row's rule can only set the bit: "poolcont=1" turns it on, and "poolcont=0" leaves
        // it as it was.
        TvApplyParameter(Adapter, String, TV_PARAM_POOLCONT);
    }
}
