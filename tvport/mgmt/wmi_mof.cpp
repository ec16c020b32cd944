// The MOF of the driver's own WMI classes, carried in the module as the resource
// "MOFDATA"/"MOFRESOURCE" that the reginfo answer names. Classes whose contents belong to later
// work (the NPIV attributes and methods) join it with their handlers.
#include <fcresource.h>

// A const object at namespace scope has internal linkage in C++ unless an earlier declaration says
// extern, so this line gives the array defined below external linkage. Its size is unknown until
// that definition, which takes it from the literal and includes the terminating null. The literal
// is raw: quotes and backslashes reach the MOF text unchanged, so the doubled backslash in the
// locale is MOF's own escape. The text may not contain a closing parenthesis followed by the
// delimiter MOF and a quote, as that would end it early.
extern const char TvWmiMof[];
// The classes in this resource must agree with the dispatch table: WmiMethodId is the MethodId a
// row matches, and the outputs determine its minimum size. TvGetTraceBufferInfo returns six uint32
// values, hence 24. TvGetData has 12 bytes before its data, so 262156 leaves 262144. For the queue
// statistics, five uint32 values take 20 bytes, padded to 24 for the 64-bit member, and one
// TV_QueueStatistics takes 80, giving 104. WmiSizeIs names the output that counts array elements:
// bytes for the uint8 buffers, whole structures for queueStatistics. Changing a parameter here
// means changing the row and its handler too.
FC_RESOURCE(MOFDATA, MOFRESOURCE)
const char TvWmiMof[] = R"MOF(
[WMI, Dynamic, Provider("WmiProv"), guid("{5A7B0D01-6C1E-4E8F-9B2A-747670726F12}"),
 locale("MS\\0x409"), Description("Driver trace and firmware trace methods")]
class TavrinFC_InternalMethods
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [Implemented, WmiMethodId(1)] void TvGetFDData(
        [out, WmiDataId(1)] uint32 Status,
        [out, WmiDataId(2)] uint32 DataSize,
        [out, WmiDataId(3), WmiSizeIs("DataSize")] uint8 DataBuffer[]);
    [Implemented, WmiMethodId(2)] void TvGetData(
        [in, WmiDataId(1)] uint32 Signature,
        [in, WmiDataId(2)] uint32 CommandCode,
        [in, WmiDataId(3)] uint32 CommandSubCode,
        [in, WmiDataId(4)] uint32 InDataSize,
        [in, WmiDataId(5), WmiSizeIs("InDataSize")] uint8 InDataBuffer[],
        [out, WmiDataId(1)] uint32 Status,
        [out, WmiDataId(2)] uint32 DataSize,
        [out, WmiDataId(3)] uint32 Version,
        [out, WmiDataId(4), WmiSizeIs("DataSize")] uint8 DataBuffer[]);
    [Implemented, WmiMethodId(3)] void TvGetTraceBuffer(
        [out, WmiDataId(1)] uint32 Status,
        [out, WmiDataId(2)] uint32 DataSize,
        [out, WmiDataId(3), WmiSizeIs("DataSize")] uint8 DataBuffer[]);
    [Implemented, WmiMethodId(4)] void TvGetTraceBufferInitParams(
        [out, WmiDataId(1)] uint32 Status,
        [out, WmiDataId(2)] uint32 DataSize,
        [out, WmiDataId(3), WmiSizeIs("DataSize")] uint8 DataBuffer[]);
    [Implemented, WmiMethodId(5)] void TvForceFwDump(
        [out, WmiDataId(1)] uint32 Status);
    [Implemented, WmiMethodId(6)] void TvGetExtFwTrace(
        [in, WmiDataId(1)] uint32 CommandCode,
        [out, WmiDataId(1)] uint32 Status,
        [out, WmiDataId(2)] uint32 DataSize,
        [out, WmiDataId(3), WmiSizeIs("DataSize")] uint8 DataBuffer[]);
    [Implemented, WmiMethodId(7)] void TvGetTraceBufferInfo(
        [out, WmiDataId(1)] uint32 Status,
        [out, WmiDataId(2)] uint32 ChunkSize,
        [out, WmiDataId(3)] uint32 MaxChunks,
        [out, WmiDataId(4)] uint32 ChunkNumber,
        [out, WmiDataId(5)] uint32 TotalDataSize,
        [out, WmiDataId(6)] uint32 ChunksRemainder);
    [Implemented, WmiMethodId(8)] void TvGetTraceBufferChunks(
        [out, WmiDataId(1)] uint32 Status,
        [out, WmiDataId(2)] uint32 ChunkSize,
        [out, WmiDataId(3)] uint32 MaxChunks,
        [out, WmiDataId(4)] uint32 ChunkNumber,
        [out, WmiDataId(5)] uint32 TotalDataSize,
        [out, WmiDataId(6)] uint32 ChunksRemainder,
        [out, WmiDataId(7)] uint32 More,
        [out, WmiDataId(8), WmiSizeIs("ChunkSize")] uint8 DataBuffer[]);
    [Implemented, WmiMethodId(9)] void TvGetTraceStreamInfo(
        [out, WmiDataId(1)] uint32 Status,
        [out, WmiDataId(2)] uint32 Streamposition,
        [out, WmiDataId(3)] uint32 SeqNumber,
        [out, WmiDataId(4)] uint32 maxxfer,
        [out, WmiDataId(5)] uint32 TotalDataSize);
    [Implemented, WmiMethodId(10)] void TvGetTraceStream(
        [out, WmiDataId(1)] uint32 Status,
        [out, WmiDataId(2)] uint32 StreamSize,
        [out, WmiDataId(3)] uint32 StreamPositionCur,
        [out, WmiDataId(4)] uint32 StreamPositionLst,
        [out, WmiDataId(5)] uint32 SeqNumber,
        [out, WmiDataId(6), WmiSizeIs("StreamSize")] uint8 StreamBuffer[]);
};

[WMI, Description("Counters of one queue")]
class TV_QueueStatistics
{
    [WmiDataId(1)] uint32 Flags;
    [WmiDataId(2)] uint32 VpId;
    [WmiDataId(3)] uint32 ReqQueueID;
    [WmiDataId(4)] uint32 CompQueueID;
    [WmiDataId(5)] uint32 QueueDescriptorID;
    [WmiDataId(6)] uint32 qosType;
    [WmiDataId(7)] uint32 qos;
    [WmiDataId(8)] uint32 SentIOs;
    [WmiDataId(9)] uint32 CompleteIOs;
    [WmiDataId(10)] uint32 ErrorIOs;
    [WmiDataId(11)] uint32 Resets;
    [WmiDataId(12)] uint32 ActiveIOs;
    [WmiDataId(13)] uint32 TotalIOs;
    [WmiDataId(14)] uint64 MBytes;
    [WmiDataId(15)] uint32 Reserved[4];
};

[WMI, Dynamic, Provider("WmiProv"), guid("{5A7B0D01-6C1E-4E8F-9B2A-747670726F10}"),
 locale("MS\\0x409"), Description("Queue statistics methods")]
class TV_QueueMgmtMethods
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [Implemented, WmiMethodId(1)] void TvGetQueueStatistics(
        [out, WmiDataId(1)] uint32 Status,
        [out, WmiDataId(2)] uint32 Version,
        [out, WmiDataId(3)] uint32 Size,
        [out, WmiDataId(4)] uint32 NumberOfQueues,
        [out, WmiDataId(5)] uint32 Reserved1,
        [out, WmiDataId(6), WmiSizeIs("NumberOfQueues")] TV_QueueStatistics queueStatistics[]);
    [Implemented, WmiMethodId(2)] void TvResetQueueStatistics(
        [out, WmiDataId(1)] uint32 Status);
};

[WMI, Dynamic, Provider("WmiProv"), guid("{5A7B0D01-6C1E-4E8F-9B2A-747670726F15}"),
 locale("MS\\0x409"), Description("Firmware dump objects")]
class TavrinFC_Driver_Dump
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [Implemented, WmiMethodId(9)] void TvDriverClearFWMiniDump(
        [out, WmiDataId(1)] uint32 Status,
        [out, WmiDataId(2)] uint32 Streamposition,
        [out, WmiDataId(3)] uint32 SeqNumber,
        [out, WmiDataId(4)] uint32 maxxfer,
        [out, WmiDataId(5)] uint32 TotalDataSize);
};

[WMI, Dynamic, Provider("WmiProv"), guid("{5A7B0D01-6C1E-4E8F-9B2A-747670726F0F}"),
 locale("MS\\0x409"), Description("Adapter port event")]
class TV_Event : WMIEvent
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [WmiDataId(1), read] uint32 EventType;
    [WmiDataId(2), read] uint8 PortWWN[8];
};
)MOF";
