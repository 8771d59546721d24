// The host's one reader of printf formats, and the two rules it serves.
// Formats come from outside the program (a catalog named in the
// environment, a plug-in's frame format), so each is read before it is used.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "host_internal.h"

namespace kxhost {

namespace {

// One conversion of a format.
struct Conversion {
    char conversion = 0;    // d, i, o, u, x, X, c, f, e, E, g, G, a, A, s or p
    char size = 0;          // 0, or h, l, q (ll), z, j, t, L
    int stars = 0;          // '*' widths and precisions: each consumes an int first
    int digits = 0;         // most digits in a written width or precision
    bool grouping = false;  // the ' flag
};

void read_count(const char *&f, Conversion &c) {
    if (*f == '*') {
        ++c.stars;
        ++f;
        return;
    }
    int digits = 0;
    for (; isdigit(static_cast<unsigned char>(*f)); ++f) ++digits;
    if (digits > c.digits) c.digits = digits;
}

// The conversions in their order ("%%" is none). False for a positional
// argument, %n, or anything else not understood.
bool read_format(const char *f, std::vector<Conversion> &out) {
    out.clear();
    for (; *f; ++f) {
        if (*f != '%') continue;
        if (*++f == '%') continue;
        Conversion c;
        for (; *f && strchr("-+ #0'", *f); ++f)
            if (*f == '\'') c.grouping = true;
        read_count(f, c);
        if (*f == '$') return false;
        if (*f == '.') {
            ++f;
            read_count(f, c);
        }
        if (*f == 'h') {
            c.size = 'h';
            while (*f == 'h') ++f;
        } else if (*f == 'l') {
            c.size = f[1] == 'l' ? 'q' : 'l';
            f += f[1] == 'l' ? 2 : 1;
        } else if (*f && strchr("zjtL", *f)) {
            c.size = *f++;
        }
        if (!*f || !strchr("diouxXcfeEgGaAsp", *f)) return false;
        c.conversion = *f;
        out.push_back(c);
    }
    return true;
}

// The argument types a format consumes, one letter each: i int, l long,
// q long long, z size_t, d double, L long double, s text, p pointer. False
// when it cannot be read, or for a text or pointer with a size.
bool argument_types(const char *f, std::string &out) {
    out.clear();
    std::vector<Conversion> convs;
    if (!read_format(f, convs)) return false;
    for (const Conversion &c : convs) {
        out.append(size_t(c.stars), 'i');
        const char size = c.size == 0 || c.size == 'h' ? 'i' : c.size == 'j' || c.size == 't' ? 'q' : c.size;
        if (strchr("diouxXc", c.conversion))
            out += size == 'L' ? 'q' : size;
        else if (strchr("feEgGaA", c.conversion))
            out += size == 'L' ? 'L' : 'd';
        else if (size == 'i')  // s or p
            out += c.conversion;
        else
            return false;
    }
    return true;
}

}  // namespace

bool catalog_text_fits(const char *cat_text, const char *deftext) {
    std::string want, got;
    if (!argument_types(deftext, want)) return false;
    return argument_types(cat_text, got) && want.compare(0, got.size(), got) == 0;
}

bool frame_format_fits(const char *format) {
    std::vector<Conversion> convs;
    if (!read_format(format, convs) || convs.size() != 3) return false;
    for (size_t i = 0; i < convs.size(); ++i) {
        const Conversion &c = convs[i];
        if (c.conversion != (i == 1 ? 'd' : 's') || c.size || c.stars || c.grouping || c.digits > 2)
            return false;
    }
    return true;
}

}  // namespace kxhost
