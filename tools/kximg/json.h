// Texts that come from files, as output shows them: JSON strings and
// numbers for the --json outputs, plain text for a terminal, and the
// shortest decimal text of a number.
#ifndef KXIMG_JSON_H
#define KXIMG_JSON_H

#include <functional>
#include <string>
#include <string_view>

namespace kximg {

/// s as a JSON string; bytes outside well-formed UTF-8 become U+FFFD, and
/// control characters (C1 included) \u escapes.
std::string json_string(std::string_view s);
/// s safe to print on a terminal: control characters (below 0x20, 0x7F and
/// U+0080 to U+009F) and bytes outside well-formed UTF-8 become \xNN, one
/// per byte, and a backslash is doubled.
std::string terminal_text(std::string_view s);
/// v with six significant digits; null when not finite.
std::string json_number(double v);
/// The shortest decimal text of v that same accepts when read back.
std::string shortest_text(double v, const std::function<bool(double)> &same);
/// The shortest decimal text that reads back as v (a gamma of 2.2f is "2.2").
std::string float_text(float v);

}  // namespace kximg

#endif
