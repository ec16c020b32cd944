// Memory, conversions and program exit of a user-mode program (see fccrt.h). Memory is counted
// per run; exit ends the program's run, not the host.
#pragma once

#include <fccrt.h>

#define EXIT_SUCCESS 0
#define EXIT_FAILURE 1

extern "C" {
void* malloc(size_t size) FC_CRT(malloc);
void* calloc(size_t count, size_t size) FC_CRT(calloc);
void* realloc(void* block, size_t size) FC_CRT(realloc);
void free(void* block) FC_CRT(free);
[[noreturn]] void exit(int code) FC_CRT(exit);
int atoi(const char* text) FC_CRT(atoi);
long atol(const char* text) FC_CRT(atol);
long strtol(const char* text, char** end, int base) FC_CRT(strtol);
unsigned long strtoul(const char* text, char** end, int base) FC_CRT(strtoul);
int abs(int v) FC_CRT(abs);
size_t mbstowcs(wchar_t* out, const char* in, size_t count) FC_CRT(mbstowcs);
size_t wcstombs(char* out, const wchar_t* in, size_t count) FC_CRT(wcstombs);
}
