// The standard Fibre Channel HBA classes the service knows without a driver's MOF, written from
// their documented data-block layouts (item order, types and array sizes).
#include "wmi/service.h"

namespace sim::wmi {

std::string_view standard_mof() {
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
