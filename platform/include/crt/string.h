// Strings and memory blocks of a user-mode program (see fccrt.h); the wide forms work on the
// program's 16-bit wchar_t.
#pragma once

#include <fccrt.h>

extern "C" {
// Declares the memory and string calls of a program, each bound by FC_CRT to the runtime's own
// routine. None takes the size of the destination, so the caller must make sure that the result
// fits. For memcpy the two blocks must not overlap.
void* memcpy(void* to, const void* from, size_t n) FC_CRT(memcpy);
// Unlike memcpy, allows the blocks to overlap, as when data is shifted within one buffer.
void* memmove(void* to, const void* from, size_t n) FC_CRT(memmove);
void* memset(void* to, int value, size_t n) FC_CRT(memset);
int memcmp(const void* a, const void* b, size_t n) FC_CRT(memcmp);
size_t strlen(const char* s) FC_CRT(strlen);
char* strcpy(char* to, const char* from) FC_CRT(strcpy);
// Writes no terminating zero when from has n or more characters; a shorter source is padded with
// zeros up to n.
char* strncpy(char* to, const char* from, size_t n) FC_CRT(strncpy);
char* strcat(char* to, const char* from) FC_CRT(strcat);
// n limits the characters appended, not the size of the buffer: to needs room for its present
// text, up to n more and the zero.
char* strncat(char* to, const char* from, size_t n) FC_CRT(strncat);
int strcmp(const char* a, const char* b) FC_CRT(strcmp);
int strncmp(const char* a, const char* b, size_t n) FC_CRT(strncmp);
int _stricmp(const char* a, const char* b) FC_CRT(_stricmp);
int _strnicmp(const char* a, const char* b, size_t n) FC_CRT(_strnicmp);
char* strchr(const char* s, int c) FC_CRT(strchr);
char* strrchr(const char* s, int c) FC_CRT(strrchr);
char* strstr(const char* s, const char* part) FC_CRT(strstr);
// Overwrites separators in s with zeros and remembers its place: pass s first, then null for each
// further token. A second string started in between loses the first one's place.
char* strtok(char* s, const char* separators) FC_CRT(strtok);
// Counts 16-bit units, not bytes: a buffer for the copy needs (length + 1) * 2 bytes.
size_t wcslen(const wchar_t* s) FC_CRT(wcslen);
wchar_t* wcscpy(wchar_t* to, const wchar_t* from) FC_CRT(wcscpy);
int wcscmp(const wchar_t* a, const wchar_t* b) FC_CRT(wcscmp);
}
