// DHI-4 request translation: an IocbContext's IOCB image and BDE list become a work queue entry
// with an exchange and the exchange's scatter-gather list. Runs on the submitting path; touches
// only the context, its exchange and the exchange's SGL page, never a WQ.
#include "crvstor/hostif/dhi4/dhi4_wqe.h"
#include "crvstor/hostif/family.h"

#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi4/dhi4_port.h"

namespace {

// Keeps bits 0-23, so the flags byte of a BDE's first word never leaks into a length.
#define WQE_BDE_LENGTH_MASK 0x00FFFFFFU
#define WQE_LIST_LENGTH_MASK 0xFFFFU  // IOCB bytes 0-1: the BDE list length

// IOCB word 7 (bytes 28-31) as one little-endian word.
ULONG WqeIocbWord7(const DhiIocb* Iocb) {
    // Byte 28 lands in bits 0-7, the command in 8-15, the class flags in 16-23 and the timeout in
    // 24-31. Bits 6-7 of classFlags are therefore bits 22-23 here, the pair WqeContextType
    // extracts.
    return (ULONG)Iocb->ownerStatus | ((ULONG)Iocb->ulpCommand << 8) |
           ((ULONG)Iocb->classFlags << 16) | ((ULONG)Iocb->timeout << 24);
}

// Command, class and timer of word 7: the fields every translated WQE carries.
ULONG WqeWord7Base(const DhiIocb* Iocb, UCHAR Command) {
    // Command is a parameter because the sequence-send and CT-response kinds use a WQE command
    // that differs from the IOCB's own. The class bits are masked in place without a shift, and
    // the IOCB's status and owner bits are dropped.
    ULONG w7 = WqeIocbWord7(Iocb);
    return ((ULONG)Command << DHI4_WQE7_COMMAND_SHIFT) | (w7 & (0x7U << DHI4_WQE7_CLASS_SHIFT)) |
           ((ULONG)Iocb->timeout << DHI4_WQE7_TIMER_SHIFT);
}

// Context type: IOCB word 7 bits 22-23 into WQE word 7 bits 2-3.
ULONG WqeContextType(const DhiIocb* Iocb) {
    // A classFlags of 0x40 sets bit 22, so the pair reads 1 and the result is 1 shifted to bit 2,
    // or 0x4.
    return ((WqeIocbWord7(Iocb) >> 22) & 0x3U) << DHI4_WQE7_CONTEXT_TYPE_SHIFT;
}

// The frame TYPE of a sequence send: IOCB word 5 bits 16-23.
UCHAR WqeFrameType(const DhiIocb* Iocb) {
    return (UCHAR)(Iocb->word5 >> 16);
}

// Copies the three words unchanged, flags byte included, so Words receives the same size, flags
// and address layout that the context's list holds.
void WqeCopyBde(PULONG Words, const DhiBde* Bde) {
    Words[0] = Bde->sizeFlags;
    Words[1] = Bde->addressLow;
    Words[2] = Bde->addressHigh;
}

ULONG WqeBdeLength(const DhiBde* Bde) {
    return Bde->sizeFlags & WQE_BDE_LENGTH_MASK;
}

// The SGL page of an exchange: the page registered for its XRI, or the request's own SGL.
Dhi4Sge* WqeSglPage(RqstDesc* Descriptor) {
    // The registered page takes precedence over the request's own SGL. A null result means there
    // is nowhere to write, and the transfer routines then leave the SGL alone and still report
    // success.
    if (Descriptor->sgl != nullptr) {
        return (Dhi4Sge*)Descriptor->sgl->page;
    }
    if (Descriptor->xriDesc != nullptr) {
        return (Dhi4Sge*)Descriptor->xriDesc->ownSgl;
    }
    return nullptr;
}

// Assigns all four words, so a last-entry mark left from an earlier use of the page disappears.
// WqeMarkLast therefore has to run after the entries are written, not before.
void WqeWriteSge(Dhi4Sge* Sge, ULONG64 Address, ULONG Offset, ULONG Type, ULONG Length) {
    Sge->addressHigh = (ULONG)(Address >> 32);
    Sge->addressLow = (ULONG)Address;
    Sge->offsetType = (Offset & DHI4_SGE_OFFSET_MASK) | (Type << DHI4_SGE_TYPE_SHIFT);
    Sge->length = Length & DHI4_SGE_LENGTH_MASK;
}

// Writes the SGEs of the BDEs from Bde on, cutting each BDE longer than 64 KB into 64-KB segments
// (on a copy of its address and length, so the context's list stays as built). Segments of BDEs
// at or past CountFrom advance the running offset; ResetAfter (when not 0) restarts the offset
// after the BDE just before that index. Returns the SGEs written.
ULONG WqeWriteBdes(PortObject* Port, Dhi4Sge* Sgl, ULONG FirstSge, const DhiBde* Bdes,
                   ULONG BdeCount, ULONG CountFrom, ULONG ResetAfter, PCSTR Name) {
    // Counts from the start of the page rather than from FirstSge, so the returned value is the
    // index just past the last entry and can go straight to WqeMarkLast.
    ULONG n = FirstSge;
    ULONG offset = 0;
    for (ULONG i = 0; i < BdeCount; i++) {
        ULONG64 address = ((ULONG64)Bdes[i].addressHigh << 32) | Bdes[i].addressLow;
        ULONG remaining = WqeBdeLength(&Bdes[i]);
        // With the 64-KB limit, a BDE of 0x28000 bytes becomes segments of 0x10000, 0x10000 and
        // 0x8000, at offsets 0, 0x10000 and 0x20000 when it is the first counted one. The test at
        // the bottom means a zero-length BDE still gets one entry.
        do {
            ULONG length = remaining;
            if (length > DHI4_SGE_LENGTH_MAX) {
                CrvDebugTraceAdapter(Port->upperContext, "%s: Oversize BDE: Length: %X...\n", Name,
                                     remaining);
                length = DHI4_SGE_LENGTH_MAX;
            }
            WqeWriteSge(&Sgl[n], address, offset, DHI4_SGE_TYPE_DATA, length);
            n++;
            // BDEs below CountFrom leave the offset at 0, so the first counted BDE also starts at
            // 0. This keeps command and response buffers out of the data offsets.
            if (i >= CountFrom) {
                offset += length;
            }
            address += length;
            remaining -= length;
        } while (remaining != 0);
        // Lets two buffers in one list each have offsets from 0. With ResetAfter 1 and a first BDE
        // of 0x200 bytes, the offset reaches 0x200, is reset, and BDE 1 is written at 0.
        if (ResetAfter != 0 && i + 1 == ResetAfter) {
            offset = 0;
        }
    }
    return n;
}

// Count covers every entry from the start of the page, including those ahead of the data. The zero
// check prevents an access to the entry before the page.
void WqeMarkLast(Dhi4Sge* Sgl, ULONG Count) {
    if (Count != 0) {
        Sgl[Count - 1].offsetType |= DHI4_SGE_LAST;
    }
}

// The index of the first BDE whose flags byte is inbound (8), else 1.
ULONG WqeResponseBdeIndex(IocbContext* Context) {
    // The whole flags byte must equal 8, so an FCP response buffer (0x0C) does not match. The scan
    // relies on bdesInUse, which Dhi4AbBDECountToSGECount must have set beforehand.
    for (ULONG i = 0; i < Context->bdesInUse; i++) {
        if (DhiBdeGetFlags(&Context->bdeList[i]) == DHI_BDE_INBOUND) {
            return i;
        }
    }
    return 1;
}

// These are the kinds whose SGL Dhi4AbTransferTargetSGL writes; Dhi4AbIocbToWQE uses this test to
// choose between the two transfer routines.
BOOLEAN WqeIsTargetType(UCHAR Type) {
    return (BOOLEAN)(Type == DHI4_IOCB_TYPE_TSEND || Type == DHI4_IOCB_TYPE_TRECEIVE ||
                     Type == DHI4_IOCB_TYPE_TRESP);
}

// Word 10's priority field from the context's priority byte.
ULONG WqePriority(IocbContext* Context) {
    // Bit 0 is the enable and the other seven bits are the value, left in their positions before
    // the shift. A byte of 0x07 gives both flags plus 0x06 shifted; 0x06 has the enable clear and
    // gives 0.
    UCHAR priority = Context->command.priority;
    if ((priority & 1) == 0) {
        return 0;
    }
    return DHI4_WQE10_PRIORITY_ENABLE | DHI4_WQE10_PRIORITY_VFA |
           ((ULONG)(priority & 0xFE) << DHI4_WQE10_PRIORITY_SHIFT);
}

// The RPI of a target-mode exchange: the context's remote id under the port's base VPI.
ULONG WqeTargetRpi(PortObject* Port, IocbContext* Context) {
    return Dhi4AbGetRPIFromRemoteId(Port, Dhi4AbGetPort(Port)->resources.vpiBase,
                                    Context->remoteId);
}

// Builds the words of one request kind; returns the SGL's first data index, or -1 for the
// kinds whose SGL is written elsewhere (abort, and kinds without a WQE form).
LONG WqeBuild(PortObject* Port, IocbContext* Context, RqstDesc* Descriptor, PULONG W) {
    Dhi4PortObject* port = Dhi4AbGetPort(Port);
    CrvDeviceExtension* adapter = Port->upperContext;
    DhiIocb* iocb = Context->iocb;
    const DhiBde* bde0 = &Context->bdeList[0];
    ULONG w7 = WqeIocbWord7(iocb);
    BOOLEAN otherIfType = (BOOLEAN)(port->ifType != DHI4_IF_TYPE_0);
    UCHAR type = Context->IocbType;
    // These three words must be assigned before the switch, because the cases OR into them: a
    // context tag or RPI into the upper half of word 6, an exchange id into the upper half of word
    // 9, and the entry type into word 11. Words a case does not set keep the zeros written by
    // Dhi4AbIocbToWQE.
    W[6] = Descriptor->xriTag;
    W[9] = Descriptor->requestTag;
    W[11] = DHI4_WQE11_DEFAULT_CQ;
    switch (type) {
        case DHI4_IOCB_TYPE_FCP: {
            WqeCopyBde(W, bde0);
            // Adds the first two buffers: 32 and 160 bytes give 192. BDE 1 is read without looking
            // at bdesInUse, so an FCP context must arrive with both entries filled in.
            W[3] = WqeBdeLength(bde0) + WqeBdeLength(&Context->bdeList[1]);
            W[4] = iocb->parameter;
            W[6] |= (ULONG)iocb->ulpContext << 16;
            W[7] = WqeWord7Base(iocb, iocb->ulpCommand) |
                   (w7 & (DHI4_WQE7_BITS20_21 | DHI4_WQE7_RECOVERY));
            W[8] = iocb->word3;
            // The direction comes from the control byte in the request area, not from the IOCB
            // command code. Without a request area the command is built as a non-write.
            BOOLEAN write =
                (BOOLEAN)(Context->requestArea != nullptr &&
                          (Context->requestArea[DHI4_FCP_CNTL_BYTE] & DHI4_FCP_CNTL_WRITE) != 0);
            W[10] = DHI4_WQE10_BIT7 | DHI4_WQE10_BIT8 | DHI4_WQE10_BIT14 | WqePriority(Context);
            if (write) {
                W[10] |= DHI4_WQE10_FCP_WRITE;
                W[11] |= DHI4_WQE_TYPE_FCP_WRITE;
            }
            // Only this kind records path, abort tag and node in the exchange. The abort tag is
            // the same IOCB word 3 that went into word 8, so the two match when the entry is
            // built.
            Descriptor->commandPath = Context->command.path;
            Descriptor->abortTag = iocb->word3;
            Descriptor->node = Context->node;
            return DHI4_SGL_FCP_FIRST_DATA;
        }
        case DHI4_IOCB_TYPE_ELS_REQUEST:
        case DHI4_IOCB_TYPE_ELS_REQUEST_2: {
            WqeCopyBde(W, bde0);
            W[3] = WqeBdeLength(bde0);
            // Word 4 takes only the ID and its valid bit. The remaining high bits of the parameter
            // are kept out because they select the ELS id for word 11 below.
            W[4] = iocb->parameter & DHI4_IOCB_W4_ID_MASK;
            if (iocb->parameter & DHI4_IOCB_W4_ID_VALID) {
                W[4] |= DHI4_IOCB_W4_ID_VALID;
            }
            W[5] = iocb->word5 & DHI4_IOCB_W4_ID_MASK;
            W[6] |= (ULONG)iocb->ulpContext << 16;
            W[7] = WqeWord7Base(iocb, iocb->ulpCommand) | WqeContextType(iocb);
            // The optional word becomes the exchange id in the upper half of word 9, so only its
            // low 16 bits survive the shift. An ELS response uses the same field differently,
            // storing it whole in word 12.
            if (Context->optionalWordValid) {
                W[9] |= Context->optionalWord << 16;
            }
            W[10] = DHI4_WQE10_BIT7 | DHI4_WQE10_BIT9 | DHI4_WQE10_BIT14;
            // Both conditions are needed for the FIP form: some high parameter bit set and FIP
            // enabled on the port. Otherwise the request goes out as a plain ELS and those bits
            // are ignored.
            if ((iocb->parameter & DHI4_IOCB_W4_HIGH_BITS) != 0 && port->fipEnabled) {
                ULONG elsId =
                    (iocb->parameter >> DHI4_IOCB_W4_ELS_ID_SHIFT) & DHI4_IOCB_W4_ELS_ID_MASK;
                W[11] |= DHI4_WQE_TYPE_ELS_FIP | (elsId << DHI4_WQE11_ELS_ID_SHIFT);
            } else {
                W[11] |= DHI4_WQE_TYPE_ELS;
            }
            W[15] = Context->maxResponseLength;
            if (DhiDriver.traceTopics != 0) {
                CrvDebugTraceAdapter(
                    adapter,
                    "Dhi4AbIocbToWQE: LocalId: %X: RemoteId: %X: ContextType: %X: ContextTag: %X: OXId: %X...\n",
                    W[4], W[5], (w7 >> 22) & 3, (ULONG)iocb->ulpContext, W[9] >> 16);
            }
            // BDE 0 is the request, so offsets start counting at BDE 1 and the response buffer
            // begins at offset 0.
            return 1;
        }
        case DHI4_IOCB_TYPE_CT_REQUEST:
        case DHI4_IOCB_TYPE_CT_REQUEST_2:
            WqeCopyBde(W, bde0);
            // An explicit payload length wins because the request may span several BDEs, where the
            // length of BDE 0 alone would be too short.
            W[3] = Context->payloadLength != 0 ? Context->payloadLength : WqeBdeLength(bde0);
            W[5] = iocb->word5;
            W[6] |= (ULONG)iocb->ulpContext << 16;
            W[7] = WqeWord7Base(iocb, iocb->ulpCommand) | WqeContextType(iocb) | DHI4_WQE7_BIT20;
            W[10] = DHI4_WQE10_BIT7 | DHI4_WQE10_BIT9 | DHI4_WQE10_BIT14;
            W[11] |= DHI4_WQE_TYPE_GENERAL;
            W[15] = Context->maxResponseLength;
            // Everything before this index is request payload; Dhi4AbTransferSGL restarts the
            // offset here for the response.
            return (LONG)WqeResponseBdeIndex(Context);
        case DHI4_IOCB_TYPE_ELS_RESPONSE:
            WqeCopyBde(W, bde0);
            W[3] = WqeBdeLength(bde0);
            // Without a valid local id, word 4 stays 0, valid bit included.
            if (Context->localIdValid) {
                W[4] = (Context->localId & DHI4_IOCB_W4_ID_MASK) | DHI4_IOCB_W4_ID_VALID;
            }
            // A response is addressed from what the exchange holds: the remote id here and the
            // OX_ID in word 9 come from the descriptor, not from the IOCB.
            W[5] = Descriptor->sId & DHI4_IOCB_W4_ID_MASK;
            W[6] |= (ULONG)Context->contextTag << 16;
            W[7] = WqeWord7Base(iocb, iocb->ulpCommand) | DHI4_WQE7_CONTEXT_TYPE_PEER;
            W[9] |= (ULONG)Descriptor->oxId << 16;
            W[10] = DHI4_WQE10_BIT7 | DHI4_WQE10_BIT9 | DHI4_WQE10_BIT14;
            W[11] |= DHI4_WQE_TYPE_GENERAL;
            if (Context->optionalWordValid) {
                W[12] = Context->optionalWord;
            }
            return 0;
        case DHI4_IOCB_TYPE_SEQUENCE_SEND: {
            UCHAR frameType = WqeFrameType(iocb);
            WqeCopyBde(W, bde0);
            W[5] = iocb->word5;
            if (otherIfType) {
                W[5] |= 0x40;
            }
            W[6] |= (ULONG)iocb->ulpContext << 16;
            W[7] = WqeWord7Base(iocb, DHI4_WQE_CMD_SEQUENCE_SEND) | WqeContextType(iocb);
            // An interface type other than 0 gets the explicit no-OX_ID value; type 0 gets zero in
            // the same field.
            W[9] |= (ULONG)(otherIfType ? DHI4_WQE_OX_ID_NONE : 0) << 16;
            W[10] = DHI4_WQE10_BIT8 | DHI4_WQE10_BIT9 | DHI4_WQE10_BIT14;
            if (otherIfType && frameType == DHI4_FRAME_TYPE_VENDOR) {
                W[10] |= DHI4_WQE10_PRIORITY_VFA;
            }
            // Both IOCB send commands become the same WQE command, so this bit is the only place
            // in the entry where the continuing form stays visible.
            if (iocb->ulpCommand == DHI4_IOCB_CMD_SEQUENCE_CONTINUE) {
                W[10] |= DHI4_WQE10_EXCHANGE_CONTINUES;
            }
            W[11] |= DHI4_WQE_TYPE_GENERAL;
            W[12] = Context->payloadLength;
            return 0;
        }
        case DHI4_IOCB_TYPE_CT_RESPONSE:
            WqeCopyBde(W, bde0);
            W[5] = iocb->word5;
            W[6] |= (ULONG)Context->contextTag << 16;
            // No context type is merged in, so those bits remain 0, unlike in the sequence send
            // that shares this WQE command.
            W[7] = WqeWord7Base(iocb, DHI4_WQE_CMD_SEQUENCE_SEND);
            W[9] |= (ULONG)Context->receivedOxId << 16;
            W[10] = DHI4_WQE10_BIT9 | DHI4_WQE10_BIT14;
            W[11] |= DHI4_WQE_TYPE_GENERAL;
            W[12] = Context->payloadLength;
            CrvDebugTraceAdapter(
                adapter,
                "Dhi4AbIocbToWQE: XMIT_CT_RSP: XRITag: %X: ContextTag: %X: OXId: %X: PayloadLength: %d...\n",
                (ULONG)Descriptor->xriTag, (ULONG)Context->contextTag, (ULONG)Context->receivedOxId,
                Context->payloadLength);
            return 0;
        case DHI4_IOCB_TYPE_TSEND:
        case DHI4_IOCB_TYPE_TRECEIVE:
        case DHI4_IOCB_TYPE_TRESP: {
            // The RPI has to be looked up from the remote id because for target kinds the IOCB's
            // ulpContext carries the OX_ID, which goes into word 9.
            W[6] |= WqeTargetRpi(Port, Context) << 16;
            W[9] |= (ULONG)iocb->ulpContext << 16;
            W[11] |= (ULONG)(type == DHI4_IOCB_TYPE_TSEND      ? DHI4_WQE_TYPE_TSEND
                             : type == DHI4_IOCB_TYPE_TRECEIVE ? DHI4_WQE_TYPE_TRECEIVE
                                                               : DHI4_WQE_TYPE_TRESP);
            if (type == DHI4_IOCB_TYPE_TRESP) {
                // The response buffer is not in the BDE list, so its descriptor is built here. The
                // mask leaves the flags byte 0, which marks a buffer the adapter reads.
                W[0] = Context->payloadLength & WQE_BDE_LENGTH_MASK;
                W[1] = (ULONG)Context->responsePhysical;
                W[2] = (ULONG)(Context->responsePhysical >> 32);
                W[3] = Context->payloadLength;
                W[7] = WqeWord7Base(iocb, iocb->ulpCommand);
                W[10] = DHI4_WQE10_BIT7 | DHI4_WQE10_BIT9 | DHI4_WQE10_BIT14;
                // Tests the state the exchange had before this response. Dhi4AbIocbToWQE sets it
                // to open only after WqeBuild returns; setting it earlier would make this true for
                // every response on its own exchange.
                if (Context->exchange == Descriptor && Descriptor->state == XRI_STATE_OPEN) {
                    W[10] |= DHI4_WQE10_EXCHANGE_CONTINUES;
                }
                CrvDebugTraceAdapter(
                    adapter,
                    "Dhi4AbIocbToWQE: TRESP: XRITag: %X: ContextTag: %X: OXId: %X: PayloadLength: %d...\n",
                    (ULONG)Descriptor->xriTag, W[6] >> 16, (ULONG)iocb->ulpContext,
                    Context->payloadLength);
                return 0;
            }
            // The recovery flag is moved to bit 19 for these kinds, whereas the FCP case keeps it
            // in its original position.
            W[7] = WqeWord7Base(iocb, iocb->ulpCommand) | (w7 & DHI4_WQE7_BITS20_21) |
                   ((w7 & DHI4_WQE7_RECOVERY) != 0 ? DHI4_WQE7_BIT19 : 0);
            W[10] = DHI4_WQE10_BIT8 | DHI4_WQE10_BIT9 | DHI4_WQE10_BIT14;
            W[12] = Context->payloadLength;
            // The leading descriptor addresses the transfer-ready payload in the request area,
            // which Dhi4AbTransferTargetSGL fills in afterwards. The length of the data itself is
            // in word 12.
            if (type == DHI4_IOCB_TYPE_TRECEIVE) {
                W[0] = DHI4_TRANSFER_READY_BYTES;
                W[1] = (ULONG)Context->requestPhysical;
                W[2] = (ULONG)(Context->requestPhysical >> 32);
                W[3] = DHI4_TRANSFER_READY_BYTES;
            } else {
                WqeCopyBde(W, bde0);
                CrvDebugTraceAdapter(
                    adapter,
                    "Dhi4AbIocbToWQE: TSEND: XRITag: %X: ContextTag: %X: OXId: %X: PayloadLength: %d...\n",
                    (ULONG)Descriptor->xriTag, W[6] >> 16, (ULONG)iocb->ulpContext,
                    Context->payloadLength);
            }
            return DHI4_SGL_FCP_FIRST_DATA;
        }
        default:
            return -1;
    }
}

}  // namespace

// The submitting path (build-I/O, start-I/O, DPC or interrupt); touches only the context.
void Dhi4AbBDECountToSGECount(PortObject* Port, IocbContext* Context) {
    UCHAR type = Context->IocbType;
    // NVMe contexts keep the counts they came with; Dhi4AbTransferPrebuiltSGL later relies on
    // sgeCount.
    if (type == DHI4_IOCB_TYPE_NVME || type == DHI4_IOCB_TYPE_NVME_FAST) {
        return;
    }
    if (type == DHI4_IOCB_TYPE_TRESP) {
        Context->bdesInUse = 1;
        Context->sgeCount = 1;
    } else {
        // The list length is in bytes and a BDE takes 12, so 36 bytes mean 3 entries.
        ULONG count = (Context->iocb->bde.sizeFlags & WQE_LIST_LENGTH_MASK) / sizeof(DhiBde);
        if (count > Context->bdeCapacity) {
            count = Context->bdeCapacity;  // never read past the context's list
        }
        ULONG sges = 0;
        // Rounds up to match the splitting in WqeWriteBdes: with the 64-KB limit, 0x10000 bytes
        // need one SGE and 0x18000 need two.
        for (ULONG i = 0; i < count; i++) {
            ULONG length = WqeBdeLength(&Context->bdeList[i]);
            sges += (length + DHI4_SGE_LENGTH_MAX - 1) / DHI4_SGE_LENGTH_MAX;
        }
        // Makes room for the entries Dhi4AbTransferTargetSGL places ahead of the data.
        if (type == DHI4_IOCB_TYPE_TSEND || type == DHI4_IOCB_TYPE_TRECEIVE) {
            sges += 2;
        }
        Context->bdesInUse = (UCHAR)count;
        Context->sgeCount = (USHORT)sges;
    }
    if (DhiDriver.traceTopics != 0) {
        CrvDebugTraceAdapter(Port->upperContext,
                             "Dhi4AbBDECountToSGECount: BDECount: %d: SGECount: %d...\n",
                             (ULONG)Context->bdesInUse, (ULONG)Context->sgeCount);
    }
}

// The submitting path; touches only the context, its exchange and the exchange's SGL page.
BOOLEAN Dhi4AbTransferSGL(IocbContext* Context, RqstDesc* Descriptor, ULONG FirstDataIndex) {
    UCHAR type = Context->IocbType;
    if (type == DHI4_IOCB_TYPE_NVME || type == DHI4_IOCB_TYPE_NVME_FAST) {
        return Dhi4AbTransferPrebuiltSGL(Context, Descriptor);
    }
    Dhi4Sge* sgl = WqeSglPage(Descriptor);
    if (Context->bdesInUse == 0 || sgl == nullptr) {
        return TRUE;
    }
    ULONG countFrom = FirstDataIndex;
    ULONG resetAfter = 0;
    // Request and response each need offsets from 0. With request BDEs of 0x1000 and 0x200 bytes
    // and the response at index 2, the offsets written are 0, 0x1000 and 0.
    if (type == DHI4_IOCB_TYPE_CT_REQUEST || type == DHI4_IOCB_TYPE_CT_REQUEST_2) {
        countFrom = 0;
        resetAfter = FirstDataIndex;
    }
    ULONG n = WqeWriteBdes(Context->port, sgl, 0, Context->bdeList, Context->bdesInUse, countFrom,
                           resetAfter, "Dhi4AbTransferSGL");
    WqeMarkLast(sgl, n);
    return TRUE;
}

// The submitting path of a target-mode response; touches only the context and the SGL page.
BOOLEAN Dhi4AbTransferTargetSGL(IocbContext* Context, RqstDesc* Descriptor, ULONG FirstDataIndex) {
    Dhi4Sge* sgl = WqeSglPage(Descriptor);
    if (sgl == nullptr) {
        return TRUE;
    }
    UCHAR type = Context->IocbType;
    if (type == DHI4_IOCB_TYPE_TRESP) {
        WqeWriteSge(&sgl[0], Context->responsePhysical, 0, DHI4_SGE_TYPE_DATA,
                    Context->payloadLength);
        WqeMarkLast(sgl, 1);
        return TRUE;
    }
    // Fills every slot ahead of the data so that data starts at FirstDataIndex whatever the kind.
    // Only a receive with a request area puts a real buffer in slot 0; the other slots become skip
    // entries.
    for (ULONG i = 0; i < FirstDataIndex; i++) {
        if (i == 0 && type == DHI4_IOCB_TYPE_TRECEIVE && Context->requestArea != nullptr) {
            // The transfer-ready payload: relative offset 0, burst length, a reserved word.
            PUCHAR xfer = Context->requestArea;
            CrvSanityZeroMemory(xfer, DHI4_TRANSFER_READY_BYTES);
            ULONG burst = Context->payloadLength;
            // The burst length is stored most significant byte first: 0x00012000 becomes 00 01 20
            // 00.
            xfer[4] = (UCHAR)(burst >> 24);
            xfer[5] = (UCHAR)(burst >> 16);
            xfer[6] = (UCHAR)(burst >> 8);
            xfer[7] = (UCHAR)burst;
            WqeWriteSge(&sgl[0], Context->requestPhysical, 0, DHI4_SGE_TYPE_DATA,
                        DHI4_TRANSFER_READY_BYTES);
        } else {
            WqeWriteSge(&sgl[i], 0, 0, DHI4_SGE_TYPE_SKIP, 0);
        }
    }
    // Here the list holds data only, so offsets count from its first BDE. With no BDEs in use, n
    // equals FirstDataIndex and the last-entry mark falls on the final leading slot.
    ULONG n = WqeWriteBdes(Context->port, sgl, FirstDataIndex, Context->bdeList, Context->bdesInUse,
                           0, 0, "Dhi4AbTransferTargetSGL");
    if (DhiDriver.traceTopics != 0) {
        for (ULONG i = FirstDataIndex; i < n; i++) {
            CrvDebugTraceAdapter(
                Context->port->upperContext,
                "Dhi4AbTransferTargetSGL: SGE: AddrLo: %X: AddrHi: %X: Offset: %d: Length %d...\n",
                sgl[i].addressLow, sgl[i].addressHigh, sgl[i].offsetType & DHI4_SGE_OFFSET_MASK,
                sgl[i].length);
        }
    }
    WqeMarkLast(sgl, n);
    return TRUE;
}

// The submitting path of an NVMe request; touches only the context and the SGL page.
BOOLEAN Dhi4AbTransferPrebuiltSGL(IocbContext* Context, RqstDesc* Descriptor) {
    PULONG w = (PULONG)Context->wqe;
    Dhi4Sge* page = WqeSglPage(Descriptor);
    // Only a registered page receives a copy of the prebuilt list. An exchange that merely has its
    // own SGL falls through, and the WQE is pointed at the context's list instead.
    if (page != nullptr && Descriptor->sgl != nullptr) {
        if (Context->ownSgl != nullptr) {
            CrvSanityMemCopy(page, Context->ownSgl, (LONG)Context->sgeCount * sizeof(Dhi4Sge));
        }
        return TRUE;
    }
    ULONG64 own = Context->ownSglPhysical;
    // Words 0-2 become a list-type descriptor: the byte size of the whole SGL, flag 0x40 in the
    // top byte, and the list's physical address.
    w[0] =
        ((ULONG)Context->sgeCount * sizeof(Dhi4Sge)) | ((ULONG)DHI_BDE_LIST << DHI_BDE_FLAGS_SHIFT);
    w[1] = (ULONG)own;
    w[2] = (ULONG)(own >> 32);
    w[10] = (w[10] | DHI4_WQE10_INLINE_SGL) & ~DHI4_WQE10_BIT14;
    // Words 0-2 now describe the SGL, so the entry is cut back to its base size: the extra bytes
    // after DHI4_WQE_BYTES are cleared and the 128-byte flag is dropped with them.
    if (w[10] & DHI4_WQE10_WQE128) {
        ULONG clear = Context->IocbType == DHI4_IOCB_TYPE_NVME_FAST ? 64 : 32;
        CrvSanityZeroMemory((PUCHAR)w + DHI4_WQE_BYTES, clear);
        w[10] &= ~DHI4_WQE10_WQE128;
    }
    return TRUE;
}

// Any context that owns the IOCB context; sets its response to a local reject.
void Dhi4AbSetLocalReject(IocbContext* Context, UCHAR Reason) {
    // Replaces only the status bits and keeps the owner, last-entry and BDE-count bits. Pointing
    // response at the context's own image is what makes DhiCommonIsHostCompletion recognise the
    // result as host-made.
    DhiIocb* iocb = Context->iocb;
    iocb->ownerStatus = (UCHAR)((iocb->ownerStatus & ~DHI_IOCB_STATUS_MASK) |
                                (IOSTAT_LOCAL_REJECT << DHI_IOCB_STATUS_SHIFT));
    iocb->parameterBytes[DHI_IOCB_LOCAL_REJECT_BYTE] = Reason;
    Context->response = iocb;
}

// Bytes 26-27 are the upper half of word 6, low byte first, so the XRI in the lower half is
// untouched. An RPI of 0x0123 is stored as 23 01.
void Dhi4AbWqeSetRpi(PVOID Wqe, USHORT Rpi) {
    auto* b = (PUCHAR)Wqe;
    b[26] = (UCHAR)Rpi;
    b[27] = (UCHAR)(Rpi >> 8);
}

void Dhi4AbWqeSetTag(PVOID Wqe, ULONG Tag) {
    ((PULONG)Wqe)[8] = Tag;
}

// Clears the bit before setting it, so the call works in both directions on an entry that is
// already built.
void Dhi4AbWqeSetRecovery(PVOID Wqe, BOOLEAN Recovery) {
    auto* w = (PULONG)Wqe;
    w[7] &= ~DHI4_WQE7_RECOVERY;
    if (Recovery) {
        w[7] |= DHI4_WQE7_RECOVERY;
    }
}

BOOLEAN Dhi4AbWqeIsNvme(PVOID Wqe) {
    return (BOOLEAN)((((PULONG)Wqe)[10] & DHI4_WQE10_NVME) != 0);
}

// Length is copied as given; the caller must keep it within the room behind
// DHI4_WQE_IMMEDIATE_PAYLOAD.
void Dhi4AbWqeSetImmediateFcpCmnd(PVOID Wqe, const VOID* Cmnd, ULONG Length) {
    CrvSanityMemCopy((PUCHAR)Wqe + DHI4_WQE_IMMEDIATE_PAYLOAD, Cmnd, Length);
}

// The submitting path, or exchange setup under the adapter lock; links the two records only.
void Dhi4AbTieXriToContext(RqstDesc* Descriptor, IocbContext* Context) {
    // The two pointers must agree: Dhi4AbIocbToWQE takes Context->exchange as proof that an
    // exchange exists and allocates none. Earlier partners of either record are not unlinked here.
    Descriptor->owner = Context;
    Context->exchange = Descriptor;
}

// The submitting path (slot 4 or 7), before the WQ is chosen; touches only the context and its
// exchange.
BOOLEAN Dhi4AbIocbToWQE(PortObject* Port, IocbContext* Context) {
    CrvDeviceExtension* adapter = Port->upperContext;
    DhiIocb* iocb = Context->iocb;
    UCHAR type = Context->IocbType;
    RqstDesc* descriptor = Context->exchange;
    // A context that already has an exchange skips the counting too, so its bdesInUse and sgeCount
    // must be set before the call. Otherwise counting comes first, so the counts are in place when
    // the context is handed to the allocation.
    if (descriptor == nullptr) {
        Dhi4AbBDECountToSGECount(Port, Context);
        descriptor = Dhi4AbAllocateXRI(Port, Context);
        if (descriptor == nullptr) {
            CrvDebugTraceAdapter(
                adapter,
                "Dhi4AbIocbToWQE: IocbContext: %X: IocbType: %d: failed to allocate XRI due to no resource condition...\n",
                (ULONG)(ULONG_PTR)Context, (ULONG)type);
            Dhi4AbSetLocalReject(Context, DHI_REASON_NO_RESOURCES);
            // The parameter word overlays the reject reason byte, so an abort that gets no
            // exchange ends with local-reject status and a reason of 0.
            if (type == DHI4_IOCB_TYPE_ABORT) {
                iocb->parameter = 0;
            }
            return FALSE;
        }
    }
    PULONG w = (PULONG)Context->wqe;
    // Must precede WqeBuild, which leaves unused words unwritten and would otherwise pass on
    // values from the previous request.
    CrvSanityZeroMemory(w, DHI4_WQE_BYTES);
    Context->completionPath = DHI4_COMMAND_PATH_NONE;

    if (type == DHI4_IOCB_TYPE_ABORT) {
        return Dhi4AbStartAbortRequest(Port, Context, descriptor);
    }

    LONG firstData = WqeBuild(Port, Context, descriptor, w);
    descriptor->ioTagCopy = iocb->ioTag;
    // A continued sequence leaves the exchange open only for the vendor frame type; other
    // continued sequences carry the word 10 bit but are marked active. A target response is always
    // marked open.
    BOOLEAN open = (BOOLEAN)((type == DHI4_IOCB_TYPE_SEQUENCE_SEND &&
                              iocb->ulpCommand == DHI4_IOCB_CMD_SEQUENCE_CONTINUE &&
                              WqeFrameType(iocb) == DHI4_FRAME_TYPE_VENDOR) ||
                             type == DHI4_IOCB_TYPE_TRESP);
    descriptor->state = open ? XRI_STATE_OPEN : XRI_STATE_ACTIVE;
    // A negative index means there is no SGL to write here. The transfer results are not checked
    // because both routines return TRUE on every path.
    if (firstData >= 0) {
        if (WqeIsTargetType(type)) {
            Dhi4AbTransferTargetSGL(Context, descriptor,
                                    (ULONG)(type == DHI4_IOCB_TYPE_TRESP ? 0 : firstData));
        } else {
            Dhi4AbTransferSGL(Context, descriptor, (ULONG)firstData);
        }
    }
    return TRUE;
}

// The common layer's command flush, adapter lock held; traces only.
void Dhi4AbTagTrace(PortObject* Port, IocbContext* Context) {
    // A command being flushed may not have reached translation yet, and then there is no exchange
    // or entry to read.
    if (Context->exchange == nullptr || Context->wqe == nullptr) {
        return;
    }
    PULONG w = (PULONG)Context->wqe;
    CrvDebugTraceAdapter(Port->upperContext,
                         "Dhi4AbTagTrace: RqstDesc: XRI: %X: CQId: %X: ulpCommand: %X...\n",
                         (ULONG)Context->exchange->xriTag, w[11] >> DHI4_WQE11_CQ_ID_SHIFT,
                         (w[7] >> DHI4_WQE7_COMMAND_SHIFT) & 0xFF);
}
