// `kximg verify`: decodes every scanline of every file, so that an archive
// can be checked before anything depends on it.
#include <cstring>

#include "cli.h"

namespace kximg {

namespace {

constexpr OptionDef kVerifyOpts[] = {
    {"frames", 0, "LIST", "frames of the sequences among the files: 1-240,3,7-9"},
    {"chunk", 0, "K/N", "only the K-th of N nearly equal parts of --frames (one task of N)"},
    {"jobs", 'j', "N", "verify N files at once in worker processes"},
    {"from", 0, "FMT", "format of standard input: ppm, pam, png or pic (default: by content)"},
};

// One file; a part of a batch shows no progress of its own.
bool verify_one(const InputItem &item, Format from, bool alone) {
    Source src;
    bool ok = open_source(item.name, item.frame, from, src);
    if (ok) {
        const ImageDesc &d = src.reader->desc();
        // 8-bit files are read as bytes, as a conversion of them reads them
        const bool bytes = d.maxval <= 255;
        std::vector<uint16_t> row(size_t(d.width) * size_t(d.channels));
        auto *row8 = reinterpret_cast<uint8_t *>(row.data());
        Progress progress(alone ? "verify " + item.label : "", d.height, false);
        int decoded = 0;
        for (; ok && decoded < d.height; ++decoded) {
            ok = bytes ? src.reader->read_row8(row8) : src.reader->read_row(row.data());
            if (ok) progress.update(decoded + 1);
        }
        // rows come in stored order: the ones before the failure are sound
        if (!ok) KXIMG_REPORT(kError, cli_scanlines_decode, decoded - 1, d.height);
    }
    flush_reports();
    return ok;
}

}  // namespace

int cmd_verify(std::span<char *const> args) {
    Common common;
    std::vector<std::string> names;
    std::vector<int> frames;  // empty: no --frames
    Chunk chunk;
    int jobs = 1;
    Format from = Format::Unknown;
    auto on_option = [&](const OptionDef &s, const char *v) {
        std::string_view n = s.name;
        long long i = 0;
        if (n == "frames") {
            if (!parse_frames(v, frames))
                return KXIMG_REPORT(kError, cli_bad_frames, "verify", v, kMaxFrame), false;
        } else if (n == "chunk") {
            if (!parse_chunk(v, &chunk))
                return KXIMG_REPORT(kError, cli_bad_chunk, "verify", kMaxChunks, v), false;
        } else if (n == "jobs") {
            if (!parse_int(v, 1, kMaxJobs, &i))
                return KXIMG_REPORT(kError, cli_bad_jobs, "verify", kMaxJobs, v), false;
            jobs = int(i);
        } else if (n == "from") {
            if (!parse_format(v, &from)) return KXIMG_REPORT(kError, cli_bad_format_name, "verify", v), false;
        }
        return true;
    };
    int st = parse_args("verify", args, kVerifyOpts, common, on_option, names);
    if (st != kExitOk) return st;
    if (common.help) {
        print_command_help("kximg verify [OPTIONS] FILE...",
                           "Decodes every scanline of every file and frame, reports each one that does not\n"
                           "decode, and ends with a summary line. Exit status 1 when any failed.",
                           kVerifyOpts);
        return kExitOk;
    }
    set_quiet(common.quiet);
    Progress::configure(common.progress);
    if (names.empty()) {
        KXIMG_REPORT(kError, cli_files_operands, "verify", "verify");
        return kExitUsage;
    }
    st = take_chunk("verify", chunk, frames);
    if (st != kExitOk || (chunk.n && frames.empty())) return st;
    std::vector<InputItem> items;
    st = expand_inputs("verify", names, frames, items);
    if (st != kExitOk) return st;

    std::vector<std::string> labels;
    for (const InputItem &item : items) labels.push_back(item.label);
    const bool several = items.size() > 1;
    auto task = [&](int i) {
        // with several files, every report says which one it is about
        if (several) set_report_prefix("kximg: " + labels[size_t(i)]);
        bool ok = verify_one(items[size_t(i)], from, !several);
        set_report_prefix("kximg");
        return ok;
    };
    const std::vector<std::string> failed = run_batch(several ? "verify" : "", labels, jobs, "files", task);
    if (!failed.empty()) {
        KXIMG_REPORT(kError, cli_files_failed, "verify", int(failed.size()), int(items.size()),
                     name_list(failed).c_str());
        return kExitFail;
    }
    if (!quiet()) {
        if (several)
            printf("verify: all %zu files decode\n", items.size());
        else
            printf("verify: %s decodes\n", labels[0].c_str());
    }
    return kExitOk;
}

}  // namespace kximg
