// A catalogued message as a test expects it: its set and number, and its
// text as the host formats it, from the default text and the arguments (the
// tests run with the built catalog, whose texts are the defaults). So a test
// names the message and what it is about, and a changed wording changes
// only the message table.
#ifndef KX_TEST_MESSAGES_H
#define KX_TEST_MESSAGES_H

#include <ostream>
#include <string>

#include "GENSRC/tav_errors.h"
#include "GENSRC/tav_literals.h"
#include "kx_error.h"

namespace kxtest {

struct Message {
    int set;
    int number;
    std::string text;
};

inline std::ostream &operator<<(std::ostream &out, const Message &m) {
    return out << m.set << "/" << m.number << " \"" << m.text << "\"";
}

/// deftext formatted printf-style, as ERR_report_cat formats it.
std::string format_text(const char *deftext, ...);

/// deftext up to its first conversion: how every report of it begins.
std::string leading_words(const char *deftext);

/// The text of m as kximg gives it for a report about subject (the "error"
/// of its JSON): without a leading "SUBJECT: ", which its lines put in front.
std::string kximg_reason(const std::string &subject, const Message &m);

/// The line kximg writes on standard error for a report about subject
/// (empty: about nothing in particular), severity KX_ERROR or KX_WARNING:
/// "kximg: SUBJECT: error: REASON\n".
std::string kximg_line(int severity, const std::string &subject, const Message &m);

}  // namespace kxtest

/// Message NAME of the table with the arguments of its text, in the manner
/// of KX_REPORT: KX_MESSAGE(bad_file_open, "a.pic", strerror(ENOENT)).
#define KX_MESSAGE(NAME, ...)                            \
    (::kxtest::Message{TAV_SET_MESSAGES, TAV_MSG_##NAME, \
                       ::kxtest::format_text(err_tav_STR_##NAME __VA_OPT__(, ) __VA_ARGS__)})

#endif
