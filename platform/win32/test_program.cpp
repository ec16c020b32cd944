// A user-mode program for the Win32 layer's tests, written against the platform's windows.h and
// C runtime only. argv[1] picks what it does; it prints what it saw.
#include <conio.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>
#include <winioctl.h>

// Each mode is one short scenario: main picks a function by argv[1], and that function calls the
// API, prints the results as one or more text lines and returns an exit code. Failures of the call
// under test are mostly printed rather than returned, so the output has to be read along with the
// code. An exit code of 2 means that a scenario could not start, that its registry write failed,
// or that the mode or its arguments were not accepted. The interrupt mode alone keeps shared
// state: g_open, which the handlers close before they exit.
static const char kKey[] = "SYSTEM\\CurrentControlSet\\Services\\testmini\\Parameters\\Device";

// CREATE_ALWAYS empties an existing log, so only the text of the latest call remains. The
// terminator is not written: the text "hi" prints "wrote 2 1".
static int Log(const char* text) {
    HANDLE log =
        CreateFileA("tvfc.log", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    NULL, CREATE_ALWAYS, FILE_FLAG_WRITE_THROUGH | FILE_ATTRIBUTE_NORMAL, NULL);
    if (log == INVALID_HANDLE_VALUE) {
        printf("Failed to open log file to write\n");
        return 2;
    }
    DWORD written = 0;
    BOOL ok = WriteFile(log, text, (DWORD)strlen(text), &written, NULL);
    CloseHandle(log);
    printf("wrote %u %d\n", written, ok);
    return 0;
}

// Each call creates its file, and both exist until the deletes below, so the second name has to
// differ from the first. The last number printed is 1 only when both calls succeeded with
// different names.
static int Temp(void) {
    char first[MAX_PATH], second[MAX_PATH];
    UINT a = GetTempFileNameA(".", "raw", 0, first);
    UINT b = GetTempFileNameA(".", "raw", 0, second);
    printf("%s %s %d\n", first, second, a != 0 && b != 0 && strcmp(first, second) != 0);
    DeleteFileA(first);
    DeleteFileA(second);
    return 0;
}

static int RegistrySet(const char* value) {
    HKEY key;
    DWORD disposition = 0;
    LSTATUS rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, NULL, REG_OPTION_NON_VOLATILE,
                                 KEY_CREATE_SUB_KEY | KEY_SET_VALUE, NULL, &key, &disposition);
    if (rc != ERROR_SUCCESS)
        return 2;
    // The size counts the terminating NUL, so "abc" is passed as 4 bytes.
    rc = RegSetValueExA(key, "DriverParameter", 0, REG_SZ, (const BYTE*)value,
                        (DWORD)strlen(value) + 1);
    RegCloseKey(key);
    printf("set %ld\n", (long)rc);
    return rc == ERROR_SUCCESS ? 0 : 2;
}

static int RegistryQuery(DWORD room) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        printf("no key\n");
        return 2;
    }
    char buffer[256];
    memset(buffer, 0, sizeof buffer);
    // The call is told `room`, not the real buffer size, so a caller can ask for too little. With
    // "abc" stored and room 2, the query gives 234 (ERROR_MORE_DATA) and size 4, and an empty
    // string is printed.
    DWORD type = 0, size = room;
    LSTATUS rc = RegQueryValueExA(key, "DriverParameter", NULL, &type, (BYTE*)buffer, &size);
    RegCloseKey(key);
    printf("query %ld type %u size %u '%s'\n", (long)rc, type, size, rc == 0 ? buffer : "");
    return 0;
}

// IOCTL_SCSI_MINIPORT with the test miniport's signature: 16 data bytes, the first 4 set.
static int Ioctl(int port, ULONG code, ULONG first) {
    char name[32];
    snprintf(name, sizeof name, "\\\\.\\scsi%d:", port);
    HANDLE device =
        CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (device == INVALID_HANDLE_VALUE) {
        printf("open %s failed %u\n", name, GetLastError());
        return 2;
    }
    unsigned char buffer[sizeof(SRB_IO_CONTROL) + 16];
    memset(buffer, 0, sizeof buffer);
    SRB_IO_CONTROL* header = (SRB_IO_CONTROL*)buffer;
    header->HeaderLength = sizeof(SRB_IO_CONTROL);
    // Signature is an 8-byte field without a terminator, so exactly 8 characters are copied.
    memcpy(header->Signature, "TESTMINI", 8);
    header->Timeout = 30;
    header->ControlCode = code;
    // Length counts only the data after the header. The same buffer is input and output, so the
    // byte printed at the end is the first data byte as the driver left it.
    header->Length = 16;
    memcpy(buffer + sizeof(SRB_IO_CONTROL), &first, sizeof first);
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(device, IOCTL_SCSI_MINIPORT, buffer, sizeof buffer, buffer,
                              sizeof buffer, &returned, NULL);
    // Read before CloseHandle, which may set an error of its own.
    DWORD error = ok ? 0 : GetLastError();
    CloseHandle(device);
    printf("ioctl %d error %u returned %u data %02x\n", ok, error, returned,
           buffer[sizeof(SRB_IO_CONTROL)]);
    return 0;
}

// Loops until a key arrives, with no limit of its own. Each empty poll sleeps 100 ms, which is
// what moves virtual time on towards a key scripted by time.
static int WaitKey(void) {
    int polls = 0;
    while (!_kbhit()) {
        Sleep(100);
        ++polls;
    }
    SYSTEMTIME now;
    GetLocalTime(&now);
    printf("key %c after %d sleeps\n", _getch(), polls);
    return 0;
}

static FILE* g_open = NULL;

// Closes the stream first so that it is not left open at the end, then makes the signal number the
// exit code: SIGTERM gives 15. Control does not go back to the interrupted Sleep.
static void OnSignal(int sig) {
    printf("signal %d\n", sig);
    if (g_open != NULL)
        fclose(g_open);
    exit(sig);
}

static BOOL OnConsole(DWORD type) {
    printf("console %u\n", type);
    if (g_open != NULL)
        fclose(g_open);
    exit(1);
}

static int WaitInterrupted(void) {
    g_open = fopen("tvrawliv.log", "w");
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    signal(SIGABRT, OnSignal);
    SetConsoleCtrlHandler(OnConsole, TRUE);
    // At most 100 seconds of virtual time. The short sleeps are where interruptions arrive: one
    // due at 250 ms comes during the third.
    for (int i = 0; i < 1000; ++i)
        Sleep(100);
    printf("not interrupted\n");
    return 0;
}

// Opens each named file for reading and prints the stream's outcome and the Win32 error.
static int OpenFiles(int argc, char** argv) {
    for (int i = 2; i < argc; ++i) {
        // Cleared for each file, so the number printed cannot be left over from an earlier one.
        SetLastError(0);
        FILE* f = fopen(argv[i], "r");
        printf("%s %s %u\n", argv[i], f != NULL ? "open" : "failed", GetLastError());
        if (f != NULL)
            fclose(f);
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    const char* mode = argv[1];
    if (strcmp(mode, "log") == 0 && argc > 2)
        return Log(argv[2]);
    if (strcmp(mode, "temp") == 0)
        return Temp();
    if (strcmp(mode, "regset") == 0 && argc > 2)
        return RegistrySet(argv[2]);
    // Numbers are parsed in base 10 here and for ioctl, so a control code must be given in
    // decimal; "0x10" would be read as 0.
    if (strcmp(mode, "regquery") == 0 && argc > 2)
        return RegistryQuery((DWORD)strtoul(argv[2], NULL, 10));
    if (strcmp(mode, "ioctl") == 0 && argc > 4)
        return Ioctl(atoi(argv[2]), (ULONG)strtoul(argv[3], NULL, 10),
                     (ULONG)strtoul(argv[4], NULL, 10));
    if (strcmp(mode, "kbhit") == 0)
        return WaitKey();
    if (strcmp(mode, "interrupt") == 0)
        return WaitInterrupted();
    if (strcmp(mode, "fopen") == 0)
        return OpenFiles(argc, argv);
    // The block is never freed, so it is still allocated when the program ends.
    if (strcmp(mode, "leak") == 0) {
        malloc(24);
        return 0;
    }
    return 2;
}
