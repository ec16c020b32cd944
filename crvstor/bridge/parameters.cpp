// Driver parameter table and parser. The static table is shared by every adapter; each
// adapter's slot and value tables mirror it. The scanner reads the string without writing
// it (names and hexadecimal digits are case-folded as they are read), so literals and
// Storport's own argument string can be parsed directly.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/os_services.h"

// Byte offset of a field in the adapter record. Storing offsets instead of pointers lets one
// constant table serve every adapter; CrvRowField and CrvStorUtilInitParamSlots add the adapter's
// base address.
#define CRV_FIELD(name) ((ULONG_PTR) __builtin_offsetof(CrvDeviceExtension, name))
// Packs the bit-field flag and the first bit into one type value. Topology starts at bit 8, so its
// type is 0x80000008.
#define CRV_BITS(first) (CRV_PARAM_TYPE_BITFIELD + (first))

// Columns are name, type, reserved, field offset, minimum, maximum, default, attributes and
// description. A row's position is its CRV_ROW_ number, so inserting or moving a row means
// renumbering those constants. The end row stops the loops that walk the table and must stay last.
// Attribute bits 12-15 name adapter families: 0x1A001 for Class contains 0xA000, which is
// CRV_PARAM_ATTR_FC with CRV_PARAM_ATTR_DHI23.
constinit const CrvParameterEntry CrvParameterTable[CRV_PARAM_TABLE_SIZE] = {
    {"AbortStatus", CRV_PARAM_TYPE_U8, 0, CRV_FIELD(AbortStatus), 0, 255, 2, 0x1F008,
     "Sets NT SRB ERR status for general Abort, def=SRB_STATUS_ABORTED (0x02)"},
    {"AutoMap", CRV_PARAM_TYPE_U8, 0, CRV_FIELD(AutoMap), 0, 3, 2, 0xF009,
     "Auto-Mapping Mode: 0: Disabled, 1: WWNN, 2: WWPN, 3: DID"},
    {"Class", CRV_BITS(CRV_OPTION_CLASS_SHIFT), 0, CRV_FIELD(optionWord), 2, 3, 3, 0x1A001,
     "Fibre Channel Class of Service, 2=Class 2, 3=Class 3"},
    {"CoalesceMsCnt", CRV_PARAM_TYPE_U8, 0, CRV_FIELD(CoalesceMsCnt), 0, 63, 0, 0x2E001,
     "Count (in milliseconds) prior to Posting an Interrupt Response"},
    {"CoalesceRspCnt", CRV_PARAM_TYPE_U8, 0, CRV_FIELD(CoalesceRspCnt), 0, 255, 8, 0x2E001,
     "I/O Response Count prior to Posting an Interrupt Response"},
    {"EnableAck0", CRV_BITS(CRV_OPTION_ENABLE_ACK0_SHIFT), 0, CRV_FIELD(optionWord), 0, 1, 1,
     0x2A001, "Enable ACK0 in class 2"},
    {"FrameSizeMSB", CRV_PARAM_TYPE_U8, 0, CRV_FIELD(FrameSizeMSB), 0, 8, 0, 0x2F009,
     "Limit Rcv Frame Size, 0=default(2048), 1=256, 2=512 ... 8=2048"},
    {"LinkTimeOut", CRV_PARAM_TYPE_U8, 0, CRV_FIELD(LinkTimeOut), 0, 255, 30, 0x1F009,
     "Time-out for Link-down prior to issuing SELECTION_TIMEOUT"},
    {"LinkSpeed", CRV_PARAM_TYPE_U32, 0, CRV_FIELD(LinkSpeed), 0, 256, 0, 0x3B001,
     "Force the link Speed"},
    {"LogErrors", CRV_PARAM_TYPE_U8, 0, CRV_FIELD(LogErrors), 0, 3, 3, 0x1F009,
     "Enable Events of varying severity to be Logged in System Event Log"},
    {"NodeTimeOut", CRV_PARAM_TYPE_U8, 0, CRV_FIELD(NodeTimeOut), 0, 255, 30, 0x1F009,
     "Time-out for unavailable node prior to issuing SELECTION_TIMEOUT"},
    {"QueueDepth", CRV_PARAM_TYPE_U32, 0, CRV_FIELD(QueueDepth), 1, 254, 32, 0x1F009,
     "Outstanding Requests on a per Lun or Target Basis (see QueueTarget)"},
    {"QueueTarget", CRV_PARAM_TYPE_U8, 0, CRV_FIELD(QueueTarget), 0, 1, 0, 0x1F009,
     "1=QueueDepth applies on a Per Target basis; 0=Per Lun Basis"},
    {"ScanDown", CRV_BITS(CRV_OPTION_SCAN_DOWN_SHIFT), 0, CRV_FIELD(optionWord), 0, 1, 1, 0xB001,
     "0=Scan FC-AL AL_PAs in Ascending Order; 1=Scan in Descending Order"},
    {"Topology", CRV_BITS(CRV_OPTION_TOPOLOGY_SHIFT), 0, CRV_FIELD(optionWord), 0, 3, 2, 0x3B001,
     "Topology: 0=Loop; 1=F_Port Fabric; 2=Loop then F_Port; 3=F_Port then Loop"},
    {"EnableFDMI", CRV_PARAM_TYPE_U8, 0, CRV_FIELD(EnableFDMI), 0, 2, 2, 0x2F009,
     "Enable FDMI on fabric: 0=Disabled; 1=FDMI-1; 2=FDMI-2"},
    {"EnableKeenSAN", CRV_PARAM_TYPE_U8, 0, CRV_FIELD(EnableKeenSAN), 0, 1, 0, 0x2B001,
     "Enable KEEN SAN: 0=Disabled; 1=Enabled"},
    {"TargetOption", CRV_PARAM_TYPE_U8, 0, CRV_FIELD(TargetOption), 0, 1, 0, 0xF009,
     "Enable target mode: 0: Disabled, 1: Enabled, Default = 0"},
    {"RmaDepth", CRV_PARAM_TYPE_U32, 0, CRV_FIELD(RmaDepth), 8, 64, 16, 0xF009,
     "Receive depth for remote management messaging"},
    {"TraceBufSiz", CRV_PARAM_TYPE_U32, 0, CRV_FIELD(TraceBufSiz), 250000, 2000000, 2000000, 0xF009,
     "Size of internal driver trace buffer"},
    {"NumElsContext", CRV_PARAM_TYPE_U32, 0, CRV_FIELD(NumElsContext), 32, 128, 64, 0xF008,
     "Maximum ELS request context pool size"},
    {"NumFcpContext", CRV_PARAM_TYPE_U32, 0, CRV_FIELD(NumFcpContext), 128, 2048, 512, 0xF008,
     "Maximum FCP request context pool size"},
    {"NumGenContext", CRV_PARAM_TYPE_U32, 0, CRV_FIELD(NumGenContext), 32, 256, 256, 0xF008,
     "Maximum general request context pool size"},
    {"UnavailStatus", CRV_PARAM_TYPE_U8, 0, CRV_FIELD(UnavailStatus), 0, 255, 14, 0x1F008,
     "Sets NT SRB ERR status for unavailable device, def=SRB_STATUS_BUS_RESET (0x0E)"},
    {"InitTimeOut", CRV_PARAM_TYPE_U8, 0, CRV_FIELD(InitTimeOut), 5, 60, 15, 0xF009,
     "Time-out for Hardware Initialize"},
    {"DhiMode", CRV_PARAM_TYPE_U8, 0, CRV_FIELD(DhiMode), 0, 3, 0, 0xE001,
     "Firmware level: 0:Auto, 2:DHI2 - remove all vports first, 3:DHI3"},
    {"ConfigScale", CRV_PARAM_TYPE_U8, 0, CRV_FIELD(ConfigScale), 0, 4, 4, 0x5001,
     "Config scale: 0: Minimized, 1: Typical, 2: FC Tape, 3: Benchmark, 4: ExtTrans"},
    {"ExternalDIF", CRV_BITS(CRV_OPTION_EXTERNAL_DIF_SHIFT), 0, CRV_FIELD(optionWord), 0, 1, 1,
     0x29001, "Enable External DIF"},
    {"EnableNPIV", CRV_PARAM_TYPE_U8, 0, CRV_FIELD(EnableNPIV), 0, 1, 1, 0xF009,
     "Enable NPIV: 0:Disabled - remove all vports first, 1:Enabled - require DHI3"},
    {"EnableAUTH", CRV_PARAM_TYPE_U8, 0, CRV_FIELD(EnableAUTH), 0, 1, 0, 0x2B001,
     "Enable Authentication: 0: Disabled: 1: Enabled"},
    {"EnableVelv", CRV_PARAM_TYPE_U8, 0, CRV_FIELD(EnableVelv), 0, 1, 0, 0xD001,
     "Enable Velvane: 0:Disabled: 1:Enabled"},
    {"VelvPriority", CRV_PARAM_TYPE_U8, 0, CRV_FIELD(VelvPriority), 0, 127, 0, 0x1D001,
     "Velvane CS_CTL Priority: See switch vendor admin guide"},
    {"EnableMDSD", CRV_PARAM_TYPE_U8, 0, CRV_FIELD(EnableMDSD), 0, 1, 0, 0x29001,
     "Enable switch diagnostic mode: 0:Disabled: 1:Enabled"},
    {"EnableNVME", CRV_PARAM_TYPE_U8, 0, CRV_FIELD(EnableNVME), 0, 1, 0, 0x9001,
     "Enable NVME: 0:Disabled: 1:Enabled"},
    {"NumNVMENode", CRV_PARAM_TYPE_U16, 0, CRV_FIELD(NumNVMENode), 8, 512, 16, 0x9001,
     "Maximum number of NVMe node"},
    {"NumNVMENS", CRV_PARAM_TYPE_U8, 0, CRV_FIELD(NumNVMENS), 8, 255, 8, 0x9001,
     "Maximum number of NameSpace per NVMe Subsystem"},
    {"NumNVMEIOQ", CRV_PARAM_TYPE_U8, 0, CRV_FIELD(NumNVMEIOQ), 4, 255, 16, 0x9001,
     "Maximum number of IO queues per NVMe Subsystem"},
    {"NVMEKATimeInt", CRV_PARAM_TYPE_U8, 0, CRV_FIELD(NVMEKATimeInt), 1, 12, 3, 0x9001,
     "NVMe Keep Alive Time Interval in number of 5 seconds"},
    {"PerPortTrace", CRV_PARAM_TYPE_U8, 0, CRV_FIELD(PerPortTrace), 0, 1, 0, 0x1F009,
     "Enable per-port driver tracing: 0: Disabled: 1: Enabled"},
    {"PciMaxRead", CRV_PARAM_TYPE_U32, 0, CRV_FIELD(PciMaxRead), 512, 4096, 2048, 0x2F008,
     "Maximum PCI DMA transfer length"},
    {"ExtTransferSize", CRV_PARAM_TYPE_U8, 0, CRV_FIELD(ExtTransferSize), 0, 3, 0, 0xF009,
     "Extended transfer size: 0 = 512Kbytes: 1 = 1Mbyte: 2 = 2Mbytes: 3 = 4Mbytes"},
    {"LimTransferSize", CRV_PARAM_TYPE_U8, 0, CRV_FIELD(LimTransferSize), 0, 3, 0, 0xF009,
     "Limited transfer size: 0: Default = port default: 1 = 64K: 2 = 128K: 3 = 256K"},
    {"SrbTimeout", CRV_PARAM_TYPE_U8, 0, CRV_FIELD(SrbTimeout), 0, 1, 0, 0x1F008,
     "Limits SRB timeout value to 60 seconds: 0: Disabled: 1: Enabled"},
    {"PersistLnkDn", CRV_PARAM_TYPE_U8, 0, CRV_FIELD(PersistLnkDn), 0, 1, 0, 0x2F008,
     "persistent keep the link down"},
    {"PerfMode", CRV_PARAM_TYPE_U16, 0, CRV_FIELD(PerfMode), 0, 65535, 4, 0xF009,
     "Internal use only"},
    {"AutoDelay", CRV_PARAM_TYPE_U8, 0, CRV_FIELD(AutoDelay), 0, 1, 1, 0x1D001,
     "Auto adjust delay multiplier: 0: disabled: 1 = enabled(default)"},
    {"MSIXMode", CRV_PARAM_TYPE_U8, 0, CRV_FIELD(MSIXMode), 0, 3, 0, 0x1D001,
     "MSIX targeting mode: 0: all: 1: half(default): 2: quarter: 3: eighth"},
    {"MaxEQDelay", CRV_PARAM_TYPE_U16, 0, CRV_FIELD(MaxEQDelay), 0, 512, 256, 0x1D001,
     "Maximum delay multiplier: Def: 256: Min: 0: Max: 512"},
    {"DbgMode", CRV_PARAM_TYPE_U16, 0, CRV_FIELD(DbgMode), 0, 65535, 0, 0x0, "Internal use Only"},
    {"DriverTraceMask", CRV_PARAM_TYPE_U32, 0, CRV_FIELD(DriverTraceMask), 0, 2147483647, 0,
     0x1F009, "Driver tracing mask on supported OS: 0:Disabled: 1:Error 4:Warning 8:Info"},
    {"BBCRecovery", CRV_PARAM_TYPE_U8, 0, CRV_FIELD(BBCRecovery), 0, 1, 1, 0x29001,
     "Enable BBCreditRecovery: 1: Default = enabled: 0 = disabled"},
    {"", CRV_PARAM_TYPE_END, 0, 0, 0, 0, 0, 0, ""},
};

namespace {

// Folds ASCII letters only and depends on no locale; other characters come back unchanged.
CHAR CrvLower(CHAR c) {
    return (c >= 'A' && c <= 'Z') ? (CHAR)(c - 'A' + 'a') : c;
}

BOOLEAN CrvIsBlank(CHAR c) {
    return c == ' ' || c == '\t';
}

// A blank ends a value just as ';' does, so whatever follows the blank in that entry is not looked
// at: "QueueDepth=32 x" still reads as 32.
BOOLEAN CrvIsValueEnd(CHAR c) {
    return c == '\0' || c == ' ' || c == '\t' || c == ';';
}

// Reads a decimal or 0x-prefixed hexadecimal value ending at the string's end, a blank, a
// tab or ';'. FALSE for a malformed value or one that does not fit 32 bits.
BOOLEAN CrvParseNumber(PCSTR p, PULONG Value) {
    ULONG value = 0;
    ULONG digits = 0;
    // p[1] is read only after p[0] proved to be '0', so the test cannot run past the terminator of
    // an empty string.
    if (p[0] == '0' && CrvLower(p[1]) == 'x') {
        for (p += 2; !CrvIsValueEnd(*p); p++) {
            CHAR c = CrvLower(*p);
            ULONG d;
            if (c >= '0' && c <= '9') {
                d = (ULONG)(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                d = (ULONG)(c - 'a' + 10);
            } else {
                return FALSE;
            }
            // Another hexadecimal digit shifts the value left by four bits, so anything above
            // 0x0FFFFFFF would lose its top bits. Leading zeros do no harm, because the value is
            // checked and not the number of digits.
            if (value > 0x0FFFFFFFU) {
                return FALSE;
            }
            value = value * 16 + d;
            digits++;
        }
    } else {
        for (; !CrvIsValueEnd(*p); p++) {
            if (*p < '0' || *p > '9') {
                return FALSE;
            }
            ULONG d = (ULONG)(*p - '0');
            // The limit is rearranged so that the test itself cannot overflow. For 4294967295 the
            // last step has value 429496729 and d 5; (0xFFFFFFFF - 5) / 10 is 429496729, so it
            // passes. With d 6 the quotient is 429496728 and the number is refused.
            if (value > (0xFFFFFFFFU - d) / 10) {
                return FALSE;
            }
            value = value * 10 + d;
            digits++;
        }
    }
    // Catches a bare "0x", which leaves the loop without reading a digit. On each FALSE return the
    // caller's variable stays unwritten.
    if (digits == 0) {
        return FALSE;
    }
    *Value = value;
    return TRUE;
}

// Width of a bit field, from its row's maximum.
ULONG CrvBitFieldWidth(ULONG Maximum) {
    // The width has to cover the row's maximum and agree with the masks of the option word.
    // EnableAck0 has maximum 1 and takes one bit; Class and Topology have maximum 3 and take two.
    // Store and load both use this width, so they touch the same bits.
    if (Maximum <= 1) {
        return 1;
    }
    if (Maximum <= 3) {
        return 2;
    }
    if (Maximum <= 7) {
        return 3;
    }
    if (Maximum < 16) {
        return 4;
    }
    return 1;
}

// The plain types are the small numbers 1 to 4, so the top bit alone tells the two kinds apart.
BOOLEAN CrvIsBitField(ULONG Type) {
    return (Type & CRV_PARAM_TYPE_BITFIELD) != 0;
}

// Falls back to the table offset while the slot pointer is still null, so a parse can run before
// CrvStorUtilInitParamSlots. Both ways give the same address. The fallback relies on unset slots
// holding null.
PVOID CrvRowField(CrvDeviceExtension* Adapter, ULONG Row) {
    PVOID field = Adapter->parameterSlots[Row].field;
    return field != nullptr ? field : (PVOID)((PUCHAR)Adapter + CrvParameterTable[Row].field);
}

// A status byte whose status part (low six bits) is pending (0) or success (1) would
// complete failed or aborted commands as good ones; such values are not accepted.
BOOLEAN CrvIsValueAccepted(ULONG Row, ULONG Value) {
    const CrvParameterEntry* entry = &CrvParameterTable[Row];
    // Both bounds are inclusive. CRV_PARAM_NOT_FOUND lies above every row's maximum, the largest
    // being 2147483647, so an absent value is refused here without a test of its own.
    if (Value < entry->minimum || Value > entry->maximum) {
        return FALSE;
    }
    // The range 0-255 of these two rows would let such values through. For example 129 (0x81) is
    // in range, but its low six bits are 1, so it is refused. The defaults 2 and 14 pass.
    if (Row == CRV_ROW_ABORT_STATUS || Row == CRV_ROW_UNAVAIL_STATUS) {
        ULONG status = Value & 0x3F;
        if (status == 0 || status == 1) {
            return FALSE;
        }
    }
    return TRUE;
}

// Value must already have passed CrvIsValueAccepted or be the row's default. It is not masked
// here, so in a bit field a value that is too large would spill into the neighbouring parameters.
void CrvStoreField(PVOID Field, const CrvParameterEntry* Entry, ULONG Value) {
    if (CrvIsBitField(Entry->type)) {
        ULONG first = Entry->type & ~CRV_PARAM_TYPE_BITFIELD;
        // For Topology first is 8 and the width is 2, giving the mask 0x300. Storing 2 clears
        // those bits and sets 0x200, while the other parameters in the word keep theirs. The word
        // is read, changed and written back without a lock, so callers must not run two stores on
        // one adapter at once.
        ULONG mask = ((1U << CrvBitFieldWidth(Entry->maximum)) - 1) << first;
        PULONG word = (PULONG)Field;
        *word = (*word & ~mask) | (Value << first);
        return;
    }
    // The row's type, not the declared type of the field, decides how many bytes are written. A
    // type that does not match its field would overwrite the bytes next to it or leave some of
    // them stale.
    switch (Entry->type) {
        case CRV_PARAM_TYPE_U8:
            *(PUCHAR)Field = (UCHAR)Value;
            break;
        case CRV_PARAM_TYPE_U16:
            *(PUSHORT)Field = (USHORT)Value;
            break;
        case CRV_PARAM_TYPE_U32:
            *(PULONG)Field = Value;
            break;
        default:
            break;
    }
}

// The inverse of CrvStoreField, reading the same width or bits that it writes.
ULONG CrvLoadField(const void* Field, const CrvParameterEntry* Entry) {
    if (CrvIsBitField(Entry->type)) {
        ULONG first = Entry->type & ~CRV_PARAM_TYPE_BITFIELD;
        // This mask is not shifted, unlike the one in the store, because the word is shifted down
        // first. An option word with 0x200 set gives (0x200 >> 8) & 3 = 2 for Topology.
        ULONG mask = (1U << CrvBitFieldWidth(Entry->maximum)) - 1;
        return (*(const ULONG*)Field >> first) & mask;
    }
    switch (Entry->type) {
        case CRV_PARAM_TYPE_U8:
            return *(const UCHAR*)Field;
        case CRV_PARAM_TYPE_U16:
            return *(const USHORT*)Field;
        case CRV_PARAM_TYPE_U32:
            return *(const ULONG*)Field;
        default:
            return 0;
    }
}

}  // namespace

// Entries are separated by ';', and the first one with the right name and a nonempty value decides
// the result. In "LinkSpeed=8; QueueDepth = 0x20" a search for QueueDepth fails on the first
// entry, skips past the ';' and the blank, matches the name, steps over the blanks around '=' and
// returns 32.
ULONG CrvStorUtilScanParameter(PCSTR String, PCSTR Name) {
    if (String == nullptr || Name == nullptr) {
        return CRV_PARAM_NOT_FOUND;
    }
    ULONG nameLength = 0;
    // A table name may fill all 16 characters without a NUL, so the length is bounded by the array
    // size.
    while (nameLength < CRV_PARAM_NAME_LENGTH && Name[nameLength] != '\0') {
        nameLength++;
    }
    // An empty name would match the start of any entry. A name longer than the string cannot occur
    // in it, which also settles the empty string.
    if (nameLength == 0 || nameLength > CrvSanityStrLen(String)) {
        return CRV_PARAM_NOT_FOUND;
    }
    PCSTR p = String;
    for (;;) {
        while (CrvIsBlank(*p)) {
            p++;
        }
        if (*p == '\0') {
            return CRV_PARAM_NOT_FOUND;
        }
        ULONG matched = 0;
        while (matched < nameLength && p[matched] != '\0' &&
               CrvLower(p[matched]) == CrvLower(Name[matched])) {
            matched++;
        }
        PCSTR q = p + matched;
        // Blanks are skipped only after the full name matched, so that the character tested next
        // is the one that must be '='.
        if (matched == nameLength) {
            while (CrvIsBlank(*q)) {
                q++;
            }
        }
        // The '=' test rejects names that merely begin with the wanted one: in "QueueDepthX=1" q
        // stops at 'X'. The skip starts again from p, the beginning of the entry, and runs to its
        // ';', so a name in the middle of an entry is not found.
        if (matched != nameLength || *q != '=') {
            while (*p != '\0' && *p != ';') {
                p++;
            }
            if (*p == '\0') {
                return CRV_PARAM_NOT_FOUND;
            }
            p++;
            continue;
        }
        q++;
        while (CrvIsBlank(*q)) {
            q++;
        }
        // Nothing follows the '=', so no later entry can supply a value either.
        if (*q == '\0') {
            return CRV_PARAM_NOT_FOUND;
        }
        if (*q == ';') {
            p = q + 1;  // empty value: a later entry of the same name may still supply one
            continue;
        }
        ULONG value;
        // A malformed value ends the search, and later entries of the same name are not tried. The
        // result shares its range with the not-found marker, so a row's maximum must stay below
        // 0xFFFFFFFF.
        return CrvParseNumber(q, &value) ? value : CRV_PARAM_NOT_FOUND;
    }
}

// How a parse treats a row: absent rows keep their value or get the default, refused values
// (out of range or malformed) keep the value or get the default.
enum CrvParseMode { CrvParseAll, CrvParseOnlyPresent, CrvParseImport };

// Scans the whole string once for each row, so the order of entries does not matter and names that
// are not in the table are ignored. An accepted or default value goes to both the slot and the
// live field, and the value table is rebuilt at the end.
static void CrvParseRows(CrvDeviceExtension* Adapter, PCSTR String, CrvParseMode Mode) {
    // With a null or empty string every row counts as absent. CrvParseAll then loads all defaults,
    // while the other two modes change no field.
    BOOLEAN haveString = String != nullptr && String[0] != '\0';
    for (ULONG row = 0;
         row < CRV_PARAM_TABLE_SIZE && CrvParameterTable[row].type != CRV_PARAM_TYPE_END; row++) {
        const CrvParameterEntry* entry = &CrvParameterTable[row];
        ULONG value =
            haveString ? CrvStorUtilScanParameter(String, entry->name) : CRV_PARAM_NOT_FOUND;
        if (Mode == CrvParseImport && value == CRV_PARAM_NOT_FOUND) {
            continue;
        }
        // With "QueueDepth=300" the value exceeds the maximum of 254. CrvParseOnlyPresent leaves
        // the row as it was, and the other modes store the default of 32.
        if (!CrvIsValueAccepted(row, value)) {
            if (Mode == CrvParseOnlyPresent) {
                continue;
            }
            value = entry->defaultValue;
        }
        // The slot keeps the outcome of the parse, and the field is what the value table is read
        // from. Code that later changes the field directly does not update the slot.
        Adapter->parameterSlots[row].value = value;
        CrvStoreField(CrvRowField(Adapter, row), entry, value);
    }
    // Must follow the loop, since it copies from the fields just stored. It also runs when no row
    // changed.
    CrvStorUtilUpdateParamValues(Adapter);
}

void CrvStorUtilParseParameters(CrvDeviceExtension* Adapter, PCSTR String, BOOLEAN OnlyPresent) {
    CrvParseRows(Adapter, String, OnlyPresent ? CrvParseOnlyPresent : CrvParseAll);
}

void CrvStorUtilImportParameters(CrvDeviceExtension* Adapter, PCSTR String) {
    CrvParseRows(Adapter, String, CrvParseImport);
}

void CrvStorUtilUpdateParamValues(CrvDeviceExtension* Adapter) {
    for (ULONG row = 0;
         row < CRV_PARAM_TABLE_SIZE && CrvParameterTable[row].type != CRV_PARAM_TYPE_END; row++) {
        // Reading the field instead of the slot brings in changes made to the record outside the
        // parser. The entry of the end row is not touched by this loop.
        ULONG value = CrvLoadField(CrvRowField(Adapter, row), &CrvParameterTable[row]);
        CrvStorUtilCopyParamRow(row, &Adapter->parameterValues[row], value);
    }
}

// Row is used as an index without a check, so the caller must keep it below CRV_PARAM_TABLE_SIZE.
void CrvStorUtilCopyParamRow(ULONG Row, CrvParameterValue* Entry, ULONG Value) {
    const CrvParameterEntry* row = &CrvParameterTable[Row];
    Entry->index = Row;
    Entry->value = Value;
    Entry->minimum = row->minimum;
    Entry->maximum = row->maximum;
    Entry->defaultValue = row->defaultValue;
    // The 32-bit attributes are split into two halves: 0x1F008 becomes 0xF008 in the low part and
    // 1 in the high part.
    Entry->attributesLow = (USHORT)(row->attributes & 0xFFFF);
    Entry->attributesHigh = (USHORT)(row->attributes >> 16);
    // Copies the whole fixed-size array, including the zero padding after the text, so no bytes of
    // an earlier description remain.
    RtlCopyMemory(Entry->description, row->description, CRV_PARAM_DESCRIPTION_LENGTH);
}

void CrvStorUtilInitParamTable(CrvParameterValue* Table) {
    // Covers the end row's entry too, which CrvStorUtilUpdateParamValues does not fill. Only the
    // indexes are written; the other members keep what they held.
    for (ULONG i = 0; i < CRV_PARAM_TABLE_SIZE; i++) {
        Table[i].index = i;
    }
}

ULONG CrvStorUtilGetParamValue(const CrvParameterValue* Table, ULONG Row) {
    // The bound is the table size, so row 51, the end row, is still read from the table; 0 is
    // returned from row 52 on. A 0 can also be a real value.
    return Row < CRV_PARAM_TABLE_SIZE ? Table[Row].value : 0;
}

void CrvStorUtilInitParamSlots(CrvDeviceExtension* Adapter) {
    ULONG row = 0;
    for (; row < CRV_PARAM_TABLE_SIZE && CrvParameterTable[row].type != CRV_PARAM_TYPE_END; row++) {
        // The cast to a byte pointer makes the table's offset count in bytes instead of whole
        // adapter records.
        Adapter->parameterSlots[row].field = (PUCHAR)Adapter + CrvParameterTable[row].field;
    }
    // The loop stops on the end row, so row now equals the number of real parameters, 51. The
    // count is driver-wide, and each adapter writes the same number because they share the table.
    CrvDriver.parameterRowCount = row;
}

// Has to run before CrvStorUtilImportParameters, because it compares the string with the live
// EnableNPIV field, which the import may already have set to 0.
ULONG CrvStorUtilCheckParam(CrvDeviceExtension* Adapter, PCSTR String) {
    // The import is judged by what it would do: any form that sets EnableNPIV to 0 counts.
    ULONG switchesOff = CrvStorUtilScanParameter(String, "EnableNPIV") == 0 ? 1 : 0;
    ULONG vports = CrvVirtualCountVports(Adapter);
    CrvDebugTraceAdapter(Adapter,
                         "CrvStorUtilCheckParam: StrCompare:%x EnableNPIV:%x VportCount:%x\n",
                         switchesOff, Adapter->EnableNPIV, vports);
    // All three conditions are needed: turning NPIV off is allowed when it is already off or when
    // no virtual port exists. If EnableNPIV is absent the scan returns CRV_PARAM_NOT_FOUND, not 0,
    // and the import is let through.
    if (switchesOff && Adapter->EnableNPIV && vports != 0) {
        CrvDebugTraceAdapter(Adapter,
                             "CrvStorUtilCheckParam: Cannot change EnableNPIV=1 parameter\n");
        return 2;
    }
    return 0;
}
