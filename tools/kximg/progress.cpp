// The progress line: redrawn in place on stderr, at most a few times a
// second, and erased when the work ends so that reports start on a clean line.
#include "progress.h"

#include <unistd.h>

#include <ctime>

#include "json.h"
#include "report.h"
#include "workers.h"

namespace kximg {

namespace {

bool g_forced = false;
bool g_tty = false;
Progress *g_on_screen = nullptr;  // the line on the screen, if any
// A single conversion shorter than this never shows a line.
constexpr double kQuietStart = 0.5;
constexpr double kRedraw = 0.1;

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

}  // namespace

void Progress::configure(bool forced) {
    g_forced = forced;
    g_tty = isatty(STDERR_FILENO) == 1;
}

Progress::Progress(std::string label, long long total, bool at_once)
    : label_(terminal_text(label)), total_(total > 0 ? total : 1), at_once_(at_once) {
    // an empty label is a part of a larger task that shows its own line;
    // --progress asks for the line, --quiet leaves it out only where it was
    // not asked for
    enabled_ = (g_forced || (g_tty && !quiet())) && !in_worker() && !label_.empty();
    if (enabled_) start_ = now();
    if (enabled_ && (at_once_ || g_forced)) draw();
}

Progress::~Progress() {
    finish();
}

void Progress::update(long long done) {
    if (!enabled_) return;
    done_ = done;
    int permille = int(done_ * 1000 / total_);
    if (permille == last_permille_) return;
    const double at = now();
    if (!on_screen_ && !at_once_ && !g_forced && at - start_ < kQuietStart) return;
    if (on_screen_ && at - last_draw_ < kRedraw && done_ < total_) return;
    last_permille_ = permille;
    draw();
}

void Progress::set_text(const std::string &suffix) {
    suffix_ = suffix;
}

void Progress::interrupt() {
    Progress *p = g_on_screen;
    // a worker's copy of the parent's line is not on any screen: the parent
    // erases its own before it shows what the worker said
    if (!p || in_worker()) return;
    g_on_screen = nullptr;
    p->on_screen_ = false;
    p->last_permille_ = -1;
    p->last_len_ = 0;
    // a terminal gets the line back; a log keeps what it showed
    fputs(g_tty ? "\r\033[K" : "\n", stderr);
    fflush(stderr);
}

void Progress::draw() {
    last_draw_ = now();
    on_screen_ = true;
    g_on_screen = this;
    int percent = int(done_ * 100 / total_);
    char line[512];
    int n = snprintf(line, sizeof line, "%s: %3d%%%s%s", label_.c_str(), percent, suffix_.empty() ? "" : "  ",
                     suffix_.c_str());
    if (n < 0) return;
    if (n >= int(sizeof line)) n = int(sizeof line) - 1;
    // a terminal erases the rest of the line; elsewhere blanks cover it
    int pad = g_tty || n >= last_len_ ? 0 : last_len_ - n;
    fprintf(stderr, "\r%s%*s%s", line, pad, "", g_tty ? "\033[K" : "");
    last_len_ = n;
    fflush(stderr);
}

void Progress::finish() {
    enabled_ = false;
    if (g_on_screen == this) g_on_screen = nullptr;
    if (!on_screen_) return;
    on_screen_ = false;
    // a terminal gets its line back; a log keeps the last state
    if (g_tty)
        fputs("\r\033[K", stderr);
    else
        fputc('\n', stderr);
    fflush(stderr);
}

}  // namespace kximg
