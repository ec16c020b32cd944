// The Win32 interface of a console program: base types (LLP64), handles, errors, files,
// DeviceIoControl, the registry, console control, time and Sleep. User mode only (FC_USER_MODE,
// set by fc_add_program); implemented by the win32 stand-in library on the simulated host.
#pragma once

#ifndef FC_USER_MODE
#error "windows.h is the user-mode interface: build the program with fc_add_program"
#endif

#include <ntdef.h>

typedef int BOOL;
typedef BOOL* PBOOL;
typedef BOOL* LPBOOL;
typedef unsigned char BYTE;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef unsigned short WORD;
// Built on unsigned int because unsigned long is 8 bytes on an LP64 host, while Win32 fixes DWORD
// at 4. The assertion after these typedefs stops the build if DWORD, BOOL or HANDLE has the wrong
// width.
typedef unsigned int DWORD;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
// The registry calls return their error code directly in this type, with 0 for success, so testing
// the result like a BOOL inverts it.
typedef LONG LSTATUS;
typedef LONG HRESULT;
typedef ULONG REGSAM;
// The struct is left incomplete, which makes HKEY a type of its own: passing a plain HANDLE where
// an HKEY is expected does not compile in C++.
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
// This type and the next point to structs that are only declared here, so a caller with just these
// declarations can pass null but cannot fill one in.
typedef struct _SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;
typedef struct _OVERLAPPED* LPOVERLAPPED;
static_assert(sizeof(DWORD) == 4 && sizeof(BOOL) == 4 && sizeof(HANDLE) == 8);

// All bits set, not null: CreateFileA reports failure with this value, so a null check would take
// a failed open for a good handle.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
// Counts the terminating NUL, which leaves 259 characters for the path itself.
#define MAX_PATH 260

// ---- errors (GetLastError) --------------------------------------------------------------------
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_BAD_COMMAND 22L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_IO_DEVICE 1117L
#define ERROR_SEM_TIMEOUT 121L
#define ERROR_GEN_FAILURE 31L
#define ERROR_BUSY 170L

// ---- files ------------------------------------------------------------------------------------
#define GENERIC_READ 0x80000000UL
#define GENERIC_WRITE 0x40000000UL
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_NORMAL 0x00000080
// The same bit as GENERIC_READ. They do not clash because this one goes into dwFlagsAndAttributes
// and the other into dwDesiredAccess, but the compiler will not notice a swap.
#define FILE_FLAG_WRITE_THROUGH 0x80000000UL

// ---- registry ---------------------------------------------------------------------------------
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
// A composite mask: it contains KEY_QUERY_VALUE but neither KEY_SET_VALUE nor KEY_CREATE_SUB_KEY.
// KEY_WRITE holds those two (0x0002 + 0x0004) plus the 0x20000 bit that both masks share.
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F
#define REG_OPTION_NON_VOLATILE 0x00000000
#define REG_CREATED_NEW_KEY 0x00000001
#define REG_OPENED_EXISTING_KEY 0x00000002
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11

// ---- console ----------------------------------------------------------------------------------
#define CTRL_C_EVENT 0
#define CTRL_BREAK_EVENT 1
#define CTRL_CLOSE_EVENT 2
#define CTRL_LOGOFF_EVENT 5
#define CTRL_SHUTDOWN_EVENT 6
// A nonzero result marks the event as handled; FALSE passes it on to the next registered handler.
typedef BOOL (*PHANDLER_ROUTINE)(DWORD CtrlType);

// ---- time -------------------------------------------------------------------------------------
typedef struct _FILETIME {
    // The halves form one 64-bit count of 100-nanosecond ticks: high 1 with low 0 is 4294967296
    // ticks, about 429.5 seconds. The struct needs only 4-byte alignment, so join the halves by
    // shifting instead of casting the pointer to a 64-bit type.
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;
typedef const FILETIME* LPCFILETIME;
static_assert(sizeof(FILETIME) == 8);

typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    // Sits between month and day, so a positional initializer has to include it. It counts from 0
    // for Sunday, whereas wMonth counts from 1.
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;
static_assert(sizeof(SYSTEMTIME) == 16);

extern "C" {

// Read this straight after the call that failed, since a later call may overwrite the value.
DWORD GetLastError(void);
void SetLastError(DWORD dwErrCode);

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
BOOL CloseHandle(HANDLE hObject);
BOOL DeleteFileA(LPCSTR lpFileName);
// Creates the file "<prefix up to 3 chars><hex>.tmp" in lpPathName and names it in
// lpTempFileName (MAX_PATH characters); answers the unique number used, 0 on failure.
UINT GetTempFileNameA(LPCSTR lpPathName, LPCSTR lpPrefixString, UINT uUnique, LPSTR lpTempFileName);
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped);

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult);
LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                        PHKEY phkResult, LPDWORD lpdwDisposition);
// lpcbData goes in as the size of lpData in bytes and comes back as the size of the value;
// ERROR_MORE_DATA means the buffer was too short.
LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                         LPBYTE lpData, LPDWORD lpcbData);
// For string types cbData includes the terminating NUL, so "abc" is stored with 4.
LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
                       const BYTE* lpData, DWORD cbData);
LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
LSTATUS RegCloseKey(HKEY hKey);

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add);

void GetLocalTime(LPSYSTEMTIME lpSystemTime);
void GetSystemTime(LPSYSTEMTIME lpSystemTime);
BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime);
BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
// Advances the host's virtual time by dwMilliseconds, running the drivers meanwhile.
void Sleep(DWORD dwMilliseconds);

}  // extern "C"
