// Catalogued messages as the tests expect them; see messages.h.
#include "messages.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace kxtest {

std::string format_text(const char *deftext, ...) {
    va_list ap, again;
    va_start(ap, deftext);
    // The measuring pass uses up ap, so the writing pass needs a copy taken beforehand.
    va_copy(again, ap);
    const int n = vsnprintf(nullptr, 0, deftext, ap);
    va_end(ap);
    // A negative n, an encoding error, counts as zero; the extra byte holds the terminator.
    std::vector<char> text(size_t(n > 0 ? n : 0) + 1);
    vsnprintf(text.data(), text.size(), deftext, again);
    va_end(again);
    return text.data();
}

std::string leading_words(const char *deftext) {
    const std::string text = deftext;
    // Without a '%', find gives npos and the whole text comes back.
    return text.substr(0, text.find('%'));
}

std::string kximg_reason(const std::string &subject, const Message &m) {
    if (!subject.empty() && m.text.starts_with(subject + ": ")) return m.text.substr(subject.size() + 2);
    return m.text;
}

std::string kximg_line(int severity, const std::string &subject, const Message &m) {
    std::string line = "kximg: ";
    if (!subject.empty()) line += subject + ": ";
    line += severity >= KX_ERROR ? "error: " : "warning: ";
    // The reason drops its own subject prefix, so the subject appears once.
    return line + kximg_reason(subject, m) + "\n";
}

}  // namespace kxtest
