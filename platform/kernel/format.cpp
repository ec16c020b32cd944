// The format engine behind DbgPrint and RtlStringCb/CchPrintf: Windows' conversions and size
// prefixes on LLP64 (a plain or l-sized integer is 32 bits, ll/I64 64 bits, I/z/j/t pointer
// sized), for 8-bit and wide output. Writes only into the buffer it is given.
#include "format.h"

#include <cstdint>

#include "kernel_internal.h"

namespace sim::kernel::detail {
namespace {

// Turns a format string and its arguments into bounded, terminated text, with one template serving
// 8-bit and wide output. The main loop copies plain characters and parses each % sequence into a
// fresh Conversion, then fetches the argument at the size the prefix asks for and hands it to the
// integer or text writer. These writers work out padding, prefix and digits and send every
// character through one Sink. The Sink alone touches the destination: it stores what fits, counts
// what does not, and must be finished last to write the terminator.
template <class Ch>
class Sink {
  public:
    Sink(Ch* dest, size_t capacity) : dest_(dest), capacity_(capacity) {}
    void put(Ch c) {
        // One slot stays reserved for the terminator: with capacity 6, five characters are stored
        // and the sixth only sets the flag. Writing the test as pos_ + 1 also keeps capacity 0
        // from wrapping around, as capacity_ - 1 would.
        if (pos_ + 1 < capacity_) {
            dest_[pos_++] = c;
        } else {
            truncated_ = true;
        }
        // Counted whether stored or not, so the result reports the length of the full output.
        ++length_;
    }
    // A wide field costs nothing past the buffer's end.
    void put_n(Ch c, int count) {
        for (; count > 0 && pos_ + 1 < capacity_; --count)
            put(c);
        // The rest of the run is added as a number and not looped over, so a width in the billions
        // ends as soon as the buffer is full. A zero or negative count does nothing.
        if (count > 0) {
            truncated_ = true;
            length_ += static_cast<size_t>(count);
        }
    }
    FormatResult finish() {
        // With capacity 0 there is no room even for the terminator, and dest_ is not touched.
        if (capacity_ > 0)
            dest_[pos_] = 0;
        return {length_, truncated_};
    }

  private:
    Ch* dest_;
    size_t capacity_;
    size_t pos_ = 0;
    size_t length_ = 0;
    bool truncated_ = false;
};

// Wide is kept apart from Long though both select wide text, because w is a prefix of its own. For
// integers both fall into the 32-bit default.
enum class Size { Default, Char, Short, Long, LongLong, Pointer, Wide };

struct Conversion {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    int width = 0;
    // -1 means no precision was given, which differs from 0: "%d" of 0 prints "0", while "%.0d" of
    // 0 prints nothing.
    int precision = -1;
    Size size = Size::Default;
};

// Converts one UTF-16 unit to the output's width; 8-bit output goes through the code page.
template <class Ch>
Ch to_out(char16_t c) {
    if constexpr (sizeof(Ch) == 1) {
        return ansi_of(c);
    } else {
        return c;
    }
}

template <class Ch>
Ch narrow_to_out(char c) {
    if constexpr (sizeof(Ch) == 1) {
        return c;
    } else {
        return wide_of(c);
    }
}

// Pads a field of `length` characters to the conversion's width; `body` writes the characters.
template <class Ch, class Body>
void field(Sink<Ch>& out, const Conversion& conv, int length, Body body) {
    // Left-aligned fields are filled with spaces on the right even when the 0 flag is set, since
    // zeros there would read as part of the text.
    int pad = conv.width > length ? conv.width - length : 0;
    if (!conv.left)
        out.put_n(conv.zero ? Ch('0') : Ch(' '), pad);
    body();
    if (conv.left)
        out.put_n(Ch(' '), pad);
}

template <class Ch>
void put_integer(Sink<Ch>& out, const Conversion& conv, uint64_t magnitude, bool negative,
                 bool is_signed, unsigned base, bool upper, bool pointer) {
    // The longest case is a 64-bit value in octal, 22 digits, so 24 is enough. Precision zeros are
    // not stored here.
    char digits[24];
    int n = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Digits come out lowest first and are written backwards at the end. Zero yields no digit at
    // all, which is why its "0" is supplied through the zeros count below.
    for (uint64_t v = magnitude; v != 0; v /= base)
        digits[n++] = set[v % base];
    // Precision is a minimum digit count: 7 with precision 3 has n = 1 and gets two zeros, "007".
    // Pointers are fixed at 16 digits.
    int precision = conv.precision;
    if (pointer)
        precision = 16;
    int zeros = precision > n ? precision - n : 0;
    if (precision < 0 && n == 0)
        zeros = 1;  // a plain zero
    char prefix[2];
    int prefix_length = 0;
    if (is_signed) {
        if (negative) {
            prefix[prefix_length++] = '-';
        } else if (conv.plus) {
            prefix[prefix_length++] = '+';
        } else if (conv.space) {
            prefix[prefix_length++] = ' ';
        }
    }
    // A zero value gets no 0x, except for a pointer.
    if (conv.alt && base == 16 && (magnitude != 0 || pointer)) {
        prefix[prefix_length++] = '0';
        prefix[prefix_length++] = upper ? 'X' : 'x';
    }
    // The # flag asks octal for a leading 0, added only when precision has not produced one: 8
    // gives "010", and 0 stays "0".
    if (conv.alt && base == 8 && zeros == 0)
        zeros = 1;
    int length = prefix_length + zeros + n;
    int pad = conv.width > length ? conv.width - length : 0;
    // Left alignment or an explicit precision cancels the 0 flag, so "%08.3d" of 7 is five spaces
    // and "007". The test reads conv.precision, not the local value that a pointer sets to 16.
    bool zero_pad = conv.zero && !conv.left && conv.precision < 0;
    if (!conv.left && !zero_pad)
        out.put_n(Ch(' '), pad);
    // The sign or 0x must come after space padding but before zero padding: "%05d" of -42 is "-",
    // then two zeros, then "42".
    for (int i = 0; i < prefix_length; ++i)
        out.put(Ch(prefix[i]));
    if (zero_pad)
        out.put_n(Ch('0'), pad);
    out.put_n(Ch('0'), zeros);
    while (n > 0)
        out.put(Ch(digits[--n]));
    if (conv.left)
        out.put_n(Ch(' '), pad);
}

// Text of narrow (code page) or wide (UTF-16) characters, at most `available` of them or up to
// a terminator, cut to the precision and padded to the width.
template <class Ch, class Src>
void put_text(Sink<Ch>& out, const Conversion& conv, const Src* text, size_t available) {
    size_t n = 0;
    size_t limit = conv.precision >= 0 ? static_cast<size_t>(conv.precision) : SIZE_MAX;
    // Both limits are tested before the character is read, so a counted string or one cut by
    // precision needs no terminator.
    while (n < limit && n < available && text[n] != 0)
        ++n;
    field(out, conv, static_cast<int>(n), [&] {
        for (size_t i = 0; i < n; ++i) {
            if constexpr (sizeof(Src) == 1)
                out.put(narrow_to_out<Ch>(text[i]));
            else
                out.put(to_out<Ch>(text[i]));
        }
    });
}

// Goes through put_text, so width and precision apply here too: "%.3s" of a null pointer prints
// "(nu".
template <class Ch>
void put_null(Sink<Ch>& out, const Conversion& conv) {
    put_text(out, conv, "(null)", SIZE_MAX);
}

// Arguments narrower than int arrive promoted to int, so they are fetched as int and then cut
// down: 0x1FF with hh becomes 0xFF, which is -1. Fetching the wrong size here could also misread
// the arguments after it.
int64_t signed_argument(Size size, va_list& args) {
    switch (size) {
        case Size::Char:
            return static_cast<signed char>(va_arg(args, int));
        case Size::Short:
            return static_cast<short>(va_arg(args, int));
        case Size::LongLong:
        case Size::Pointer:
            return va_arg(args, long long);
        default:
            return va_arg(args, int);
    }
}

// Same size rules as signed_argument, but the cut value is zero-extended: 0x1AB with hh becomes
// 0xAB.
uint64_t unsigned_argument(Size size, va_list& args) {
    switch (size) {
        case Size::Char:
            return static_cast<unsigned char>(va_arg(args, unsigned));
        case Size::Short:
            return static_cast<unsigned short>(va_arg(args, unsigned));
        case Size::LongLong:
        case Size::Pointer:
            return va_arg(args, unsigned long long);
        default:
            return va_arg(args, unsigned);
    }
}

template <class Ch>
FormatResult run(Ch* dest, size_t capacity, const Ch* f, va_list args_in) {
    va_list args;
    // The parsing works on a copy because the helpers take va_list by reference, and where va_list
    // is an array type a parameter of that type has decayed to a pointer and would not bind. The
    // copy needs its own va_end.
    va_copy(args, args_in);
    Sink<Ch> out(dest, capacity);
    constexpr bool kWideOutput = sizeof(Ch) == 2;

    while (*f != 0) {
        Ch c = *f++;
        if (c != Ch('%')) {
            out.put(c);
            continue;
        }
        Conversion conv;
        // Flags may come in any order and may repeat. A leading 0 is taken here as a flag, so in
        // "%05d" the width read next is 5.
        for (;; ++f) {
            if (*f == Ch('-'))
                conv.left = true;
            else if (*f == Ch('+'))
                conv.plus = true;
            else if (*f == Ch(' '))
                conv.space = true;
            else if (*f == Ch('#'))
                conv.alt = true;
            else if (*f == Ch('0'))
                conv.zero = true;
            else
                break;
        }
        if (*f == Ch('*')) {
            ++f;
            conv.width = va_arg(args, int);
            // A negative width from the argument list means left alignment: -4 with 42 prints "42"
            // and two spaces.
            if (conv.width < 0) {
                conv.left = true;
                conv.width = -conv.width;
            }
        } else {
            while (*f >= Ch('0') && *f <= Ch('9'))
                conv.width = conv.width * 10 + (*f++ - Ch('0'));
        }
        if (*f == Ch('.')) {
            ++f;
            // A dot with no digits after it means precision 0. A negative value passed through *
            // counts as no precision at all.
            conv.precision = 0;
            if (*f == Ch('*')) {
                ++f;
                conv.precision = va_arg(args, int);
                if (conv.precision < 0)
                    conv.precision = -1;
            } else {
                while (*f >= Ch('0') && *f <= Ch('9'))
                    conv.precision = conv.precision * 10 + (*f++ - Ch('0'));
            }
        }
        switch (*f) {
            case Ch('h'):
                ++f;
                if (*f == Ch('h')) {
                    ++f;
                    conv.size = Size::Char;
                } else {
                    conv.size = Size::Short;
                }
                break;
            case Ch('l'):
                ++f;
                if (*f == Ch('l')) {
                    ++f;
                    conv.size = Size::LongLong;
                } else {
                    conv.size = Size::Long;
                }
                break;
            case Ch('I'):
                ++f;
                if (f[0] == Ch('6') && f[1] == Ch('4')) {
                    f += 2;
                    conv.size = Size::LongLong;
                } else if (f[0] == Ch('3') && f[1] == Ch('2')) {
                    f += 2;
                    conv.size = Size::Long;
                } else {
                    conv.size = Size::Pointer;
                }
                break;
            case Ch('z'):
            case Ch('j'):
            case Ch('t'):
                ++f;
                conv.size = Size::Pointer;
                break;
            case Ch('w'):
                ++f;
                conv.size = Size::Wide;
                break;
            default:
                break;
        }
        Ch conversion = *f;
        // The format ended inside a conversion: what was parsed is dropped, and f must not step
        // over the terminator. "end%" prints "end".
        if (conversion == 0)
            break;
        ++f;
        // Which width of text %c/%s take: 8-bit by default in the A routines, wide in the W
        // routines; h forces 8-bit, l and w force wide; the capital letter flips the default.
        bool wide_default = kWideOutput;
        bool wide_text = conv.size == Size::Wide || conv.size == Size::Long ? true
                         : conv.size == Size::Short                         ? false
                                                                            : wide_default;
        switch (conversion) {
            case Ch('d'):
            case Ch('i'): {
                int64_t v = signed_argument(conv.size, args);
                // Negating in unsigned arithmetic keeps the lowest 64-bit value defined: its
                // magnitude 9223372036854775808 does not fit in int64_t.
                uint64_t magnitude = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
                put_integer(out, conv, magnitude, v < 0, true, 10, false, false);
                break;
            }
            case Ch('u'):
                put_integer(out, conv, unsigned_argument(conv.size, args), false, false, 10, false,
                            false);
                break;
            case Ch('o'):
                put_integer(out, conv, unsigned_argument(conv.size, args), false, false, 8, false,
                            false);
                break;
            case Ch('x'):
                put_integer(out, conv, unsigned_argument(conv.size, args), false, false, 16, false,
                            false);
                break;
            case Ch('X'):
                put_integer(out, conv, unsigned_argument(conv.size, args), false, false, 16, true,
                            false);
                break;
            case Ch('p'): {
                auto v = reinterpret_cast<uintptr_t>(va_arg(args, void*));
                // A given precision is discarded, because put_integer fixes the digit count and
                // would otherwise see a precision that turns off zero padding.
                Conversion p = conv;
                p.precision = -1;
                put_integer(out, p, v, false, false, 16, true, true);
                break;
            }
            case Ch('C'):
                wide_text = conv.size == Size::Short     ? false
                            : conv.size == Size::Default ? !wide_default
                                                         : true;
                [[fallthrough]];
            case Ch('c'): {
                int v = va_arg(args, int);
                Ch ch = wide_text ? to_out<Ch>(static_cast<char16_t>(v))
                                  : narrow_to_out<Ch>(static_cast<char>(v));
                field(out, conv, 1, [&] { out.put(ch); });
                break;
            }
            case Ch('S'):
                wide_text = conv.size == Size::Short     ? false
                            : conv.size == Size::Default ? !wide_default
                                                         : true;
                [[fallthrough]];
            case Ch('s'): {
                const void* p = va_arg(args, const void*);
                if (p == nullptr) {
                    put_null(out, conv);
                } else if (wide_text) {
                    put_text(out, conv, static_cast<const char16_t*>(p), SIZE_MAX);
                } else {
                    put_text(out, conv, static_cast<const char*>(p), SIZE_MAX);
                }
                break;
            }
            case Ch('Z'): {
                const void* p = va_arg(args, const void*);
                // Only w or l selects a UNICODE_STRING; a plain %Z takes an ANSI_STRING even in
                // wide output. Length is in bytes, so 6 means three wide characters.
                if (conv.size == Size::Wide || conv.size == Size::Long) {
                    auto* s = static_cast<PCUNICODE_STRING>(p);
                    if (s == nullptr || s->Buffer == nullptr) {
                        put_null(out, conv);
                    } else {
                        put_text(out, conv, s->Buffer, s->Length / sizeof(WCHAR));
                    }
                } else {
                    auto* s = static_cast<PCANSI_STRING>(p);
                    if (s == nullptr || s->Buffer == nullptr) {
                        put_null(out, conv);
                    } else {
                        put_text(out, conv, s->Buffer, s->Length);
                    }
                }
                break;
            }
            // The argument is still consumed, so that the conversions after it fetch their own
            // arguments.
            case Ch('n'):
                (void)va_arg(args, void*);
                break;  // never writes through the pointer
            case Ch('%'):
                out.put(Ch('%'));
                break;
            // An unknown conversion prints just its letter and takes no argument: "%q" gives "q".
            default:
                out.put(conversion);
                break;
        }
    }
    va_end(args);
    return out.finish();
}

}  // namespace

// The type of dest selects the overload, and with it whether %s and %c take 8-bit or wide text by
// default.
FormatResult format(char* dest, size_t capacity, const char* fmt, va_list args) {
    return run(dest, capacity, fmt, args);
}

FormatResult format(char16_t* dest, size_t capacity, const char16_t* fmt, va_list args) {
    return run(dest, capacity, fmt, args);
}

}  // namespace sim::kernel::detail
