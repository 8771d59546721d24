// Frame sequences: frame lists and their chunks, the names of frames, and
// the inputs that names and --frames stand for.
#include "sequence.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "GENSRC/tav_literals.h"
#include "options.h"
#include "report.h"
#include "workers.h"

namespace kximg {

namespace {

bool parse_frame(std::string_view text, int *out) {
    if (text.empty() || text.size() > 7) return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
}

}  // namespace

bool parse_frames(const char *text, std::vector<int> &frames) {
    std::string_view rest(text ? text : "");
    if (rest.empty()) return false;
    frames.clear();
    std::unordered_set<int> seen;
    while (true) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        size_t dash = item.find('-');
        int first = 0, last = 0;
        if (dash == std::string_view::npos) {
            if (!parse_frame(item, &first)) return false;
            last = first;
        } else if (!parse_frame(item.substr(0, dash), &first) || !parse_frame(item.substr(dash + 1), &last) ||
                   last < first) {
            return false;
        }
        if (last > kMaxFrame) return false;
        for (int f = first; f <= last; ++f)
            if (seen.insert(f).second) frames.push_back(f);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return true;
}

namespace {

// Where a frame number goes in the last path component of a name: the last
// run of '#', run of '@', or %d, %Nd or %0Nd there.
struct FrameField {
    size_t at = std::string_view::npos, len = 0;
    int width = 0;        // digits at least
    bool always = false;  // '#' or %d: a sequence even without --frames
    bool lone = false;    // a single '#': the host's name builder makes the name
};

FrameField frame_field(std::string_view name) {
    FrameField f;
    const size_t slash = name.rfind('/');
    const size_t end = name.size();
    auto digit = [&](size_t i) { return i < end && name[i] >= '0' && name[i] <= '9'; };
    for (size_t i = slash == std::string_view::npos ? 0 : slash + 1; i < end;) {
        const char c = name[i];
        size_t j = i + 1;
        if (c == '#' || c == '@') {
            while (j < end && name[j] == c) ++j;
            const int n = int(j - i);
            // one '#' is the host's four digits; more, or '@', one digit each
            f = {i, j - i, c == '#' && n == 1 ? 4 : n, c == '#', c == '#' && n == 1};
        } else if (c == '%') {
            size_t k = j < end && name[j] == '0' ? j + 1 : j;
            int width = 0;
            for (int digits = 0; digit(k) && digits < 2; ++k, ++digits) width = width * 10 + (name[k] - '0');
            if (k < end && name[k] == 'd') {
                f = {i, k + 1 - i, width, true, false};
                j = k + 1;
            }
        }
        i = j;
    }
    return f;
}

}  // namespace

bool is_pattern(std::string_view name, bool frames_given) {
    const FrameField f = frame_field(name);
    return f.at != std::string_view::npos && (f.always || frames_given);
}

std::string frame_name(const std::string &pattern, int frame) {
    const FrameField f = frame_field(pattern);
    if (f.at == std::string_view::npos) return pattern;
    // a single '#' is named by the host's builder, as the plug-in names it,
    // so both agree on every format's frames; its result is overwritten by
    // the next call
    if (f.lone) return std::string(tav__build_handle(nullptr, pattern.c_str(), frame));
    char digits[128];  // a width has two digits at most
    snprintf(digits, sizeof digits, "%0*d", f.width, frame);
    return pattern.substr(0, f.at) + digits + pattern.substr(f.at + f.len);
}

bool parse_chunk(const char *text, Chunk *out) {
    const char *slash = text ? strchr(text, '/') : nullptr;
    if (!slash) return false;
    long long k = 0, n = 0;
    const std::string ks(text, size_t(slash - text));
    if (!parse_int(ks.c_str(), 1, kMaxChunks, &k) || !parse_int(slash + 1, 1, kMaxChunks, &n) || k > n)
        return false;
    *out = {int(k), int(n)};
    return true;
}

void select_chunk(const char *command, const Chunk &chunk, std::vector<int> &frames) {
    if (chunk.n == 0) return;
    // by frame number, so that each task takes neighbouring frames however the list is written
    std::sort(frames.begin(), frames.end());
    const uint64_t count = frames.size(), n = uint64_t(chunk.n), k = uint64_t(chunk.k);
    const auto first = long(count * (k - 1) / n), end = long(count * k / n);
    if (first == end) KX_REPORT(KX_WARNING, cli_chunk_empty, command, chunk.k, chunk.n, int(count), chunk.n);
    frames.erase(frames.begin() + end, frames.end());
    frames.erase(frames.begin(), frames.begin() + first);
}

namespace {

// The frame number that digits give, when it is one kximg takes.
bool frame_number(std::string_view digits, int *out) {
    if (digits.empty()) return false;
    long long v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        if (v > kMaxFrame) return false;
    }
    *out = int(v);
    return true;
}

}  // namespace

int find_frames(const char *command, const std::string &pattern, std::vector<int> &frames) {
    const FrameField f = frame_field(pattern);
    const size_t slash = pattern.rfind('/');
    // the directory as the user wrote it, so that a found name and frame_name's agree
    const std::string dir_part = slash == std::string::npos ? "" : pattern.substr(0, slash + 1);
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : pattern.substr(0, slash);
    const std::string_view prefix = std::string_view(pattern).substr(dir_part.size(), f.at - dir_part.size());
    const std::string_view suffix = std::string_view(pattern).substr(f.at + f.len);
    frames.clear();
    DIR *d = opendir(dir.c_str());
    if (!d) {
        KX_REPORT(KX_ERROR, cli_frames_dir_unreadable, command, dir.c_str(), pattern.c_str(),
                  strerror(errno));
        return kExitFail;
    }
    std::string candidate = dir_part;
    while (const dirent *e = readdir(d)) {
        const std::string_view name = e->d_name;
        if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
            !name.ends_with(suffix))
            continue;
        int frame = 0;
        if (!frame_number(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()), &frame))
            continue;
        // the one name of that number: no other count of leading zeros
        candidate.resize(dir_part.size());
        candidate += name;
        if (frame_name(pattern, frame) == candidate) frames.push_back(frame);
    }
    closedir(d);
    if (frames.empty()) {
        KX_REPORT(KX_ERROR, cli_no_frames_found, command, pattern.c_str(), dir.c_str());
        return kExitFail;
    }
    std::sort(frames.begin(), frames.end());
    return kExitOk;
}

bool is_sequence_option(const OptionDef &def) {
    for (const char *name : {"frames", "chunk", "jobs"})
        if (strcmp(def.name, name) == 0) return true;
    return false;
}

bool take_sequence_option(SequenceOptions &o, const char *command, const OptionDef &def, const char *value) {
    const std::string_view name = def.name;
    long long jobs = 0;
    if (name == "frames") {
        if (!parse_frames(value, o.frames))
            return KX_REPORT(KX_ERROR, cli_bad_frames, command, value, kMaxFrame), false;
    } else if (name == "chunk") {
        if (!parse_chunk(value, &o.chunk))
            return KX_REPORT(KX_ERROR, cli_bad_chunk, command, kMaxChunks, value), false;
    } else if (name == "jobs") {
        if (!parse_int(value, 1, kMaxJobs, &jobs))
            return KX_REPORT(KX_ERROR, cli_bad_jobs, command, kMaxJobs, value), false;
        o.jobs = int(jobs);
    }
    return true;
}

int expand_inputs(const char *command, const std::vector<std::string> &names, const SequenceOptions &sequence,
                  std::vector<InputItem> &items) {
    const bool has_frames = !sequence.frames.empty();
    bool any_pattern = false;
    for (const std::string &n : names) any_pattern = any_pattern || is_pattern(n, has_frames);
    // what the command line says wrongly is said before any file is looked at
    if (has_frames && !any_pattern) {
        KX_REPORT(KX_ERROR, cli_frames_no_pattern, command);
        return kExitUsage;
    }
    if (sequence.chunk.n && !any_pattern) {
        KX_REPORT(KX_ERROR, cli_chunk_no_frames, command);
        return kExitUsage;
    }
    std::vector<int> given = sequence.frames, found;
    if (has_frames) select_chunk(command, sequence.chunk, given);
    for (const std::string &n : names) {
        if (!is_pattern(n, has_frames)) {
            items.push_back({n, -1, n});
            continue;
        }
        if (!has_frames) {
            const int st = find_frames(command, n, found);
            if (st != kExitOk) return st;
            select_chunk(command, sequence.chunk, found);
        }
        for (int f : has_frames ? given : found) items.push_back({n, f, frame_name(n, f)});
    }
    return kExitOk;
}

std::string name_list(const std::vector<std::string> &names, size_t max) {
    std::string out;
    for (size_t i = 0; i < names.size() && i < max; ++i) {
        if (i) out += ", ";
        out += names[i];
    }
    if (names.size() > max) {
        char more[64];
        snprintf(more, sizeof more, TAV_LITERAL_HARD_KXIMG_MORE_NAMES, names.size() - max);
        out += more;
    }
    return out;
}

std::vector<std::string> number_runs(const std::vector<int> &numbers) {
    std::vector<std::string> runs;
    for (size_t i = 0; i < numbers.size();) {
        size_t j = i;
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
        runs.push_back(std::to_string(numbers[i]) + (j > i ? "-" + std::to_string(numbers[j]) : ""));
        i = j + 1;
    }
    return runs;
}

}  // namespace kximg
