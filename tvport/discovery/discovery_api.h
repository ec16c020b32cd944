// Routines the discovery files call in one another; declared here so that no file needs the
// header of a file that calls it back.
#pragma once

#include "tvport/core/devext.h"
#include "tvport/discovery/discovery.h"

#define TV_VP_CURRENT 0xFFFF  // the port CurrentVpIndex names

// Hands the 64-byte request entry at EntryPhysical to the firmware with EXECUTE_COMMAND_IOCB;
// the firmware writes the status entry into the 64 bytes after it. TRUE when the mailbox
// command completed (Out[0] 0x4000); Out[0] 0xF000 after a hard failure.
BOOLEAN TvExecuteIocbByMailbox(TvDeviceExtension* Adapter, ULONG64 EntryPhysical, USHORT* Out);

// Logs loop ID LoopId out by mailbox (EXECUTE_COMMAND_IOCB with a login entry), for port
// VpIndex (the owning entry's VpIndex, or TV_VP_CURRENT without an entry). Option 0 is the
// ordinary implicit logout. TV_DISC_DONE, TV_DISC_FAILED, or TV_DISC_FATAL after a hard mailbox
// failure (the engine has started the dump). Callers serialise mailbox commands; PASSIVE or
// DISPATCH.
ULONG TvLogoutPublicDevice(TvDeviceExtension* Adapter, USHORT VpIndex, USHORT LoopId,
                           USHORT Option);

// Logs port PortId (domain, area, AL_PA) in by mailbox for the current port under *LoopId, with
// login option Option; a loop ID the firmware says is taken is replaced by a newly reserved one
// in *LoopId. Low byte 0 on success, with TV_LOGIN_NO_TARGET (no FCP target function),
// TV_LOGIN_RETRY (sequence retry) and TV_LOGIN_PRIORITY (fabric priority accepted); 1 failed,
// 2 fatal, 3 no loop ID left. Up to six attempts, spread by a busy-wait between them. Callers
// serialise mailbox commands; PASSIVE or DISPATCH.
#define TV_LOGIN_NO_TARGET 0x8000
#define TV_LOGIN_RETRY 0x4000
#define TV_LOGIN_PRIORITY 0x2000
ULONG TvLoginPublicDevice(TvDeviceExtension* Adapter, PUSHORT LoopId, const UCHAR PortId[3],
                          USHORT Option);

// The name-server queries by mailbox for the current port. TvSnsGetName asks GPN_ID (0x0112)
// or GNN_ID (0x0113) for PortId; the name is then at byte 16 of the name-server CT buffer: 0,
// 1 failed, 2 fatal. TvSnsGetNameServerGidList (GID_FT) and TvSnsGetNameServerList (GNN_FT)
// fill the name-server list buffer with the ports of FC-4 type Type: 0, 1 failed or aborted,
// 2 fatal, 5 no port of the type. TvSnsGetAllNext asks GA_NXT for the port after PortId
// (0x00DDAAPP); the answer is at byte 128 of the port-database and login buffer: 0, 1 failed or
// aborted, 2 fatal or the forced name-server login failed, 5 no devices. Callers serialise
// mailbox commands; PASSIVE or DISPATCH.
ULONG TvSnsGetName(TvDeviceExtension* Adapter, const UCHAR* PortId, USHORT Command);
ULONG TvSnsGetNameServerGidList(TvDeviceExtension* Adapter, ULONG Type);
ULONG TvSnsGetNameServerList(TvDeviceExtension* Adapter, ULONG Type);
ULONG TvSnsGetAllNext(TvDeviceExtension* Adapter, ULONG PortId);

// The polled update (polled_update.cpp). TvUpdateDeviceData brings the databases in line with
// one discovered port (Template: DeviceFlags bit 29, LoopId or 0xFFFF for a fabric port,
// names, PortId domain first, VpIndex): 0 done, 1 login failed, 2 fatal, 3 out of slots or loop
// IDs, else the login result's low byte. TvUpdateFlPorts walks the name server's list for port
// Port: 0, 1 failed or aborted, 2 fatal, 5 no FCP ports, else the last TvUpdateDeviceData
// result. TvGetLoginState reads the port database of LoopId for port VpIndex (TV_VP_CURRENT
// for the current port) and returns its login-state word in LoginState: 0, 1 failed or
// aborted, 2 fatal. TvGetFabricNodeName reads the fabric port's node name: 0, 1, 2. Callers
// serialise mailbox commands; PASSIVE or DISPATCH.
ULONG TvUpdateDeviceData(TvDeviceExtension* Adapter, TvDeviceDataEntry* Template, UCHAR AddOption);
ULONG TvUpdateFlPortsAllVps(TvDeviceExtension* Adapter);
ULONG TvUpdateFlPorts(TvDeviceExtension* Adapter, USHORT Port);
ULONG TvGetLoginState(TvDeviceExtension* Adapter, USHORT VpIndex, USHORT LoopId,
                      PUSHORT LoginState);
ULONG TvGetFabricNodeName(TvDeviceExtension* Adapter, USHORT LoopId);

// What the polled and the interrupt-driven update share for one listed port (polled_update.cpp;
// any IRQL, under the caller's serialisation). TvBindOnPhysical: "bind" holds and the current
// port is the physical one, so a listed port is matched by its port ID and takes the names the
// name server lists for it. TvConfigRequiredOnPhysical: "configrequired" holds on the physical
// port. TvRscnSkips: the RSCN being processed (CurrentRscn, 0 none) leaves the port of
// Template alone. TvBindKnownHost: a port found in the host database for the current port takes
// Template's port ID and, under "bind", Template's names, which are cleared from both databases
// first. TvBindDeviceNames, called under "bind": Device takes Template's names, which are
// cleared from both databases first; a name that changes is traced with the caller's Texts (the
// tracking line takes the port ID, the name lines the old and the new name, eight bytes each).
struct TvBindTraceTexts {
    PCSTR TrackingByPid;
    PCSTR PortNameChanged;
    PCSTR NodeNameChanged;
};
BOOLEAN TvBindOnPhysical(TvDeviceExtension* Adapter);
BOOLEAN TvConfigRequiredOnPhysical(TvDeviceExtension* Adapter);
BOOLEAN TvRscnSkips(TvDeviceExtension* Adapter, const TvDeviceDataEntry* Template);
VOID TvBindKnownHost(TvDeviceExtension* Adapter, TvHostDataEntry* Host,
                     const TvDeviceDataEntry* Template);
VOID TvBindDeviceNames(TvDeviceExtension* Adapter, TvDeviceDataEntry* Device,
                       const TvDeviceDataEntry* Template, const TvBindTraceTexts* Texts);

// Hands a CT request in the mailbox form (name server, current port) to the firmware from the
// start of the port-database and login buffer, the CT_IU (request and response) at CtPhysical.
// TRUE when the mailbox command completed, the status entry's completion status in *Completion
// (polled_update.cpp). Callers serialise mailbox commands; PASSIVE or DISPATCH.
BOOLEAN TvExecuteSnsCt(TvDeviceExtension* Adapter, ULONG64 CtPhysical, ULONG CommandBytes,
                       ULONG ResponseBytes, USHORT* Out, USHORT* Completion);

// Builds the name-server CT_IU for Command in CtIu (at least TV_CT_IU_LONG_REQUEST bytes; one
// buffer serves as request and response) and returns the request length in bytes. Argument
// is the GID_FT/GNN_FT scope word, or the port ID (0x00DDAAPP) the command names; the
// registrations of names use the current port's own identifier and names. ResponseBytes sizes
// the responses of GA_NXT, GID_FT and GNN_FT. Any IRQL; touches only CtIu.
ULONG TvBuildSnsCtIu(TvDeviceExtension* Adapter, PUCHAR CtIu, USHORT Command, ULONG Argument,
                     ULONG ResponseBytes);

// Sends a CT request to the name server (TV_CT_SERVER_NAME, handle 0x7FC) or to the port's
// management server (TV_CT_SERVER_MANAGEMENT, its management-server loop ID) as a CT
// pass-through entry on queue 0's request ring, the owed marker first. 0 sent,
// TV_CT_SEND_MARKER_FAILED, or TV_POST_RING_FULL / TV_POST_NO_SLOT with nothing left on the
// ring or in the outstanding table. The signature in the slot names the owner by the command
// buffer: FDMI, fabric priority, else the name server. Start-I/O lock, DPC or timer context.
#define TV_CT_SERVER_NAME 0
#define TV_CT_SERVER_MANAGEMENT 1
#define TV_CT_SEND_MARKER_FAILED 1
ULONG TvSendSrblessCtCommandToRcp(TvDeviceExtension* Adapter, UCHAR Server, ULONG64 CommandPhysical,
                                  ULONG CommandLength, ULONG64 ResponsePhysical,
                                  ULONG ResponseLength, USHORT Timeout, UCHAR VpIndex);
ULONG TvSendSrblessCtCommandToRcp24(TvDeviceExtension* Adapter, UCHAR Server,
                                    ULONG64 CommandPhysical, ULONG CommandLength,
                                    ULONG64 ResponsePhysical, ULONG ResponseLength, USHORT Timeout,
                                    UCHAR VpIndex);
// The CT pass-through entry those senders post (zero-filled, one command and one response
// segment, the server's handle); the caller posts it with its own signature.
struct TvCtPassThroughIocb;
VOID TvBuildCtPassThrough(TvDeviceExtension* Adapter, TvCtPassThroughIocb* Entry, UCHAR Server,
                          ULONG64 CommandPhysical, ULONG CommandLength, ULONG64 ResponsePhysical,
                          ULONG ResponseLength, USHORT Timeout, UCHAR VpIndex);

// Sends a mailbox-style command (Words: 0 command, 1-3 registers 1-3, 4 the option word, 6, 7
// and 9 those registers) as a request entry on queue 0's ring, the owed marker first: login and
// logout of a fabric port (0x006F, 0x0071) as a login entry (control flags = option word x 16),
// anything else as a mailbox entry. Results as for the CT sender; nothing is traced.
ULONG TvSendSrblessMbxCommandToRcp(TvDeviceExtension* Adapter, const USHORT* Words, UCHAR VpIndex);
ULONG TvSendSrblessMbxCommandToRcp24(TvDeviceExtension* Adapter, const USHORT* Words,
                                     UCHAR VpIndex);
// The same entry with Signature in its handle slot; the caller has sent any owed marker.
ULONG TvPostSrblessMbxEntry(TvDeviceExtension* Adapter, const USHORT* Words, UCHAR VpIndex,
                            ULONG Signature);

// Sets a new device entry's base LUN to the driver-wide base LUN number (`lunmappage`,
// `baselunnum`); any IRQL (core/registry_settings.cpp).
VOID TvGetBaseLunNumber(TvDeviceExtension* Adapter, TvDeviceDataEntry* Device,
                        const UCHAR* PortName);

// TRUE when the RSCN being processed (CurrentRscn) affects the port of Template; Format is the
// RSCN's address format << 8 (discovery driver).
BOOLEAN TvMatchRscnInfo(TvDeviceExtension* Adapter, const TvDeviceDataEntry* Template,
                        ULONG Format);
// TRUE when any RSCN word of the current interrupt-driven pass (VpRscnList) affects the port of
// Template (discovery driver).
BOOLEAN TvMatchVpRscnInfo(TvDeviceExtension* Adapter, const TvDeviceDataEntry* Template);
// Asks the firmware for the login state of every public device; a device not logged in or not
// online is set not ready. 1 when one was, else 0. Callers serialise mailbox commands.
ULONG TvCheckRemoteLogin(TvDeviceExtension* Adapter);

// The interrupt-driven update (intr_update.cpp). TvUpdateDeviceDataIntr only queues work for a
// port found in the name server's list: 0, 2 after a fatal logout, 3 out of host slots or loop
// IDs. The phases put ADISCs and logins out through login descriptors (the current port's
// device range from Beg + First, then the host entries); each is TRUE when no descriptor is in
// use afterwards. TvSnsReLoginNext logs in again the entries left not ready with bit 31 whose
// LoginRetryCnt is at least MinRetries.
ULONG TvUpdateDeviceDataIntr(TvDeviceExtension* Adapter, TvDeviceDataEntry* Template,
                             UCHAR AddOption);
BOOLEAN TvSnsAdiscNext(TvDeviceExtension* Adapter, USHORT First);
VOID TvSnsAdisc(TvDeviceExtension* Adapter, USHORT LoopId, const UCHAR* PortId, USHORT Unused,
                USHORT DeviceIndex, TvDeviceDataEntry* Device);
BOOLEAN TvSnsLoginNext(TvDeviceExtension* Adapter, USHORT First, USHORT Phase);
VOID TvSnsLogin(TvDeviceExtension* Adapter, USHORT LoopId, const UCHAR* PortId, USHORT Option,
                USHORT Index, PVOID Entry, BOOLEAN IsHost);
// A pass for port Port: the fabric-port check, the marking of the devices to find again, then
// the registrations or the port list. Always 0 (a pass already running is left to the timer).
// The virtual-port forms start the first active port at or after First (or after the current
// one): 5 when none is left or the name server is not known to be there, else 0.
// TvUpdateFlPortsIntrVp and TvUpdateFlPortsIntrNewVp: discovery.h.
ULONG TvUpdateFlPortsIntrVpNext(TvDeviceExtension* Adapter);
// The port list by the method "snsget" and the switch allow: GA_NXT walk, GID_FT or GNN_FT.
VOID TvSnsGetList(TvDeviceExtension* Adapter);
// The list entries from First on: TRUE when the list is used up with no request in flight.
BOOLEAN TvSnsProcGidftEntry(TvDeviceExtension* Adapter, TvDeviceDataEntry* Template,
                            const UCHAR* Response, USHORT First);
BOOLEAN TvSnsProcGnnftEntry(TvDeviceExtension* Adapter, TvDeviceDataEntry* Template,
                            const UCHAR* Response, USHORT First);
VOID TvSnsProcGanEntry(TvDeviceExtension* Adapter, const UCHAR* Response);
// The current virtual port's name-server login (npiv.cpp); its callback registers the port
// when it has just acquired its port ID, then fetches its port list. Response or timer context.
VOID TvVpLoginNameServerIntr(TvDeviceExtension* Adapter);
TvSnsCallback TvVpLoginNameServerIntrCB;

// The port's registrations with the name server by mailbox (polled start-up): RFT_ID (FCP),
// RFF_ID, RNN_ID and RSNN_NN for the current port, each traced, none with a result. Callers
// serialise mailbox commands; PASSIVE or DISPATCH.
VOID TvRegisterRcpDevice(TvDeviceExtension* Adapter);
VOID TvRegisterRcpFeature(TvDeviceExtension* Adapter);
VOID TvRegisterRcpNodeName24(TvDeviceExtension* Adapter);
VOID TvRegisterRcpSymbolicNodeName24(TvDeviceExtension* Adapter);

// ---- the name-server command context ----------------------------------------------------------

// SnsState: what the name-server context is doing (0 idle).
#define TV_SNS_STATE_REGISTERING 3  // the registration chain of a pass
#define TV_SNS_STATE_PASS 9         // an interrupt-driven pass

// Results of TvSendIFSns.
#define TV_SNS_SENT 0
#define TV_SNS_SEND_STOPPED 1    // the adapter is stopped
#define TV_SNS_SEND_EXHAUSTED 2  // no attempt left

// Sends name-server command Command through the adapter's single context: builds the CT_IU in
// Buffer (request and response, ResponseWords 16-bit words of response), marks the result
// pending and sends it on the name server with Timeout + 1 seconds for the current port,
// spending one of the context's attempts per try (a failed send is repeated at once while
// attempts are left). Argument is the GID_FT/GNN_FT scope word; every other command names
// PortId (domain, area, AL_PA). The saved words are kept for a resend. The caller has set the
// context's callback, command, retry count and watchdog limit. DPC, timer or response context.
ULONG TvSendIFSns(TvDeviceExtension* Adapter, USHORT Command, ULONG Argument, ULONG TypeArgument,
                  const UCHAR* PortId, PUCHAR Buffer, ULONG64 BufferPhysical, USHORT Timeout,
                  USHORT ResponseWords, USHORT Saved1, USHORT Saved2);
// Completion of the context's command (signature of the name-server command): translates the
// status entry, then retries or calls the callback. Response processing. TvProcIFSnsStatus:
// discovery.h.
VOID TvProcIFSnsStatus24(TvDeviceExtension* Adapter, PUCHAR Entry);
VOID TvProcCommonSnsStatus(TvDeviceExtension* Adapter);

// The interrupt-driven registration chain, one command at a time: RFT_ID, RFF_ID, RNN_ID,
// RSNN_NN, RSPN_ID, each continuing from its callback whatever the answer; the physical port then
// queries the fabric name, a virtual port registers for state changes. The senders return
// TvSendIFSns's result and keep ExtendedFlags bit 31 for the retry timer.
// TvRegisterRcpDeviceIntr: discovery.h.
ULONG TvRegisterRcpFeatureIntr(TvDeviceExtension* Adapter, const UCHAR* PortId, USHORT Type,
                               TvSnsCallback* Callback);
ULONG TvRegisterRcpNodeNameIntr(TvDeviceExtension* Adapter, const UCHAR* PortId, USHORT Type,
                                TvSnsCallback* Callback);
ULONG TvRegisterRcpSymbolicNodeNameIntr(TvDeviceExtension* Adapter, const UCHAR* PortId,
                                        USHORT Type, TvSnsCallback* Callback);
ULONG TvRegisterRcpSymbolicPortNameIntr(TvDeviceExtension* Adapter, const UCHAR* PortId,
                                        USHORT Type, TvSnsCallback* Callback);
TvSnsCallback TvSnsRfc4ScsiCB;
TvSnsCallback TvRegisterRcpFeatureIntrCB;
TvSnsCallback TvRegisterRcpNodeNameIntrCB;
TvSnsCallback TvRegisterRcpSymbolicNodeNameIntrCB;
TvSnsCallback TvRegisterRcpSymbolicPortNameIntrCB;
// A mailbox-style step of the chain (Words as for TvSendSrblessMbxCommandToRcp, Words[0] the
// command) through the name-server context for the current port: command, two attempts, the
// watchdog, the result pending and Callback; a failed send keeps ExtendedFlags bit 31 for the
// retry timer. The sender's result.
ULONG TvSendSnsMbxStep(TvDeviceExtension* Adapter, const USHORT* Words, TvSnsCallback* Callback);

// The fabric-name query that follows the physical port's registrations (interrupt-driven update).
VOID TvSnsGetFabricNameIntr(TvDeviceExtension* Adapter);
// A virtual port's state-change registration completed.
VOID TvVpRegisterSCRCB(TvDeviceExtension* Adapter);
