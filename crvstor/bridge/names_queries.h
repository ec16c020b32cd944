// The port's symbolic node name and the queries about the port and its nodes (names_queries.cpp).
#pragma once

#include "crvstor/bridge/crvstor.h"

struct CrvDeviceExtension;
struct FcNodeObject;
struct MbxContext;
struct MbxRequest;
struct PortObject;

// Room for the longest operating-system name and its terminator.
#define CRV_OS_NAME_SIZE 16
// A node statistics entry: the WWPN, then the 80-byte I/O statistics block.
#define CRV_NODE_STATISTICS_SIZE 88

// One FCF-table entry of a management reply.
#define CRV_FCF_ENTRY_SIZE 552

// Writes the operating-system name (at least CRV_OS_NAME_SIZE bytes); its length in characters.
ULONG CrvBridgeBuildOsName(CrvDeviceExtension* Adapter, PCHAR Name);
// The symbolic node name into the adapter record (each family's form) and the serial number.
void CrvBridgeBuildSymbolicName(CrvDeviceExtension* Adapter);
void CrvBridgeBuildDHI4SymbolicName(CrvDeviceExtension* Adapter);
// The symbolic node name and the host name into the base discovery object.
void CrvBridgeLoadSymbolicName(CrvDeviceExtension* Adapter);

ULONG CrvBridgeGetLocalPortId(CrvDeviceExtension* Adapter);
BOOLEAN CrvBridgeLoggedInToFabric(CrvDeviceExtension* Adapter);
BOOLEAN CrvBridgeIsDiscoveryComplete(CrvDeviceExtension* Adapter);
// The first node of the chain that matches, logged in or not; null for DID 0, a zero name, an
// address out of range or without discovery.
FcNodeObject* CrvBridgeGetNodeByDid(CrvDeviceExtension* Adapter, ULONG Did);
FcNodeObject* CrvBridgeGetNodeByPathAndTarget(CrvDeviceExtension* Adapter, ULONG Path,
                                              ULONG Target);
FcNodeObject* CrvBridgeGetNodeByWwnn(CrvDeviceExtension* Adapter, const UCHAR* Wwnn);
FcNodeObject* CrvBridgeGetNodeByWwpn(CrvDeviceExtension* Adapter, const UCHAR* Wwpn);
ULONG CrvBridgeGetNodeDid(FcNodeObject* Node);
BOOLEAN CrvBridgeIsNodeLoggedIn(FcNodeObject* Node);
BOOLEAN CrvBridgeIsNodeVsaAddressing(FcNodeObject* Node);
// CRV_NODE_STATISTICS_SIZE bytes: the WWPN and the node's statistics block, which is cleared.
void CrvBridgeGetNodeStatistics(CrvDeviceExtension* Adapter, FcNodeObject* Node, PUCHAR Output);
ULONG CrvBridgeGetRxFrameSize(PortObject* Port);
UCHAR CrvBridgeGetDiagFlags(CrvDeviceExtension* Adapter);

// Start-I/O, the management FCF-table read held in the adapter's FCF-table slot: reads the
// record at the SrbContext's next index. FALSE when no context was to be had or the adapter
// refused the command (the contexts are then back in their pools).
BOOLEAN CrvBridgeGetFcfTable(CrvDeviceExtension* Adapter, PVOID Srb);
// Completion of each READ_FCF_TABLE of that read: writes the entry, reads the next record or
// finishes the request.
void CrvBridgeGetFcfTableComplete(MbxContext* Context, MbxRequest* Request);
