// Catalogued messages as the tests expect them; see messages.h.
#include "messages.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace kxtest {

std::string format_text(const char *deftext, ...) {
    va_list ap, again;
    va_start(ap, deftext);
    va_copy(again, ap);
    const int n = vsnprintf(nullptr, 0, deftext, ap);
    va_end(ap);
    std::vector<char> text(size_t(n > 0 ? n : 0) + 1);
    vsnprintf(text.data(), text.size(), deftext, again);
    va_end(again);
    return text.data();
}

std::string kximg_line(int severity, const std::string &subject, const Message &m) {
    std::string rest = m.text;
    if (!subject.empty() && rest.starts_with(subject + ": ")) rest.erase(0, subject.size() + 2);
    std::string line = "kximg: ";
    if (!subject.empty()) line += subject + ": ";
    line += severity >= KX_ERROR ? "error: " : "warning: ";
    return line + rest + "\n";
}

}  // namespace kxtest
