// The bridge's side of the diagnostic pass-through: the DHI-4 mailbox and configuration-object
// pass-through of a management request and its completion.
#pragma once

#include "crvstor/bridge/crvstor.h"
#include "crvstor/hostif/contexts.h"

struct SrbContext;

// Refusal statuses of the mailbox pass-through (the request's status word).
#define CRV_MBX_PASSTHRU_ERROR_ATTENTION 0
#define CRV_MBX_PASSTHRU_NOT_ALLOWED 1
#define CRV_MBX_PASSTHRU_NO_CONTEXT 3
#define CRV_MBX_PASSTHRU_SGE_COUNT 6
#define CRV_MBX_PASSTHRU_PORT_BYTE 7

// Issues the request's mailbox image (buffer, image and data lengths in its SrbContext) on a
// DHI-4 port, the data placed by the driver from the SRB's own buffer. TRUE when issued (the
// caller holds the request; the completion completes it); FALSE with the status word set.
// Adapter lock held.
BOOLEAN CrvBridgeIssuePassthru(CrvDeviceExtension* Adapter, PVOID Srb, USHORT Timeout);
// Completion of an issued pass-through: the completed image back into the held request.
void CrvBridgeMbxPassthruComplete(MbxContext* Context, MbxRequest* Request);
// Fills the BDEs of a configuration-object request (header Header) over Length bytes of the
// SRB's buffer at Data; other requests pass unchanged. FALSE with the status word set.
BOOLEAN CrvBridgeFillConfigObjectBdes(CrvDeviceExtension* Adapter, PVOID Srb, PUCHAR Header,
                                      PUCHAR Data, ULONG Length, UCHAR Embedded);
// The mailbox time-out (seconds) of a configuration request header.
USHORT CrvBridgeGetPassthruTimeout(CrvDeviceExtension* Adapter, const UCHAR* Header);

// The physical address of Data and the bytes from there to the end of its run, at most
// Remaining and never past the next page boundary; 0 when the buffer is not mapped.
ULONG CrvBridgeDiagMapRun(CrvDeviceExtension* Adapter, PVOID Srb, PUCHAR Data, ULONG Remaining,
                          PULONG64 Address);

// ---- loopback and read/write tests (diag_passthru_loopback.cpp) ----

// How a loopback test ends.
#define CRV_LOOPBACK_SUCCESS 0
#define CRV_LOOPBACK_TIMEOUT 5
#define CRV_LOOPBACK_ERROR 6  // the transmit failed, or the echo is not what was sent
// How a read/write test ends.
#define CRV_RW_TEST_TRANSMIT_ERROR 2
#define CRV_RW_TEST_TIMEOUT 4
// Ticks without progress after which the timer ends a test.
#define CRV_DIAG_TIMEOUT_TICKS 5

// The management layer's end of a held test, put in the held test's record (CrvDiagTest.end) with
// the test's inputs: it ends the test (CrvBridgeLBCleanup, CrvBridgeRwCleanup), stores the
// outcome in the reply and completes the request. Adapter lock held.
typedef void CRV_LOOPBACK_END(CrvDeviceExtension* Adapter, PVOID Srb, ULONG Error);
typedef void CRV_RW_TEST_END(CrvDeviceExtension* Adapter, PVOID Srb, ULONG CommandWord,
                             ULONG ParameterWord, ULONG Error, BOOLEAN CompleteNow);

// Loopback test: the held test's frame (buffer, length) goes to the own N_Port ID and its
// echo is taken into the length bytes after it. Start-I/O, in this order; each FALSE when
// the step cannot be taken.
BOOLEAN CrvBridgeLBGetRpi(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvBridgeLBRegisterRpiInSynch(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvBridgeQueueLoopbackReceive(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvBridgeIssueLoopback(CrvDeviceExtension* Adapter, PVOID Srb);
void CrvBridgeIssueLoopbackComplete(IocbContext* Context, PVOID Adapter);
void CrvBridgeLoopbackReceiveComplete(IocbContext* Context, PVOID Adapter);
// Forgets the held test; on error resets ring 0; releases a login registered for the test.
// Adapter lock held.
void CrvBridgeLBCleanup(CrvDeviceExtension* Adapter, SrbContext* Request, UCHAR Error);

// Read/write test: frames to the own N_Port ID while the port consumes what arrives.
BOOLEAN CrvBridgeRWInitialize(CrvDeviceExtension* Adapter, PVOID Srb);
BOOLEAN CrvBridgeRWRegisterRpiInSynch(CrvDeviceExtension* Adapter, PVOID Srb);
void CrvBridgeStartRwReceive(CrvDeviceExtension* Adapter);
BOOLEAN CrvBridgePostRwReceive(CrvDeviceExtension* Adapter);
void CrvBridgeRwReceiveComplete(IocbContext* Context, PVOID Adapter);
// Sends Repeat sequences on one exchange from transmit slot Slot. Adapter lock held.
BOOLEAN CrvBridgeIssueRwTest(CrvDeviceExtension* Adapter, PVOID Srb, USHORT Repeat, ULONG Slot);
void CrvBridgeIssueRwTestComplete(IocbContext* Context, PVOID Adapter);
// Adapter lock held.
void CrvBridgeRwCleanup(CrvDeviceExtension* Adapter, SrbContext* Request, UCHAR TestError);

// The bridge timer's step for the held tests. Adapter lock held.
void CrvBridgeDiagTimeCheck(CrvDeviceExtension* Adapter);

// ---- SCSI pass-through (diag_passthru_scsi.cpp) ----

// Issues the FCP command a management request prepared in its SrbContext (own path, target,
// LUN, CDB, direction, data and sense in the SRB's buffer, optional LUN override) to the node
// at that address; Completion gets (context, SRB) when it ends. FALSE when it was not issued
// (SRB status 0x0A when no node is usable). Start-I/O, adapter lock not held.
BOOLEAN CrvBridgeIssueScsiPassthru(CrvDeviceExtension* Adapter, PVOID Srb,
                                   PDHI_IOCB_COMPLETION Completion);
