// Formatted output, streams and files of a user-mode program (see fccrt.h). Standard output is
// captured per run; files live in the run's working directory.
#pragma once

#include <fccrt.h>

// Declares the stream, file and formatting calls of a program, each bound by FC_CRT to the
// runtime's own routine instead of the C library's symbol. FILE is left incomplete, so a program
// can only hold pointers to it, obtained from fopen or from the standard stream macros. Those
// macros go through FcCrtStream, and the pointers they yield are passed to the same calls as an
// opened file.
typedef struct _FcCrtFile FILE;
#define EOF (-1)
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2

extern "C" {
FILE* FcCrtStream(int which) FC_CRT(stream);  // 0 stdin, 1 stdout, 2 stderr
// The attribute's numbers are parameter positions counted from 1: the format is the first and the
// checked arguments start at the second, so a mismatch shows up at compile time.
int printf(const char* format, ...) FC_CRT(printf) __attribute__((format(printf, 1, 2)));
int fprintf(FILE* stream, const char* format, ...) FC_CRT(fprintf)
    __attribute__((format(printf, 2, 3)));
int sprintf(char* buffer, const char* format, ...) FC_CRT(sprintf)
    __attribute__((format(printf, 2, 3)));
int snprintf(char* buffer, size_t count, const char* format, ...) FC_CRT(snprintf)
    __attribute__((format(printf, 3, 4)));
// In Windows' runtime this differs from snprintf: output that fills the whole buffer is left
// without a terminating zero, and output that is too long gives a negative result instead of the
// needed length.
int _snprintf(char* buffer, size_t count, const char* format, ...) FC_CRT(_snprintf)
    __attribute__((format(printf, 3, 4)));
// The v forms use up args; a caller that needs the list again must va_copy it first.
int vprintf(const char* format, va_list args) FC_CRT(vprintf);
int vfprintf(FILE* stream, const char* format, va_list args) FC_CRT(vfprintf);
int vsnprintf(char* buffer, size_t count, const char* format, va_list args) FC_CRT(vsnprintf);
int _vsnprintf(char* buffer, size_t count, const char* format, va_list args) FC_CRT(_vsnprintf);
int sscanf(const char* text, const char* format, ...) FC_CRT(sscanf);
int puts(const char* text) FC_CRT(puts);
int putchar(int c) FC_CRT(putchar);
FILE* fopen(const char* name, const char* mode) FC_CRT(fopen);
int fclose(FILE* stream) FC_CRT(fclose);
int fflush(FILE* stream) FC_CRT(fflush);
int fputs(const char* text, FILE* stream) FC_CRT(fputs);
int fputc(int c, FILE* stream) FC_CRT(fputc);
// count includes the terminating zero, so a count of 10 reads at most 9 characters; a newline that
// was read is kept.
char* fgets(char* buffer, int count, FILE* stream) FC_CRT(fgets);
size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) FC_CRT(fwrite);
size_t fread(void* data, size_t size, size_t count, FILE* stream) FC_CRT(fread);
int fseek(FILE* stream, long offset, int origin) FC_CRT(fseek);
long ftell(FILE* stream) FC_CRT(ftell);
// Turns true only after a read has hit the end, so loops should test the result of the read
// itself.
int feof(FILE* stream) FC_CRT(feof);
int remove(const char* name) FC_CRT(remove);
}

// Each use is a function call, not a constant, so these cannot serve as constant initializers.
#define stdin (FcCrtStream(0))
#define stdout (FcCrtStream(1))
#define stderr (FcCrtStream(2))
