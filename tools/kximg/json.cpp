// Texts that come from files, as output shows them: JSON strings for
// `info --json` and `verify --json`, and plain text for a terminal. File
// names and labels are bytes, not always UTF-8, and a damaged or hostile
// file may hold escape sequences: neither may reach the output as it is.
#include "json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kximg {

namespace {

// The length of the well-formed UTF-8 sequence at s (1 to 4), 0 when there is none.
size_t utf8_length(const unsigned char *s, size_t left) {
    const unsigned c = s[0];
    size_t n;
    unsigned min;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (left < n) return 0;
    unsigned v = c & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (s[i] & 0x3F);
    }
    // overlong forms, surrogates and values past U+10FFFF are not UTF-8
    if (v < min || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return 0;
    return n;
}

// U+0080 to U+009F: control characters too, which some terminals obey
bool is_c1(const unsigned char *s, size_t n) {
    return n == 2 && s[0] == 0xC2 && s[1] < 0xA0;
}

}  // namespace

std::string json_string(std::string_view s) {
    std::string out = "\"";
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = p[i];
        const size_t n = utf8_length(p + i, s.size() - i);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F || is_c1(p + i, n)) {
            const unsigned v = n == 2 ? p[i + 1] : c;
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", v);
            out += esc;
            i += n;
        } else {
            out.append(s.data() + i, n);
            i += n;
        }
    }
    return out + "\"";
}

std::string terminal_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8_length(p + i, s.size() - i);
        if (n != 0 && p[i] >= 0x20 && p[i] != 0x7F && p[i] != '\\' && !is_c1(p + i, n)) {
            out.append(s.data() + i, n);
            i += n;
            continue;
        }
        // a backslash is doubled, so that "\x" always stands for a byte of the file
        if (p[i] == '\\') {
            out += "\\\\";
            ++i;
            continue;
        }
        for (const size_t end = i + (n == 0 ? 1 : n); i < end; ++i) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", p[i]);
            out += esc;
        }
    }
    return out;
}

std::string json_number(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[32];
    snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

std::string shortest_text(double v, const std::function<bool(double)> &same) {
    char buf[32];
    for (int digits = 1; digits <= 17; ++digits) {
        snprintf(buf, sizeof buf, "%.*g", digits, v);
        if (same(strtod(buf, nullptr))) break;
    }
    return buf;
}

std::string float_text(float v) {
    return shortest_text(double(v), [v](double t) { return float(t) == v; });
}

}  // namespace kximg
