// Read Diagnostic Parameters: the check of a received RDP request and the accept built from the
// transceiver's SFF-8472 pages 0xA0 and 0xA2 and the link error counters, which the DHI-4 port
// timer reads once for all queued requests. Under the adapter lock (the ELS completion path and
// the port timer).
#include <fcbytes.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"
#include "crvstor/hostif/port_object.h"

namespace {

// The work falls into a request side, a read chain and an answer side. FcPortElsRdpHandler
// validates a request, keeps its first word in the context's response area and queues the context.
// The completions at the end read page 0xA0, then page 0xA2, then the link status; a failure at
// any step stops the chain with its own status. FcPortElsRdpResponse builds one accept by
// appending descriptors: each builder writes at the place it is given and returns its size, or 0
// when it leaves the descriptor out. The builders do not check for room, so the buffer must hold
// the largest possible accept.
#define RDP_REQUEST_LENGTH 20
#define RDP_DESC_LIST_LENGTH 12
#define RDP_NPORT_ID_TAG 3
#define RDP_NPORT_ID_LENGTH 4
// Both the length a page read must return and the span that the word reversal covers.
#define RDP_PAGE_SIZE 256
#define RDP_PORT_TYPE_WORD 0x40000000U
#define RDP_FEC_VALID 0x20000000U  // READ_LNK_STAT word 1 bit 29
#define FC_RDP_REJECT_REASON 0x09

// The accept with every descriptor: header, request information, SFP, speed, link errors, two
// port names, FEC, buffer credit, five optical elements, optical product data.
#define RDP_ACC_MAX (8 + 12 + 20 + 12 + 36 + 2 * 24 + 16 + 20 + 5 * 20 + 68)
// The sum is 340. Descriptors are written before the total is compared with the buffer size, so a
// new one must be added to this sum and the buffer enlarged with it.
static_assert(RDP_ACC_MAX == FC_ELS_RESPONSE_SIZE);

#define RDP_TAG_REQUEST_INFO 0x00000001U
#define RDP_TAG_SFP 0x00010000U
#define RDP_TAG_PORT_SPEED 0x00010001U
#define RDP_TAG_LINK_ERRORS 0x00010002U
#define RDP_TAG_PORT_NAMES 0x00010003U
#define RDP_TAG_FEC 0x00010005U
#define RDP_TAG_BUFFER_CREDIT 0x00010006U
#define RDP_TAG_OPTICAL_ELEMENT 0x00010007U
#define RDP_TAG_OPTICAL_PRODUCT 0x00010008U

// Page 0xA2 offsets.
#define RDP_A2_DIAGNOSTICS 96  // temperature, voltage, TX bias, TX power, RX power (u16 each)
#define RDP_A2_ALARM_FLAGS 112
#define RDP_A2_WARNING_FLAGS 116

// Writes the descriptor header at Place; the descriptor's size.
ULONG RdpHeader(PUCHAR Place, ULONG Tag, ULONG Length) {
    // The length on the wire leaves out the 8 header bytes, while the return value includes them:
    // Length 12 gives 20.
    FcWriteBe32(Place, 0, Tag);
    FcWriteBe32(Place, 4, Length);
    return Length + 8;
}

void RdpWriteBe16(PUCHAR Place, ULONG Offset, USHORT Value) {
    Place[Offset] = (UCHAR)(Value >> 8);
    Place[Offset + 1] = (UCHAR)Value;
}

// Works in place, turning 11 22 33 44 into 44 33 22 11. A second run restores the old order, so a
// page must be reversed exactly once after it is read.
void RdpReverseWords(PUCHAR Page) {
    for (ULONG i = 0; i < RDP_PAGE_SIZE; i += 4) {
        PUCHAR b = Page + i;
        UCHAR t0 = b[0], t1 = b[1];
        b[0] = b[3];
        b[1] = b[2];
        b[2] = t1;
        b[3] = t0;
    }
}

BaseDiscoveryObject* RdpBase(PortObject* Port) {
    return Port->baseObject != nullptr ? Port->baseObject->f.baseDiscovery : nullptr;
}

// A true result also proves that RdpBase is not null, which the callers rely on when they read
// fabricServiceParams.
BOOLEAN RdpOnFabric(PortObject* Port) {
    BaseDiscoveryObject* base = RdpBase(Port);
    return (BOOLEAN)(base != nullptr && base->shared.fabricLoggedIn && !base->shared.loop);
}

// One optical element: thresholds at A2 Threshold (four u16), the element type, and the alarm
// and warning bits that flag it (high in AlarmHigh, low in AlarmLow, the same bits of the
// warning word).
ULONG RdpOpticalElement(PortObject* Port, PUCHAR Place, const UCHAR* PageA2, ULONG Threshold,
                        UCHAR Element, USHORT HighBit, USHORT LowBit) {
    // The bits come from the port and not from PageA2, so Dhi4AbAddRdpFlags must have run before
    // any optical element is built.
    USHORT alarms = Dhi4AbGetRdpAlarms(Port);
    USHORT warnings = Dhi4AbGetRdpWarnings(Port);
    ULONG size = RdpHeader(Place, RDP_TAG_OPTICAL_ELEMENT, 12);
    // The thresholds are copied as they stand, because a page in SFF-8472 order is already
    // big-endian like the wire.
    CrvSanityMemCopy(Place + 8, PageA2 + Threshold, 8);
    UCHAR flags = 0;
    // Alarms fill bits 3 and 2, warnings bits 1 and 0. For temperature, 0x80 set in both words
    // gives 8 | 2 = 0x0A.
    flags |= (alarms & HighBit) ? 8 : 0;
    flags |= (alarms & LowBit) ? 4 : 0;
    flags |= (warnings & HighBit) ? 2 : 0;
    flags |= (warnings & LowBit) ? 1 : 0;
    // Element and flags are the outer bytes of one word. Bytes 17 and 18 are not written and rely
    // on the caller having zeroed the buffer.
    Place[16] = Element;
    Place[19] = flags;
    return size;
}

}  // namespace

ULONG FcPortRdpSfpDescriptor(PUCHAR Place, const UCHAR* PageA0, const UCHAR* PageA2) {
    ULONG size = RdpHeader(Place, RDP_TAG_SFP, 12);
    CrvSanityMemCopy(Place + 8, PageA2 + RDP_A2_DIAGNOSTICS, 10);
    USHORT flags = 0;
    // The shortwave codes are tested first and win if a longwave code is set as well.
    if ((PageA0[7] & 0x04) != 0 || (PageA0[8] & 0x60) != 0) {
        flags = 1;
    } else if ((PageA0[7] & 0x02) != 0) {
        // The wavelength is big-endian in nanometres: 05 1E is 1310 and gives 2, 06 0E is 1550 and
        // gives 3. Any other longwave value leaves the field 0.
        USHORT wavelength = (USHORT)((PageA0[60] << 8) | PageA0[61]);
        flags = wavelength == 1310 ? 2 : (wavelength == 1550 ? 3 : 0);
    }
    // Connector code 7 is LC, and identifier 3 below is SFP. These bits are added to the optics
    // field, so a shortwave SFP with an LC connector ends as 0x51.
    if (PageA0[2] == 7) {
        flags |= 0x10;
    }
    if (PageA0[0] == 3) {
        flags |= 0x40;
    }
    RdpWriteBe16(Place, 18, flags);
    return size;
}

ULONG FcPortRdpPortSpeedDescriptor(PUCHAR Place, ULONG LinkCapability, ULONG LinkSpeed) {
    ULONG size = RdpHeader(Place, RDP_TAG_PORT_SPEED, 4);
    static const struct {
        ULONG capability;
        USHORT bit;
    } kCapabilities[] = {{0x400, 0x0200}, {0x200, 0x0400}, {0x100, 0x1000},
                         {0x80, 0x0800},  {0x40, 0x2000},  {0x08, 0x4000}};
    USHORT capabilities = 0;
    // The two encodings are ordered differently, so a table is needed instead of a shift. For
    // example 0x2C0 (16, 8 and 4 Gbit/s) becomes 0x0400 | 0x0800 | 0x2000 = 0x2C00.
    for (const auto& c : kCapabilities) {
        if (LinkCapability & c.capability) {
            capabilities |= c.bit;
        }
    }
    // 1 Gbit/s capability: the capability word's value lies between 3 and 23.
    if (LinkCapability >= 3 && LinkCapability <= 23) {
        capabilities |= 0x8000;
    }
    // An empty capability set is not sent; 0x0001 reports the capabilities as unknown.
    if (capabilities == 0) {
        capabilities = 0x0001;
    }
    // This value, speed not established, stays when LinkSpeed is 0 or is not listed below.
    USHORT operating = 0x0002;
    switch (LinkSpeed) {
        case 1:
            operating = 0x8000;
            break;
        case 2:
            operating = 0x4000;
            break;
        case 4:
            operating = 0x2000;
            break;
        case 8:
            operating = 0x0800;
            break;
        case 10:
            operating = 0x1000;
            break;
        case 16:
            operating = 0x0400;
            break;
        case 32:
            operating = 0x0200;
            break;
        default:
            break;
    }
    RdpWriteBe16(Place, 8, capabilities);
    RdpWriteBe16(Place, 10, operating);
    return size;
}

ULONG FcPortRdpLinkErrorDescriptor(PUCHAR Place, const UCHAR* LinkStat) {
    ULONG size = RdpHeader(Place, RDP_TAG_LINK_ERRORS, 28);
    // Words 2 to 7 of the little-endian link status become big-endian words at offsets 8 to 28.
    // The port type then fills the last word, at 32, which completes the 36 bytes.
    for (ULONG i = 0; i < 6; i++) {
        FcWriteBe32(Place, 8 + 4 * i, FcReadLe32(LinkStat, 4 * (2 + i)));
    }
    FcWriteBe32(Place, 32, RDP_PORT_TYPE_WORD);
    return size;
}

// Needs Port->baseObject to be set. The names are those of the base object, node name first.
ULONG FcPortRdpPortNamesDescriptor(PUCHAR Place, PortObject* Port) {
    ULONG size = RdpHeader(Place, RDP_TAG_PORT_NAMES, 16);
    CrvSanityMemCopy(Place + 8, Port->baseObject->f.wwnn, 8);
    CrvSanityMemCopy(Place + 16, Port->baseObject->f.wwpn, 8);
    return size;
}

ULONG FcPortRdpAttachedNamesDescriptor(PUCHAR Place, PortObject* Port) {
    // Returning 0 without writing keeps the caller's offset where it is, so the next descriptor
    // takes this place.
    if (!RdpOnFabric(Port)) {
        return 0;
    }
    // The fabric login accept's node name (fabric name) and port name (F_Port name); the saved
    // parameters begin at payload byte 4.
    const UCHAR* params = RdpBase(Port)->shared.fabricServiceParams;
    ULONG size = RdpHeader(Place, RDP_TAG_PORT_NAMES, 16);
    // The login parameters hold the port name before the node name, but the descriptor wants the
    // node name first, hence 24 before 16.
    CrvSanityMemCopy(Place + 8, params + 24, 8);
    CrvSanityMemCopy(Place + 16, params + 16, 8);
    return size;
}

ULONG FcPortRdpFecDescriptor(PUCHAR Place, const UCHAR* LinkStat) {
    // Without the valid bit the two FEC words mean nothing, so the descriptor is left out instead
    // of being sent with zeros.
    if ((FcReadLe32(LinkStat, 4) & RDP_FEC_VALID) == 0) {
        return 0;
    }
    ULONG size = RdpHeader(Place, RDP_TAG_FEC, 8);
    FcWriteBe32(Place, 8, FcReadLe32(LinkStat, 4 * 22));
    FcWriteBe32(Place, 12, FcReadLe32(LinkStat, 4 * 23));
    return size;
}

ULONG FcPortRdpBufferCreditDescriptor(PUCHAR Place, PortObject* Port) {
    if (!RdpOnFabric(Port)) {
        return 0;
    }
    const UCHAR* own = Port->baseObject->f.loginTemplate.virtualAddress;
    // Bytes 6-7 of the accept payload; the saved parameters begin at payload byte 4.
    const UCHAR* fabric = RdpBase(Port)->shared.fabricServiceParams + 2;
    ULONG size = RdpHeader(Place, RDP_TAG_BUFFER_CREDIT, 12);
    // The template includes the 4-byte command word and the saved parameters do not, so index 6
    // here and the +2 above reach the same field. Both 16-bit credits are widened to 32 bits.
    FcWriteBe32(Place, 8, (ULONG)((own[6] << 8) | own[7]));
    FcWriteBe32(Place, 12, (ULONG)((fabric[0] << 8) | fabric[1]));
    FcWriteBe32(Place, 16, 0);
    return size;
}

// The five wrappers differ only in the offset of their 8 threshold bytes, the element code and the
// flag pair. Threshold sets follow each other in the page, from temperature at 0 to RX power at
// 32.
ULONG FcPortRdpTemperatureDescriptor(PUCHAR Place, PortObject* Port, const UCHAR* PageA2) {
    return RdpOpticalElement(Port, Place, PageA2, 0, 0x10, 0x80, 0x40);
}

ULONG FcPortRdpVoltageDescriptor(PUCHAR Place, PortObject* Port, const UCHAR* PageA2) {
    return RdpOpticalElement(Port, Place, PageA2, 8, 0x20, 0x20, 0x10);
}

ULONG FcPortRdpTxBiasDescriptor(PUCHAR Place, PortObject* Port, const UCHAR* PageA2) {
    return RdpOpticalElement(Port, Place, PageA2, 16, 0x30, 0x08, 0x04);
}

ULONG FcPortRdpTxPowerDescriptor(PUCHAR Place, PortObject* Port, const UCHAR* PageA2) {
    return RdpOpticalElement(Port, Place, PageA2, 24, 0x40, 0x02, 0x01);
}

ULONG FcPortRdpRxPowerDescriptor(PUCHAR Place, PortObject* Port, const UCHAR* PageA2) {
    // RX power has its flags in the second flag byte, which is the high half of the word built in
    // FcPortElsRdpResponse, hence 0x8000 and 0x4000.
    return RdpOpticalElement(Port, Place, PageA2, 32, 0x50, 0x8000, 0x4000);
}

ULONG FcPortRdpOpticalProductDescriptor(PUCHAR Place, const UCHAR* PageA0) {
    // Three 16-byte names, 4 bytes of revision and 8 of date make 60. Revision comes after the
    // serial number here although it comes before it in the page.
    ULONG size = RdpHeader(Place, RDP_TAG_OPTICAL_PRODUCT, 60);
    CrvSanityMemCopy(Place + 8, PageA0 + 20, 16);   // vendor name
    CrvSanityMemCopy(Place + 24, PageA0 + 40, 16);  // part number
    CrvSanityMemCopy(Place + 40, PageA0 + 68, 16);  // serial number
    CrvSanityMemCopy(Place + 56, PageA0 + 56, 4);   // revision
    CrvSanityMemCopy(Place + 60, PageA0 + 84, 8);   // date code
    return size;
}

ULONG FcPortElsRdpHandler(IocbContext* Context, BaseObject* Base, const UCHAR* Payload,
                          ULONG Length, ULONG ReceivedFor) {
    CrvDeviceExtension* adapter = Base->f.port->upperContext;
    // This check must come first: the reads below go up to byte 19, the last of the 20.
    if (Payload == nullptr || Length < RDP_REQUEST_LENGTH) {
        CrvDebugTraceAdapter(adapter, "FcPortElsRdpHandler: ELS RSP ptr is NULL ...\n");
        return 0;
    }
    // The list must hold exactly one descriptor: tag, length and port identifier, 4 bytes each.
    ULONG listLength = FcReadBe32(Payload, 4);
    if (listLength != RDP_DESC_LIST_LENGTH) {
        CrvDebugTraceAdapter(adapter, "FcPortElsRdpHandler: Invalid RDP DescLength  %X...\n",
                             listLength);
        return 0;
    }
    ULONG tag = FcReadBe32(Payload, 8);
    if (tag != RDP_NPORT_ID_TAG) {
        CrvDebugTraceAdapter(adapter, "FcPortElsRdpHandler: Invalid N_PORT_DESC_TAG  %X...\n", tag);
        return 0;
    }
    ULONG length = FcReadBe32(Payload, 12);
    if (length != RDP_NPORT_ID_LENGTH) {
        CrvDebugTraceAdapter(adapter, "FcPortElsRdpHandler: Invalid N_PORT_DESC Length  %X...\n",
                             length);
        return 0;
    }
    // A port identifier has 24 bits, so the top byte is masked off on both sides before comparing.
    // The request must name the port it was received for.
    ULONG portId = FcReadBe32(Payload, 16) & 0x00FFFFFF;
    if (portId != (ReceivedFor & 0x00FFFFFF)) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortElsRdpHandler: Invalid N_PORT_DESC PortId  %X, SB %X ...\n",
                             portId, ReceivedFor & 0x00FFFFFF);
        return 0;
    }
    // The answer needs the request's first word after the receive buffer is reused.
    CrvSanityMemCopy(Context->responseArea, Payload, 4);
    Dhi4AbQueueRdpRequest(Base->f.port, Context);
    // No accept has been sent at this point; the context now waits in the queue, and its response
    // area must stay untouched until the answer is built.
    return 2;
}

void FcPortElsRdpResponse(PortObject* Port, const UCHAR* LinkStat, IocbContext* Context,
                          PUCHAR PageA0, PUCHAR PageA2, ULONG LinkCapability,
                          BOOLEAN ConvertPages) {
    PUCHAR acc = Context->responseArea;
    UCHAR requestWord[4];
    // Must be taken out before the clear below, which wipes the same buffer.
    CrvSanityMemCopy(requestWord, acc, 4);  // saved there when the request was queued
    // The zeros also serve as the reserved bytes that the descriptor builders skip.
    CrvSanityZeroMemory(acc, FC_ELS_RESPONSE_SIZE);
    acc[0] = 0x02;
    // Descriptors start after the command word and the list length, which is filled in last
    // because optional descriptors change it.
    ULONG at = 8;
    at += RdpHeader(acc + at, RDP_TAG_REQUEST_INFO, 4);
    // The offset has already moved past this 12-byte descriptor, so its 4 data bytes are the ones
    // just before it.
    CrvSanityMemCopy(acc + at - 4, requestWord, 4);
    // The pages are changed in place and may serve several queued requests, so the caller must ask
    // for conversion only once per read.
    if (ConvertPages) {
        // The adapter delivers the pages in little-endian words: one reversal puts the bytes
        // in SFF-8472 order.
        RdpReverseWords(PageA0);
        RdpReverseWords(PageA2);
    }
    // Each pair of flag bytes is joined with the first byte low: byte 112 = 0x80 gives 0x0080,
    // byte 113 = 0x80 gives 0x8000. The optical element masks depend on this order, and those
    // builders read the result from the port.
    Dhi4AbAddRdpFlags(
        Port, (USHORT)(PageA2[RDP_A2_ALARM_FLAGS] | (PageA2[RDP_A2_ALARM_FLAGS + 1] << 8)),
        (USHORT)(PageA2[RDP_A2_WARNING_FLAGS] | (PageA2[RDP_A2_WARNING_FLAGS + 1] << 8)));
    at += FcPortRdpSfpDescriptor(acc + at, PageA0, PageA2);
    at += FcPortRdpPortSpeedDescriptor(acc + at, LinkCapability, Dhi4AbGetLinkSpeed(Port));
    at += FcPortRdpLinkErrorDescriptor(acc + at, LinkStat);
    at += FcPortRdpPortNamesDescriptor(acc + at, Port);
    // This one, FEC and buffer credit may add nothing. Without all three the accept is 340 - 24 -
    // 16 - 20 = 280 bytes.
    at += FcPortRdpAttachedNamesDescriptor(acc + at, Port);
    at += FcPortRdpFecDescriptor(acc + at, LinkStat);
    at += FcPortRdpBufferCreditDescriptor(acc + at, Port);
    at += FcPortRdpTemperatureDescriptor(acc + at, Port, PageA2);
    at += FcPortRdpVoltageDescriptor(acc + at, Port, PageA2);
    at += FcPortRdpTxBiasDescriptor(acc + at, Port, PageA2);
    at += FcPortRdpTxPowerDescriptor(acc + at, Port, PageA2);
    at += FcPortRdpRxPowerDescriptor(acc + at, Port, PageA2);
    at += FcPortRdpOpticalProductDescriptor(acc + at, PageA0);
    if (at > FC_ELS_RESPONSE_SIZE) {  // cannot happen: with every descriptor exactly 340
        FcPortRejectElsCommand(Context, nullptr, FC_RDP_REJECT_REASON, 0);
        return;
    }
    // The list length leaves out the first 8 bytes: 332 for a full accept of 340.
    FcWriteBe32(acc, 4, at - 8);
    FcPortAcceptElsCommand(Context, nullptr, FALSE, FALSE, at);
}

// ---- the read chain, completions of the port's RDP context ----

namespace {

#define RDP_MQE_STATUS 2
#define RDP_DUMP_RETURNED_LENGTH 24
#define RDP_STATUS_READY 1
#define RDP_STATUS_A0_FAILED 0x80
#define RDP_STATUS_A2_FAILED 0x81
#define RDP_STATUS_LINK_FAILED 0x82

// A page read that ended well: status 0 and the whole page returned.
BOOLEAN RdpPageRead(MbxContext* Context, MbxRequest* Request, PCSTR Function) {
    CrvDeviceExtension* adapter = Context->port->upperContext;
    PUCHAR mqe = Request->image.bytes;
    USHORT status = FcReadLe16(mqe, RDP_MQE_STATUS);
    CrvDebugTraceAdapter(adapter, "%s: Command complete: mbStatus: %X...\n", Function,
                         (ULONG)status);
    if (status != 0) {
        return FALSE;
    }
    ULONG returned = FcReadLe32(mqe, RDP_DUMP_RETURNED_LENGTH);
    CrvDebugTraceAdapter(adapter, "%s: LinkModule Data : ReturnedLength: %d...\n", Function,
                         returned);
    // A short page counts as failed even with status 0, since the later steps reverse and read the
    // page as a full 256 bytes.
    return (BOOLEAN)(returned == RDP_PAGE_SIZE);
}

}  // namespace

void Dhi4AbElsRdpPageA0MbxCompletion(MbxContext* Context, MbxRequest* Request) {
    if (RdpPageRead(Context, Request, "Dhi4AbElsRdpPageA0MbxCompletion")) {
        // Success sets no status yet; the chain just moves on to the next page.
        Dhi4AbReadSfpPage(Context->port, 0xA2);
    } else {
        Dhi4AbSetRdpReadStatus(Context->port, RDP_STATUS_A0_FAILED);
    }
}

void Dhi4AbElsRdpPageA2MbxCompletion(MbxContext* Context, MbxRequest* Request) {
    if (RdpPageRead(Context, Request, "Dhi4AbElsRdpPageA2MbxCompletion")) {
        // The link status is read last, so its completion can rely on both pages being complete.
        Dhi4AbReadLinkStatus(Context->port, Dhi4ARdpReadLnkStatCompletion);
    } else {
        Dhi4AbSetRdpReadStatus(Context->port, RDP_STATUS_A2_FAILED);
    }
}

void Dhi4ARdpReadLnkStatCompletion(MbxContext* Context, MbxRequest* Request) {
    CrvDeviceExtension* adapter = Context->port->upperContext;
    USHORT status = FcReadLe16(Request->image.bytes, RDP_MQE_STATUS);
    CrvDebugTraceAdapter(adapter, "Dhi4ARdpReadLnkStatCompletion: Enter with mbStatus = %X...\n",
                         (ULONG)status);
    if (status != 0) {
        CrvDebugTraceAdapter(adapter, "Dhi4ARdpReadLnkStatCompletion: Bad mbStatus...\n");
        // The return below keeps the ready status from overwriting this failure.
        Dhi4AbSetRdpReadStatus(Context->port, RDP_STATUS_LINK_FAILED);
        return;
    }
    // Reached only after both page reads and the link status read have succeeded.
    Dhi4AbSetRdpReadStatus(Context->port, RDP_STATUS_READY);
}
