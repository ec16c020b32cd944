// tvfc's entry routine: the log file, the command line, the choice between the WMI path and the
// IOCTL path, the dispatch of the operation, the adapter listing over IOCTL, the help screens
// and the handlers that close the open files when the program is interrupted.
#include "tvfc/tvfc.h"

// Each string carries its own newline, because TvPrintScreen adds none. One line per string also
// keeps each log entry short, since TvWriteLogEntry cuts an entry at a fixed length.
static const char* const TvHelpLines[] = {
    "Tavrin FC Utility\n",
    "\n",
    "tvfc [-list] [-tsize   [/fc | /fcoe [/set [64 | 128 | 256 | 512 | 1024 | 2048 | default]]]]\n",
    "             [-targets [/fc | /fcoe [/set [512 | default]]]]\n",
    "    -list                     List all HBA instances\n",
    "    -tsize                    Show current transfer size setting for both fc & fcoe\n",
    "    -tsize /fc                Show current transfer size setting for fc\n",
    "    -tsize /fcoe              Show current transfer size setting for fcoe\n",
    "    -tsize /fc /set value     Set transfer size parameter for fc\n",
    "    -tsize /fcoe /set value   Set transfer size parameter for fcoe\n",
    "    -targets /fc              Show current max targets setting for fc\n",
    "    -targets /fc /set value   Set max targets parameter for fc\n",
    "\n",
    "Examples:\n",
    "    c:\\>tvfc -list\n",
    "    c:\\>tvfc -tsize\n",
    "    c:\\>tvfc -tsize /fc\n",
    "    c:\\>tvfc -tsize /fc /set 256\n",
    "    c:\\>tvfc -tsize /fc /set default\n",
    "    c:\\>tvfc -targets /fc /set default\n",
};

static const char* const TvHiddenLines[] = {
    "Tavrin FC Utility - Hidden Options\n",
    "\n",
    "tvfc [-trace]\n",
    "    -trace   Capture driver trace of all HBA instances\n",
    "Examples:\n",
    "    c:\\>tvfc -trace\n",
};

// Lines go out as the argument of "%s", so a percent sign in a screen's text prints as itself. The
// tables have no end marker, so Count must be the array's element count.
static void TvPrintScreen(const char* const* Lines, size_t Count) {
    for (size_t i = 0; i < Count; ++i)
        TvPrintMessage(TRUE, "%s", Lines[i]);
}

// Stands in for the firmware-trace operations until the firmware-trace work lands.
static void TvFwTraceNotBuilt(void) {
    TvPrintMessage(TRUE, "TvGetFwExtTrace: not built\n");
}

// Format must hold exactly eight integer conversions, and W must point to at least eight readable
// bytes, which print in memory order.
static void TvPrintWwn(const char* Format, const UCHAR* W) {
    TvPrintMessage(TRUE, Format, W[0], W[1], W[2], W[3], W[4], W[5], W[6], W[7]);
}

// Operation 1 on the IOCTL path: every answering port, numbered from 0.
static void TvListAdaptersIoctl(void) {
    // Counts the adapters whose node query succeeded, so the total can be lower than the number of
    // blocks printed.
    int count = 0;
    // TvScsiPortOfInstance probes again from port 0 for each m, so instance numbers have no gaps
    // even when port numbers do: if only ports 2 and 5 answer, m = 0 gives 2, m = 1 gives 5 and m
    // = 2 gives TV_NO_PORT.
    for (ULONG m = 0; m < TV_MAX_INSTANCES; ++m) {
        ULONG port = TvScsiPortOfInstance(m);
        if (port == TV_NO_PORT)
            continue;
        UCHAR chip[TV_CHIP_REPLY_BYTES] = {0};
        USHORT device = 0;
        // The device ID is little-endian at bytes 2 and 3 of the reply: 0x32 then 0x25 gives
        // 0x2532. If the query fails, the ID stays 0 and the block is still printed.
        if (TvGetHbaDeviceChipProperty(port, chip, sizeof chip))
            device = (USHORT)(chip[2] | chip[3] << 8);
        TvChipClass = TvFwDumpChipClass(device);
        TvPrintMessage(TRUE, "---------------------------------------------\n");
        TvPrintMessage(TRUE, "<<<.... HbaInstance = %d ....>>>\n", (int)m);
        TvPrintMessage(TRUE, "\n");
        TvPrintMessage(TRUE, "DeviceID        : %x\n", device);
        UCHAR portReply[TV_PORT_REPLY_BYTES] = {0};
        // The result is not checked: TvQuery leaves the output alone on failure, so the zeroed
        // buffer prints as a WWN of all zeros.
        TvQueryHbaPort(port, portReply, sizeof portReply);
        TvPrintWwn("PortWWN         : %02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X\n", portReply);
        UCHAR node[TV_NODE_REPLY_BYTES + 1] = {0};
        BOOL ok = TvQueryHbaNode(port, node, TV_NODE_REPLY_BYTES);
        TvPrintWwn("NodeWWN         : %02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X\n", node);
        char text[129];
        // Offsets and formats are paired by index, so both arrays must keep the same order.
        static const ULONG fields[3] = {TV_NODE_MODEL, TV_NODE_DRIVER_VERSION, TV_NODE_FW_VERSION};
        static const char* const formats[3] = {"Model           : %s\n", "DriverVersion   : %s\n",
                                               "FWVersion       : %s\n"};
        for (int f = 0; f < 3; ++f) {
            // Each text runs at most to the next field (128 bytes); the reply need not end it.
            memcpy(text, node + fields[f], 128);
            text[128] = 0;
            TvPrintMessage(TRUE, formats[f], text);
        }
        if (ok)
            ++count;
    }
    TvPrintMessage(TRUE, "---------------------------------------------\n");
    TvPrintMessage(TRUE, "Total NumAdapters = %d\n", count);
}

// The operations both paths run alike in this build.
static int TvRunOtherOperation(ULONG Operation) {
    if (Operation == TV_OP_FCE_TRACE || Operation == TV_OP_FW_TRACE)
        TvFwTraceNotBuilt();
    else
        TvPrintMessage(TRUE, "Invalid operation\n");
    // An unknown operation also ends with TV_EXIT_OK; only the printed message tells it apart.
    return TV_EXIT_OK;
}

int TvRunIoctlOperation(ULONG Instance, ULONG Operation) {
    (void)Instance;
    switch (Operation) {
        case TV_OP_LIST:
            TvListAdaptersIoctl();
            break;
        case TV_OP_TRACE:
            TvDeleteTraceFiles();
            // The decode runs only after a successful capture.
            if (TvCaptureTraceIoctl())
                TvDecodeAndReportTrace();
            break;
        default:
            return TvRunOtherOperation(Operation);
    }
    return TV_EXIT_OK;
}

int TvRunWmiOperation(ULONG Operation) {
    switch (Operation) {
        case TV_OP_LIST:
            TvListFlag = 1;
            // Nonzero means COM did not start, so this return skips TvReleaseCOM, which pairs only
            // with a successful start.
            if (TvInitCOM() != 0)
                return TV_EXIT_OK;
            TvWmiGetNumAdapters();
            TvReleaseCOM();
            break;
        case TV_OP_TRACE: {
            TvDeleteTraceFiles();
            int result = TvCaptureTraceWmi();
            // Only a result of 1 leads to the IOCTL capture; every other value goes straight to
            // the decode.
            if (result == 1) {
                // The IOCTL path opens SCSI ports of the local machine, so for a remote host it
                // would capture the wrong adapters.
                if (!TvRemote) {
                    TvPrintMessage(TRUE, "Using old method now\n");
                    if (TvCaptureTraceIoctl())
                        TvDecodeAndReportTrace();
                }
            } else {
                TvDecodeAndReportTrace();
            }
            break;
        }
        default:
            return TvRunOtherOperation(Operation);
    }
    return TV_EXIT_OK;
}

// The namespace: host prefix + "root\wmi", widened character by character.
static BSTR TvBuildNamespace(void) {
    // The 16 spare bytes hold the 8 characters of "root\wmi" and the terminator after the longest
    // prefix, which matters because _snprintf does not terminate text it has to cut.
    char text[TV_HOST_PREFIX_BYTES + 16];
    _snprintf(text, sizeof text, "%sroot\\wmi", TvHostPrefix);
    return TvAnsiToBstr(text);
}

int main(int argc, char** argv) {
    // CREATE_ALWAYS discards the previous run's log, and write-through sends each entry to disk
    // without waiting in the cache.
    TvLogHandle =
        CreateFileA("tvfc.log", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, NULL);
    if (TvLogHandle == INVALID_HANDLE_VALUE) {
        printf("Failed to open log file to write\n");
        return TV_EXIT_ERROR;
    }
    // Every call is a log entry of its own, so each argument gets its own time-stamped line.
    for (int i = 0; i < argc; ++i)
        TvPrintMessage(FALSE, "%s ", argv[i]);
    TvPrintMessage(FALSE, "\n");

    if (argc < 2) {
        TvPrintMessage(TRUE, "Invalid operation\n");
        return TvFinish(TV_EXIT_OK);
    }
    if (strcmp(argv[1], "-helpscreen") == 0) {
        TvPrintScreen(TvHelpLines, sizeof TvHelpLines / sizeof TvHelpLines[0]);
        return TvFinish(TV_EXIT_OK);
    }
    if (strcmp(argv[1], "-hidden") == 0) {
        TvPrintScreen(TvHiddenLines, sizeof TvHiddenLines / sizeof TvHiddenLines[0]);
        return TvFinish(TV_EXIT_OK);
    }
    int code = TvParseCommandLine(argc, argv);
    // A negative code means the run goes on; zero or above is the exit code to finish with.
    if (code >= 0)
        return TvFinish(code);

    TvNamespace = TvBuildNamespace();
    ULONG status = TvFillInstanceNames();
    if (status != TV_FILL_OK) {
        TvPrintMessage(FALSE, "TvFillInstanceNames failed, status=%x\n", status);
        // Only a local run with one of these two statuses may go on over IOCTL. Status 4, the
        // invalid class, does so locally, but with TvRemote set it ends in "No HBA found".
        if (TvRemote || (status != TV_FILL_INVALID_CLASS && status != TV_FILL_NO_CONNECTION)) {
            TvPrintMessage(TRUE, "No HBA found\n");
            return TvFinish(TV_EXIT_OK);
        }
        TvPrintMessage(TRUE, "Using ioctl method to workaround Win2k3 O.S. problem\n");
        TvIoctlMode = 1;
        return TvFinish(TvRunIoctlOperation(TvInstance, TvOperation));
    }
    // The operation runs to its end before TvFinish is entered, so the streams, the namespace and
    // the log stay available throughout it.
    return TvFinish(TvRunWmiOperation(TvOperation));
}
