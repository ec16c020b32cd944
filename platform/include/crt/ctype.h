// Character classes of a user-mode program (the "C" locale, ASCII).
#pragma once

// Classifies and converts single characters by comparing ASCII ranges, the letter and alphanumeric
// tests building on the simpler ones; negative values such as EOF belong to no class and pass
// through the case conversions unchanged.
inline int isdigit(int c) {
    return c >= '0' && c <= '9';
}
inline int isxdigit(int c) {
    return isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline int isupper(int c) {
    return c >= 'A' && c <= 'Z';
}
inline int islower(int c) {
    return c >= 'a' && c <= 'z';
}
inline int isalpha(int c) {
    return isupper(c) || islower(c);
}
inline int isalnum(int c) {
    return isalpha(c) || isdigit(c);
}
// The range from '\t' to '\r' is 9 to 13: tab, newline, vertical tab, form feed and carriage
// return.
inline int isspace(int c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
inline int isprint(int c) {
    return c >= 0x20 && c < 0x7F;
}
// Only a lower-case letter is shifted: 'b' gives 98 - 97 + 65 = 66, which is 'B'.
inline int toupper(int c) {
    return islower(c) ? c - 'a' + 'A' : c;
}
inline int tolower(int c) {
    return isupper(c) ? c - 'A' + 'a' : c;
}
