// tvfc_unit: tvfc's routines behind a command line of their own, for tests that hand them
// inputs a user cannot reach directly (a ring image, a raw log, a status code). Each command
// works in the run's directory and prints what the routine answered.
//   walk IMAGE SLOT RINGBYTES TEXT   ring image file -> raw lines in walk1.log and walk2.log
//   decode RAWLOG [TEXT]             TvDecodeRawTraceLog (TEXT: init parameters in text mode)
//   extract RAWLOG                   TvExtractFwDumpFromTrace
//   wbem CODE...                     TvWbemErrorName of each hexadecimal code
//   chip ID...                       TvFwDumpChipClass of each hexadecimal device id
//   port INSTANCE...                 TvScsiPortOfInstance of each instance
//   send SENDER PORT LENGTH OFFSET   one request sender; prints its result and reply data
//   names                            TvFillInstanceNames, the table, exact lookups
//   method NAME                      the internal-method calls on instance NAME
#include "tvfc/tvfc.h"

static PUCHAR TvUnitReadFile(const char* Name, ULONG* Size) {
    FILE* f = fopen(Name, "rb");
    if (f == NULL)
        return NULL;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    PUCHAR data = (PUCHAR)malloc(n > 0 ? (size_t)n : 1);
    *Size = (ULONG)fread(data, 1, (size_t)n, f);
    fclose(f);
    return data;
}

static void TvUnitPrintBytes(const UCHAR* Data, ULONG Length) {
    for (ULONG i = 0; i < Length; ++i)
        printf("%02x", Data[i]);
    printf("\n");
}

static int TvUnitSend(const char* Sender, ULONG Port, ULONG Length, ULONG Offset) {
    PUCHAR data = (PUCHAR)malloc(Length != 0 ? Length : 1);
    for (ULONG i = 0; i < Length; ++i)
        data[i] = (UCHAR)(0xA0 + i);
    BOOL ok = FALSE;
    int rom = -1;
    if (strcmp(Sender, "node") == 0)
        ok = TvQueryHbaNode(Port, data, Length);
    else if (strcmp(Sender, "port") == 0)
        ok = TvQueryHbaPort(Port, data, Length);
    else if (strcmp(Sender, "chip") == 0)
        ok = TvGetHbaDeviceChipProperty(Port, data, Length);
    else if (strcmp(Sender, "layout") == 0)
        ok = TvGetOptionRomLayout(Port, data, Length);
    else if (strcmp(Sender, "read") == 0)
        ok = TvGetOptionRomOffsetIoctl(Port, data, Length, Offset);
    else if (strcmp(Sender, "write") == 0)
        ok = TvUpdateOptionRomOffset(Port, data, Length, Offset);
    else if (strcmp(Sender, "readrom") == 0)
        rom = TvGetOptionRomOffset(Port, data, Length, Offset);
    else if (strcmp(Sender, "probe") == 0)
        ok = TvProbeScsiPort(Port);
    if (rom >= 0)
        printf("%s %d\n", Sender, rom);
    else
        printf("%s %s\n", Sender, ok ? "ok" : "failed");
    if (ok || rom == 1)
        TvUnitPrintBytes(data, Length < 16 ? Length : 16);
    free(data);
    return 0;
}

static int TvUnitNames(int argc, char** argv) {
    ULONG status = TvFillInstanceNames();
    printf("status %u\n", (unsigned)status);
    for (ULONG i = 0; i < TV_MAX_INSTANCES; ++i) {
        if (TvInstanceTable[i][0] != 0)
            printf("%u %u %s\n", (unsigned)i, (unsigned)strlen(TvInstanceTable[i]),
                   TvInstanceTable[i]);
    }
    for (int i = 2; i < argc; ++i)
        printf("number of %s: %u\n", argv[i], (unsigned)TvInstanceNumberOfName(argv[i]));
    return 0;
}

static int TvUnitMethod(const char* Name) {
    if (TvInitCOM() != 0)
        return 1;
    PUCHAR data = NULL;
    ULONG size = 0;
    ULONG status = TvWmiGetTraceBufferInitParams(Name, &data, &size);
    printf("init params status %u size %u\n", (unsigned)status, (unsigned)size);
    if (data != NULL)
        TvUnitPrintBytes(data, size < 22 ? size : 22);
    free(data);
    data = NULL;
    status = TvWmiGetTraceBuffer(0, &data, &size);
    printf("trace buffer status %u size %u\n", (unsigned)status, (unsigned)size);
    free(data);
    TvReleaseCOM();
    return 0;
}

int main(int argc, char** argv) {
    TvLogHandle =
        CreateFileA("tvfc.log", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    TvNamespace = TvAnsiToBstr("root\\wmi");
    int code = 0;
    const char* command = argc > 1 ? argv[1] : "";
    if (strcmp(command, "walk") == 0 && argc >= 6) {
        ULONG size = 0;
        PUCHAR image = TvUnitReadFile(argv[2], &size);
        FILE* first = fopen("walk1.log", "w");
        FILE* second = fopen("walk2.log", "w");
        TvTraceTextMode = (UCHAR)atoi(argv[5]);
        if (image != NULL && first != NULL && second != NULL)
            TvWriteRawTraceRecords(image, size, first, second, (ULONG)atoi(argv[3]),
                                   (ULONG)strtoul(argv[4], NULL, 0));
        if (first != NULL)
            fclose(first);
        if (second != NULL)
            fclose(second);
        free(image);
    } else if (strcmp(command, "decode") == 0 && argc >= 3) {
        TvTraceTextMode = argc > 3 ? 1 : 0;
        TvDecodeRawTraceLog(argv[2]);
    } else if (strcmp(command, "extract") == 0 && argc >= 3) {
        TvExtractFwDumpFromTrace(argv[2]);
    } else if (strcmp(command, "wbem") == 0) {
        for (int i = 2; i < argc; ++i)
            printf("%s\n", TvWbemErrorName((ULONG)strtoul(argv[i], NULL, 16)));
    } else if (strcmp(command, "chip") == 0) {
        for (int i = 2; i < argc; ++i)
            printf("%02x\n", TvFwDumpChipClass((USHORT)strtoul(argv[i], NULL, 16)));
    } else if (strcmp(command, "port") == 0) {
        for (int i = 2; i < argc; ++i)
            printf("%u\n", (unsigned)TvScsiPortOfInstance((ULONG)atoi(argv[i])));
    } else if (strcmp(command, "send") == 0 && argc >= 6) {
        code = TvUnitSend(argv[2], (ULONG)atoi(argv[3]), (ULONG)strtoul(argv[4], NULL, 0),
                          (ULONG)strtoul(argv[5], NULL, 0));
    } else if (strcmp(command, "names") == 0) {
        code = TvUnitNames(argc, argv);
    } else if (strcmp(command, "method") == 0 && argc >= 3) {
        code = TvUnitMethod(argv[2]);
    } else {
        printf("tvfc_unit: unknown command\n");
        code = 2;
    }
    return TvFinish(code);
}
