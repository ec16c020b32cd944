// The C runtime of a user-mode program (the FcCrt_* routines its headers bind to): formatted
// output into the run's standard output, streams on files of the run's working directory,
// counted memory, strings on the program's 16-bit wchar_t, signals, the keyboard and exit.
#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "run.h"

using sim::win32::detail::Handle;
using sim::win32::detail::ProgramExit;
using sim::win32::detail::run;
using sim::win32::detail::Stream;

namespace {

using wchar16 = char16_t;  // the program's wchar_t

// Streams are made on first use and looked up by number afterwards, so repeated requests give the
// same pointer. The list owns them through unique_ptr, which keeps that address valid while later
// opens make the vector grow.
Stream* standard_stream(int which) {
    auto& streams = run().streams;
    for (auto& s : streams) {
        if (s->standard == which)
            return s.get();
    }
    streams.push_back(std::make_unique<Stream>());
    streams.back()->standard = which;
    return streams.back().get();
}

// Compares addresses only and never reads through s, so a pointer to a stream already closed is
// reported to the host instead of being dereferenced. Callers test for null first, which is why a
// null stream fails without a violation.
bool live(Stream* s) {
    for (auto& x : run().streams) {
        if (x.get() == s)
            return true;
    }
    run().host->violation("C runtime", "stream", "a stream that is not open");
    return false;
}

int write_to(Stream* s, const char* data, size_t n) {
    if (s == nullptr || !live(s))
        return -1;
    // A non-negative number marks a standard stream, which has no file behind it. Number 0 is
    // input and refuses writes; the others share one output string, so their text stays in call
    // order.
    if (s->standard >= 0) {
        if (s->standard == 0)
            return -1;
        run().output.append(data, n);
        return static_cast<int>(n);
    }
    // A short write counts as failure: callers get either the full n or -1, and FcCrt_fwrite
    // relies on that.
    return std::fwrite(data, 1, n, s->file) == n ? static_cast<int>(n) : -1;
}

// Formats twice: the first pass only measures, the second fills a string of exactly that length. A
// va_list can be walked once, so the measuring pass needs its own copy. A format the library
// rejects gives an empty string.
std::string format(const char* f, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, f, copy);
    va_end(copy);
    if (n < 0)
        return {};
    std::string out(static_cast<size_t>(n), '\0');
    // The extra one is for the terminator, which lands on the null that std::string already keeps
    // after its last character.
    std::vsnprintf(out.data(), out.size() + 1, f, args);
    return out;
}

// Windows' _snprintf: no terminator when the text fills the buffer, -1 when it does not fit.
int ms_snprintf(char* buffer, size_t count, const char* f, va_list args) {
    // With count 3, "ab" is stored with its terminator and returns 2, "abc" is stored without one
    // and returns 3, and "abcd" leaves "abc" in the buffer and returns -1.
    std::string text = format(f, args);
    if (text.size() > count) {
        std::memcpy(buffer, text.data(), count);
        return -1;
    }
    std::memcpy(buffer, text.data(), text.size());
    if (text.size() < count)
        buffer[text.size()] = 0;
    return static_cast<int>(text.size());
}

}  // namespace

extern "C" {

// The FILE* handed to the program is really a Stream*. Every routine here casts it back, so it
// must not reach the host's own stdio functions.
FILE* FcCrt_stream(int which) {
    return reinterpret_cast<FILE*>(standard_stream(which));
}

int FcCrt_vfprintf(FILE* stream, const char* f, va_list args) {
    std::string text = format(f, args);
    return write_to(reinterpret_cast<Stream*>(stream), text.data(), text.size());
}
int FcCrt_vprintf(const char* f, va_list args) {
    return FcCrt_vfprintf(FcCrt_stream(1), f, args);
}
int FcCrt_printf(const char* f, ...) {
    va_list a;
    va_start(a, f);
    int n = FcCrt_vprintf(f, a);
    va_end(a);
    return n;
}
int FcCrt_fprintf(FILE* stream, const char* f, ...) {
    va_list a;
    va_start(a, f);
    int n = FcCrt_vfprintf(stream, f, a);
    va_end(a);
    return n;
}
// Keeps the standard contract, unlike FcCrt__vsnprintf below: the result is terminated whenever
// count is not zero, and the return value is the full length even when the text was cut.
int FcCrt_vsnprintf(char* buffer, size_t count, const char* f, va_list args) {
    return std::vsnprintf(buffer, count, f, args);
}
int FcCrt__vsnprintf(char* buffer, size_t count, const char* f, va_list args) {
    return ms_snprintf(buffer, count, f, args);
}
int FcCrt_snprintf(char* buffer, size_t count, const char* f, ...) {
    va_list a;
    va_start(a, f);
    int n = std::vsnprintf(buffer, count, f, a);
    va_end(a);
    return n;
}
int FcCrt__snprintf(char* buffer, size_t count, const char* f, ...) {
    va_list a;
    va_start(a, f);
    int n = ms_snprintf(buffer, count, f, a);
    va_end(a);
    return n;
}
int FcCrt_sprintf(char* buffer, const char* f, ...) {
    va_list a;
    va_start(a, f);
    int n = std::vsprintf(buffer, f, a);
    va_end(a);
    return n;
}
int FcCrt_sscanf(const char* text, const char* f, ...) {
    va_list a;
    va_start(a, f);
    int n = std::vsscanf(text, f, a);
    va_end(a);
    return n;
}
int FcCrt_puts(const char* text) {
    std::string line = std::string(text) + "\n";
    // The newline is joined on first so that text and line end go out in one write; the return
    // value counts it, so "ab" gives 3.
    return write_to(standard_stream(1), line.data(), line.size());
}
int FcCrt_putchar(int c) {
    char ch = static_cast<char>(c);
    return write_to(standard_stream(1), &ch, 1) == 1 ? c : -1;
}

// A stream that does not open leaves the Win32 error of the file it names, as the runtime's
// CreateFile below it does: not found, a name outside the working directory, access denied.
FILE* FcCrt_fopen(const char* name, const char* mode) {
    std::string path;
    if (name == nullptr || mode == nullptr || !sim::win32::detail::local_path(name, path)) {
        run().last_error = 3;  // ERROR_PATH_NOT_FOUND
        return nullptr;
    }
    // Keeps only the mode letters listed here and drops the rest, so "rt" opens as "r" and "w+b"
    // passes unchanged.
    std::string m;
    for (const char* p = mode; *p; ++p) {
        if (std::strchr("rwab+", *p) != nullptr)
            m += *p;
    }
    std::error_code ec;
    // The directory test comes first because some hosts let fopen open a directory for reading.
    // Setting errno by hand sends this case through the same mapping below, where it becomes 5,
    // access denied.
    std::FILE* f = std::filesystem::is_directory(path, ec) ? (errno = EISDIR, nullptr)
                                                           : std::fopen(path.c_str(), m.c_str());
    if (f == nullptr) {
        // errno must be read before any other library call can change it. A missing file gives 2,
        // a refused one or a directory 5, and any other failure 31.
        run().last_error = errno == ENOENT ? 2 : errno == EACCES || errno == EISDIR ? 5 : 31;
        return nullptr;
    }
    run().streams.push_back(std::make_unique<Stream>());
    run().streams.back()->file = f;
    return reinterpret_cast<FILE*>(run().streams.back().get());
}
int FcCrt_fclose(FILE* stream) {
    auto* s = reinterpret_cast<Stream*>(stream);
    auto& streams = run().streams;
    for (auto it = streams.begin(); it != streams.end(); ++it) {
        // The address is matched before anything is read through it, so closing a stream twice
        // ends in the violation below. A standard stream has no file and closes with 0; asking for
        // its number again makes a new one.
        if (it->get() != s)
            continue;
        int rc = s->file != nullptr ? std::fclose(s->file) : 0;
        streams.erase(it);
        return rc;
    }
    run().host->violation("C runtime", "fclose", "a stream that is not open");
    return -1;
}
int FcCrt_fflush(FILE* stream) {
    auto* s = reinterpret_cast<Stream*>(stream);
    if (s == nullptr || !live(s))
        return -1;
    // Text for a standard stream is already in the run's output, so there is nothing to flush and
    // the call succeeds. A null stream fails here rather than flushing every open stream.
    return s->file != nullptr ? std::fflush(s->file) : 0;
}
int FcCrt_fputs(const char* text, FILE* stream) {
    return write_to(reinterpret_cast<Stream*>(stream), text, std::strlen(text)) < 0 ? -1 : 0;
}
int FcCrt_fputc(int c, FILE* stream) {
    char ch = static_cast<char>(c);
    return write_to(reinterpret_cast<Stream*>(stream), &ch, 1) == 1 ? c : -1;
}
size_t FcCrt_fwrite(const void* data, size_t size, size_t count, FILE* stream) {
    if (size == 0 || count == 0)
        return 0;
    int n =
        write_to(reinterpret_cast<Stream*>(stream), static_cast<const char*>(data), size * count);
    // Turns bytes back into items: three items of 4 bytes write 12, and 12 / 4 gives 3. The
    // zero-size return above also protects this division.
    return n < 0 ? 0 : static_cast<size_t>(n) / size;
}
size_t FcCrt_fread(void* data, size_t size, size_t count, FILE* stream) {
    auto* s = reinterpret_cast<Stream*>(stream);
    // Standard streams hold no file, so reading from one gives zero items. The same test guards
    // the other file routines below, each with its own failure value.
    if (s == nullptr || !live(s) || s->file == nullptr)
        return 0;
    return std::fread(data, size, count, s->file);
}
char* FcCrt_fgets(char* buffer, int count, FILE* stream) {
    auto* s = reinterpret_cast<Stream*>(stream);
    if (s == nullptr || !live(s) || s->file == nullptr)
        return nullptr;
    return std::fgets(buffer, count, s->file);
}
int FcCrt_fseek(FILE* stream, long offset, int origin) {
    auto* s = reinterpret_cast<Stream*>(stream);
    if (s == nullptr || !live(s) || s->file == nullptr)
        return -1;
    return std::fseek(s->file, offset, origin);
}
long FcCrt_ftell(FILE* stream) {
    auto* s = reinterpret_cast<Stream*>(stream);
    if (s == nullptr || !live(s) || s->file == nullptr)
        return -1;
    return std::ftell(s->file);
}
int FcCrt_feof(FILE* stream) {
    // A stream that cannot be read reports end of file, so a loop that reads until feof stops.
    auto* s = reinterpret_cast<Stream*>(stream);
    if (s == nullptr || !live(s) || s->file == nullptr)
        return 1;
    return std::feof(s->file);
}
int FcCrt_remove(const char* name) {
    std::string path;
    if (name == nullptr || !sim::win32::detail::local_path(name, path))
        return -1;
    return std::remove(path.c_str());
}

void* FcCrt_malloc(size_t size) {
    // A zero-size request still gets one real byte, so the program receives a distinct non-null
    // pointer.
    void* p = std::malloc(size == 0 ? 1 : size);
    // Records the size asked for, not the size allocated. FcCrt_realloc copies by it, FcCrt_free
    // accepts only pointers found here, and entries left at the end of the run are counted as
    // leaks and then freed.
    if (p != nullptr)
        run().blocks[p] = size;
    return p;
}
void* FcCrt_calloc(size_t count, size_t size) {
    // Dividing instead of multiplying detects a product that would wrap: with a size of 16, any
    // count above SIZE_MAX / 16 is refused before a block that is too small can be allocated.
    if (size != 0 && count > SIZE_MAX / size)
        return nullptr;
    void* p = FcCrt_malloc(count * size);
    if (p != nullptr)
        std::memset(p, 0, count * size);
    return p;
}
void FcCrt_free(void* block) {
    if (block == nullptr)
        return;
    auto& blocks = run().blocks;
    auto it = blocks.find(block);
    // An unknown pointer is reported and left alone; handing it to the host's free could corrupt
    // the simulator's own heap.
    if (it == blocks.end()) {
        run().host->violation("C runtime", "free",
                              "a block malloc never returned (or freed twice)");
        return;
    }
    blocks.erase(it);
    std::free(block);
}
void* FcCrt_realloc(void* block, size_t size) {
    if (block == nullptr)
        return FcCrt_malloc(size);
    auto& blocks = run().blocks;
    auto it = blocks.find(block);
    if (it == blocks.end()) {
        run().host->violation("C runtime", "realloc", "a block malloc never returned");
        return nullptr;
    }
    // Always moves to a new block, so pointers into the old one are stale after success. If the
    // allocation fails, the old block stays valid and recorded.
    void* p = FcCrt_malloc(size);
    if (p == nullptr)
        return nullptr;
    // Copies the smaller of the two sizes: growing 8 bytes to 20 copies 8 and leaves the other 12
    // unset, shrinking 20 to 8 copies 8. This must happen before the old block is freed.
    std::memcpy(p, block, std::min(size, it->second));
    FcCrt_free(block);
    return p;
}
[[noreturn]] void FcCrt_exit(int code) {
    // Unwinds through the program's frames to run_program, which takes the code as the exit code
    // and then does the end-of-run accounting.
    throw ProgramExit{code};
}
int FcCrt_atoi(const char* text) {
    return std::atoi(text);
}
long FcCrt_atol(const char* text) {
    return std::atol(text);
}
long FcCrt_strtol(const char* text, char** end, int base) {
    return std::strtol(text, end, base);
}
unsigned long FcCrt_strtoul(const char* text, char** end, int base) {
    return std::strtoul(text, end, base);
}
int FcCrt_abs(int v) {
    return v < 0 ? -v : v;
}
size_t FcCrt_mbstowcs(wchar16* out, const char* in, size_t count) {
    size_t n = 0;
    for (; in[n] != 0; ++n) {
        // The loop runs on past a full buffer so that n ends as the whole length; the return
        // clamps it to count, or gives it in full when out is null. With "abc", count 5 stores a
        // terminator, while count 3 does not; both return 3.
        if (out != nullptr && n < count)
            out[n] = static_cast<unsigned char>(in[n]);
    }
    if (out != nullptr && n < count)
        out[n] = 0;
    return out != nullptr ? std::min(n, count) : n;
}
size_t FcCrt_wcstombs(char* out, const wchar16* in, size_t count) {
    size_t n = 0;
    for (; in[n] != 0; ++n) {
        if (out != nullptr && n < count)
            out[n] = in[n] < 0x80 ? static_cast<char>(in[n]) : '?';
    }
    if (out != nullptr && n < count)
        out[n] = 0;
    return out != nullptr ? std::min(n, count) : n;
}

void* FcCrt_memcpy(void* to, const void* from, size_t n) {
    return std::memcpy(to, from, n);
}
void* FcCrt_memmove(void* to, const void* from, size_t n) {
    return std::memmove(to, from, n);
}
void* FcCrt_memset(void* to, int v, size_t n) {
    return std::memset(to, v, n);
}
int FcCrt_memcmp(const void* a, const void* b, size_t n) {
    return std::memcmp(a, b, n);
}
size_t FcCrt_strlen(const char* s) {
    return std::strlen(s);
}
char* FcCrt_strcpy(char* to, const char* from) {
    return std::strcpy(to, from);
}
char* FcCrt_strncpy(char* to, const char* from, size_t n) {
    return std::strncpy(to, from, n);
}
char* FcCrt_strcat(char* to, const char* from) {
    return std::strcat(to, from);
}
char* FcCrt_strncat(char* to, const char* from, size_t n) {
    return std::strncat(to, from, n);
}
int FcCrt_strcmp(const char* a, const char* b) {
    return std::strcmp(a, b);
}
int FcCrt_strncmp(const char* a, const char* b, size_t n) {
    return std::strncmp(a, b, n);
}
int FcCrt__strnicmp(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // tolower needs a value in unsigned char range, so a negative char must be converted
        // first.
        int x = std::tolower(static_cast<unsigned char>(a[i]));
        int y = std::tolower(static_cast<unsigned char>(b[i]));
        // Checking x alone for the end is enough, since x equals y at that point. "abc" against
        // "ABD" stops at the third character and returns -1.
        if (x != y || x == 0)
            return x - y;
    }
    return 0;
}
int FcCrt__stricmp(const char* a, const char* b) {
    // SIZE_MAX stands for no limit; the comparison ends at a difference or at the shared
    // terminator.
    return FcCrt__strnicmp(a, b, SIZE_MAX);
}
char* FcCrt_strchr(const char* s, int c) {
    return const_cast<char*>(std::strchr(s, c));
}
char* FcCrt_strrchr(const char* s, int c) {
    return const_cast<char*>(std::strrchr(s, c));
}
char* FcCrt_strstr(const char* s, const char* part) {
    return const_cast<char*>(std::strstr(s, part));
}
char* FcCrt_strtok(char* s, const char* separators) {
    // The position between calls is kept by the host library, not by the run, so two strings
    // cannot be split in alternation.
    return std::strtok(s, separators);
}
// Counts 16-bit units by hand because the host's wchar_t, and so its wcslen, may use a wider type.
size_t FcCrt_wcslen(const wchar16* s) {
    size_t n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}
wchar16* FcCrt_wcscpy(wchar16* to, const wchar16* from) {
    size_t i = 0;
    do {
        to[i] = from[i];
    } while (from[i++] != 0);
    return to;
}
int FcCrt_wcscmp(const wchar16* a, const wchar16* b) {
    for (;; ++a, ++b) {
        if (*a != *b || *a == 0)
            return static_cast<int>(*a) - static_cast<int>(*b);
    }
}

using SignalHandler = void (*)(int);
SignalHandler FcCrt_signal(int sig, SignalHandler handler) {
    static const int kSignals[] = {2, 4, 8, 11, 15, 22};
    bool known = false;
    for (int s : kSignals)
        known |= s == sig;
    // Only listed numbers go on, which also keeps the index into signal_handlers within the range
    // that delivery accepts.
    if (!known)
        return reinterpret_cast<SignalHandler>(-1);  // SIG_ERR
    // Null means the default action. Delivery resets the entry to null before it calls a handler,
    // so a program that wants to catch the same signal again must install it again.
    SignalHandler previous = run().signal_handlers[sig];
    run().signal_handlers[sig] = handler;
    return previous;
}
int FcCrt_raise(int sig) {
    sim::win32::Interruption i;
    i.kind = sim::win32::Interruption::Kind::Signal;
    i.number = sig;
    // Time 0 makes the signal due at once, so it takes the same path as scripted interruptions.
    // With no handler installed, delivery throws ProgramExit with code 3 and this call does not
    // return.
    i.at = 0;
    run().options.interruptions.push_back(i);
    // The two lists are read with the same index, so each added interruption needs its own flag
    // before interruptions() runs.
    run().interruption_done.push_back(false);
    // When raised from inside a handler, this call returns at once; the signal stays queued until
    // the outer pass reaches it, after that handler returns.
    sim::win32::detail::interruptions();
    return 0;
}

// One poll: the host runs for a millisecond (a console's poll loop takes time), then the
// first scripted key that is due, by time or by its poll count, is waiting.
int FcCrt__kbhit(void) {
    auto& r = run();
    ++r.polls;
    // Interruptions that fall due in this millisecond are delivered here, so a polling loop can be
    // ended from within this call.
    sim::win32::detail::advance_to(r.host->now() + sim::kMillisecond);
    sim::Nanoseconds elapsed = r.host->now() - r.started;
    for (size_t k = 0; k < r.options.keys.size(); ++k) {
        const auto& key = r.options.keys[k];
        if (r.key_taken[k])
            continue;
        // A non-zero after_polls decides alone and the key's time is ignored. The key is not
        // marked as taken, so later polls keep reporting it until FcCrt__getch removes it.
        if (key.after_polls != 0 ? r.polls >= key.after_polls : elapsed >= key.at)
            return 1;
    }
    return 0;
}
int FcCrt__getch(void) {
    auto& r = run();
    for (;;) {
        sim::Nanoseconds elapsed = r.host->now() - r.started;
        for (size_t k = 0; k < r.options.keys.size(); ++k) {
            const auto& key = r.options.keys[k];
            if (r.key_taken[k])
                continue;
            if (key.after_polls != 0 ? r.polls >= key.after_polls : elapsed >= key.at) {
                r.key_taken[k] = true;
                return static_cast<unsigned char>(key.key);
            }
        }
        // Tested only after the scan found nothing due: if every key is taken, no wait can
        // succeed, so the run ends instead of looping forever.
        if (std::find(r.key_taken.begin(), r.key_taken.end(), false) == r.key_taken.end())
            throw ProgramExit{static_cast<int>(0xC000013A)};  // waits for a key that never comes
        // Each waiting round counts as a poll, so keys set by poll count come due here too. From
        // zero polls, a key with after_polls 3 is returned after three rounds, 30 ms of virtual
        // time.
        ++r.polls;
        sim::win32::detail::advance_to(r.host->now() + 10 * sim::kMillisecond);
    }
}

}  // extern "C"
