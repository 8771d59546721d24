// The host's allocator and catalogued reports. Tests switch allocation
// failures on and read the reports back instead of parsing stderr, through
// the hooks of testing/kx_test_hooks.cpp, which only they link.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "GENSRC/tav_errors.h"
#include "err_state.h"
#include "host_internal.h"
#include "kx_error.h"
#include "kx_host.h"
#include "kx_tav.h"

namespace kxhost {

int g_fail_after = 0;
long g_alloc_count = 0;
long g_live = 0;
int g_quiet = 0;
kx_report g_reports[kReportsKept];
int g_report_total = 0;

}  // namespace kxhost

namespace {

using kxhost::g_alloc_count;
using kxhost::g_fail_after;
using kxhost::g_live;
using kxhost::g_quiet;
using kxhost::g_report_total;
using kxhost::g_reports;
using kxhost::kReportsKept;

int g_muted = 0;                          // MutedReports alive
kxhost::HeldReports *g_holder = nullptr;  // the innermost HeldReports alive
long g_made = 0;                          // reports made, heard or not
const char *g_program = nullptr;
kx_report_fn g_hook = nullptr;  // an embedding program's receiver of reports
void *g_hook_context = nullptr;

const kx_error g_malloc_error = {TAV_SET_MESSAGES, TAV_MSG_no_memory, KX_ERROR, err_tav_STR_no_memory};

// The catalog's text for a message when it may be formatted with the
// default text's arguments; otherwise the default.
const char *usable_text(const char *cat_text, const char *deftext) {
    if (cat_text == deftext) return deftext;
    return kxhost::catalog_text_fits(cat_text, deftext) ? cat_text : deftext;
}

const char *program_name() {
    if (g_program) return g_program;
    return program_invocation_short_name;
}

void record(int set, int number, int severity, const char *text) {
    ++g_made;
    if (g_muted) return;
    if (g_holder) {
        g_holder->keep(set, number, severity, text);
        return;
    }
    kx_report &r = g_reports[g_report_total % kReportsKept];
    r.set = set;
    r.number = number;
    r.severity = severity;
    snprintf(r.text, sizeof r.text, "%s", text);
    ++g_report_total;
    if (g_hook) {
        g_hook(g_hook_context, set, number, severity, r.text);
        return;
    }
    if (!g_quiet)
        fprintf(stderr, "%s: %s: %s\n", program_name(), severity >= KX_ERROR ? "error" : "warning", text);
}

}  // namespace

kxhost::MutedReports::MutedReports() {
    ++g_muted;
}
kxhost::MutedReports::~MutedReports() {
    --g_muted;
}

kxhost::HeldReports::HeldReports() : outer_(g_holder) {
    g_holder = this;
}
kxhost::HeldReports::~HeldReports() {
    g_holder = outer_;
}

void kxhost::HeldReports::keep(int set, int number, int severity, const char *text) {
    // a plug-in's C frames lie between here and the caller: nothing may be thrown
    try {
        kept_.push_back({set, number, severity, text});
    } catch (...) {
    }
}

std::vector<kxhost::Report> kxhost::HeldReports::take() {
    return std::exchange(kept_, {});
}

void kxhost::HeldReports::replay(const std::vector<Report> &reports) {
    for (const Report &r : reports) record(r.set, r.number, r.severity, r.text.c_str());
}

long kxhost::reports_made() {
    return g_made;
}

extern "C" {

const kx_error *const err__malloc = &g_malloc_error;

void *ERR_malloc(size_t size) {
    if (g_fail_after > 0 && --g_fail_after == 0) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = malloc(size ? size : 1);
    if (p) {
        ++g_alloc_count;
        ++g_live;
    }
    return p;
}

void ERR_free(void *block) {
    if (!block) return;
    --g_live;
    free(block);
}

void ERR_report_cat(nl_catd catalog, int set, int number, int severity, const char *deftext, ...) {
    // errno may be an argument already formatted by the caller; keep it intact
    int saved = errno;
    if (!deftext) deftext = "";
    const char *fmt = usable_text(catgets(catalog, set, number, deftext), deftext);
    char text[1024];
    va_list ap;
    va_start(ap, deftext);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    record(set, number, severity, text);
    errno = saved;
}

void ERR_report(const kx_error *error) {
    if (!error) return;
    int saved = errno;  // catgets may change it; the caller's reason stays
    // a prepared error has no arguments: its text is printed, never formatted
    const char *deftext = error->text ? error->text : "";
    const char *text = catgets(tav__msg_cat, error->set, error->number, deftext);
    record(error->set, error->number, error->severity, text);
    errno = saved;
}

void KX_set_report_handler(kx_report_fn fn, void *context) {
    g_hook = fn;
    g_hook_context = fn ? context : nullptr;
}

void ERR_set_program(const char *name) {
    g_program = name;
}
}  // extern "C"
