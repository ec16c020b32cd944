// Name comparison for the host's object stores (registry keys and values, device names and
// links): ASCII case folding, as Windows compares these names. Owns nothing else.
#pragma once

#include <cstddef>
#include <string_view>

namespace sim {

// True when `a` and `b` are the same name, ignoring ASCII case.
inline bool same_name(std::string_view a, std::string_view b) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i]))
            return false;
    }
    return true;
}

}  // namespace sim
