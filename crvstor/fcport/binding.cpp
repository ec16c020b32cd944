// Binding mailbox commands: the issuers and formatters that tie the layer's objects to adapter
// resources (VFI, VPI, RPI, FCFI, link parameters, the port's service parameters) and the
// trampoline that brings their completions back to the callers' routines. Runs in the
// callers' context under the adapter lock; the diagnostic pair blocks on the bootstrap mailbox.
#include "crvstor/fcport/fcport.h"

#include <fcbytes.h>

#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"

// Builds mailbox commands that create, register and release adapter indexes, and gets their
// results back to the caller. The usual path takes a context with FcBindTake, fills the image, and
// hands it over with FcBindSend; when the command completes, FcPortBindHandleMbxCompletion calls
// the routine stored in the context. FCF table commands that need a large buffer pair this with a
// QZ context, whose DMA buffer carries request and response. A refused send returns the context at
// once, so the issuers only have to undo the indexes they took. The diagnostic pair instead waits
// for its command and frees the context itself.
#define FC_BIND_SMALL_IMAGE 256
#define FC_BIND_VFI_FLAGS 0x1000
#define FC_BIND_UNREG_ALL_OF_VPI 0x4000
#define FC_BIND_NO_VLAN 0xFFF
#define FC_BIND_RESPONSE_STATUS 4  // status byte of a subsystem response header
#define FC_BIND_DHI_CONFIG_EMBEDDED 0x1
// An entry count of one, placed from bit 3 up, gives 8 and leaves bit 0 clear. The embedded flag
// and this count are therefore alternatives: the payload is either in the image or behind a
// scatter entry.
#define FC_BIND_ONE_SCATTER_ENTRY (1 << 3)
#define FC_BIND_READ_FCF_TABLE 0x0C08
#define FC_BIND_ADD_FCF_TABLE 0x0C09
#define FC_BIND_REDISCOVER_FCF 0x0C10
#define FC_BIND_READ_FCF_LENGTH 580
// The length runs from the start of the buffer to the end of the switch name in the record: 20 +
// 548 + 8 = 576. A change to the record's position or size has to be carried over here.
#define FC_BIND_ADD_FCF_LENGTH 576
#define FC_BIND_ADD_FCF_CLEARED 16416
#define FC_BIND_REDISCOVER_LENGTH 26
#define FC_BIND_WORK_AREA 280
#define FC_BIND_QZ_BUFFER_SIZE 65536
// The FCF record (ADD_FCF_TABLE and the READ_FCF_TABLE response), byte offsets.
#define FC_FCF_PRIORITY 8
#define FC_FCF_MAC 12
#define FC_FCF_AVAILABLE 18
#define FC_FCF_FABRIC_NAME 20
#define FC_FCF_MAP_TAIL 28
// This is the last byte of the four written at FC_FCF_MAP_TAIL, 28 + 3, so writing the tail also
// sets the valid mark.
#define FC_FCF_VALID 31
#define FC_FCF_VLAN_BITMAP 36
// 128 words of 32 bits hold one bit for each of 4096 VLAN IDs. The bitmap takes 512 bytes, so it
// ends at 36 + 512 = 548, exactly where the switch name starts.
#define FC_FCF_VLAN_WORDS 128
#define FC_FCF_SWITCH_NAME 548
#define FC_FCF_RECORD_IN_ADD 20  // and in the ADD_FCF_TABLE request

// A parameter buffer: 112 in bits 0-23 of the first word, then the 64-bit address.
static void FcPutParameterBuffer(PUCHAR Image, ULONG Offset, ULONG64 Physical) {
    FcWriteLe32(Image, Offset, FC_SERVICE_PARAMS_SIZE);
    FcWriteLe32(Image, Offset + 4, (ULONG)Physical);
    FcWriteLe32(Image, Offset + 8, (ULONG)(Physical >> 32));
}

static BOOLEAN FcBbcRecovery(PortObject* Port) {
    // The level is tested first so that the DHI-4 query is made only for a DHI-4 port. Older
    // levels simply count as having no credit recovery.
    return DhiCommonGetDhiLevel(Port) >= DHI_LEVEL_4 && Dhi4AbIsBbcRecoveryEnabled(Port);
}

// ---- issue and completion ----

static USHORT FcBindIssueWith(MbxRequest* Request, PortObject* Port, PDHI_MBX_COMPLETION Routine) {
    // The request type and the auto-free flag are copied from the request because the issue entry
    // is handed the context. Routine is the layer's own trampoline; the caller's routine is stored
    // elsewhere, in bindCompletion or in the QZ context.
    MbxContext* context = DhiCommonGetMbxContext(Request);
    context->requestType = Request->requestType;
    context->autoFree = (UCHAR)(Request->flags & DHI_MBX_FLAG_AUTO_FREE);
    context->completionRoutine = Routine;
    return Port->ops.IssueMbCommand(Port, context);
}

// The result is passed on unchanged. A caller must treat MBX_BUSY and MBX_TIMEOUT as still owning
// the context, as FcBindSend does.
USHORT FcPortBindIssueMbCommand(MbxRequest* Request, PortObject* Port) {
    return FcBindIssueWith(Request, Port, FcPortBindHandleMbxCompletion);
}

USHORT FcPortBindIssueNonEmbedded(MbxRequest* Request, PortObject* Port) {
    return FcBindIssueWith(Request, Port, FcPortBindHandleNonEmbeddedCompletion);
}

// READ_FCF_TABLE: the QZ context the MbxContext carries holds the caller's completion and
// the response; it goes back to its pool whatever happens.
void FcPortBindHandleNonEmbeddedCompletion(MbxContext* Context, MbxRequest* Request) {
    UNREFERENCED_PARAMETER(Request);
    // FcPortBindIssueReadFCFTable stored the QZ context as the owner, so this routine must not be
    // used for a command with another kind of owner.
    QZMbxContext* qz = (QZMbxContext*)Context->owner;
    PortObject* port = Context->port;
    if (qz->fcfCompletion != nullptr) {
        PUCHAR dma = (PUCHAR)qz->dmaBuffer;
        // The caller's routine finds the response body through issuerContext, so it has to point
        // past the subsystem header before the call. The adapter answers in the buffer that held
        // the request, and the status is read from that same header.
        qz->issuerContext = dma + DHI4_SUBSYSTEM_HEADER_SIZE;
        qz->fcfCompletion(port, qz, dma[FC_BIND_RESPONSE_STATUS]);
    }
    // The buffer goes away with the context, so the caller's routine must copy what it wants to
    // keep from the body before it returns.
    Dhi4AbFreeQZMbxContext(port, qz);
}

// Used for commands sent through a QZ context alone. It replaces the context's completion routine,
// so the caller's own routine has to be in fcfCompletion before the call.
UCHAR FcPortBindIssueCommand(QZMbxContext* Context, PortObject* Port, UCHAR NonEmbedded) {
    Context->freeAfterCompletion = 1;
    Context->completionRoutine = FcPortBindHandleEmbeddedCompletion;
    Context->nonEmbedded = NonEmbedded;
    return Port->ops.IssueQZMbCommand(Port, Context);
}

// The completion path returns the context to its pool afterwards.
void FcPortBindHandleEmbeddedCompletion(QZMbxContext* Context) {
    // A command issued without a routine is allowed; its outcome is then dropped here.
    if (Context->fcfCompletion == nullptr) {
        return;
    }
    PUCHAR payload = Dhi4AbGetQZPayload(Context);
    Context->issuerContext = payload + DHI4_SUBSYSTEM_HEADER_SIZE;
    Context->fcfCompletion(Context->port, Context, payload[FC_BIND_RESPONSE_STATUS]);
}

void FcPortBindHandleMbxCompletion(MbxContext* Context, MbxRequest* Request) {
    // The caller's routine receives the base object, not the port, together with the status from
    // the returned image. A null routine is legal, and the polled contexts are set up with one.
    FC_BIND_COMPLETION* completion = Context->bindCompletion;
    if (completion != nullptr) {
        completion(Context->port->baseObject, Request, Request->image.header.status);
    }
}

// A context for one binding command: interrupt-driven, freed after its completion, the image
// zeroed over Size bytes and its command code set. SetType leaves the pool's type otherwise.
static MbxContext* FcBindTake(PortObject* Port, PCSTR Name, UCHAR Command, ULONG Size,
                              BOOLEAN SetType, ULONG Type, PVOID Owner,
                              FC_BIND_COMPLETION* Completion) {
    MbxContext* context = nullptr;
    // Both the result and the pointer are tested, so a success code without a context is handled
    // as a failure too. A null Name only silences this trace, for callers that write their own.
    if (DhiCommonAllocMbxContext(Port, FALSE, nullptr, &context) != 0 || context == nullptr) {
        if (Name != nullptr) {
            CrvDebugTraceAdapter(Port->upperContext, "%s: Unable to allocate MbxContext...\n",
                                 Name);
        }
        return nullptr;
    }
    MbxRequest* request = &context->request;
    // FcBindTakePolled reverses both of these flags after the call, so a change here must be
    // matched there.
    request->flags = (request->flags & ~(ULONG)DHI_MBX_FLAG_POLLED) | DHI_MBX_FLAG_AUTO_FREE;
    if (SetType) {
        request->requestType = Type;
    }
    context->self = context;
    context->owner = Owner;
    context->bindCompletion = Completion;
    // The zeroing has to come before the command code is set, because the code lies inside the
    // image. The zeros also serve as values: issuers write only the fields they need and rely on
    // the rest being zero.
    CrvSanityZeroMemory(request->image.bytes, Size);
    request->image.header.command = Command;
    return context;
}

// Hands the command to entry 14. Busy (253) and time-out (254) mean it never went out: the
// context goes back to its pool and the caller undoes what it took for the command.
static BOOLEAN FcBindSend(MbxContext* Context, PortObject* Port) {
    // Any result other than these two returns TRUE, and from then on the context belongs to the
    // completion path. The caller must not touch it again, because it is freed automatically after
    // completion.
    USHORT result = FcPortBindIssueMbCommand(&Context->request, Port);
    if (result == MBX_BUSY || result == MBX_TIMEOUT) {
        // The trace reads the command code out of the context, so it must come before the context
        // is given back.
        CrvDebugTraceAdapter(Port->upperContext,
                             "FcPortBindIssueMbCommand: Command %X not issued: %d...\n",
                             (ULONG)Context->request.image.header.command, (ULONG)result);
        DhiCommonFreeMbxContext(Port, Context);
        return FALSE;
    }
    return TRUE;
}

static PortObject* FcPortOfObject(PVOID Object) {
    // The cast requires that the object begins with its FcDiscoveryShared part. That is what lets
    // the unregister issuers accept different kinds of discovery object through one untyped
    // pointer.
    return ((FcDiscoveryShared*)Object)->port;
}

// ---- CONFIG_LINK and READ_SPARM64 ----

void FcPortFillConfigLink(PUCHAR Image, PortObject* Port, ULONG MyId, PCSTR Name) {
    CrvDeviceExtension* adapter = Port->upperContext;
    // The whole image is cleared, so the formatter also works on memory that did not come from
    // FcBindTake. Fields written to the image before this call are lost.
    CrvSanityZeroMemory(Image, FC_BIND_SMALL_IMAGE);
    Image[1] = FC_MBX_CMD_CONFIG_LINK;
    CrvDebugTraceAdapter(adapter, "%s: myId: %X...\n", Name, MyId);
    if (Port->coalescingOn) {
        // Bit 31 turns coalescing on, the delay takes six bits from bit 24 and the count starts at
        // bit 16. A count of 4 with a delay of 2 gives 0x82040000. When coalescing is off, the
        // word keeps the zero from the clearing.
        FcWriteLe32(Image, 4,
                    0x80000000U | (((ULONG)Port->coalesceMsCnt & 63) << 24) |
                        ((ULONG)Port->coalesceRspCnt << 16));
        CrvDebugTraceAdapter(adapter, "%s: Response coalescing enabled: Count: %d, Delay: %d...\n",
                             Name, (ULONG)Port->coalesceRspCnt, (ULONG)Port->coalesceMsCnt);
    } else {
        CrvDebugTraceAdapter(adapter, "%s: Operating link in NON-Response coalesced mode...\n",
                             Name);
    }
    FcWriteLe32(Image, 8, MyId);
    FcWriteLe32(Image, 16, Port->edTov);
    FcWriteLe32(Image, 20, Port->linkTimingA);
    // This value is divided by 1000 with the remainder dropped, so 10000 is sent as 10, while
    // edTov goes out unscaled.
    FcWriteLe32(Image, 24, Port->raTov / 1000);
    FcWriteLe32(Image, 28, Port->linkTimingB);
    FcWriteLe32(Image, 32, Port->tovReserved);
    FcWriteLe32(Image, 44, Port->enableAck0 ? 1 : 0);
    CrvDebugTraceAdapter(adapter, "%s: Setting EdTov: %d: RaTov: %d...\n", Name, Port->edTov,
                         Port->raTov / 1000);
}

// The shared part is filled first because it clears the image; the credit recovery word would be
// wiped if the order were reversed. With a BBSCN of 3 the word becomes 0x1300: the enable bit 12
// and the value in bits 8 to 11.
void FcPortBindFormatConfigLink(PUCHAR Image, PortObject* Port, ULONG MyId) {
    FcPortFillConfigLink(Image, Port, MyId, "FcPortBindFormatConfigLink");
    if (FcBbcRecovery(Port)) {
        FcWriteLe32(Image, 40, 0x1000 | ((Dhi4AbGetBBSCN(Port, 2) & 0xF) << 8));
    }
}

BOOLEAN FcPortBindIssueConfigLink(PortObject* Port, ULONG MyId, FC_BIND_COMPLETION* Completion) {
    CrvDebugTraceAdapter(Port->upperContext, "FcPortBindIssueConfigLink: Enter...\n");
    MbxContext* c = FcBindTake(Port, "FcPortBindIssueConfigLink", FC_MBX_CMD_CONFIG_LINK,
                               FC_BIND_SMALL_IMAGE, TRUE, 0, Port, Completion);
    if (c == nullptr) {
        return FALSE;
    }
    CrvDebugTraceAdapter(Port->upperContext, "FcPortBindIssueConfigLink: Issuing CONFIG_LINK...\n");
    // The formatter clears and rebuilds only the image. The flags, owner and completion set by
    // FcBindTake lie outside it and survive.
    FcPortBindFormatConfigLink(c->request.image.bytes, Port, MyId);
    return FcBindSend(c, Port);
}

BOOLEAN FcPortBindIssueReadSparm(BaseDiscoveryObject* Base, ULONG64 Physical,
                                 FC_BIND_COMPLETION* Completion) {
    PortObject* port = Base->shared.port;
    CrvDebugTraceAdapter(port->upperContext, "FcPortBindIssueReadSparm: Enter...\n");
    MbxContext* c = FcBindTake(port, "FcPortBindIssueReadSparm", FC_MBX_CMD_READ_SPARM64,
                               FC_BIND_SMALL_IMAGE, TRUE, 0, Base, Completion);
    if (c == nullptr) {
        return FALSE;
    }
    CrvDebugTraceAdapter(port->upperContext,
                         "FcPortBindIssueReadSparm: Issuing READ_SPARM64: FCFI: %X...\n",
                         (ULONG)Base->fcfi);
    // The descriptor fills bytes 12 to 23 of the image, the same place as in REG_LOGIN64. The
    // adapter writes to this address after the call has returned, so the buffer must stay valid
    // until the completion runs.
    FcPutParameterBuffer(c->request.image.bytes, 12, Physical);
    return FcBindSend(c, port);
}

// ---- logins and RPIs ----

BOOLEAN FcPortBindIssueRegLogin(BaseDiscoveryObject* Base, IocbContext* Login, ULONG Did,
                                USHORT Vpi, ULONG64 Physical, FC_BIND_COMPLETION* Completion) {
    PortObject* port = Base->shared.port;
    // No name is passed, so the failure is traced here and also reported as an event to the
    // discovery object. The request type is the login's own I/O type, and the login is the owner
    // that the completion gets back.
    MbxContext* c = FcBindTake(port, nullptr, FC_MBX_CMD_REG_LOGIN64, DHI_MBX_IMAGE_SIZE, TRUE,
                               Login->ioType, Login, Completion);
    if (c == nullptr) {
        CrvDebugTraceAdapter(port->upperContext,
                             "FcPortBindIssueRegLogin: Unable to allocate context...\n");
        FcPortReportEvent(&Base->shared, FC_EVENT_NO_CONTEXT_REG_LOGIN, 0);
        return FALSE;
    }
    CrvDebugTraceAdapter(port->upperContext,
                         "FcPortBindIssueRegLogin: About to issue REG_LOGIN: NportID: %X...\n",
                         Did);
    PUCHAR image = c->request.image.bytes;
    // Only the 24-bit address is sent. Bytes 4 and 5 are left zero: this form does not name an
    // RPI, in contrast to FcPortBindFormatRegRPI, which uses the same command code with an RPI
    // chosen by the host.
    FcWriteLe32(image, 8, Did & 0x00FFFFFF);
    FcPutParameterBuffer(image, 12, Physical);
    FcWriteLe16(image, 24, Vpi);
    return FcBindSend(c, port);
}

// Fills a complete REG_LOGIN64 image for an RPI the host already holds. Both the interrupt-driven
// registration and the polled diagnostic one use it, so a layout change affects both.
void FcPortBindFormatRegRPI(PUCHAR Image, ULONG64 Physical, ULONG Did, USHORT Vpi, USHORT Rpi) {
    CrvSanityZeroMemory(Image, DHI_MBX_IMAGE_SIZE);
    Image[1] = FC_MBX_CMD_REG_LOGIN64;
    FcWriteLe16(Image, 4, Rpi);
    FcWriteLe32(Image, 8, Did & 0x00FFFFFF);
    FcPutParameterBuffer(Image, 12, Physical);
    FcWriteLe16(Image, 24, Vpi);
}

BOOLEAN FcPortBindIssueRegRPI(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery,
                              IocbContext* Login, ULONG Did, ULONG64 Physical,
                              FC_BIND_COMPLETION* Completion) {
    PortObject* port = Base->shared.port;
    // A login that already holds a temporary RPI reuses it; otherwise one is allocated. The
    // distinction is kept because only an RPI taken here may be freed on failure. Zero means that
    // there is no usable RPI.
    BOOLEAN newRpi = !Login->tempRpiHeld;
    ULONG rpi = newRpi ? port->ops.AllocateRPI(port) : Login->tempRpi;
    if (rpi == 0) {
        CrvDebugTraceAdapter(port->upperContext,
                             "FcPortBindIssueRegRPI: RPI allocation failure...\n");
        return FALSE;
    }
    CrvDebugTraceAdapter(port->upperContext, "FcPortBindIssueRegRPI: Enter: VPI: %X: RPI: %X...\n",
                         (ULONG)Discovery->vpi, rpi);
    MbxContext* c = FcBindTake(port, "FcPortBindIssueRegRPI", FC_MBX_CMD_REG_LOGIN64,
                               DHI_MBX_IMAGE_SIZE, TRUE, Login->ioType, Login, Completion);
    if (c != nullptr) {
        CrvDebugTraceAdapter(port->upperContext,
                             "FcPortBindIssueRegRPI: Issuing REG_RPI: NportID: %X...\n", Did);
        FcPortBindFormatRegRPI(c->request.image.bytes, Physical, Did, Discovery->vpi, (USHORT)rpi);
        if (FcBindSend(c, port)) {
            return TRUE;
        }
    }
    // Reached when no context was available or the send was refused. A held RPI stays with the
    // login, so a retry finds it again. After a successful send a new RPI is recorded only in the
    // image, not in the login.
    if (newRpi) {
        port->ops.FreeRPI(port, rpi);
    }
    return FALSE;
}

BOOLEAN FcPortBindIssueResumeRPI(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery,
                                 USHORT Rpi, FcNodeObject* Node, FC_BIND_COMPLETION* Completion) {
    PortObject* port = Base->shared.port;
    ULONG tag = Dhi4AbGetLastEventTag(port);
    // The tag is stored before a context is requested, so it is updated even if the command is not
    // sent. The same value goes into the image, so what the base remembers and what the adapter is
    // told agree.
    Base->clearLaEventTag = tag;
    CrvDebugTraceAdapter(
        port->upperContext,
        "FcPortBindIssueResumeRPI: Enter: FCFI: %X: VFI: %X: VPI: %X: RPI: %X: EventTag: %X...\n",
        (ULONG)Base->fcfi, (ULONG)Discovery->vfi, (ULONG)Discovery->vpi, (ULONG)Rpi, tag);
    MbxContext* c = FcBindTake(port, "FcPortBindIssueResumeRPI", FC_MBX_CMD_RESUME_RPI,
                               FC_BIND_SMALL_IMAGE, TRUE, FC_MBX_RESUME_RPI, Node, Completion);
    if (c == nullptr) {
        return FALSE;
    }
    // FcPortHandleResumeRPI reads the RPI from here and the node from the owner field when the
    // command completes.
    c->argument = Rpi;
    PUCHAR image = c->request.image.bytes;
    FcWriteLe16(image, 4, Rpi);
    FcWriteLe32(image, 8, tag);
    FcWriteLe16(image, 24, Discovery->vpi);
    FcWriteLe16(image, 26, Discovery->vfi);
    return FcBindSend(c, port);
}

BOOLEAN FcPortBindIssueUnRegLogin(PVOID Object, FcNodeObject* Node, ULONG Flags, ULONG Type,
                                  PVOID Owner, FC_BIND_COMPLETION* Completion) {
    PortObject* port = FcPortOfObject(Object);
    CrvDebugTraceAdapter(port->upperContext, "FcPortBindIssueUnRegLogin: Enter: RPI: %X...\n",
                         (ULONG)Node->rpi);
    MbxContext* c = FcBindTake(port, "FcPortBindIssueUnRegLogin", FC_MBX_CMD_UNREG_LOGIN,
                               DHI_MBX_IMAGE_SIZE, TRUE, Type, Owner, Completion);
    if (c == nullptr) {
        return FALSE;
    }
    // The remote port's address is kept in the context because the image carries only the RPI. It
    // is copied now, so the completion can tell which port was meant even if the node has changed
    // by then.
    c->argument = Node->did;
    PUCHAR image = c->request.image.bytes;
    FcWriteLe16(image, 4, Node->rpi);
    FcWriteLe32(image, 12, Flags);
    // A node without an owning discovery object is sent with index 0.
    FcWriteLe16(image, 26, Node->owner != nullptr ? Node->owner->discoveryId : 0);
    CrvDebugTraceAdapter(port->upperContext, "FcPortBindIssueUnRegLogin: Issuing UNREG_RPI...\n");
    return FcBindSend(c, port);
}

BOOLEAN FcPortBindIssueUnRegRPI(PVOID Object, FcNodeObject* Node, ULONG Type, PVOID Owner,
                                FC_BIND_COMPLETION* Completion) {
    PortObject* port = FcPortOfObject(Object);
    CrvDebugTraceAdapter(port->upperContext, "FcPortBindIssueUnRegRPI: Enter: RPI: %X...\n",
                         (ULONG)Node->rpi);
    // The shorter form of FcPortBindIssueUnRegLogin: only the RPI is written, so the flags and the
    // discovery ID remain zero from the clearing in FcBindTake.
    MbxContext* c = FcBindTake(port, "FcPortBindIssueUnRegRPI", FC_MBX_CMD_UNREG_LOGIN,
                               FC_BIND_SMALL_IMAGE, TRUE, Type, Owner, Completion);
    if (c == nullptr) {
        return FALSE;
    }
    c->argument = Node->did;
    FcWriteLe16(c->request.image.bytes, 4, Node->rpi);
    CrvDebugTraceAdapter(port->upperContext, "FcPortBindIssueUnRegRPI: Issuing UNREG_RPI...\n");
    return FcBindSend(c, port);
}

BOOLEAN FcPortBindIssueUnRegRPIAll(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery,
                                   FC_BIND_COMPLETION* Completion) {
    PortObject* port = Base->shared.port;
    USHORT vpi = Discovery != nullptr ? Discovery->vpi : Base->vpi;
    CrvDebugTraceAdapter(port->upperContext, "FcPortBindIssueUnRegRPIAll: Enter: VPI: %X (%X)...\n",
                         (ULONG)vpi, (ULONG)(ULONG_PTR)Discovery);
    // The owner is the discovery object as passed in, so it is null when the base's VPI is used
    // and the completion has to accept that. The request type is left as the pool set it.
    MbxContext* c = FcBindTake(port, "FcPortBindIssueUnRegRPIAll", FC_MBX_CMD_UNREG_LOGIN,
                               FC_BIND_SMALL_IMAGE, FALSE, 0, Discovery, Completion);
    if (c == nullptr) {
        return FALSE;
    }
    c->argument = vpi;
    FcWriteLe16(c->request.image.bytes, 4, vpi);
    // This flag changes what the index in bytes 4 and 5 means: it is then a VPI, and all the RPIs
    // that belong to it are released with one command.
    FcWriteLe16(c->request.image.bytes, 6, FC_BIND_UNREG_ALL_OF_VPI);
    CrvDebugTraceAdapter(port->upperContext, "FcPortBindIssueUnRegRPIAll: Issuing UNREG_RPI...\n");
    return FcBindSend(c, port);
}

// ---- VFI and VPI ----

BOOLEAN FcPortBindIssueInitVFI(BaseDiscoveryObject* Base, PVOID Unused, PVOID Owner,
                               FC_BIND_COMPLETION* Completion) {
    UNREFERENCED_PARAMETER(Unused);
    PortObject* port = Base->shared.port;
    // The old indexes are saved before the base is overwritten, so a refused send can put them
    // back. The new ones are stored first because the image below is filled from the base.
    USHORT oldVfi = Base->vfi;
    USHORT oldVpi = Base->vpi;
    Base->vfi = (USHORT)port->ops.AllocateVFI(port);
    Base->vpi = (USHORT)port->ops.AllocateVPI(port);
    CrvDebugTraceAdapter(port->upperContext,
                         "FcPortBindIssueInitVFI: Base context: FCFI: %X: VFI: %X: VPI: %X...\n",
                         (ULONG)Base->fcfi, (ULONG)Base->vfi, (ULONG)Base->vpi);
    MbxContext* c = FcBindTake(port, "FcPortBindIssueInitVFI", FC_MBX_CMD_INIT_VFI,
                               FC_BIND_SMALL_IMAGE, TRUE, 0, Owner, Completion);
    if (c == nullptr) {
        return FALSE;  // the new VFI and VPI stay with the base
    }
    PUCHAR image = c->request.image.bytes;
    FcWriteLe16(image, 4, Base->vfi);
    FcWriteLe16(image, 6, FC_BIND_VFI_FLAGS);
    // One command ties the three indexes together: the VFI in bytes 4 and 5, the FCFI in 8 and 9
    // and the VPI in 10 and 11. The base must therefore already have its FCFI.
    FcWriteLe16(image, 8, Base->fcfi);
    FcWriteLe16(image, 10, Base->vpi);
    if (FcBindSend(c, port)) {
        return TRUE;
    }
    // The new indexes are freed while the base still holds them; restoring the old values first
    // would free the wrong ones.
    port->ops.FreeVFI(port, Base->vfi);
    port->ops.FreeVPI(port, Base->vpi);
    Base->vfi = oldVfi;
    Base->vpi = oldVpi;
    return FALSE;
}

BOOLEAN FcPortBindIssueInitVPI(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery, PVOID Owner,
                               FC_BIND_COMPLETION* Completion) {
    PortObject* port = Base->shared.port;
    // The two pointers select where the indexes live, so the rest of the routine is the same for
    // the base and for a discovery object.
    USHORT* vfiHome = Discovery != nullptr ? &Discovery->vfi : &Base->vfi;
    USHORT* vpiHome = Discovery != nullptr ? &Discovery->vpi : &Base->vpi;
    USHORT oldVfi = *vfiHome;
    USHORT oldVpi = *vpiHome;
    // Only the base gets a new VFI. A discovery object keeps the VFI it already has and adds just
    // a VPI to it, which is also why the failure path frees a VFI only in the base case.
    BOOLEAN newVfi = Discovery == nullptr;
    if (newVfi) {
        *vfiHome = (USHORT)port->ops.AllocateVFI(port);
    }
    *vpiHome = (USHORT)port->ops.AllocateVPI(port);
    if (Discovery != nullptr) {
        // The VPI is tied to the object's N_Port ID and discovery ID before the command goes out.
        // For the base this is done later, in FcPortBindIssueRegVFI.
        Dhi4AbBindVPI(port, *vpiHome, Discovery->shared.nPortId, (UCHAR)Discovery->discoveryId);
        CrvDebugTraceAdapter(
            port->upperContext,
            "FcPortBindIssueInitVPI: Discovery context: FCFI: %X: VFI: %X: VPI: %X: DiscoveryId: %d...\n",
            (ULONG)Base->fcfi, (ULONG)*vfiHome, (ULONG)*vpiHome, (ULONG)Discovery->discoveryId);
    } else {
        CrvDebugTraceAdapter(
            port->upperContext,
            "FcPortBindIssueInitVPI: Base context: FCFI: %X: VFI: %X: VPI: %X...\n",
            (ULONG)Base->fcfi, (ULONG)*vfiHome, (ULONG)*vpiHome);
    }
    MbxContext* c = FcBindTake(port, "FcPortBindIssueInitVPI", FC_MBX_CMD_INIT_VPI,
                               FC_BIND_SMALL_IMAGE, TRUE, 0, Owner, Completion);
    if (c == nullptr) {
        return FALSE;  // the new indexes stay with their object
    }
    FcWriteLe16(c->request.image.bytes, 4, *vpiHome);
    FcWriteLe16(c->request.image.bytes, 6, *vfiHome);
    if (FcBindSend(c, port)) {
        return TRUE;
    }
    // A refused send undoes what this call allocated, and then both fields get their former values
    // back.
    if (newVfi) {
        port->ops.FreeVFI(port, *vfiHome);
    }
    port->ops.FreeVPI(port, *vpiHome);
    *vfiHome = oldVfi;
    *vpiHome = oldVpi;
    return FALSE;
}

void FcPortBindFormatRegVFI(PUCHAR Image, PortObject* Port, ULONG64 Physical, ULONG NPortId,
                            USHORT Fcfi, USHORT Vfi, USHORT Vpi, const UCHAR* Wwpn,
                            UCHAR FabricBbscn) {
    CrvSanityZeroMemory(Image, FC_BIND_SMALL_IMAGE);
    Image[1] = FC_MBX_CMD_REG_VFI;
    FcWriteLe16(Image, 4, Vfi);
    FcWriteLe16(Image, 6, FC_BIND_VFI_FLAGS);
    FcWriteLe16(Image, 8, Fcfi);
    FcWriteLe16(Image, 10, Vpi);
    CrvSanityMemCopy(Image + 12, Wwpn, FC_WWN_SIZE);
    // The descriptor sits at byte 20 here, not at 12 as in the login commands, because the port
    // name takes bytes 12 to 19.
    FcPutParameterBuffer(Image, 20, Physical);
    FcWriteLe32(Image, 32, Port->edTov);
    FcWriteLe32(Image, 36, Port->raTov / 1000);
    ULONG word40 = NPortId & 0x00FFFFFF;
    if (FcBbcRecovery(Port) && FabricBbscn != 0) {
        CrvDebugTraceAdapter(
            Port->upperContext,
            "FcPortBindFormatRegVFI: Fabric supports BB Credit Recovery BBSCN: %X...\n",
            (ULONG)FabricBbscn);
        // Recovery is requested only if the fabric's number does not exceed the port's limit, and
        // then the larger of the fabric's and the port's own number is sent. With fabric 3, limit
        // 5 and own 2, the word gains 0x38000000: bit 27 and the value 3 in the top four bits.
        // With fabric 6 it holds just the N_Port ID.
        if (FabricBbscn <= Dhi4AbGetBBSCN(Port, 1)) {
            ULONG own = Dhi4AbGetBBSCN(Port, 2);
            ULONG value = FabricBbscn > own ? FabricBbscn : own;
            word40 |= (1U << 27) | ((value & 0xF) << 28);
        }
    }
    FcWriteLe32(Image, 40, word40);
}

BOOLEAN FcPortBindIssueRegVFI(BaseDiscoveryObject* Base, IocbContext* Login, ULONG64 Physical,
                              FC_BIND_COMPLETION* Completion) {
    PortObject* port = Base->shared.port;
    // Older adapter levels are turned away before anything is taken or bound, so a FALSE from here
    // leaves nothing to undo.
    if (DhiCommonGetDhiLevel(port) < DHI_LEVEL_4) {
        return FALSE;
    }
    CrvDebugTraceAdapter(port->upperContext,
                         "FcPortBindIssueRegVFI: Enter: FCFI: %X: VFI: %X: VPI: %X...\n",
                         (ULONG)Base->fcfi, (ULONG)Base->vfi, (ULONG)Base->vpi);
    // The base's VPI is bound under discovery ID 0. This comes before the command, so the binding
    // is in place when the completion arrives.
    Dhi4AbBindVPI(port, Base->vpi, Base->shared.nPortId, 0);
    UCHAR bbscn = 0;
    if (FcBbcRecovery(port) && Login != nullptr && Login->responseArea != nullptr) {
        // The fabric's number is the upper half of byte 10 of the login response, so 0x3A yields
        // 3. Without a login or a response it stays 0, which makes the formatter leave recovery
        // off.
        bbscn = (UCHAR)(Login->responseArea[10] >> 4);
    }
    MbxContext* c = FcBindTake(port, "FcPortBindIssueRegVFI", FC_MBX_CMD_REG_VFI,
                               FC_BIND_SMALL_IMAGE, TRUE, 0, Login, Completion);
    if (c == nullptr) {
        return FALSE;
    }
    FcPortBindFormatRegVFI(c->request.image.bytes, port, Physical, Base->shared.nPortId, Base->fcfi,
                           Base->vfi, Base->vpi, Base->shared.wwpn, bbscn);
    return FcBindSend(c, port);
}

void FcPortBindFormatRegVPI(PUCHAR Image, ULONG NPortId, USHORT Vpi, USHORT Vfi, const UCHAR* Wwpn,
                            UCHAR Update) {
    CrvSanityZeroMemory(Image, FC_BIND_SMALL_IMAGE);
    Image[1] = FC_MBX_CMD_REG_VPI;
    // The update mark is bit 24, directly above the 24-bit ID: ID 0x010203 is sent as 0x01010203
    // for an update and as 0x00010203 for a first registration.
    FcWriteLe32(Image, 8, (NPortId & 0x00FFFFFF) | ((ULONG)(Update & 1) << 24));
    CrvSanityMemCopy(Image + 12, Wwpn, FC_WWN_SIZE);
    FcWriteLe16(Image, 24, Vpi);
    FcWriteLe16(Image, 26, Vfi);
}

static BOOLEAN FcBindIssueRegVpi(FcDiscoveryObject* Discovery, PVOID Owner,
                                 FC_BIND_COMPLETION* Completion, UCHAR Update) {
    PortObject* port = Discovery->shared.port;
    CrvDebugTraceAdapter(
        port->upperContext,
        Update ? "FcPortBindIssueUpdateVPI: Enter: FCFI: %X: VFI: %X: VPI: %X: DiscoveryId: %d...\n"
               : "FcPortBindIssueRegVPI: Enter: FCFI: %X: VFI: %X: VPI: %X: DiscoveryId: %d...\n",
        (ULONG)Discovery->base->fcfi, (ULONG)Discovery->vfi, (ULONG)Discovery->vpi,
        (ULONG)Discovery->discoveryId);
    // Only a first registration binds the VPI to the ID. An update sends the new ID for a VPI that
    // is already in use and leaves the binding alone.
    if (!Update) {
        Dhi4AbBindVPI(port, Discovery->vpi, Discovery->shared.nPortId,
                      (UCHAR)Discovery->discoveryId);
    }
    MbxContext* c = FcBindTake(port, Update ? "FcPortBindIssueUpdateVPI" : "FcPortBindIssueRegVPI",
                               FC_MBX_CMD_REG_VPI, FC_BIND_SMALL_IMAGE, TRUE, 0, Owner, Completion);
    if (c == nullptr) {
        return FALSE;
    }
    FcPortBindFormatRegVPI(c->request.image.bytes, Discovery->shared.nPortId, Discovery->vpi,
                           Discovery->vfi, Discovery->shared.wwpn, Update);
    return FcBindSend(c, port);
}

BOOLEAN FcPortBindIssueRegVPI(FcDiscoveryObject* Discovery, PVOID Owner,
                              FC_BIND_COMPLETION* Completion) {
    return FcBindIssueRegVpi(Discovery, Owner, Completion, 0);
}

// Sends the same REG_VPI command as the first registration, with the update bit set, so the VPI
// and VFI must already have been given to the discovery object.
BOOLEAN FcPortBindIssueUpdateVPI(FcDiscoveryObject* Discovery, PVOID Owner,
                                 FC_BIND_COMPLETION* Completion) {
    return FcBindIssueRegVpi(Discovery, Owner, Completion, 1);
}

// One 16-bit index at image byte 8: UNREG_VPI, UNREG_VFI, UNREG_FCFI.
static BOOLEAN FcBindIssueIndexCommand(PortObject* Port, PCSTR Name, UCHAR Command, USHORT Index,
                                       PVOID Owner, FC_BIND_COMPLETION* Completion,
                                       PCSTR IssuingTrace) {
    // The request type is set to 0 for these commands, so a completion has to tell them apart by
    // its own routine or by the owner, not by type.
    MbxContext* c =
        FcBindTake(Port, Name, Command, FC_BIND_SMALL_IMAGE, TRUE, 0, Owner, Completion);
    if (c == nullptr) {
        return FALSE;
    }
    FcWriteLe16(c->request.image.bytes, 8, Index);
    CrvDebugTraceAdapter(Port->upperContext, IssuingTrace);
    return FcBindSend(c, Port);
}

BOOLEAN FcPortBindIssueUnRegVPI(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery,
                                FC_BIND_COMPLETION* Completion) {
    PortObject* port = Base->shared.port;
    USHORT vpi = Discovery != nullptr ? Discovery->vpi : Base->vpi;
    if (Discovery != nullptr) {
        CrvDebugTraceAdapter(port->upperContext,
                             "FcPortBindIssueUnRegVPI: Enter: FcDiscObj: %X VPI: %X...\n",
                             (ULONG)(ULONG_PTR)Discovery, (ULONG)vpi);
    } else {
        CrvDebugTraceAdapter(port->upperContext,
                             "FcPortBindIssueUnRegVPI: Enter: BaseDiscObj: %X VPI: %X...\n",
                             (ULONG)(ULONG_PTR)Base, (ULONG)vpi);
    }
    // The owner follows the same choice as the VPI, so the completion gets the object whose index
    // was released. The index itself is not cleared here; that is left to the caller's side.
    PVOID owner = Discovery != nullptr ? (PVOID)Discovery : (PVOID)Base;
    return FcBindIssueIndexCommand(port, "FcPortBindIssueUnRegVPI", FC_MBX_CMD_UNREG_VPI, vpi,
                                   owner, Completion,
                                   "FcPortBindIssueUnRegVPI: Issuing UNREG_VPI...\n");
}

BOOLEAN FcPortBindIssueUnRegVFI(BaseDiscoveryObject* Base, FC_BIND_COMPLETION* Completion) {
    PortObject* port = Base->shared.port;
    CrvDebugTraceAdapter(port->upperContext, "FcPortBindIssueUnRegVFI: Enter: VFI: %X...\n",
                         (ULONG)Base->vfi);
    return FcBindIssueIndexCommand(port, "FcPortBindIssueUnRegVFI", FC_MBX_CMD_UNREG_VFI, Base->vfi,
                                   Base, Completion,
                                   "FcPortBindIssueUnRegVFI: Issuing UNREG_VFI...\n");
}

BOOLEAN FcPortBindIssueUnRegFCFI(BaseDiscoveryObject* Base, FC_BIND_COMPLETION* Completion) {
    PortObject* port = Base->shared.port;
    CrvDebugTraceAdapter(port->upperContext, "FcPortBindIssueUnRegFCFI: Enter: FCFI: %X...\n",
                         (ULONG)Base->fcfi);
    return FcBindIssueIndexCommand(port, "FcPortBindIssueUnRegFCFI", FC_MBX_CMD_UNREG_FCFI,
                                   Base->fcfi, Base, Completion,
                                   "FcPortBindIssueUnRegFCFI: Issuing UNREG_FCFI...\n");
}

// ---- FCFI ----

void FcPortBindFormatRegFCFI(PUCHAR Image, PortObject* Port, UCHAR FcfIndex, USHORT VlanId) {
    CrvSanityZeroMemory(Image, FC_BIND_SMALL_IMAGE);
    Image[1] = FC_MBX_CMD_REG_FCFI;
    FcWriteLe16(Image, 4, FcfIndex);
    const USHORT* rq = Dhi4AbGetFCFIRQIds(Port);
    // The queue IDs are written in swapped pairs. Read as 32-bit words, the first has queue 0 in
    // its upper half and queue 1 in its lower half, and the second holds queues 2 and 3 in the
    // same way.
    FcWriteLe16(Image, 8, rq[1]);
    FcWriteLe16(Image, 10, rq[0]);
    FcWriteLe16(Image, 12, rq[3]);
    FcWriteLe16(Image, 14, rq[2]);
    // 0xFFF stands for no VLAN and leaves the word zero. Otherwise bit 12 marks the tag as valid,
    // so VLAN 5 is sent as 0x1005. VLAN 0 gives 0x1000 and so remains distinct from no VLAN.
    if (VlanId != FC_BIND_NO_VLAN) {
        FcWriteLe32(Image, 32, ((ULONG)VlanId & 0xFFF) | 0x1000);
    }
    // The trace reads the tag back from the image, so it shows what will be sent and not what was
    // passed in.
    ULONG word = (ULONG)Image[32] | ((ULONG)Image[33] << 8);
    CrvDebugTraceAdapter(
        Port->upperContext,
        "FcPortBindFormatRegFCFI: FCFIndex: %d: VLanTagValid: %d: VLanTag: %d...\n",
        (ULONG)FcfIndex, (word >> 12) & 1, word & 0xFFF);
}

BOOLEAN FcPortBindIssueRegFCFI(PortObject* Port, UCHAR FcfIndex, USHORT VlanId,
                               FC_BIND_COMPLETION* Completion) {
    CrvDebugTraceAdapter(Port->upperContext,
                         "FcPortBindIssueRegFCFI: Enter: FCFIndex: %X: VLanId: %X...\n",
                         (ULONG)FcfIndex, (ULONG)VlanId);
    MbxContext* c = FcBindTake(Port, "FcPortBindIssueRegFCFI", FC_MBX_CMD_REG_FCFI,
                               FC_BIND_SMALL_IMAGE, FALSE, 0, Port, Completion);
    if (c == nullptr) {
        return FALSE;
    }
    CrvDebugTraceAdapter(Port->upperContext,
                         "FcPortBindIssueRegFCFI: Issuing REG_FCFI: FCFIndex: %d: VLanId: %d...\n",
                         (ULONG)FcfIndex, (ULONG)VlanId);
    FcPortBindFormatRegFCFI(c->request.image.bytes, Port, FcfIndex, VlanId);
    return FcBindSend(c, Port);
}

// ---- the polled diagnostic pair ----

// A polled context for the diagnostic pair: not freed by the completion path; the issuer
// returns it.
static MbxContext* FcBindTakePolled(PortObject* Port, UCHAR Command, ULONG Size) {
    MbxContext* c =
        FcBindTake(Port, nullptr, Command, Size, TRUE, FC_MBX_DIAG_UNREG, nullptr, nullptr);
    if (c != nullptr) {
        // Auto-free must be off because the issuer still reads the image after the command has
        // finished. No owner or completion is set, since the result is returned directly.
        c->request.flags =
            (c->request.flags & ~(ULONG)DHI_MBX_FLAG_AUTO_FREE) | DHI_MBX_FLAG_POLLED;
    }
    return c;
}

// Registers the port's own N_Port ID as a remote port. Blocks on the bootstrap mailbox.
USHORT FcPortBindIssueRWRegRPI(PortObject* Port) {
    BaseObject* base = Port->baseObject;
    FcDiscoveryObject* discovery = FcPortFirstDiscovery(base->f.baseDiscovery);
    // Without a discovery object there is no VPI or N_Port ID to register, so this is settled
    // before an RPI is taken.
    if (discovery == nullptr) {
        return FC_RPI_NONE;
    }
    ULONG rpi = Port->ops.AllocateRPI(Port);
    CrvDebugTraceAdapter(Port->upperContext,
                         "FcPortBindIssueRWRegRPI: Enter: VPI: %X: RPI: %X...\n",
                         (ULONG)discovery->vpi, rpi);
    if (rpi == 0) {
        return FC_RPI_NONE;
    }
    MbxContext* c = FcBindTakePolled(Port, FC_MBX_CMD_REG_LOGIN64, DHI_MBX_IMAGE_SIZE);
    if (c == nullptr) {
        CrvDebugTraceAdapter(Port->upperContext,
                             "FcPortBindIssueRWRegRPI: Unable to allocate MbxContext...\n");
        Port->ops.FreeRPI(Port, rpi);
        return FC_RPI_NONE;
    }
    ULONG id = discovery->shared.nPortId;
    CrvDebugTraceAdapter(Port->upperContext,
                         "FcPortBindIssueRWRegRPI: Issuing REG_RPI: NportID: %X...\n", id);
    // The address skips the first four bytes of the login template, the ELS command word, so that
    // the descriptor points at the service parameters themselves.
    FcPortBindFormatRegRPI(c->request.image.bytes, base->f.loginTemplate.physical + 4, id,
                           discovery->vpi, (USHORT)rpi);
    USHORT status = Dhi4AbIssueMbCommand(&c->request, Port);
    // The RPI has to be read before the context is freed, because the image is part of it. The
    // value returned to the caller is the one in the finished image, not the one that was
    // allocated.
    USHORT registered = FcReadLe16(c->request.image.bytes, 4);
    DhiCommonFreeMbxContext(Port, c);
    // A failed registration gives the RPI back, so FC_RPI_NONE means that the caller has nothing
    // to unregister. After success the caller passes the RPI to FcPortBindIssueRWUnRegRPI, which
    // frees it.
    if (status != 0) {
        Port->ops.FreeRPI(Port, rpi);
        return FC_RPI_NONE;
    }
    return registered;
}

// Unregisters the diagnostic RPI and gives it back whatever the outcome: 0, 0xFE (bootstrap
// time-out) or the adapter's status; 255 without a context (the RPI then stays allocated).
USHORT FcPortBindIssueRWUnRegRPI(PortObject* Port, USHORT Rpi) {
    CrvDebugTraceAdapter(Port->upperContext, "FcPortBindIssueRWUnRegRPI: RPI: %X...\n", (ULONG)Rpi);
    MbxContext* c = FcBindTakePolled(Port, FC_MBX_CMD_UNREG_LOGIN, FC_BIND_SMALL_IMAGE);
    if (c == nullptr) {
        CrvDebugTraceAdapter(Port->upperContext,
                             "FcPortBindIssueRWUnRegRPI: Unable to allocate MbxContext...\n");
        return MBX_FAILED;
    }
    CrvDebugTraceAdapter(Port->upperContext, "FcPortBindIssueRWUnRegRPI: Issuing UNREG_RPI...\n");
    FcWriteLe16(c->request.image.bytes, 4, Rpi);
    USHORT status = Dhi4AbIssueMbCommand(&c->request, Port);
    DhiCommonFreeMbxContext(Port, c);
    Port->ops.FreeRPI(Port, Rpi);
    return status;
}

// RESUME_RPI completion: traces the outcome; nothing else.
void FcPortHandleResumeRPI(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    MbxContext* context = DhiCommonGetMbxContext(Request);
    // The owner and the argument are the node and RPI stored by FcPortBindIssueResumeRPI. A
    // missing node or a node without an owner is traced as zeros.
    FcNodeObject* node = (FcNodeObject*)context->owner;
    CrvDebugTraceAdapter(
        Base->f.port->upperContext,
        "FcPortHandleResumeRPI: Enter: mbStatus: %X: RPI: %X: DID: %X: DiscoveryId: %d...\n",
        (ULONG)Status, context->argument, node != nullptr ? node->did : 0,
        (ULONG)(node != nullptr && node->owner != nullptr ? node->owner->discoveryId : 0));
}

// ---- FCF table ----

// The DHI_CONFIG words of a subsystem command carried by a mailbox image.
static void FcBindDhiConfig(PUCHAR Image, ULONG Word4, ULONG PayloadLength) {
    Image[0] = 1;  // bit 0: a DHI_CONFIG image
    Image[1] = DHI4_MBX_DHI_CONFIG;
    FcWriteLe32(Image, 4, Word4);
    FcWriteLe32(Image, 8, PayloadLength);
}

ULONG FcPortBindFormatReadFCFTable(QZMbxContext* Context, PUCHAR Image, PortObject* Port,
                                   USHORT FcfIndex) {
    UNREFERENCED_PARAMETER(Port);
    // The command itself is built in the DMA buffer; the mailbox image only says where that buffer
    // is. Only the first 280 bytes are cleared, which covers the whole request, not the 64 KiB
    // reserved for the answer.
    PUCHAR dma = (PUCHAR)Context->dmaBuffer;
    CrvSanityZeroMemory(dma, FC_BIND_WORK_AREA);
    // Stored low byte first, so byte 0 is the opcode 0x08 and byte 1 is the subsystem 0x0C.
    FcWriteLe16(dma, 0, FC_BIND_READ_FCF_TABLE);
    FcWriteLe32(dma, 8, FC_BIND_READ_FCF_LENGTH);
    FcWriteLe16(dma, 16, FcfIndex);
    CrvSanityZeroMemory(Image, FC_BIND_SMALL_IMAGE);
    FcBindDhiConfig(Image, FC_BIND_ONE_SCATTER_ENTRY, FC_BIND_READ_FCF_LENGTH);
    // The single scatter entry: address low, address high, then the size. It gives the full buffer
    // size, not the command length, so that the response has room.
    FcWriteLe32(Image, 24, Context->dmaPhysicalLow);
    FcWriteLe32(Image, 28, Context->dmaPhysicalHigh);
    FcWriteLe32(Image, 32, FC_BIND_QZ_BUFFER_SIZE);
    return FC_BIND_READ_FCF_LENGTH;
}

BOOLEAN FcPortBindIssueReadFCFTable(PortObject* Port, USHORT FcfIndex, UCHAR ReadNumber,
                                    FC_FCF_COMPLETION* Completion) {
    CrvDebugTraceAdapter(Port->upperContext, "FcPortBindIssueReadFCFTable: Enter...\n");
    QZMbxContext* qz = nullptr;
    MbxContext* c = nullptr;
    // The tests run in order and stop at the first failure, so a mailbox context is requested only
    // after the QZ context is held. That is why the failure path has at most the QZ context to
    // return.
    if (Dhi4AbAllocQZMbxContext(Port, &qz) != 0 || qz == nullptr ||
        DhiCommonAllocMbxContext(Port, FALSE, nullptr, &c) != 0 || c == nullptr) {
        if (qz != nullptr) {
            Dhi4AbFreeQZMbxContext(Port, qz);
        }
        CrvDebugTraceAdapter(Port->upperContext,
                             "FcPortBindIssueReadFCFTable: Unable to allocate MbxContext...\n");
        return FALSE;
    }
    // The same preparation as in FcBindTake, done by hand because two contexts are taken together.
    // The image needs no clearing here, since the formatter below does it.
    c->request.flags = (c->request.flags & ~(ULONG)DHI_MBX_FLAG_POLLED) | DHI_MBX_FLAG_AUTO_FREE;
    c->self = c;
    c->owner = qz;
    // The caller's routine belongs in the QZ context. FcPortBindHandleNonEmbeddedCompletion looks
    // for it there and ignores this field.
    c->bindCompletion = nullptr;
    qz->fcfCompletion = Completion;
    qz->port = Port;
    qz->issuerArgument = ReadNumber;
    CrvDebugTraceAdapter(Port->upperContext,
                         "FcPortBindIssueReadFCFTable: Issuing READ_FCF_TABLE...\n");
    FcPortBindFormatReadFCFTable(qz, c->request.image.bytes, Port, FcfIndex);
    USHORT result = FcPortBindIssueNonEmbedded(&c->request, Port);
    // Nothing was sent, so no completion will come and both contexts are returned here. In the
    // normal case the mailbox context is freed automatically and the QZ context by the completion
    // handler.
    if (result == MBX_BUSY || result == MBX_TIMEOUT) {
        DhiCommonFreeMbxContext(Port, c);
        Dhi4AbFreeQZMbxContext(Port, qz);
        return FALSE;
    }
    // The outstanding read is counted only once the command has been accepted, so a refused one
    // leaves the count unchanged.
    Dhi4AbAddFCFReadRef(Port, 1);
    return TRUE;
}

ULONG FcPortBindFormatRediscoverFCF(PUCHAR Image, PortObject* Port) {
    UNREFERENCED_PARAMETER(Port);
    UCHAR work[FC_BIND_WORK_AREA];
    CrvSanityZeroMemory(work, sizeof(work));
    FcWriteLe16(work, 0, FC_BIND_REDISCOVER_FCF);
    FcWriteLe32(work, 8, FC_BIND_REDISCOVER_LENGTH);
    FcWriteLe16(work, 16, 0);
    CrvSanityZeroMemory(Image, FC_BIND_SMALL_IMAGE);
    FcBindDhiConfig(Image, FC_BIND_DHI_CONFIG_EMBEDDED, FC_BIND_REDISCOVER_LENGTH);
    // The command is assembled separately and its 26 bytes are then embedded in the image from
    // byte 24. The copy comes last because the image is cleared after the work area has been
    // filled. Bytes that were not set, such as 18 to 25, go out as zeros.
    CrvSanityMemCopy(Image + 24, work, FC_BIND_REDISCOVER_LENGTH);
    return FC_BIND_REDISCOVER_LENGTH;
}

BOOLEAN FcPortBindIssueRediscoverFCF(PortObject* Port, FC_BIND_COMPLETION* Completion) {
    CrvDebugTraceAdapter(Port->upperContext, "FcPortBindIssueRediscoverFCF: Enter...\n");
    // The formatter clears the image and sets the same command code again, so the code passed here
    // matters only until then.
    MbxContext* c = FcBindTake(Port, "FcPortBindIssueRediscoverFCF", DHI4_MBX_DHI_CONFIG,
                               FC_BIND_SMALL_IMAGE, FALSE, 0, Port, Completion);
    if (c == nullptr) {
        return FALSE;
    }
    CrvDebugTraceAdapter(Port->upperContext,
                         "FcPortBindIssueRediscoverFCF: Issuing REDISCOVER_FCF...\n");
    FcPortBindFormatRediscoverFCF(c->request.image.bytes, Port);
    return FcBindSend(c, Port);
}

ULONG FcPortBindFormatAddFCFTable(PUCHAR Buffer, PortObject* Port) {
    CrvDeviceExtension* adapter = Port->upperContext;
    const Dhi4NvFcoeParams* nv = Dhi4AbGetNonVolatileFCoEParams(Port);
    // Far more is cleared than the 576 bytes reported as the command length, so the caller's
    // buffer must hold at least 16416 bytes. The QZ buffer used by FcPortBindIssueAddFCFTable
    // serves that purpose.
    CrvSanityZeroMemory(Buffer, FC_BIND_ADD_FCF_CLEARED);
    FcWriteLe16(Buffer, 0, FC_BIND_ADD_FCF_TABLE);
    FcWriteLe32(Buffer, 8, FC_BIND_ADD_FCF_LENGTH);
    FcWriteLe16(Buffer, 16, 0);
    PUCHAR record = Buffer + FC_FCF_RECORD_IN_ADD;
    FcWriteLe32(record, 0, 2048);
    FcWriteLe32(record, 4, 0);
    FcWriteLe32(record, FC_FCF_PRIORITY, 128);
    static const UCHAR mac[6] = {0x0E, 0xFC, 0x00, 0xFF, 0xFF, 0xFE};
    CrvSanityMemCopy(record + FC_FCF_MAC, mac, sizeof(mac));
    // A nonzero first byte is taken as proof that a map is configured. It then replaces the first
    // three bytes of the default address, and the last three, FF FF FE, stay.
    if (nv->fcMap[0] != 0) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortBindFormatAddFCFTable: non-volatile FcMap valid: %X:%X:%X...\n",
                             (ULONG)nv->fcMap[0], (ULONG)nv->fcMap[1], (ULONG)nv->fcMap[2]);
        CrvSanityMemCopy(record + FC_FCF_MAC, nv->fcMap, 3);
    }
    static const UCHAR tail[4] = {0x0E, 0xFC, 0x00, 0x01};  // the last byte is "valid"
    CrvSanityMemCopy(record + FC_FCF_MAP_TAIL, tail, sizeof(tail));
    FcWriteLe16(record, FC_FCF_INDEX, 0);
    if (nv->vlanValid) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortBindFormatAddFCFTable: non-volatile VLanId valid: %d...\n",
                             (ULONG)nv->vlanId);
        // Sets one bit in the VLAN bitmap: VLAN 100 is word 3, bit 4, so 0x10 is stored at record
        // byte 36 + 12 = 48. FcPortBindGetVLanId reads the bitmap by the same rule.
        ULONG v = nv->vlanId & 0xFFF;
        PUCHAR word = record + FC_FCF_VLAN_BITMAP + 4 * (v / 32);
        FcWriteLe32(word, 0, FcReadLe32(word) | (1U << (v % 32)));
    }
    return FC_BIND_ADD_FCF_LENGTH;
}

BOOLEAN FcPortBindIssueAddFCFTable(PortObject* Port, FC_FCF_COMPLETION* Completion) {
    CrvDebugTraceAdapter(Port->upperContext, "FcPortBindIssueAddFCFTable: Enter...\n");
    QZMbxContext* qz = nullptr;
    if (Dhi4AbAllocQZMbxContext(Port, &qz) != 0 || qz == nullptr) {
        CrvDebugTraceAdapter(Port->upperContext,
                             "FcPortBindIssueAddFCFTable: Unable to allocate MbxContext...\n");
        return FALSE;
    }
    qz->polled = 0;
    qz->freeAfterCompletion = 1;
    qz->port = Port;
    qz->fcfCompletion = Completion;
    CrvDebugTraceAdapter(Port->upperContext,
                         "FcPortBindIssueAddFCFTable: Issuing ADD_FCF_TABLE...\n");
    // The table entry is built directly in the DMA buffer, and the final argument of the issue
    // call marks it as not embedded. The length has to be set before the command is issued.
    qz->payloadLength = FcPortBindFormatAddFCFTable((PUCHAR)qz->dmaBuffer, Port);
    FcPortBindIssueCommand(qz, Port, 1);
    return TRUE;
}

// ---- FCF selection ----

static ULONG FcRecordWord(const UCHAR* Record, ULONG Offset) {
    return FcReadLe32(Record, Offset);
}

// Decides whether an FCF record fits the configured fabric and switch names. A name without its
// valid flag is not compared, so with neither configured a record is accepted.
BOOLEAN FcPortBindCheckConfig(PortObject* Port, const UCHAR* Record) {
    CrvDeviceExtension* adapter = Port->upperContext;
    Dhi4FcoeConfigInfo info;
    Dhi4AbGetFCoEConfigInfo(Port, &info);
    CrvDebugTraceAdapter(
        adapter, "FcPortBindCheckConfig: FCFRecord: Fabric name: %X:%X: Switch name: %X:%X...\n",
        FcRecordWord(Record, FC_FCF_FABRIC_NAME), FcRecordWord(Record, FC_FCF_FABRIC_NAME + 4),
        FcRecordWord(Record, FC_FCF_SWITCH_NAME), FcRecordWord(Record, FC_FCF_SWITCH_NAME + 4));
    struct {
        UCHAR flag;
        const UCHAR* configured;
        ULONG recordOffset;
        PCSTR trace;
    } names[] = {{DHI4_FCOE_CONFIG_FABRIC_NAME_VALID, info.fabricName, FC_FCF_FABRIC_NAME,
                  "FcPortBindCheckConfig: ConfigInfo: Valid Fabric name: %X:%X...\n"},
                 {DHI4_FCOE_CONFIG_SWITCH_NAME_VALID, info.switchName, FC_FCF_SWITCH_NAME,
                  "FcPortBindCheckConfig: ConfigInfo: Valid Switch name: %X:%X...\n"}};
    for (const auto& n : names) {
        if (!(info.flags & n.flag)) {
            continue;
        }
        CrvDebugTraceAdapter(adapter, n.trace, FcReadLe32(n.configured, 0),
                             FcReadLe32(n.configured, 4));
        for (ULONG w = 0; w < 2; w++) {
            ULONG configured = FcReadLe32(n.configured, 4 * w);
            // The two halves of a name are compared separately, and a half of all ones matches
            // anything. A configured name FFFFFFFF:11223344 therefore checks only the second word.
            if (configured != 0xFFFFFFFF &&
                configured != FcRecordWord(Record, n.recordOffset + 4 * w)) {
                return FALSE;
            }
        }
    }
    return TRUE;
}

// Chooses the VLAN for a record: the configured one if the record offers it, otherwise the lowest
// one in the bitmap. If the bitmap is empty, the result is the configured VLAN, or 0xFFFF if none
// applies.
USHORT FcPortBindGetVLanId(PortObject* Port, const UCHAR* Record) {
    CrvDeviceExtension* adapter = Port->upperContext;
    Dhi4FcoeConfigInfo info;
    Dhi4AbGetFCoEConfigInfo(Port, &info);
    USHORT fallback = 0xFFFF;
    if ((info.flags & DHI4_FCOE_CONFIG_VLAN_VALID) && Dhi4AbIsFIPEnabled(Port)) {
        USHORT v = info.vlanId;
        CrvDebugTraceAdapter(
            adapter, "FcPortBindGetVLanId: valid non-volatile configuration data: VLanId: %d...\n",
            (ULONG)v);
        // The range test must come first, since the ID is used as an index into the 128 bitmap
        // words and a larger one would read past them.
        if (v < 32 * FC_FCF_VLAN_WORDS &&
            (FcRecordWord(Record, FC_FCF_VLAN_BITMAP + 4 * (v / 32)) & (1U << (v % 32)))) {
            return v;
        }
        CrvDebugTraceAdapter(adapter, "FcPortBindGetVLanId: invalid VLanId: %d...\n", (ULONG)v);
        // The configured ID is kept only for a record with an empty bitmap. With VLAN 100
        // configured and only 20 and 300 offered, the loop below replaces it with 20.
        fallback = v;
    }
    USHORT result = fallback;
    for (ULONG w = 0; w < FC_FCF_VLAN_WORDS; w++) {
        ULONG word = FcRecordWord(Record, FC_FCF_VLAN_BITMAP + 4 * w);
        if (word != 0) {
            ULONG b = 0;
            // The search ends because the word is known to be nonzero. Word 3 with value 0x10
            // stops at bit 4 and gives 32 * 3 + 4 = 100.
            while (!(word & (1U << b))) {
                b++;
            }
            result = (USHORT)(32 * w + b);
            break;
        }
    }
    CrvDebugTraceAdapter(adapter, "FcPortBindGetVLanId: VLanId: %X...\n", (ULONG)result);
    if (result == 0xFFFF) {
        CrvDebugTraceAdapter(adapter, "FcPortBindGetVLanId: Bitmap word 0: %X...\n",
                             FcRecordWord(Record, FC_FCF_VLAN_BITMAP));
    }
    return result;
}

// Handles one READ_FCF_TABLE response. What Out means depends on the mode: with FIP it is the
// index to read next, without it the chosen FCF index and VLAN packed together. The caller has to
// know the mode to interpret it.
BOOLEAN FcPortBindFilterFCF(PortObject* Port, const UCHAR* Body, UCHAR ReadNumber, PUSHORT Out) {
    CrvDeviceExtension* adapter = Port->upperContext;
    BOOLEAN fip = Dhi4AbIsFIPEnabled(Port);
    CrvDebugTraceAdapter(adapter, "FcPortBindFilterFCF: FIPMode: %d: FCFInstance: %d..\n",
                         (ULONG)fip, (ULONG)ReadNumber);
    ULONG tag = FcReadLe32(Body, 0);
    USHORT next = FcReadLe16(Body, 4);
    const UCHAR* record = Body + FC_FCF_RECORD_IN_BODY;
    USHORT index = FcReadLe16(record, FC_FCF_INDEX);
    UCHAR valid = record[FC_FCF_VALID];
    UCHAR available = record[FC_FCF_AVAILABLE];
    UCHAR priority = record[FC_FCF_PRIORITY];
    *Out = index;
    USHORT vlan = FcPortBindGetVLanId(Port, record);
    if (fip) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortBindFilterFCF: Checking: FCFIndex: %X: nextFCFIndex: %X: validEntry: %d: availableEntry: %d: eventTag: %X..\n",
            (ULONG)index, (ULONG)next, (ULONG)valid, (ULONG)available, tag);
        // A record that does not match the configuration is not captured, but the next index is
        // still reported, so the walk through the table goes on. A next index of 0 is turned into
        // 0xFFFF, which marks the end.
        if (FcPortBindCheckConfig(Port, record)) {
            Dhi4AbCaptureFCFTableResponse(Port, ReadNumber, index, vlan, valid, available, next,
                                          priority);
        }
        *Out = next == 0 ? 0xFFFF : next;
        CrvDebugTraceAdapter(adapter, "FcPortBindFilterFCF: FCFInfo: %X...\n", (ULONG)*Out);
    } else {
        // Without FIP the record is captured without a name check. The index goes into the low
        // four bits and the VLAN above them, so index 2 with VLAN 100 gives 0x642. A VLAN of
        // 0xFFFF is cut to 0xFFF by the shift, which is the FC_BIND_NO_VLAN value. The index must
        // stay below 16 for the two parts to remain separate.
        Dhi4AbCaptureFCFTableResponse(Port, ReadNumber, index, vlan, valid, available, next,
                                      priority);
        *Out = (USHORT)(index | (vlan << 4));
    }
    return TRUE;
}
