// The standard Fibre Channel HBA classes the service knows without a driver's MOF, written from
// their documented data-block layouts (item order, types and array sizes).
#include "wmi/service.h"

namespace sim::wmi {

// Supplies, as one block of MOF source text, the class definitions for Fibre Channel adapters,
// ports, virtual ports and their events. Nothing is parsed here: the caller gets a view of a
// string literal, which stays valid for the life of the program and needs no freeing. Classes with
// a guid are blocks in their own right and carry InstanceName and Active; those without one, such
// as MSFC_HBAPortStatistics, are only the types of items or parameters in other classes. Each
// embedded class stands before its first use, and the empty WMIEvent comes first because the event
// classes derive from it.
std::string_view standard_mof() {
    // The literal is raw, so the two backslashes in each locale string reach the MOF reader as
    // two, and MOF's own escaping folds them into one. WmiDataId fixes an item's place in the data
    // block, so renumbering or resizing an item moves those after it: one
    // MSFC_VirtualFibrePortAttributes holds 4 + 4 + 64 * 2 + 16 + 8 + 8 + 8 = 176 bytes. A
    // variable array comes last, after the item that WmiSizeIs names as its count. A method's in
    // and out parameters are numbered separately, each from 1, because they form two blocks.
    return R"MOF(
// Event classes derive from WMIEvent.
class WMIEvent
{
};

[WMI, Dynamic, Provider("WMIProv"), guid("{F8F3EA26-AB2C-4593-8B84-C56428E6BEDB}"),
 locale("MS\\0x409"), Description("Adapter attributes")]
class MSFC_FCAdapterHBAAttributes
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [WmiDataId(1), read] uint64 UniqueAdapterId;
    [WmiDataId(2), read] uint32 HBAStatus;
    [WmiDataId(3), read] uint8 NodeWWN[8];
    [WmiDataId(4), read] uint32 VendorSpecificID;
    [WmiDataId(5), read] uint32 NumberOfPorts;
    [WmiDataId(6), read, MaxLen(64)] string Manufacturer;
    [WmiDataId(7), read, MaxLen(64)] string SerialNumber;
    [WmiDataId(8), read, MaxLen(256)] string Model;
    [WmiDataId(9), read, MaxLen(256)] string ModelDescription;
    [WmiDataId(10), read, MaxLen(256)] string NodeSymbolicName;
    [WmiDataId(11), read, MaxLen(256)] string HardwareVersion;
    [WmiDataId(12), read, MaxLen(256)] string DriverVersion;
    [WmiDataId(13), read, MaxLen(256)] string OptionROMVersion;
    [WmiDataId(14), read, MaxLen(256)] string FirmwareVersion;
    [WmiDataId(15), read, MaxLen(256)] string DriverName;
    [WmiDataId(16), read, MaxLen(256)] string MfgDomain;
};

[WMI, Description("Port attributes")]
class MSFC_HBAPortAttributesResults
{
    [WmiDataId(1), read] uint8 NodeWWN[8];
    [WmiDataId(2), read] uint8 PortWWN[8];
    [WmiDataId(3), read] uint32 PortFcId;
    [WmiDataId(4), read] uint32 PortType;
    [WmiDataId(5), read] uint32 PortState;
    [WmiDataId(6), read] uint32 PortSupportedClassofService;
    [WmiDataId(7), read] uint8 PortSupportedFc4Types[32];
    [WmiDataId(8), read] uint8 PortActiveFc4Types[32];
    [WmiDataId(9), read] uint32 PortSupportedSpeed;
    [WmiDataId(10), read] uint32 PortSpeed;
    [WmiDataId(11), read] uint32 PortMaxFrameSize;
    [WmiDataId(12), read] uint8 FabricName[8];
    [WmiDataId(13), read] uint32 NumberofDiscoveredPorts;
};

[WMI, Dynamic, Provider("WMIProv"), guid("{61B397FD-F5AE-4950-9758-0EE598E3C6E6}"),
 locale("MS\\0x409"), Description("Fibre port attributes")]
class MSFC_FibrePortHBAAttributes
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [WmiDataId(1), read] uint64 UniquePortId;
    [WmiDataId(2), read] uint32 HBAStatus;
    [WmiDataId(3), read] MSFC_HBAPortAttributesResults Attributes;
};

[WMI, Description("Port statistics: -1 where a counter is not available")]
class MSFC_HBAPortStatistics
{
    [WmiDataId(1), read] sint64 SecondsSinceLastReset;
    [WmiDataId(2), read] sint64 TxFrames;
    [WmiDataId(3), read] sint64 TxWords;
    [WmiDataId(4), read] sint64 RxFrames;
    [WmiDataId(5), read] sint64 RxWords;
    [WmiDataId(6), read] sint64 LIPCount;
    [WmiDataId(7), read] sint64 NOSCount;
    [WmiDataId(8), read] sint64 ErrorFrames;
    [WmiDataId(9), read] sint64 DumpedFrames;
    [WmiDataId(10), read] sint64 LinkFailureCount;
    [WmiDataId(11), read] sint64 LossOfSyncCount;
    [WmiDataId(12), read] sint64 LossOfSignalCount;
    [WmiDataId(13), read] sint64 PrimitiveSeqProtocolErrCount;
    [WmiDataId(14), read] sint64 InvalidTxWordCount;
    [WmiDataId(15), read] sint64 InvalidCRCCount;
};

[WMI, Dynamic, Provider("WMIProv"), guid("{27EFABA4-362A-4F20-920B-ED66E280FCF5}"),
 locale("MS\\0x409"), Description("Port statistics")]
class MSFC_FibrePortHBAStatistics
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [WmiDataId(1), read] uint64 UniquePortId;
    [WmiDataId(2), read] uint32 HBAStatus;
    [WmiDataId(3), read] MSFC_HBAPortStatistics Statistics;
};

[WMI, Dynamic, Provider("WMIProv"), guid("{E693553E-EDF6-4D57-BF08-EFCAAE1A2E1C}"),
 locale("MS\\0x409"), Description("Port methods")]
class MSFC_FibrePortHBAMethods
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [Implemented, WmiMethodId(1)] void ResetStatistics();
};

[WMI, Dynamic, Provider("WMIProv"), guid("{5966A24F-6AA5-418E-B75C-2F214DFB4B18}"),
 locale("MS\\0x409"), Description("FC-3 management information")]
class MSFC_FC3MgmtInfo
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [WmiDataId(1), read] uint64 UniquePortId;
    [WmiDataId(2), read, write] uint8 wwn[8];
    [WmiDataId(3), read, write] uint32 unittype;
    [WmiDataId(4), read, write] uint32 PortId;
    [WmiDataId(5), read, write] uint32 NumberOfAttachedNodes;
    [WmiDataId(6), read, write] uint16 IPVersion;
    [WmiDataId(7), read, write] uint16 UDPPort;
    [WmiDataId(8), read, write] uint8 IPAddress[16];
    [WmiDataId(9), read, write] uint16 reserved;
    [WmiDataId(10), read, write] uint16 TopologyDiscoveryFlags;
    [WmiDataId(11), read, write] uint32 reserved1;
};

[WMI, Description("FC-4 statistics")]
class MSFC_FC4STATISTICS
{
    [WmiDataId(1), read] sint64 InputRequests;
    [WmiDataId(2), read] sint64 OutputRequests;
    [WmiDataId(3), read] sint64 ControlRequests;
    [WmiDataId(4), read] sint64 InputMegabytes;
    [WmiDataId(5), read] sint64 OutputMegabytes;
};

[WMI, Dynamic, Provider("WMIProv"), guid("{DF87D4ED-4612-4D12-85FB-83574EC34B7C}"),
 locale("MS\\0x409"), Description("Adapter methods")]
class MSFC_HBAAdapterMethods
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [Implemented, WmiMethodId(1)] void GetDiscoveredPortAttributes(
        [in, WmiDataId(1)] uint32 PortIndex,
        [in, WmiDataId(2)] uint32 DiscoveredPortIndex,
        [out, WmiDataId(1)] uint32 HBAStatus,
        [out, WmiDataId(2)] MSFC_HBAPortAttributesResults PortAttributes);
    [Implemented, WmiMethodId(2)] void GetPortAttributesByWWN(
        [in, WmiDataId(1)] uint8 wwn[8],
        [out, WmiDataId(1)] uint32 HBAStatus,
        [out, WmiDataId(2)] MSFC_HBAPortAttributesResults PortAttributes);
    [Implemented, WmiMethodId(3)] void RefreshInformation();
    [Implemented, WmiMethodId(13)] void GetFC4Statistics(
        [in, WmiDataId(1)] uint8 PortWWN[8],
        [in, WmiDataId(2)] uint8 FC4Type,
        [out, WmiDataId(1)] uint32 HBAStatus,
        [out, WmiDataId(2)] MSFC_FC4STATISTICS FC4Statistics);
};

[WMI, Dynamic, Provider("WMIProv"), guid("{A251CCB3-5AB0-411B-8771-5430EF53A26C}"),
 locale("MS\\0x409"), Description("Event control")]
class MSFC_EventControl
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [Implemented, WmiMethodId(20)] void AddPort([in, WmiDataId(1)] uint8 PortWWN[8],
                                                [out, WmiDataId(1)] uint32 HBAStatus);
    [Implemented, WmiMethodId(21)] void RemovePort([in, WmiDataId(1)] uint8 PortWWN[8],
                                                   [out, WmiDataId(1)] uint32 HBAStatus);
    [Implemented, WmiMethodId(30)] void AddLink([out, WmiDataId(1)] uint32 HBAStatus);
    [Implemented, WmiMethodId(31)] void RemoveLink([out, WmiDataId(1)] uint32 HBAStatus);
};

[WMI, Description("A virtual port of the physical port")]
class MSFC_VirtualFibrePortAttributes
{
    [WmiDataId(1), read] uint32 Status;
    [WmiDataId(2), read] uint32 FCId;
    [WmiDataId(3), read] uint16 VirtualName[64];
    [WmiDataId(4), read] uint8 Tag[16];
    [WmiDataId(5), read] uint8 WWPN[8];
    [WmiDataId(6), read] uint8 WWNN[8];
    [WmiDataId(7), read] uint8 FabricName[8];
};

[WMI, Dynamic, Provider("WMIProv"), guid("{66902796-54F4-4E24-AD91-0AB3B1AD65AF}"),
 locale("MS\\0x409"), Description("Virtual ports of the physical port")]
class MSFC_FibrePortNPIVAttributes
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [WmiDataId(1), read] uint8 WWPN[8];
    [WmiDataId(2), read] uint8 WWNN[8];
    [WmiDataId(3), read] uint32 NumberVirtualPorts;
    [WmiDataId(4), read, WmiSizeIs("NumberVirtualPorts")]
        MSFC_VirtualFibrePortAttributes VirtualPorts[];
};

[WMI, Dynamic, Provider("WMIProv"), guid("{57D6FF16-DB8A-4205-BDC0-B690E9A2F862}"),
 locale("MS\\0x409"), Description("Virtual port capabilities")]
class MSFC_FibrePortNPIVCapabilities
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [WmiDataId(1), read] uint16 Reserved;
    [WmiDataId(2), read] uint16 MaxNumberOfVirtualPorts;
};

[WMI, Dynamic, Provider("WMIProv"), guid("{8D49EF4C-C172-45D8-A303-C5FBC5601F37}"),
 locale("MS\\0x409"), Description("Virtual port methods")]
class MSFC_FibrePortNPIVMethods
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [Implemented, WmiMethodId(1)] void CreateVirtualPort(
        [in, WmiDataId(1)] uint8 WWPN[8],
        [in, WmiDataId(2)] uint8 WWNN[8],
        [in, WmiDataId(3)] uint8 Tag[16],
        [in, WmiDataId(4), MaxLen(63)] string VirtualName,
        [out, WmiDataId(1)] uint32 Status);
    [Implemented, WmiMethodId(2)] void RemoveVirtualPort([in, WmiDataId(1)] uint8 WWPN[8],
                                                         [out, WmiDataId(1)] uint32 Status);
};

[WMI, Dynamic, Provider("WMIProv"), guid("{4135419A-2EBE-472B-A8C8-8416CA2AE1D8}"),
 locale("MS\\0x409"), Description("Virtual port methods for the hypervisor")]
class MSFC_FibrePortNPIVMethodsEx
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [Implemented, WmiMethodId(3)] void CreateVirtualPortEx(
        [in, WmiDataId(1)] uint8 WWPN[8],
        [in, WmiDataId(2)] uint8 WWNN[8],
        [in, WmiDataId(3)] uint8 Tag[16],
        [in, WmiDataId(4), MaxLen(63)] string VirtualName,
        [out, WmiDataId(1)] uint32 Status);
    [Implemented, WmiMethodId(5)] void RemoveVirtualPortEx([in, WmiDataId(1)] uint8 WWPN[8],
                                                           [out, WmiDataId(1)] uint32 Status);
    [Implemented, WmiMethodId(6)] void RescanVirtualPortEx([in, WmiDataId(1)] uint8 WWPN[8],
                                                           [out, WmiDataId(1)] uint32 Status);
};

[WMI, Dynamic, Provider("WMIProv"), guid("{21763208-FEB5-49BC-A4E6-F56FDD8CCBD4}"),
 locale("MS\\0x409"), Description("The port a logical unit is reached through")]
class MSFC_NPIVLUNMappingInformation
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [WmiDataId(1), read] uint8 WWPNVirtualPort[8];
    [WmiDataId(2), read] uint8 WWPNPhysicalPort[8];
    [WmiDataId(3), read] uint8 OSBus;
    [WmiDataId(4), read] uint8 OSTarget;
    [WmiDataId(5), read] uint8 OSLUN;
};

[WMI, Dynamic, Provider("WMIProv"), guid("{684C1FEF-3C76-4147-B214-E9AA061A7564}"),
 locale("MS\\0x409"), Description("The port a logical unit is reached through, with the SCSI port")]
class MSFC_NPIVLUNMappingInformationEx
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [WmiDataId(1), read] uint8 WWPNVirtualPort[8];
    [WmiDataId(2), read] uint8 WWPNPhysicalPort[8];
    [WmiDataId(3), read] uint8 OSScsiPort;
    [WmiDataId(4), read] uint8 OSBus;
    [WmiDataId(5), read] uint8 OSTarget;
    [WmiDataId(6), read] uint8 OSLUN;
};

[WMI, Dynamic, Provider("WMIProv"), guid("{095FBE97-3876-48EF-8A04-1C55935D0DF5}"),
 locale("MS\\0x409"), Description("Port event")]
class MSFC_PortEvent : WMIEvent
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [WmiDataId(1), read] uint32 EventType;
    [WmiDataId(2), read] uint32 FabricPortId;
    [WmiDataId(3), read] uint8 PortWWN[8];
};

[WMI, Dynamic, Provider("WMIProv"), guid("{CFA6EF26-8675-4E27-9A0B-B4A860DDD0F3}"),
 locale("MS\\0x409"), Description("Target event")]
class MSFC_TargetEvent : WMIEvent
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [WmiDataId(1), read] uint32 EventType;
    [WmiDataId(2), read] uint8 PortWWN[8];
    [WmiDataId(3), read] uint8 DiscoveredPortWWN[8];
};

[WMI, Dynamic, Provider("WMIProv"), guid("{C66015EE-014B-498A-9451-99FEAD0AB451}"),
 locale("MS\\0x409"), Description("Link event")]
class MSFC_LinkEvent : WMIEvent
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [WmiDataId(1), read] uint32 EventType;
    [WmiDataId(2), read] uint8 AdapterWWN[8];
    [WmiDataId(3), read] uint32 RLIRBufferSize;
    [WmiDataId(4), read, WmiSizeIs("RLIRBufferSize")] uint8 RLIRBuffer[];
};
)MOF";
}

}  // namespace sim::wmi
