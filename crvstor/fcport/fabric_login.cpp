// Fabric and N_Port login: the READ_SPARM completions that start FLOGI or the N_Port-to-N_Port
// login, the start of base discovery once bound, and the registration and unregistration of an
// N_Port login with the adapter (REG_RPI or REG_LOGIN, UNREG_RPI or UNREG_LOGIN). Adapter lock
// held.
#include "crvstor/fcport/fcport.h"

#include <fcbytes.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/event_log.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"

#define FC_EVENT_LOG_FLOGI_FAILED 100
#define FC_EVENT_LOG_FLOGI_DONE 101

// Login payload bytes (wire order).
#define FC_SP_FEATURES 8  // bit 7 CIRO, 6 clean address, 5 vendor version / NPIV, 4 F_Port
// The login feature and security bits are masks on a single byte: the high byte of a 16-bit
// wire-order word sits at offset 8 and its low byte at 9. Testing them bytewise avoids any byte
// swapping.
#define FC_SP_CIRO 0x80
#define FC_SP_CLEAN_ADDRESS 0x40
#define FC_SP_VENDOR_OR_NPIV 0x20
#define FC_SP_F_PORT 0x10
#define FC_SP_SECURITY_BYTE 9
#define FC_SP_SECURITY 0x20
#define FC_SP_FRAME_SIZE 10
#define FC_SP_RA_TOV 12
#define FC_SP_ED_TOV 16
#define FC_SP_PORT_NAME 20
#define FC_SP_NODE_NAME 28
#define FC_SP_CLASS1 36
#define FC_SP_CLASS1_SIZE 16
#define FC_SP_CLASS3_FRAME_SIZE 74
#define FC_RCV_FLOGI_CLEARED 48  // bytes 36-83 of the answer to a received FLOGI
#define FC_SP_VENDOR_VERSION 100
#define FC_SP_VENDOR_VERSION_SIZE 16

// The request sent is 116 bytes, which ends exactly after the 16 vendor version bytes at offset
// 100. FcBuildFlogi copies FC_LOGIN_PAYLOAD_SIZE bytes from the template, but the descriptor lets
// only these 116 go out.
#define FC_FLOGI_PAYLOAD_SIZE 116
#define FC_FLOGI_TIMEOUT 20
#define FC_FLOGI_RETRIES 2
#define FC_FLOGI_RETRY_TICKS 30
// Takes the place of FC_FLOGI_RETRIES while FabricLoginReset is set, that is, after authentication
// asked for the base to be reset.
#define FC_RETRIES_UNLIMITED 255
#define FC_ELS_REQUEST64 0x8A
#define FC_ELS_CLASS3 2
#define FC_ELS_SOURCE_WORD 0x07000000

// R_A_TOV and E_D_TOV the accept may not give: out of range or 0 (ms).
#define FC_TOV_LIMIT 65536
#define FC_TOV_DEFAULT 2000
#define FC_FCF_INFO_INDEX 0x000F  // FCFInfo bits 0-3: the FCF index
#define FC_ELS_TIMEOUT_MIN 2      // seconds

// Report codes of this file.
constexpr FcEventReport FC_EVENT_FLOGI_EXHAUSTED = {FC_REPORT_ERROR, 66};
constexpr FcEventReport FC_EVENT_FCF_CONNECT_FAILED = {FC_REPORT_RESOURCE, 66};
constexpr FcEventReport FC_EVENT_FABRIC_LOGIN = {FC_REPORT_INFORMATION, 67};
constexpr FcEventReport FC_EVENT_OWN_WWPN_ANSWERED = {FC_REPORT_RESOURCE, 200};
constexpr FcEventReport FC_EVENT_PRLI_AFTER_AUTH = {FC_REPORT_ERROR, 115};

static BOOLEAN FcIsDhi4(PortObject* Port) {
    return DhiCommonGetDhiLevel(Port) >= DHI_LEVEL_4;
}

// Puts the base into the running state before authentication is tried. FcPortInitiateBaseDiscovery
// takes bit 0 of phaseFlags away again if authentication is pending or refused, and
// FcPortAuthenticationCallBack sets it again once a pending one succeeds.
static void FcRestoreActivationAndStart(BaseDiscoveryObject* Base) {
    Base->shared.phaseFlags |= 1;
    Base->shared.ops.timer = FcPortTimer;
    Base->DiscoveryCount = 0;
    Base->NextDiscId = 0;
    Base->baseDiscoveryStarted = 1;
    Base->disabled = 0;
    FcPortRestoreActivationVirtIds(Base);
    // Set after the activation map has been restored, so entry 0 counts as activated whatever the
    // restore left in that bit.
    Base->activatedMap[0] |= 1;
}

// Runs once the port knows its place: after REG_VFI or READ_SPARM has completed in
// FcHandleReadSparmBound, or straight from the N_Port FLOGI handler. With no authenticate hook it
// goes directly to FcPortTerminatePollSequenceMulti. With one, the hook's return value and
// authenticationCode decide between waiting, going on and disabling the base.
void FcPortInitiateBaseDiscovery(BaseDiscoveryObject* Base) {
    CrvDeviceExtension* adapter = Base->shared.port->upperContext;
    CrvDebugTraceAdapter(adapter,
                         "FcPortInitiateBaseDiscovery: Initiating base discovery: Object: %X...\n",
                         (ULONG)(ULONG_PTR)Base);
    FcRestoreActivationAndStart(Base);
    if (Base->authenticate != nullptr) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortInitiateBaseDiscovery: Initiating fabric authentication...\n");
        // TRUE means the answer comes later through FcPortAuthenticationCallBack, which then makes
        // the FcPortTerminatePollSequenceMulti call skipped by the return below. Clearing
        // phaseFlags keeps the base out of the running phase until then.
        if (Base->authenticate(Base, nullptr, nullptr)) {
            CrvDebugTraceAdapter(adapter,
                                 "FcPortInitiateBaseDiscovery: Fabric authentication pending...\n");
            Base->authenticationPending = 1;
            Base->shared.phaseFlags = 0;
            return;
        }
        CrvDebugTraceAdapter(
            adapter,
            "FcPortInitiateBaseDiscovery: Base authentication failed to pend: status: %X...\n",
            Base->authenticationCode);
        // The hook did not pend, so the code it left behind is final. FC_AUTH_CODE_PROCEED goes on
        // as if no authentication were needed; another code stops the base, and the poll sequence
        // is still ended below so that it does not stay open.
        if (Base->authenticationCode != FC_AUTH_CODE_PROCEED) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortInitiateBaseDiscovery: Unable to continue discovery due to lack of authentication...\n");
            Base->shared.phaseFlags = 0;
            if (Base->disable != nullptr) {
                Base->disable(Base, 0);
            }
        }
    }
    FcPortTerminatePollSequenceMulti(Base);
}

// ---- N_Port registration ----

BOOLEAN FcPortBindToNport(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery,
                          IocbContext* Login, ULONG NPortId, ULONG64 Physical) {
    PortObject* port = Base->shared.port;
    CrvDebugTraceAdapter(port->upperContext, "FcPortBindToNport: Enter: NportId: %X...\n", NPortId);
    // Addresses with all bits of FC_WELL_KNOWN_MASK set, such as the name server, are fabric
    // services and stay out of the count. FcPortUnBindFromNport applies the same test before it
    // decrements; if the two tests differed, registeredNPortCount would drift.
    if ((NPortId & FC_WELL_KNOWN_MASK) != FC_WELL_KNOWN_MASK) {
        Discovery->shared.registeredNPortCount++;
    }
    if (DhiCommonGetDhiLevel(port) >= DHI_LEVEL_4) {
        return FcPortBindIssueRegRPI(Base, Discovery, Login, NPortId, Physical,
                                     FcPortHandleRegLoginPort);
    }
    return FcPortBindIssueRegLogin(Base, Login, NPortId, Discovery->discoveryId, Physical,
                                   FcPortHandleRegLoginPort);
}

// Undoes FcPortBindToNport. Mode chooses what happens to the RPI, Reason says why the login ends,
// and Owner is passed through to the mailbox command. The result tells whether the unregistration
// was issued or was not needed; FcPortHandleUnRegLogin sees the completion of one that was issued.
BOOLEAN FcPortUnBindFromNport(FcNodeObject* Node, ULONG Mode, ULONG Reason, PVOID Owner,
                              BOOLEAN RequireLogin) {
    FcDiscoveryObject* d = Node->owner;
    PortObject* port = d->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    BOOLEAN releaseOnly = Mode == FC_UNBIND_RELEASE_ONLY;
    BOOLEAN dhi4 = DhiCommonGetDhiLevel(port) >= DHI_LEVEL_4;
    CrvDebugTraceAdapter(adapter, "FcPortUnBindFromNport: Enter: NportId: %X: RPI: %X...\n",
                         Node->did, (ULONG)Node->rpi);
    // With RequireLogin set, a node that is not logged in is refused before the count is touched,
    // so a second unbind of the same node cannot decrement twice. A release-only call passes,
    // since it gives back a number and does not end a login.
    if (!Node->PortLogin && !releaseOnly && RequireLogin) {
        CrvDebugTraceAdapter(
            adapter, "FcPortUnBindFromNport: FcNodeObject: %X: DID:%X: not in PortLogin state...\n",
            (ULONG)(ULONG_PTR)Node, Node->did);
        return FALSE;
    }
    if (!releaseOnly && (Node->did & FC_WELL_KNOWN_MASK) != FC_WELL_KNOWN_MASK) {
        FcPortDecrementCount(port, &d->shared.registeredNPortCount, "registeredNPortCount");
    }
    // On DHI-4 the driver itself hands out RPIs, so release-only just returns the number and sends
    // no mailbox command. The count was left alone above. Below DHI-4 the same mode goes on to
    // UNREG_LOGIN, which is given Mode to act on.
    if (dhi4 && releaseOnly) {
        CrvDebugTraceAdapter(adapter, "FcPortUnBindFromNport: RPI: %X: released...\n",
                             (ULONG)Node->rpi);
        if (Node->rpi != 0) {
            port->ops.FreeRPI(port, Node->rpi);
        }
        return TRUE;
    }
    BOOLEAN issued;
    if (dhi4) {
        if (Node->rpi == 0) {
            // Never registered: nothing for the adapter to forget.
            CrvDebugTraceAdapter(
                adapter, "FcPortUnBindFromNport: DID: %X: holds no RPI: released locally...\n",
                Node->did);
            issued = TRUE;
        } else {
            issued = FcPortBindIssueUnRegRPI(d, Node, Reason, Owner, FcPortHandleUnRegLogin);
            // The RPI goes back only if the command was issued. When issuing fails, the node still
            // holds a registered number, and handing it to another node would mix two logins.
            // FC_UNBIND_KEEP_RPI leaves it with the node even after a successful issue.
            if (issued && Mode != FC_UNBIND_KEEP_RPI) {
                port->ops.FreeRPI(port, Node->rpi);
            }
        }
    } else {
        issued = FcPortBindIssueUnRegLogin(d, Node, Mode, Reason, Owner, FcPortHandleUnRegLogin);
    }
    // Only a logout ends the PortLogin state, and only once the unregistration is under way. For
    // other reasons the node stays marked as logged in, so a later call with RequireLogin still
    // passes.
    if (issued && Reason == FC_UNBIND_REASON_LOGOUT) {
        Node->PortLogin = 0;
    }
    return issued;
}

// ---- service parameters ----

// The template's names become the port's; FrameSizeMSB and class 1 as every READ_SPARM leaves.
static void FcFinishServiceParameters(BaseObject* Base, PCSTR Trace) {
    BaseDiscoveryObject* base = Base->f.baseDiscovery;
    PUCHAR t = Base->f.loginTemplate.virtualAddress;
    if (base->shared.frameSizeMsb != 0) {
        if (Trace != nullptr) {
            CrvDebugTraceAdapter(Base->f.port->upperContext, Trace,
                                 (ULONG)base->shared.frameSizeMsb);
        }
        // Only the low four bits of byte 10 belong to the frame size; the upper four are kept.
        // With frameSizeMsb 0x08, a byte of 0x27 becomes 0x28. The class 3 size at byte 74 is
        // replaced whole, so both sizes agree in their high byte.
        t[FC_SP_FRAME_SIZE] =
            (UCHAR)((t[FC_SP_FRAME_SIZE] & 0xF0) | (base->shared.frameSizeMsb & 0x0F));
        t[FC_SP_CLASS3_FRAME_SIZE] = base->shared.frameSizeMsb;
    }
    CrvSanityZeroMemory(t + FC_SP_CLASS1, FC_SP_CLASS1_SIZE);
}

// Copies the names from the base to the template and from there to the BaseObject, so that all
// three agree before the template is used for a login. The vendor version bytes and their feature
// bit are cleared together, since the bit would otherwise announce a field that is now empty.
static void FcWritePortNames(BaseObject* Base) {
    BaseDiscoveryObject* base = Base->f.baseDiscovery;
    PUCHAR t = Base->f.loginTemplate.virtualAddress;
    CrvSanityMemCopy(t + FC_SP_PORT_NAME, base->shared.wwpn, FC_WWN_SIZE);
    CrvSanityMemCopy(t + FC_SP_NODE_NAME, base->shared.wwnn, FC_WWN_SIZE);
    CrvSanityMemCopy(Base->f.wwpn, t + FC_SP_PORT_NAME, FC_WWN_SIZE);
    CrvSanityMemCopy(Base->f.wwnn, t + FC_SP_NODE_NAME, FC_WWN_SIZE);
    t[FC_SP_FEATURES] &= (UCHAR)~FC_SP_VENDOR_OR_NPIV;
    CrvSanityZeroMemory(t + FC_SP_VENDOR_VERSION, FC_SP_VENDOR_VERSION_SIZE);
}

// The feature bit alone proves nothing, because the same bit also stands for NPIV support. Only
// together with the four-letter mark at the start of the vendor version field does it mean that
// the port name in the template was given by the fabric.
static BOOLEAN FcCarriesFabricAssignedName(const UCHAR* Template) {
    return (Template[FC_SP_FEATURES] & FC_SP_VENDOR_OR_NPIV) &&
           Template[FC_SP_VENDOR_VERSION] == 'B' && Template[FC_SP_VENDOR_VERSION + 1] == 'R' &&
           Template[FC_SP_VENDOR_VERSION + 2] == 'C' && Template[FC_SP_VENDOR_VERSION + 3] == 'D';
}

// Completes the READ_SPARM issued at link up: settles which port name is in force, finishes the
// template, then starts the fabric login. On a bad status it reports and stops, so no FLOGI goes
// out with a template that was not filled.
void FcPortHandleReadSparmPort(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    PortObject* port = Base->f.port;
    CrvDeviceExtension* adapter = port->upperContext;
    BaseDiscoveryObject* base = Base->f.baseDiscovery;
    CrvDebugTraceAdapter(adapter, "FcPortHandleReadSparmPort: Enter with mbStatus = %X...\n",
                         (ULONG)Status);
    if (Status != 0) {
        CrvDebugTraceAdapter(adapter, "FcPortHandleReadSparmPort: Bad mbStatus...\n");
        FcPortReportEvent(&base->shared, FC_EVENT_READ_SPARM_LINK_UP_FAILED, (ULONG)Status << 8);
        return;
    }
    PUCHAR t = Base->f.loginTemplate.virtualAddress;
    BOOLEAN assigned = FcCarriesFabricAssignedName(t);
    // The second test covers a name that was fabric-assigned earlier but is no longer marked so.
    // The template's name is then taken once more, replacing the old assigned one, and
    // fabricAssignedName drops to 0. From the next pass on, the other branch writes the base's
    // name into the template.
    if (assigned || base->fabricAssignedName) {
        // The fabric named this port: its name replaces the adapter's.
        CrvSanityMemCopy(base->shared.wwpn, t + FC_SP_PORT_NAME, FC_WWN_SIZE);
        CrvStorSetPortName(adapter, t + FC_SP_PORT_NAME);
        base->fabricAssignedName = assigned ? 1 : 0;
    } else {
        CrvSanityMemCopy(t + FC_SP_PORT_NAME, base->shared.wwpn, FC_WWN_SIZE);
        CrvSanityZeroMemory(t + FC_SP_VENDOR_VERSION, FC_SP_VENDOR_VERSION_SIZE);
        t[FC_SP_FEATURES] &= (UCHAR)~FC_SP_VENDOR_OR_NPIV;
    }
    // Comes after the choice above, because byte 20 of the template holds the name in force only
    // from here on.
    CrvSanityMemCopy(Base->f.wwpn, t + FC_SP_PORT_NAME, FC_WWN_SIZE);
    CrvSanityMemCopy(t + FC_SP_NODE_NAME, base->shared.wwnn, FC_WWN_SIZE);
    CrvSanityMemCopy(Base->f.wwnn, t + FC_SP_NODE_NAME, FC_WWN_SIZE);
    FcFinishServiceParameters(Base, nullptr);
    CrvDebugTraceAdapter(adapter, "FcPortHandleReadSparmPort: Mailbox->Type = %X...\n",
                         Request->requestType);
    CrvDebugTraceAdapter(adapter, "FcPortHandleReadSparmPort: Attempting login to Fabric...\n");
    // TRUE means INIT_VFI is on its way and FcPortHandleFabricInitialized will send the FLOGI.
    // FALSE means no initialisation is pending, so the FLOGI is sent now; FcPortIssueFlogiMulti
    // checks the link again itself. Sending it in both cases would start two logins.
    if (!FcPortInitializeFabric(base)) {
        FcPortIssueFlogiMulti(base);
    }
    CrvDebugTraceAdapter(adapter, "FcPortHandleReadSparmPort: VPI initialization pending...\n");
}

// ---- DHI-4 fabric initialisation ----

BOOLEAN FcPortInitializeFabric(BaseDiscoveryObject* Base) {
    PortObject* port = Base->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    CrvDebugTraceAdapter(adapter, "FcPortInitializeFabric: Enter: BaseObject: %X...\n",
                         (ULONG)(ULONG_PTR)Base);
    if (!FcIsDhi4(port)) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortInitializeFabric: Not in DHI4 mode: Fabric initialization not required...\n");
        return FALSE;
    }
    if (!Base->shared.linkUp) {
        CrvDebugTraceAdapter(adapter, "FcPortInitializeFabric: Link is not up...\n");
        return FALSE;
    }
    if (Base->bound) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortInitializeFabric: Fabric state is bound: VPI: %X: VFI: %X...\n",
                             (ULONG)Base->vpi, (ULONG)Base->vfi);
        return FALSE;
    }
    return FcPortBindIssueInitVFI(Base, nullptr, Base, FcPortHandleFabricInitialized);
}

// Sends the FLOGI even after a failed INIT_VFI. In that case fabricInitialized is not set here,
// and FcPortSetControlFields can still address the command by FCFI if one is valid.
void FcPortHandleFabricInitialized(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    UNREFERENCED_PARAMETER(Request);
    BaseDiscoveryObject* base = Base->f.baseDiscovery;
    CrvDeviceExtension* adapter = Base->f.port->upperContext;
    CrvDebugTraceAdapter(adapter, "FcPortHandleFabricInitialized: Enter: mbStatus: %X...\n",
                         (ULONG)Status);
    if (Status == 0) {
        base->fabricInitialized = 1;
    } else {
        CrvDebugTraceAdapter(adapter, "FcPortHandleFabricInitialized: Error on INIT_VFI...\n");
    }
    CrvDebugTraceAdapter(adapter,
                         "FcPortHandleFabricInitialized: Initialized with VPI: %X: VFI: %X...\n",
                         (ULONG)base->vpi, (ULONG)base->vfi);
    FcPortIssueFlogiMulti(base);
}

// ---- FLOGI ----

void FcPortSetControlFields(PortObject* Port, BaseDiscoveryObject* Base,
                            FcDiscoveryObject* Discovery, DhiIocb* Image, UCHAR OperationType) {
    if (!FcIsDhi4(Port)) {
        return;
    }
    USHORT value = 0;
    UCHAR type = FC_CONTEXT_TYPE_NONE;
    switch (OperationType) {
        case FC_OPTYPE_BASE:
            // Before INIT_VFI has succeeded the VPI is not yet usable, so the FCF's index stands
            // in for it. Once fabricInitialized is set the VPI wins, even if the FCFI is still
            // valid. With neither, the context stays 0 and its type FC_CONTEXT_TYPE_NONE.
            if (Base->fcfiValid && !Base->fabricInitialized) {
                value = Base->fcfi;
                type = FC_CONTEXT_TYPE_FCFI;
            } else if (Base->fabricInitialized) {
                value = Base->vpi;
                type = FC_CONTEXT_TYPE_VPI;
            } else {
                CrvDebugTraceAdapter(Port->upperContext,
                                     "FcPortSetControlFields: Invalid state for OPTYPE_BASE...\n");
            }
            break;
        case FC_OPTYPE_VFI:
            value = Discovery->vfi;
            type = FC_CONTEXT_TYPE_VFI;
            break;
        case FC_OPTYPE_VPI:
            value = Discovery->vpi;
            type = FC_CONTEXT_TYPE_VPI;
            break;
        default:
            break;
    }
    Image->ulpContext = value;
    // The type occupies the top two bits and the class and other flags in the low six are kept.
    // With class 3 (0x02) already set, a type of 1 gives 0x42. The caller must therefore write
    // classFlags before this call, not after it.
    Image->classFlags = (UCHAR)((Image->classFlags & 0x3F) | (type << 6));
}

// Builds the FLOGI in Context from the login template.
static void FcBuildFlogi(BaseDiscoveryObject* Base, IocbContext* Context) {
    BaseObject* object = Base->shared.baseObject;
    PortObject* port = Base->shared.port;
    PUCHAR p = Context->requestArea;
    CrvSanityMemCopy(p, object->f.loginTemplate.virtualAddress, FC_LOGIN_PAYLOAD_SIZE);
    // The template is laid out like the payload, so offsets match: bytes 0 to 3 are the command
    // word written here, and the service parameters follow from byte 4.
    p[0] = FC_ELS_FLOGI;
    p[1] = p[2] = p[3] = 0;
    // Sets CIRO and drops the clean address bit, which has meaning for us only in the accept,
    // where FcPortBindToFabric reads it. A template byte of 0x48 becomes 0x88.
    p[FC_SP_FEATURES] = (UCHAR)((p[FC_SP_FEATURES] | FC_SP_CIRO) & ~FC_SP_CLEAN_ADDRESS);
    if (Base->authenticationExtension != nullptr) {
        p[FC_SP_SECURITY_BYTE] |= FC_SP_SECURITY;
    }
    // Cleared so that what an earlier command left in this context's response area cannot be taken
    // for part of the accept.
    CrvSanityZeroMemory(Context->responseArea, FC_LOGIN_PAYLOAD_SIZE);
    // The addresses are split into low and high halves: 0x123456780 is stored as 0x23456780 and 1.
    // The first entry is what the adapter sends, the second, marked inbound in the top byte of its
    // length word, is where it puts the accept.
    Context->bdeList[0] = {FC_FLOGI_PAYLOAD_SIZE, (ULONG)Context->requestPhysical,
                           (ULONG)(Context->requestPhysical >> 32)};
    Context->bdeList[1] = {FC_LOGIN_PAYLOAD_SIZE | ((ULONG)DHI_BDE_INBOUND << 24),
                           (ULONG)Context->responsePhysical,
                           (ULONG)(Context->responsePhysical >> 32)};
    Context->bdesInUse = 2;
    DhiIocb* iocb = Context->iocb;
    CrvSanityZeroMemory(iocb, sizeof(*iocb));
    // The IOCB does not describe the buffers itself. Its single descriptor points to bdeList and
    // gives that list's length in bytes, two entries, with the list type in the top byte. That is
    // why the count in ownerStatus is 1 while bdesInUse is 2.
    iocb->bde = {2 * sizeof(DhiBde) | (FC_BDE_LIST << 24), (ULONG)Context->bdeListPhysical,
                 (ULONG)(Context->bdeListPhysical >> 32)};
    // On a loop the port already has an address and must send from it; elsewhere it has none yet
    // and logs in from 0. An id of 0x0000E8 gives the parameter 0x070000E8.
    ULONG source = (object->f.linkFlags & FC_LINK_FLAG_LOOP) ? object->f.myId : 0;
    iocb->parameter = FC_ELS_SOURCE_WORD | (source & 0x00FFFFFF);
    iocb->word5 = FC_DID_FABRIC;
    iocb->ioTag = Context->ioTag;  // the response names this context by it (DHI-2/3)
    iocb->ownerStatus = DHI_IOCB_OWNER | 0x02 | (1 << DHI_IOCB_BDE_COUNT_SHIFT);
    iocb->ulpCommand = FC_ELS_REQUEST64;
    iocb->classFlags = FC_ELS_CLASS3;
    iocb->timeout = FC_FLOGI_TIMEOUT;
    // Must follow both the clearing of the IOCB and the classFlags assignment, since it adds its
    // type bits to what is there.
    FcPortSetControlFields(port, Base, nullptr, iocb, FC_OPTYPE_BASE);
    Context->IocbType = DHI4_IOCB_TYPE_ELS_REQUEST;
    Context->maxResponseLength = FC_LOGIN_PAYLOAD_SIZE;
    FcPortAllocateTempRPI(port, Context);
    // FabricLoginReset is set when authentication asks for a base reset and cleared by the next
    // successful FLOGI. Until then the login is not given up after two retries.
    Context->retryCount = Base->FabricLoginReset ? FC_RETRIES_UNLIMITED : FC_FLOGI_RETRIES;
    // Counted in the base's own ticks: built at tick 100, the command is due for a retry at tick
    // 130 at the earliest setting made here.
    Context->retryDueTick = Base->tickCount + FC_FLOGI_RETRY_TICKS;
    Context->retryState = 0;
    CrvSanityInitializeListHead(&Context->links);  // on no list: unlinking it changes nothing
    Context->completionRoutine = FcPortFlogiResponseHandlerMulti;
    Context->completionArgument = object;
    Context->discovery = Base;
}

// Starts a new fabric login and forgets what the last one found. TRUE means the command was handed
// to the ring; the outcome arrives in FcPortFlogiResponseHandlerMulti. FALSE means that nothing
// was sent and the previous login state still stands.
BOOLEAN FcPortIssueFlogiMulti(BaseDiscoveryObject* Base) {
    PortObject* port = Base->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    CrvDebugTraceAdapter(adapter, "FcPortIssueFlogiMulti: Issuing FLOGI...\n");
    if (!Base->shared.linkUp) {
        CrvDebugTraceAdapter(adapter, "FcPortIssueFlogiMulti: Link is not up...\n");
        return FALSE;
    }
    if (Base->shared.discoveryDead) {
        CrvDebugTraceAdapter(adapter, "FcPortIssueFlogiMulti: DiscoveryDead...\n");
        return FALSE;
    }
    RingObject* ring = Base->shared.baseObject->f.rings[2];
    // The new context is obtained before the old one is released. If allocation fails, a FLOGI
    // waiting for its retry remains in place and can still be sent again.
    IocbContext* c = nullptr;
    if (ring == nullptr || DhiCommonAllocIocbContext(ring, nullptr, nullptr, &c) != 0 ||
        c == nullptr) {
        CrvDebugTraceAdapter(adapter, "FcPortIssueFlogiMulti:  Unable to allocate context...\n");
        FcPortReportEvent(&Base->shared, FC_EVENT_NO_MBX_CONTEXT, 0);
        return FALSE;
    }
    IocbContext* previous = Base->flogiContext;
    // Only a context waiting for its retry is in the driver's hands and may be freed here. One
    // that is still with the adapter is left alone: once flogiContext points to the new context,
    // the response handler sees the mismatch and frees the old one when it completes.
    if (previous != nullptr && (previous->retryState & FC_RETRY_STATE_WAITING)) {
        CrvDebugTraceAdapter(
            adapter, "FcPortIssueFlogiMulti:  Previous context in retry state: %X: releasing...\n",
            (ULONG)(ULONG_PTR)previous);
        CrvSanityRemoveEntryList(&previous->links);
        DhiCommonFreeIocbContext(previous->ring, previous);
    }
    FcBuildFlogi(Base, c);
    // Has to be set before the command starts, because the response handler accepts only the
    // context recorded here and frees others unread.
    Base->flogiContext = c;
    Base->shared.ops.timer = FcPortTimer;
    // Which topology the port is in is decided anew by this login's answer, so the results of the
    // previous one are cleared: fabric or N_Port, active or passive side, loopback.
    Base->shared.phaseFlags = 0;
    Base->loopback = 0;
    Base->activeSide = 0;
    Base->passiveSide = 0;
    Base->shared.nPortToNPort = 0;
    CrvDebugTraceAdapter(adapter, "FcPortIssueFlogiMulti: Issuing command from SID: %X...\n",
                         c->iocb->parameter & 0x00FFFFFF);
    ring->ops.StartIocbCommand(ring, c);
    return TRUE;
}

static void FcFreeContext(IocbContext* Context) {
    DhiCommonFreeIocbContext(Context->ring, Context);
}

// The DHI level is tested before the FCF state is fetched, so that state is read only on an FCoE
// port running DHI-4.
static BOOLEAN FcInFcfMode(PortObject* Port) {
    return Port->fcoe && FcIsDhi4(Port) && Dhi4AbGetFcfState(Port)->fcfMode;
}

// The fabric refused us through the FCF chosen after a clear virtual link: that FCF is no longer
// eligible and the table is read again to choose another.
static void FcSeekAlternateFcf(PortObject* Port) {
    Dhi4FcfState* fcf = Dhi4AbGetFcfState(Port);
    // The low four bits of fcfInfo choose the bit to clear. With fcfInfo 0x0013 the index is 3,
    // and a selectMask of 0x0000000F becomes 0x00000007. A later successful FLOGI makes the other
    // entries eligible again.
    fcf->selectMask &= ~(1U << (fcf->fcfInfo & FC_FCF_INFO_INDEX));
    CrvDebugTraceAdapter(
        Port->upperContext,
        "FcPortFlogiResponseHandlerMulti: FLOGI failure on current FCF: Info: %X: seeking alternate path...\n",
        (ULONG)fcf->fcfInfo);
    FcPortBindIssueReadFCFTable(Port, FC_FCF_READ_FROM_START, 0, FcPortHandleRefreshFCFTable);
}

// Receives the end of each FLOGI. A failure is either parked for another try or given up. An
// accept from a fabric stores the address and time-outs and goes on to FcPortBindToFabric; an
// accept without the F_Port bit comes from another N_Port and is handled as a direct connection.
// On each path the context must be freed, parked or handed on exactly once.
void FcPortFlogiResponseHandlerMulti(IocbContext* Context, PVOID Argument) {
    BaseObject* object = (BaseObject*)Argument;
    PortObject* port = object->f.port;
    CrvDeviceExtension* adapter = port->upperContext;
    BaseDiscoveryObject* base = object->f.baseDiscovery;
    CrvDebugTraceAdapter(adapter, "FcPortFlogiResponseHandlerMulti: Enter...\n");
    // A newer FLOGI has taken over, so the result of this one, good or bad, must not change the
    // base's state.
    if (Context != base->flogiContext) {
        CrvDebugTraceAdapter(
            adapter, "FcPortFlogiResponseHandlerMulti: Context break for: %X: expecting: %X...\n",
            (ULONG)(ULONG_PTR)Context, (ULONG)(ULONG_PTR)base->flogiContext);
        FcFreeContext(Context);
        return;
    }
    DhiIocb* response = FcPortResponseOf(Context);
    if (FcPortElsCommandError(Context)) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortFlogiResponseHandlerMulti: Failed attempt at FLOGI...\n");
        CrvStorEventLog(adapter, FC_EVENT_LOG_FLOGI_FAILED, DhiIocbGetStatus(response),
                        response->parameter, 0, 0);
        // With the link down another try is pointless, so the retries are used up at once, even
        // when FabricLoginReset had made them unlimited.
        if (!base->shared.linkUp) {
            Context->retryCount = 0;
        }
        if (FcInFcfMode(port) && base->vlinkClearRecovering) {
            FcSeekAlternateFcf(port);
            Context->retryCount = 0;
        }
        // FALSE means a retry is still allowed. The context is then not freed: flogiContext goes
        // on pointing to it, and the waiting flag tells FcPortIssueFlogiMulti that it may release
        // it if a new login starts first.
        if (!FcPortHandleElsError(Context, object)) {
            // Back from the adapter and on no list: the base's tick sends this context again.
            Context->retryState |= FC_RETRY_STATE_WAITING;
            CrvSanityInitializeListHead(&Context->links);
            // This word carried the completion's result, which the error handling above has
            // already read. It is put back to the source word with id 0 before the context waits
            // to be sent again.
            response->parameter = FC_ELS_SOURCE_WORD;
            return;
        }
        FcFreeContext(Context);
        CrvDebugTraceAdapter(adapter,
                             "FcPortFlogiResponseHandlerMulti: Exhausted retries on FLOGI...\n");
        FcPortReportEvent(&base->shared, FC_EVENT_FLOGI_EXHAUSTED, 0);
        // The context has just been freed. If the pointer stayed, the next FcPortIssueFlogiMulti
        // would read retryState from it.
        base->flogiContext = nullptr;
        if (FcPortInQuietFcfMode(port, base)) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortFlogiResponseHandlerMulti: Fabric connect unsuccessful: restimulate FCF discovery...\n");
            FcPortReportEvent(&base->shared, FC_EVENT_FCF_CONNECT_FAILED, 0);
            FcPortRestimulateFCFDiscovery(port, base);
        }
        FcPortTerminatePollSequenceMulti(base);
        return;
    }
    if (FcIsDhi4(port)) {
        Dhi4AbClearModeBits(port, DHI4_MODE_DIAGNOSTIC_REPORTED);
    }
    // The login that followed an authentication reset has succeeded, so later FLOGIs use the
    // normal two retries again.
    base->FabricLoginReset = 0;
    base->flogiContext = nullptr;
    const UCHAR* accept = Context->responseArea;
    if (!(accept[FC_SP_FEATURES] & FC_SP_F_PORT)) {
        // An unbound port goes on directly as one end of a point-to-point link, and the N_Port
        // handler takes over the context. A bound port still has fabric registrations and
        // sessions, so it is reset first and the topology is found out afresh.
        if (!base->bound) {
            FcPortFlogiResponseHandlerNport(Context, object);
            return;
        }
        CrvDebugTraceAdapter(
            adapter,
            "FcPortFlogiResponseHandlerMulti: Switching to Nport2Nport from bound Fabric/Loop...\n");
        FcFreeContext(Context);
        base->DiscoveryCount = 0;
        base->shared.ops.reset(base, 1);
        return;
    }
    // The fabric assigns our address in the low 24 bits of the completion's parameter word. Both
    // the BaseObject and the base keep a copy, and the two must stay equal.
    ULONG id = response->parameter & 0x00FFFFFF;
    object->f.myId = id;
    base->shared.nPortId = id;
    FcPortReportEvent(&base->shared, FC_EVENT_FABRIC_LOGIN, id << 8);
    ULONG raTov = FcReadBe32(accept, FC_SP_RA_TOV);
    ULONG edTov = FcReadBe32(accept, FC_SP_ED_TOV);
    // Out-of-range and absent time-outs take the default, so no wait is ever 0.
    if (raTov > FC_TOV_LIMIT || raTov == 0) {
        raTov = FC_TOV_DEFAULT;
    }
    if (edTov == 0) {
        edTov = FC_TOV_DEFAULT;
    }
    port->raTov = raTov;
    port->edTov = edTov;
    if (accept[FC_SP_SECURITY_BYTE] & FC_SP_SECURITY) {
        CrvDebugTraceAdapter(adapter,
                             "FcPortFlogiResponseHandlerMulti: Security ENABLED in fabric...\n");
        base->fabricSecurity = 1;
    } else {
        CrvDebugTraceAdapter(adapter,
                             "FcPortFlogiResponseHandlerMulti: Security DISABLED in fabric...\n");
        base->fabricSecurity = 0;
    }
    // Twice R_A_TOV in whole seconds, with the division done first: 10000 ms gives 20, the default
    // of 2000 gives 4, and 1999 gives 2. Below 1000 ms the result would be 0, so the two-second
    // minimum takes its place.
    ULONG elsTimeout = (raTov / 1000) * 2;
    base->shared.elsTimeout =
        (UCHAR)(elsTimeout < FC_ELS_TIMEOUT_MIN ? FC_ELS_TIMEOUT_MIN : elsTimeout);
    CrvDebugTraceAdapter(
        adapter,
        "FcPortFlogiResponseHandlerMulti: Got fabric info: Id: %X, RaTov: %d: EdTov: %d: PLOGI timeout: %d...\n",
        id, raTov, edTov, (ULONG)base->shared.elsTimeout);
    CrvStorEventLog(adapter, FC_EVENT_LOG_FLOGI_DONE, id, raTov, edTov, 0);
    // The copy starts after the four-byte command word of the accept, as the binding below also
    // does with the physical address plus 4.
    CrvSanityMemCopy(base->shared.fabricServiceParams, accept + 4, FC_SERVICE_PARAMS_SIZE);
    object->f.linkFlags |= FC_LINK_FLAG_FABRIC;
    base->fabricNpivSupport = (accept[FC_SP_FEATURES] & FC_SP_VENDOR_OR_NPIV) ? 1 : 0;
    CrvDebugTraceAdapter(adapter, "FcPortFlogiResponseHandlerMulti: FLOGI NPIV support: %d...\n",
                         (ULONG)base->fabricNpivSupport);
    // Recovery from the cleared virtual link is over. Left set, the next failed FLOGI would
    // needlessly rule out the FCF that has just worked.
    base->vlinkClearRecovering = 0;
    if (FcInFcfMode(port)) {
        Dhi4FcfState* fcf = Dhi4AbGetFcfState(port);
        // For index 3 this ORs in 0xFFFFFFF7: FCFs ruled out during recovery may be chosen again
        // next time.
        fcf->selectMask |= ~(1U << (fcf->fcfInfo & FC_FCF_INFO_INDEX));  // its own bit kept
    }
    // On a nonzero return the context belongs to the binding, which holds it for a delay, passes
    // it to a mailbox command or has already freed it. Only a zero return leaves it here to be
    // freed.
    if (!FcPortBindToFabric(base, Context, id, accept + FC_SP_NODE_NAME,
                            Context->responsePhysical + 4, TRUE)) {
        CrvDebugTraceAdapter(
            adapter, "FcPortFlogiResponseHandlerMulti: Failed to initiate binding operation...\n");
        FcPortReportEvent(&base->shared, FC_EVENT_NO_BINDING_AFTER_FLOGI, 0);
        FcFreeContext(Context);
    }
}

// A received FLOGI held while ours was out: answered with our service parameters, as a port
// that is not a fabric answers.
static void FcAcceptReceivedFlogi(BaseDiscoveryObject* Base, IocbContext* Received) {
    PUCHAR p = Received->responseArea;
    CrvSanityMemCopy(p, Base->shared.baseObject->f.loginTemplate.virtualAddress,
                     FC_FLOGI_PAYLOAD_SIZE);
    p[FC_SP_SECURITY_BYTE] &= (UCHAR)~FC_SP_SECURITY;
    p[FC_SP_FRAME_SIZE] &= 0x0F;
    p[FC_SP_FEATURES] &= (UCHAR)~FC_SP_VENDOR_OR_NPIV;
    CrvSanityZeroMemory(p + FC_SP_VENDOR_VERSION, FC_SP_VENDOR_VERSION_SIZE);
    CrvSanityZeroMemory(p + FC_SP_CLASS1, FC_RCV_FLOGI_CLEARED);
    // The peer sent its FLOGI to the fabric address, so the answer has to come from that address
    // and not from our own id.
    Received->localId = FC_DID_FABRIC;
    Received->localIdValid = 1;
    FcPortAcceptElsCommand(Received, nullptr, FALSE, TRUE, FC_FLOGI_PAYLOAD_SIZE);
}

// WWPNs compared as unsigned 64-bit numbers (wire order is most significant byte first).
static int FcCompareWwpn(const UCHAR* A, const UCHAR* B) {
    return CrvSanityMemCompare(A, B, FC_WWN_SIZE);
}

// Goes on after an accept that came from another N_Port. The two WWPNs decide the roles: the port
// with the larger name is active, takes address 1 and drives the login, the other is passive and
// waits. This handler owns the context and frees it on each path, except where REG_VFI takes it
// along.
void FcPortFlogiResponseHandlerNport(IocbContext* Context, PVOID Argument) {
    BaseObject* object = (BaseObject*)Argument;
    PortObject* port = object->f.port;
    CrvDeviceExtension* adapter = port->upperContext;
    BaseDiscoveryObject* base = object->f.baseDiscovery;
    const UCHAR* remote = Context->responseArea + FC_SP_PORT_NAME;
    const UCHAR* local = base->shared.wwpn;
    CrvDebugTraceAdapter(adapter,
                         "FcPortFlogiResponseHandlerNport: FLOGI succeeded to N_Port...\n");
    base->shared.nPortToNPort = 1;
    CrvDebugTraceAdapter(adapter,
                         "FcPortFlogiResponseHandlerNport: Local  WWPN:(lo):%X:(hi):%X...\n",
                         FcReadBe32(local, 4), FcReadBe32(local, 0));
    CrvDebugTraceAdapter(adapter,
                         "FcPortFlogiResponseHandlerNport: Remote WWPN:(lo):%X:(hi):%X...\n",
                         FcReadBe32(remote, 4), FcReadBe32(remote, 0));
    // The peer's FLOGI was held until ours was answered. The pointer is cleared before the answer
    // goes out, so the same context cannot be answered twice.
    if (base->pendingReceivedFlogi != nullptr) {
        IocbContext* held = base->pendingReceivedFlogi;
        base->pendingReceivedFlogi = nullptr;
        CrvDebugTraceAdapter(
            adapter, "FcPortFlogiResponseHandlerNport: Accept the pending rcvFlogi: %X...\n",
            (ULONG)(ULONG_PTR)held);
        FcAcceptReceivedFlogi(base, held);
    }
    int order = FcCompareWwpn(local, remote);
    if (order == 0) {
        // Our own name came back, so the port is talking to itself. A DHI-2/3 port that is not a
        // target closes the link; on DHI-4 or in target mode it is treated as a loopback.
        if (!FcIsDhi4(port) && !port->targetMode) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortFlogiResponseHandlerNport: Invalid FLOGI response with no fport bit...\n");
            FcDiscoveryObject* first = FcPortFirstDiscovery(base);
            FcPortReportEvent(first != nullptr ? &first->shared : &base->shared,
                              FC_EVENT_OWN_WWPN_ANSWERED, 0);
            base->shared.nPortToNPort = 0;
            FcFreeContext(Context);
            base->shared.ops.close(base, FC_CLOSE_LINK_DOWN_ALTERNATE);
            return;
        }
        CrvDebugTraceAdapter(
            adapter,
            "FcPortFlogiResponseHandlerNport: Loopback FLOGI response from local nport in target mode...\n");
        base->loopback = 1;
    }
    // The names are compared from the most significant byte: a local name starting 0x20 beats a
    // remote one starting 0x10. Equal names would leave no side active, so loopback counts as
    // active and the port logs in to itself.
    if (order > 0 || base->loopback) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortFlogiResponseHandlerNport: Active side of N_Port-N_Port configuration...\n");
        object->f.myId = 1;
        base->shared.nPortId = 1;
        base->activeSide = 1;
    } else {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortFlogiResponseHandlerNport: Passive side of N_Port-N_Port configuration...\n");
        // Address 0 means not yet assigned: on a point-to-point link the active side gives the
        // passive one its address with its PLOGI.
        object->f.myId = 0;
        base->shared.nPortId = 0;
        base->passiveSide = 1;
    }
    // Falls back to the first slot if the lookup by id finds nothing, so that the first discovery
    // object learns of the point-to-point mode too, if there is one.
    FcDiscoveryObject* d0 = FcPortCoreGetDiscovery(base, 0);
    if (d0 == nullptr) {
        d0 = base->discoveries[0];
    }
    if (d0 != nullptr) {
        d0->shared.nPortToNPort = base->shared.nPortToNPort;
    }
    // The active side of a DHI-4 link has to register its VFI before it can log in to the peer.
    // Once REG_VFI is issued, the context goes with it, and FcPortHandleReadSparmNport frees it
    // and starts base discovery. The other cases start discovery at once below.
    if (base->activeSide && FcIsDhi4(port)) {
        if (FcPortBindIssueRegVFI(base, Context, Context->responsePhysical + 4,
                                  FcPortHandleReadSparmNport)) {
            return;
        }
        // Without REG_VFI the peer cannot be reached; the context goes back and the link event
        // that follows starts again.
        FcFreeContext(Context);
        return;
    }
    FcPortInitiateBaseDiscovery(base);
    FcFreeContext(Context);
    // On DHI-4 only the passive side gets here, because the active side has returned above. The
    // flag marks that the peer's PLOGI is to be expected.
    if (FcIsDhi4(port)) {
        Dhi4AbSetPassivePlogi(port, 1);
    }
}

// ---- binding ----

ULONG FcPortBindToFabric(BaseDiscoveryObject* Base, IocbContext* Login, ULONG FabricId,
                         const UCHAR* FabricName, ULONG64 Physical, BOOLEAN CheckIdentity) {
    PortObject* port = Base->shared.port;
    CrvDeviceExtension* adapter = port->upperContext;
    BOOLEAN clean = (Login->responseArea[FC_SP_FEATURES] & FC_SP_CLEAN_ADDRESS) != 0;
    CrvDebugTraceAdapter(
        adapter,
        "FcPortBindToFabric: Enter: FabricDid: %X: FabricNameHi: %X: FabricNameLo: %X: cleanAddress: %d...\n",
        FabricId, FcReadBe32(FabricName, 0), FcReadBe32(FabricName, 4), (ULONG)clean);
    FcDiscoveryObject* first = FcPortFirstDiscovery(Base);
    // Without the clean address bit, frames of an earlier login may still be under way to the old
    // address. If the address or fabric name has changed, binding therefore waits R_A_TOV, after
    // which such frames have expired. A first login has no discovery object to compare with and
    // goes on at once.
    if (CheckIdentity && first != nullptr && !clean) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortBindToFabric: currentDid: %X: currentFabricNameHi: %X: currentFabricNameLo: %X...\n",
            first->shared.nPortId, FcReadBe32(Base->savedFabricName, 0),
            FcReadBe32(Base->savedFabricName, 4));
        if (first->shared.nPortId != FabricId ||
            CrvSanityMemCompare(FabricName, Base->savedFabricName, FC_WWN_SIZE) != 0) {
            ULONG delay = port->raTov / 1000;
            CrvDebugTraceAdapter(
                adapter,
                "FcPortBindToFabric: Fabric identity change: delay binding operation by RaTov: %d seconds...\n",
                delay);
            // Only one login can be held. A newer one replaces the older, which is freed here
            // unless it is the same context being held again.
            if (Base->deferredFlogi != nullptr && Base->deferredFlogi != Login) {
                FcFreeContext(Base->deferredFlogi);
            }
            Base->deferredFlogi = Login;
            // R_A_TOV in seconds is added to the base's tick count: with raTov 10000 at tick 500
            // the login is due at tick 510.
            Base->deferredFlogiDueTick = Base->tickCount + delay;
            return 1;
        }
    }
    Base->deferredFlogi = nullptr;
    // Saved only once binding really goes ahead. If it were saved before the delay, the next
    // comparison would find no change.
    CrvSanityMemCopy(Base->savedFabricName, FabricName, FC_WWN_SIZE);
    if (!FcIsDhi4(port)) {
        return FcPortBindIssueRegLogin(Base, Login, FC_DID_FABRIC, 0, Physical,
                                       FcPortHandleRegLoginFabricMulti);
    }
    Base->shared.fabricLoggedIn = 1;
    if (first != nullptr) {
        // Still bound and with the same address, so the existing registration is kept and only the
        // VPI is updated, completing in FcPortHandleFabricUpdateVPI.
        if (first->shared.nPortId == FabricId && Base->bound) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortBindToFabric: Already bound to fabric: AdiscRefCount: %d: VLinkClearRecovering: %d...\n",
                (ULONG)first->AdiscRefCount, (ULONG)Base->vlinkClearRecovering);
            BOOLEAN issued = FcPortBindIssueUpdateVPI(first, Login, FcPortHandleFabricUpdateVPI);
            return issued;
        }
        // Bound, but under an address the fabric no longer uses for us. The old registrations
        // cannot be reused, so the base is reset. Login is freed here, and the 1 keeps the caller
        // from freeing it a second time.
        if (first->shared.nPortId != FabricId && Base->bound) {
            CrvDebugTraceAdapter(adapter,
                                 "FcPortBindToFabric: Detected stale FCId: Old: %X: New: %X...\n",
                                 first->shared.nPortId, FabricId);
            first->shared.nPortId = FabricId;
            FcFreeContext(Login);
            CrvDebugTraceAdapter(adapter, "FcPortBindToFabric: Issuing fabric login reset...\n");
            Base->DiscoveryCount = 0;
            Base->shared.ops.reset(Base, 1);
            return 1;
        }
    }
    return FcPortBindIssueRegVFI(Base, Login, Physical, FcPortHandleReadSparmFabric);
}

// Completes the fabric REG_LOGIN below DHI-4, where a CONFIG_LINK with the new address comes next.
// The DHI-4 path uses REG_VFI instead and does not come through here.
void FcPortHandleRegLoginFabricMulti(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    UNREFERENCED_PARAMETER(Status);
    BaseDiscoveryObject* base = Base->f.baseDiscovery;
    MbxContext* context = DhiCommonGetMbxContext(Request);
    // The adapter returns the RPI in the little-endian word at byte 4 of the mailbox image; the
    // cast keeps its low 16 bits.
    base->fabricRpi = (USHORT)FcReadLe32(Request->image.bytes, 4);
    base->shared.fabricLoggedIn = 1;
    if (Base->f.linkFlags & FC_LINK_FLAG_LOOP) {
        base->shared.publicLoop = 1;
    }
    CrvDebugTraceAdapter(Base->f.port->upperContext,
                         "FcPortHandleRegLoginFabricMulti: Logged into fabric...\n");
    FcPortBindIssueConfigLink(Base->f.port, Base->f.myId, FcPortHandleConfigLinkFabric);
    // The REG_LOGIN command carried the FLOGI context along as its owner, because the accept in it
    // served as the command's payload. Now that the command is done the context can go back.
    IocbContext* login = (IocbContext*)context->owner;
    if (login != nullptr) {
        FcFreeContext(login);
    }
}

// Common end of the fabric and the point-to-point registration. It releases the login, writes the
// port's names into the template again and starts base discovery. The Fabric argument decides
// whether the port becomes bound and which trace texts are used.
static void FcHandleReadSparmBound(BaseObject* Base, MbxRequest* Request, USHORT Status,
                                   BOOLEAN Fabric) {
    PortObject* port = Base->f.port;
    CrvDeviceExtension* adapter = port->upperContext;
    BaseDiscoveryObject* base = Base->f.baseDiscovery;
    CrvDebugTraceAdapter(adapter,
                         Fabric ? "FcPortHandleReadSparmFabric: Enter with mbStatus = %X...\n"
                                : "FcPortHandleReadSparmNport: Enter with mbStatus = %X...\n",
                         (ULONG)Status);
    // On DHI-4 this completes REG_VFI, whose owner is the FLOGI context. It is freed before the
    // status is looked at, so a failed registration does not keep it. Below DHI-4
    // FcPortHandleRegLoginFabricMulti has already freed the login.
    if (FcIsDhi4(port)) {
        IocbContext* login = (IocbContext*)DhiCommonGetMbxContext(Request)->owner;
        if (login != nullptr) {
            FcFreeContext(login);
        }
    }
    if (Status != 0) {
        CrvDebugTraceAdapter(adapter, Fabric ? "FcPortHandleReadSparmMulti: Bad mbStatus...\n"
                                             : "FcPortHandleReadSparmNport: Bad mbStatus...\n");
        FcPortReportEvent(&base->shared, FC_EVENT_READ_SPARM_BINDING_FAILED, (ULONG)Status << 8);
        return;
    }
    FcWritePortNames(Base);
    FcFinishServiceParameters(Base,
                              Fabric ? "FcPortHandleReadSparmFabric: Setting FrameSizeMsb: %X...\n"
                                     : "FcPortHandleReadSparmNport: Setting FrameSizeMsb: %X...\n");
    if (Fabric) {
        // From now on FcPortInitializeFabric skips INIT_VFI, and a further FLOGI accept takes the
        // bound paths of FcPortBindToFabric. A point-to-point link leaves the flag alone.
        base->bound = 1;
        if (FcIsDhi4(port) && (Base->f.linkFlags & FC_LINK_FLAG_LOOP)) {
            CrvDebugTraceAdapter(adapter, "FcPortHandleReadSparmMulti: DHI4 public loop...\n");
            base->shared.publicLoop = 1;
        }
        CrvDebugTraceAdapter(adapter, "FcPortHandleReadSparmMulti: Mailbox->Type = %X...\n",
                             Request->requestType);
        CrvDebugTraceAdapter(
            adapter,
            "FcPortHandleReadSparmFabric: Now fully connected to the fabric in pre-discovery mode...\n");
    } else {
        CrvDebugTraceAdapter(adapter, "FcPortHandleReadSparmNport: VFI: %X: VPI: %X...\n",
                             (ULONG)base->vfi, (ULONG)base->vpi);
    }
    // Copied only after the names and frame sizes have been written, so ownServiceParams holds the
    // same values that later logins take from the template. The command word is left out.
    CrvSanityMemCopy(base->ownServiceParams, Base->f.loginTemplate.virtualAddress + 4,
                     FC_SERVICE_PARAMS_SIZE);
    FcPortInitiateBaseDiscovery(base);
}

void FcPortHandleReadSparmFabric(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    FcHandleReadSparmBound(Base, Request, Status, TRUE);
}

void FcPortHandleReadSparmNport(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    FcHandleReadSparmBound(Base, Request, Status, FALSE);
}

// ---- authentication ----

BOOLEAN FcPortAuthenticationCallBack(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery,
                                     FcNodeObject* Node) {
    CrvDeviceExtension* adapter = Base->shared.port->upperContext;
    CrvDebugTraceAdapter(
        adapter,
        "FcPortAuthenticationCallBack: authentication complete: status: %X (BaseObj %X FcDiscObj %X FcNodeObj %X)...\n",
        Base->authenticationCode, (ULONG)(ULONG_PTR)Base, (ULONG)(ULONG_PTR)Discovery,
        (ULONG)(ULONG_PTR)Node);
    // The pending marks are cleared before the error handling runs, so that the logout or reset it
    // starts does not meet an object that still seems to wait for authentication.
    if (Base->authenticationCode != FC_AUTH_CODE_PROCEED) {
        if (Node != nullptr) {
            Node->AuthPending = 0;
            Node->AuthAttempted = 0;
        } else if (Discovery != nullptr) {
            Discovery->authenticationPending = 0;
        } else {
            Base->authenticationPending = 0;
        }
        return FcPortAuthenticationCallBackError(Base, Discovery, Node);
    }
    if (Node != nullptr) {
        CrvDebugTraceAdapter(
            adapter, "FcPortAuthenticationCallBack: End-point authentication event: Did: %X \n",
            Node->did);
        Node->AuthPending = 0;
        // AuthAttempted marks a node whose PRLI was held back for the authentication, so it is
        // sent now. If it cannot be issued, no completion will come to release the poll reference,
        // and it is dropped here to let discovery finish.
        if (Node->AuthAttempted) {
            Node->AuthAttempted = 0;
            if (!FcPortIssuePrli(Node->owner, Node->did)) {
                CrvDebugTraceAdapter(adapter,
                                     "FcPortAuthenticationCallBack: PRLI failed to pend...\n");
                FcPortReportEvent(&Node->owner->shared, FC_EVENT_PRLI_AFTER_AUTH, 0);
                FcPortDeRefDiscovery(Node->owner, FC_DEREF_POLL);
            }
        }
        return TRUE;
    }
    if (Discovery != nullptr) {
        CrvDebugTraceAdapter(
            adapter,
            "FcPortAuthenticationCallBack: Virtual level authentication event: Object: %X: DiscoveryId: %d...\n",
            (ULONG)(ULONG_PTR)Discovery, (ULONG)Discovery->discoveryId);
        // Plays the part of a finished fabric login for this discovery object: both logged-in
        // flags are set, then the name server login starts its discovery.
        Discovery->authenticationPending = 0;
        Discovery->fabricLoggedIn = 1;
        Discovery->shared.fabricLoggedIn = 1;
        FcPortIssuePlogi(Discovery, FC_DID_NAME_SERVER, nullptr, FC_LOGIN_TYPE_FCP);
        return TRUE;
    }
    CrvDebugTraceAdapter(
        adapter, "FcPortAuthenticationCallBack: Base level authentication event: Object: %X...\n",
        (ULONG)(ULONG_PTR)Base);
    // Resumes where FcPortInitiateBaseDiscovery stopped: the running bit it had cleared is set
    // again and the poll sequence is ended.
    Base->shared.phaseFlags |= 1;
    Base->authenticationPending = 0;
    FcPortTerminatePollSequenceMulti(Base);
    return TRUE;
}

// Turns a failed authentication into an action on the object concerned. Codes below 2 need none, 2
// and 3 end the login or discovery, and 4 starts it over. Larger codes change nothing, and the
// return value is TRUE throughout, so it says nothing about the outcome.
BOOLEAN FcPortAuthenticationCallBackError(BaseDiscoveryObject* Base, FcDiscoveryObject* Discovery,
                                          FcNodeObject* Node) {
    CrvDeviceExtension* adapter = Base->shared.port->upperContext;
    ULONG code = Base->authenticationCode;
    CrvDebugTraceAdapter(
        adapter,
        "FcPortAuthenticationCallBackError: authentication error: status: %X (BaseObj %X FcDiscObj %X FcNodeObj %X)...\n",
        code, (ULONG)(ULONG_PTR)Base, (ULONG)(ULONG_PTR)Discovery, (ULONG)(ULONG_PTR)Node);
    if (code < 2) {
        return TRUE;
    }
    if (code == 2 || code == 3) {
        if (Node != nullptr) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortAuthenticationCallBackError: Initiating login termination for object: %X: Did: %X...\n",
                (ULONG)(ULONG_PTR)Node, Node->did);
            // Code 3 also tells the peer with a LOGO, which has to go out before FcPortUnLogin
            // takes down the login it refers to. Code 2 ends the login on our side only.
            if (code == 3) {
                FcPortIssueLogo(Node->owner, Node->did);
            }
            FcPortUnLogin(Node, FC_UNBIND_REASON_LOGOUT);
        } else if (Discovery != nullptr) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortAuthenticationCallBackError: Initiating discovery termination for object: %X: DisoveryId: %d...\n",
                (ULONG)(ULONG_PTR)Discovery, (ULONG)Discovery->discoveryId);
            Discovery->disable(Discovery, 0);
        } else {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortAuthenticationCallBackError: Initiating discovery termination for base object: %X...\n",
                (ULONG)(ULONG_PTR)Base);
            Base->disable(Base, 0);
        }
        return TRUE;
    }
    if (code == 4) {
        if (Node != nullptr) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortAuthenticationCallBackError: Initiating login reset for object: %X: Did: %X...\n",
                (ULONG)(ULONG_PTR)Node, Node->did);
            // On a point-to-point link the node is the only partner and its login hangs on the
            // FLOGI, so the whole link is reset. In a fabric only this node logs in again.
            if (Base->shared.nPortToNPort) {
                FcPortResetDiscoveryByLink(&Base->shared);
            } else {
                FcPortReLogin(Node, FALSE);
            }
        } else if (Discovery != nullptr) {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortAuthenticationCallBackError: Initiating discovery reset for object: %X: DisoveryId: %d...\n",
                (ULONG)(ULONG_PTR)Discovery, (ULONG)Discovery->discoveryId);
            Discovery->shared.ops.reset(Discovery, 0);
        } else {
            CrvDebugTraceAdapter(
                adapter,
                "FcPortAuthenticationCallBackError: Initiating discovery reset for base object: %X...\n",
                (ULONG)(ULONG_PTR)Base);
            // Set before the reset, so that the FLOGI following it is built with unlimited
            // retries.
            Base->FabricLoginReset = 1;
            Base->shared.ops.reset(Base, 0);
        }
    }
    return TRUE;
}
