// Event codes: severity lookup, software tracing, the lock-free event ring of the adapter
// record and its drain to the system event log. Writers run at any IRQL up to device level;
// the drain runs in the one-second timer at DISPATCH and writes the event log outside every
// lock. The texts are in crvcna_events.mc.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/os_services.h"

namespace {

// The severity values 1, 4 and 8 are single bits, so a row's severity can be tested directly
// against DriverTraceMask.
struct CrvEventSeverity {
    USHORT code;
    UCHAR severity;
};

// The codes of the message table with the severity CrvStorEventLog gives them.
constexpr CrvEventSeverity CrvEventSeverities[] = {
    {1, CRV_EVENT_SEVERITY_ERROR},      {2, CRV_EVENT_SEVERITY_WARNING},
    {3, CRV_EVENT_SEVERITY_INFO},       {100, CRV_EVENT_SEVERITY_ERROR},
    {101, CRV_EVENT_SEVERITY_INFO},     {102, CRV_EVENT_SEVERITY_INFO},
    {103, CRV_EVENT_SEVERITY_INFO},     {104, CRV_EVENT_SEVERITY_INFO},
    {105, CRV_EVENT_SEVERITY_INFO},     {112, CRV_EVENT_SEVERITY_INFO},
    {114, CRV_EVENT_SEVERITY_INFO},     {115, CRV_EVENT_SEVERITY_ERROR},
    {128, CRV_EVENT_SEVERITY_INFO},     {129, CRV_EVENT_SEVERITY_WARNING},
    {130, CRV_EVENT_SEVERITY_ERROR},    {202, CRV_EVENT_SEVERITY_INFO},
    {204, CRV_EVENT_SEVERITY_INFO},     {214, CRV_EVENT_SEVERITY_INFO},
    {215, CRV_EVENT_SEVERITY_INFO},     {225, CRV_EVENT_SEVERITY_INFO},
    {229, CRV_EVENT_SEVERITY_INFO},     {230, CRV_EVENT_SEVERITY_WARNING},
    {232, CRV_EVENT_SEVERITY_INFO},     {235, CRV_EVENT_SEVERITY_INFO},
    {236, CRV_EVENT_SEVERITY_INFO},     {238, CRV_EVENT_SEVERITY_INFO},
    {239, CRV_EVENT_SEVERITY_INFO},     {240, CRV_EVENT_SEVERITY_ERROR},
    {256, CRV_EVENT_SEVERITY_INFO},     {260, CRV_EVENT_SEVERITY_INFO},
    {262, CRV_EVENT_SEVERITY_INFO},     {310, CRV_EVENT_SEVERITY_ERROR},
    {311, CRV_EVENT_SEVERITY_ERROR},    {326, CRV_EVENT_SEVERITY_INFO},
    {400, CRV_EVENT_SEVERITY_INFO},     {401, CRV_EVENT_SEVERITY_INFO},
    {405, CRV_EVENT_SEVERITY_INFO},     {406, CRV_EVENT_SEVERITY_INFO},
    {407, CRV_EVENT_SEVERITY_WARNING},  {436, CRV_EVENT_SEVERITY_ERROR},
    {442, CRV_EVENT_SEVERITY_ERROR},    {446, CRV_EVENT_SEVERITY_ERROR},
    {454, CRV_EVENT_SEVERITY_ERROR},    {458, CRV_EVENT_SEVERITY_INFO},
    {460, CRV_EVENT_SEVERITY_INFO},     {463, CRV_EVENT_SEVERITY_ERROR},
    {701, CRV_EVENT_SEVERITY_WARNING},  {703, CRV_EVENT_SEVERITY_WARNING},
    {713, CRV_EVENT_SEVERITY_WARNING},  {714, CRV_EVENT_SEVERITY_WARNING},
    {716, CRV_EVENT_SEVERITY_INFO},     {729, CRV_EVENT_SEVERITY_ERROR},
    {730, CRV_EVENT_SEVERITY_ERROR},    {734, CRV_EVENT_SEVERITY_ERROR},
    {737, CRV_EVENT_SEVERITY_ERROR},    {747, CRV_EVENT_SEVERITY_WARNING},
    {748, CRV_EVENT_SEVERITY_WARNING},  {749, CRV_EVENT_SEVERITY_WARNING},
    {1302, CRV_EVENT_SEVERITY_WARNING}, {1303, CRV_EVENT_SEVERITY_INFO},
    {1305, CRV_EVENT_SEVERITY_INFO},    {1306, CRV_EVENT_SEVERITY_ERROR},
    {1400, CRV_EVENT_SEVERITY_ERROR},   {1401, CRV_EVENT_SEVERITY_ERROR},
    {1800, CRV_EVENT_SEVERITY_ERROR},   {1801, CRV_EVENT_SEVERITY_ERROR},
    {1802, CRV_EVENT_SEVERITY_ERROR},   {1803, CRV_EVENT_SEVERITY_INFO},
    {1804, CRV_EVENT_SEVERITY_INFO},    {1900, CRV_EVENT_SEVERITY_INFO},
    {1901, CRV_EVENT_SEVERITY_INFO},    {1902, CRV_EVENT_SEVERITY_INFO},
    {1903, CRV_EVENT_SEVERITY_INFO},    {1904, CRV_EVENT_SEVERITY_INFO},
    {1905, CRV_EVENT_SEVERITY_INFO},    {2000, CRV_EVENT_SEVERITY_INFO},
    {2001, CRV_EVENT_SEVERITY_INFO},    {2002, CRV_EVENT_SEVERITY_INFO},
    {2003, CRV_EVENT_SEVERITY_INFO},    {3000, CRV_EVENT_SEVERITY_INFO},
    {3001, CRV_EVENT_SEVERITY_INFO},    {3002, CRV_EVENT_SEVERITY_INFO},
    {3003, CRV_EVENT_SEVERITY_INFO},    {3004, CRV_EVENT_SEVERITY_INFO},
    {3005, CRV_EVENT_SEVERITY_INFO},    {3006, CRV_EVENT_SEVERITY_INFO},
    {4000, CRV_EVENT_SEVERITY_INFO},    {4001, CRV_EVENT_SEVERITY_INFO},
};
// The count is fixed here on purpose: a new row needs this number, the message table and the 88
// expected by event_log_test.cpp changed together.
static_assert(sizeof(CrvEventSeverities) / sizeof(CrvEventSeverities[0]) == 88);

// A value other than warning or information, a combination of bits included, falls to the error
// prefix. The prefix sits in the top two bits of the id, clear of the 16-bit code.
ULONG CrvEventPrefix(ULONG Severity) {
    switch (Severity) {
        case CRV_EVENT_SEVERITY_WARNING:
            return CRV_EVENT_PREFIX_WARNING;
        case CRV_EVENT_SEVERITY_INFO:
            return CRV_EVENT_PREFIX_INFO;
        default:
            return CRV_EVENT_PREFIX_ERROR;
    }
}

}  // namespace

// Linear search over the table. The whole ULONG is compared, so a code above 0xFFFF matches no row
// and counts as an error.
ULONG CrvStorGetEventSeverity(ULONG Code) {
    for (const CrvEventSeverity& entry : CrvEventSeverities) {
        if (entry.code == Code) {
            return entry.severity;
        }
    }
    return CRV_EVENT_SEVERITY_ERROR;
}

void CrvStorEventLog(CrvDeviceExtension* Adapter, ULONG Code, ULONG Argument1, ULONG Argument2,
                     ULONG Argument3, ULONG Argument4) {
    ULONG severity = CrvStorGetEventSeverity(Code);
    // Tracing comes before the adapter and mask tests, so a code is traced even with
    // DriverTraceMask 0 or without an adapter.
    CrvStorTraceEventCode(Adapter, Code, severity, Argument1, Argument2, Argument3, Argument4);
    // The null test has to stay here because CrvStorUtilLogEvent dereferences Adapter at once.
    // Mask 0 is only a short cut; the test of the single severity bit is made there.
    if (Adapter != nullptr && Adapter->DriverTraceMask != 0) {
        CrvStorUtilLogEvent(Adapter, severity, Code, Argument1, Argument2, Argument3, Argument4);
    }
}

void CrvStorUtilLogEvent(CrvDeviceExtension* Adapter, ULONG Severity, ULONG Code, ULONG Argument1,
                         ULONG Argument2, ULONG Argument3, ULONG Argument4) {
    // Mask 4 lets a warning through (4 & 4) and turns away an error (4 & 1 = 0) and information (4
    // & 8 = 0).
    if ((Adapter->DriverTraceMask & Severity) == 0) {
        return;
    }
    // Code 701 as a warning gives 0x2BD | 0x80000000 = 0x800002BD. Cutting the code to 16 bits
    // keeps it out of the prefix and leaves bits 16 to 29 clear, so an id can equal neither the
    // free nor the claimed value.
    ULONG messageId = (Code & 0xFFFF) | CrvEventPrefix(Severity);
    // There is no head or tail index: each writer searches from slot 0. Slot order therefore
    // matches arrival order only while no slot is freed in between.
    for (ULONG i = 0; i < CRV_EVENT_RING_SLOTS; i++) {
        CrvEventLogEntry* slot = &Adapter->eventRing[i];
        // A plain read that cheaply skips taken and claimed slots; the compare-exchange below
        // decides who owns a free one.
        if (slot->messageId != CRV_EVENT_SLOT_FREE) {
            continue;
        }
        // Claim the slot, fill it, publish the id last: the drain never sees half an entry.
        if ((ULONG)InterlockedCompareExchange((volatile LONG*)&slot->messageId,
                                              (LONG)CRV_EVENT_SLOT_CLAIMED,
                                              (LONG)CRV_EVENT_SLOT_FREE) != CRV_EVENT_SLOT_FREE) {
            // Another writer took the slot between the read and the exchange. The search moves on
            // instead of retrying, so no writer ever waits for another.
            continue;
        }
        slot->arguments[0] = Argument1;
        slot->arguments[1] = Argument2;
        slot->arguments[2] = Argument3;
        slot->arguments[3] = Argument4;
        // The interlocked exchange is also a full barrier: the four arguments are visible to other
        // processors before the id that announces them.
        InterlockedExchange((volatile LONG*)&slot->messageId, (LONG)messageId);
        return;
    }
}

// Works in two passes: the first copies and frees the slots, the second makes the slower event-log
// calls, so writers get their slots back early. Only one drain may run on an adapter at a time,
// because a published id is read here and not claimed.
void CrvStorUtilFlushEventLog(CrvDeviceExtension* Adapter) {
    // 50 entries of 20 bytes put 1000 bytes on the kernel stack; keep that in mind before raising
    // CRV_EVENT_RING_SLOTS. Each slot is visited once, so count cannot pass the end even when
    // writers refill freed slots meanwhile.
    CrvEventLogEntry pending[CRV_EVENT_RING_SLOTS];
    ULONG count = 0;
    for (ULONG i = 0; i < CRV_EVENT_RING_SLOTS; i++) {
        CrvEventLogEntry* slot = &Adapter->eventRing[i];
        // Comparing with 0 and storing 0 never changes the value: this is an atomic read with a
        // barrier, so the arguments read afterwards belong to the id.
        ULONG id = (ULONG)InterlockedCompareExchange((volatile LONG*)&slot->messageId, 0, 0);
        if (id == CRV_EVENT_SLOT_FREE || id == CRV_EVENT_SLOT_CLAIMED) {
            continue;
        }
        pending[count].messageId = id;
        for (ULONG a = 0; a < 4; a++) {
            pending[count].arguments[a] = slot->arguments[a];
            // Clearing must come before the slot is freed below; afterwards a writer may already
            // be filling the same arguments.
            slot->arguments[a] = 0;
        }
        count++;
        InterlockedExchange((volatile LONG*)&slot->messageId, (LONG)CRV_EVENT_SLOT_FREE);
    }
    for (ULONG i = 0; i < count; i++) {
        CrvSanityLogSystemEvent(Adapter, pending[i].messageId, pending[i].arguments[0],
                                pending[i].arguments[1], pending[i].arguments[2],
                                pending[i].arguments[3]);
    }
}

void CrvSanityLogSystemEvent(CrvDeviceExtension* Adapter, ULONG MessageId, ULONG Argument1,
                             ULONG Argument2, ULONG Argument3, ULONG Argument4) {
    if (Adapter == nullptr) {
        return;
    }
    // Five insertion strings: the adapter name, then the four arguments (at most 8 digits).
    WCHAR strings[5][16];
    // "Port" plus at most eight hexadecimal digits and the terminator takes 13 characters, so both
    // buffers of 16 have room.
    CHAR narrow[16];
    ULONG values[4] = {Argument1, Argument2, Argument3, Argument4};
    CrvSanityFormatString(narrow, sizeof(narrow), "Port%x", CrvStorGetAdapterInstance(Adapter));
    // The + 1 takes the terminating zero along into the wide string.
    CrvSanityAnsiToWide(strings[0], narrow, CrvSanityStrLen(narrow) + 1);
    for (ULONG i = 0; i < 4; i++) {
        // The limit 9 is eight digits and the terminator, enough for 0xFFFFFFFF.
        CrvSanityFormatString(narrow, 9, "%x", values[i]);
        CrvSanityAnsiToWide(strings[i + 1], narrow, CrvSanityStrLen(narrow) + 1);
    }
    PWSTR list[5] = {strings[0], strings[1], strings[2], strings[3], strings[4]};

    STOR_LOG_EVENT_DETAILS details;
    RtlZeroMemory(&details, sizeof(details));
    details.InterfaceRevision = STOR_CURRENT_LOG_INTERFACE_REVISION;
    details.Size = sizeof(details);
    details.EventAssociation = StorEventAdapterAssociation;
    // FALSE marks ErrorCode as an id of this driver's own message table, not one of Storport's
    // codes.
    details.StorportSpecificErrorCode = FALSE;
    details.ErrorCode = MessageId;
    details.UniqueId = 0;
    details.DumpDataSize = 0;
    details.DumpData = nullptr;
    // Must equal the number of pointers in list. The first string, the adapter name, is what the
    // message texts call %2, and the arguments follow as %3 to %6.
    details.StringCount = 5;
    details.StringList = list;
    ULONG maximumSize = 0;
    StorPortLogSystemEvent(Adapter, &details, &maximumSize);
}
