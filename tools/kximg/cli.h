// What kximg's commands share: exit statuses, the option parser, reports,
// frame sequences, worker processes, safe outputs, progress and the Pixar
// picture rows that sit beside the PPM/PAM/PNG ones of img_io.h.
#ifndef KXIMG_CLI_H
#define KXIMG_CLI_H

#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "img_io.h"
#include "report.h"

namespace kximg {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFail = 1;
inline constexpr int kExitUsage = 2;

// ---- options (options.cpp)

/// One option of a command: "--name" and, when short_name is set, "-c".
struct OptionDef {
    const char *name;
    char short_name;
    const char *value_name;  // null: the option takes no value
    const char *help;        // for COMMAND --help
    bool takes_value() const { return value_name != nullptr; }
};

/// Offered by the commands that show progress: a line even when stderr is no terminal.
inline constexpr OptionDef kProgressOption = {"progress", 0, nullptr,
                                              "show a progress line even when stderr is not a terminal"};

/// Settings every command understands (progress: those that offer kProgressOption).
struct Common {
    bool help = false;
    bool quiet = false;
    bool progress = false;  // forced on
};

/// Parses args (after the command word) into options and operands. Options
/// and operands may be mixed; "--" ends the options and "-" is an operand.
/// on_option gets each option with its value (null when it takes none) and
/// returns false after reporting a bad value. Returns kExitOk or kExitUsage.
int parse_args(const char *command, std::span<char *const> args, std::span<const OptionDef> defs,
               Common &common, const std::function<bool(const OptionDef &, const char *)> &on_option,
               std::vector<std::string> &operands);
/// Prints a command's usage line, description and option table to stdout.
void print_command_help(const char *usage, const char *about, std::span<const OptionDef> defs);

/// Parsers of option values; false when the text is not one.
bool parse_int(const char *text, long long lo, long long hi, long long *out);
/// A finite number from lo to hi.
bool parse_number(const char *text, double lo, double hi, double *out);

/// The gammas --gamma takes: what a .pic label and a PNG gAMA both keep.
inline constexpr double kMinGamma = 0.01;
inline constexpr double kMaxGamma = 100;

// ---- reports (main.cpp)

/// Names what the reports from here on are about, the NAME of every line
/// "kximg: NAME: error: TEXT" (empty: no NAME). A text that starts with one
/// of names (or subject) and ": " is shown under that name instead.
void set_report_subject(const std::string &subject, std::vector<std::string> names = {});
/// Flushes standard output, remembering why it failed for the exit status.
bool flush_stdout();
/// The text of the latest error reported since clear_last_error.
std::string last_error();
void clear_last_error();
/// --quiet: reports are recorded only, and errors among them are printed by
/// flush_reports; warnings and notes are dropped.
void set_quiet(bool quiet);
bool quiet();
void flush_reports();
/// While set, reports are dropped: for a request that is asked again at once.
void mute_reports(bool mute);
/// Holds the reports that follow back instead of showing them, until
/// release_reports: shown then when show is true, else dropped. Returns the
/// text of the first error held (empty when none).
void hold_reports();
std::string release_reports(bool show);

// ---- frame sequences and workers (sequence.cpp)

inline constexpr int kMaxFrame = 9999999;
/// Most worker processes at once (-j).
inline constexpr int kMaxJobs = 256;

/// "1-240,3,7-9" as frame numbers in the order given, without repeats; never
/// empty when it succeeds, so an empty list means no --frames.
bool parse_frames(const char *text, std::vector<int> &frames);
/// True when name's last path component has a frame number field: '#'
/// always, '@' or %0Nd only when frames_given (so that user@host.png stays a
/// file name). The last field counts: one '#' is four digits, a run of '#'
/// or '@' a digit each, %0Nd N digits, %d as many as the number has.
bool is_pattern(std::string_view name, bool frames_given);
/// The file of a frame: the pattern's field replaced by the number. A single
/// '#' is replaced the way the host builds names (the plug-in's format
/// string for its extension), so kximg and the host agree on every frame's
/// name; a name without a field is returned as it is.
std::string frame_name(const std::string &pattern, int frame);

/// Runs task(i) for every i of labels (a name per task, for messages), in up
/// to jobs worker processes at once, or in this process when jobs is 1. A
/// task's result is true when it succeeded; a worker that dies counts as a
/// failure. on_done(i, ok) is called in this process as each task ends.
/// What the workers write to stderr comes out in the order of labels.
/// Returns the results. Workers share nothing but the files they write: the
/// plug-ins and the host's tables are single-threaded. lost, when given,
/// gets the reason reported for each task whose worker a signal ended
/// (empty for the others).
std::vector<bool> run_tasks(std::span<const std::string> labels, int jobs,
                            const std::function<bool(int)> &task,
                            const std::function<void(int, bool)> &on_done,
                            std::vector<std::string> *lost = nullptr);
/// run_tasks under a progress line labelled label (empty: none) that counts
/// the tasks done as "3/10 UNIT, 1 failed". Returns the labels of the tasks
/// that failed, in the order of labels whatever order the workers ended in;
/// lost as for run_tasks.
std::vector<std::string> run_batch(const std::string &label, std::span<const std::string> labels, int jobs,
                                   const char *unit, const std::function<bool(int)> &task,
                                   std::vector<std::string> *lost = nullptr);
/// Sends SIGTERM to the running workers (async-signal-safe).
void terminate_workers();
/// True in a worker process.
bool in_worker();

/// One file to read: a name as given, or a frame of a pattern.
struct InputItem {
    std::string name;  // as given (the pattern for a frame)
    int frame = -1;
    std::string label;  // the file's own name, for messages and summaries
};
/// --chunk K/N: the K-th (from 1) of N parts of the --frames list.
struct Chunk {
    int k = 0, n = 0;  // n 0: no --chunk
};
inline constexpr int kMaxChunks = kMaxFrame + 1;
/// Parses "K/N" with 1 <= K <= N <= kMaxChunks.
bool parse_chunk(const char *text, Chunk *out);
/// Keeps the chunk's part of frames: N runs of the list in the order given,
/// as long as each other or one longer, so that N tasks given the same
/// command line and K from 1 to N convert every frame once. kExitUsage after
/// a report when there is no list to split; kExitOk otherwise, with frames
/// left empty (after a warning) when the list is shorter than N.
int take_chunk(const char *command, const Chunk &chunk, std::vector<int> &frames);

/// The inputs that names and --frames (empty: not given) stand for;
/// kExitUsage after a report when a pattern has no frames or frames have no pattern.
int expand_inputs(const char *command, const std::vector<std::string> &names, const std::vector<int> &frames,
                  std::vector<InputItem> &items);

/// A comma-separated list of the names, shortened after max entries.
std::string name_list(const std::vector<std::string> &names, size_t max = 20);

// ---- safe outputs (safe_output.cpp)

/// A target file written through a temporary in its directory: unnamed
/// where the filesystem allows it, else a hidden .kximg-PID.SPACE-N-NAME.
/// commit() gives it the target's name; until then the target is untouched,
/// and the temporary goes when the output is dropped or the process is
/// interrupted. A file that replaces another is flushed to disk before the
/// rename and its directory after it; a new file is not, unless
/// set_sync_outputs(true). "-" writes standard output directly.
class SafeOutput {
   public:
    SafeOutput() = default;
    SafeOutput(const SafeOutput &) = delete;
    SafeOutput &operator=(const SafeOutput &) = delete;
    ~SafeOutput();

    /// Creates the temporary file for name ("-": standard output), or for
    /// frame_name(name, frame) when frame >= 0. False after a report.
    bool open(const std::string &name, int frame = -1);
    bool is_stdout() const { return stdout_; }
    /// The path a plug-in is to write: the temporary's (an unnamed one's
    /// under /proc/self/fd), the target's when written in place, or
    /// "/dev/stdout". Absolute, so no directory is put in front.
    const std::string &temp_path() const { return temp_; }
    const std::string &target() const { return target_; }
    /// The temporary as a stream of our own (64 KiB buffer); null after a report.
    FILE *stream();
    /// Closes our stream, if any; false after a report.
    bool close_stream();
    /// Makes the temporary the target; false after a report (the temporary is gone).
    bool commit();
    /// Removes the temporary; the target stays as it was.
    void discard();

   private:
    bool sync_file();
    bool finish_commit(bool flush);

    std::string target_, temp_, abs_dir_, base_;
    FILE *file_ = nullptr;
    std::unique_ptr<char[]> buf_;
    bool stdout_ = false;
    bool direct_ = false;     // the target is no regular file: written in place
    bool unnamed_ = false;    // temp_ names fd_ under /proc
    bool replaces_ = false;   // the target exists
    bool committed_ = false;  // standard output: all of it written
    bool live_ = false;       // the temporary exists and is ours
    int fd_ = -1;             // the unnamed file
    int slot_ = -1;           // in the interrupt cleanup table
};

/// Removes the temporaries of this process on SIGINT, SIGTERM and SIGHUP,
/// and makes a write past a file-size limit fail instead of raising SIGXFSZ.
void install_cleanup_handlers();
/// True once an output to standard output was dropped: the conversion
/// failed and said why, so a failed standard output needs no line of its own.
bool stdout_output_failed();
/// --sync: every output is flushed to disk, new files too.
void set_sync_outputs(bool all);
/// Removes, once per directory, the hidden temporaries that killed runs left
/// in the directory of target: those of this user, named by a process of
/// this host that no longer exists. SafeOutput::open does it where it makes
/// a named temporary; a parent does it before starting workers, so that
/// they need not.
void remove_stale_temporaries(const std::string &target);
/// The same again in every directory done so far (after a worker was killed).
void sweep_temporaries_again();
/// A report's text with the names of hidden temporaries replaced by the
/// targets they stand for.
std::string shown_text(const char *text);

// ---- progress (progress.cpp)

/// A progress line on stderr, redrawn in place, when stderr is a terminal
/// or --progress asked for it, and never under --quiet.
class Progress {
   public:
    static void configure(bool forced);
    /// label: what moves; total: how many units make 100%. A single
    /// conversion shows only when it takes a while (or when forced).
    Progress(std::string label, long long total, bool at_once);
    ~Progress();
    void update(long long done);
    /// The text after the percentage, shown from the next update on.
    void set_text(const std::string &suffix);
    /// Takes the line off the terminal so that a report starts on a clean
    /// line; the next update draws it again.
    static void interrupt();
    void finish();

   private:
    void draw();
    std::string label_, suffix_;
    long long total_, done_ = 0;
    int last_permille_ = -1;
    int last_len_ = 0;
    double start_ = 0, last_draw_ = 0;
    bool enabled_, shown_ = false, at_once_;
};

// ---- Pixar pictures as rows (pic_io.cpp)

/// The Pixar plug-in's key.
inline constexpr const char *kPicKey = "pxr";

/// Reads a Pixar picture through the plug-in: frame >= 0 has the plug-in
/// build the frame's name from the pattern. Null after a report.
std::unique_ptr<RowReader> open_pic_reader(const std::string &name, int frame);
/// Writes a Pixar picture through the plug-in to path (frame >= 0: that
/// frame of the pattern path), labelled with desc.gamma. Rows are given with
/// desc.maxval 255 (an 8-bit file) or 4095 (12 bits). Null after a report.
std::unique_ptr<RowWriter> open_pic_writer(const std::string &path, int frame, const ImageDesc &desc);

/// What `info` shows of a Pixar picture beyond its rows' description.
struct PicFacts {
    int x_min, x_max, y_min, y_max;
    double gamma, aspect;
    bool has_gamma;
    std::string compression, aspect_name, format_type, label;
    int orientation, bits;
    bool matte;
};
bool pic_facts(const RowReader &reader, PicFacts &facts);

/// A generated test picture (gradients, flat areas and an optional matte).
std::unique_ptr<RowReader> open_test_pattern(int width, int height, bool matte);

// ---- inputs of every format (source.cpp)

/// An open input: its rows, and the stream under them when it is ours.
struct Source {
    Source() = default;
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;
    ~Source();
    std::unique_ptr<RowReader> reader;
    Format format = Format::Unknown;
    std::string name;  // the file as opened (a frame's own name), "-" for standard input
    FILE *file = nullptr;
    std::unique_ptr<char[]> buf;
};

/// The format to use for a name: forced (--from/--to) when not Unknown,
/// else by the name's extension; Unknown for "-" and unknown extensions.
Format format_of(const std::string &name, Format forced);
/// Parses "ppm", "pam", "png" or "pic" (--from, --to).
bool parse_format(const char *text, Format *out);
/// Opens name (frame >= 0: that frame of a sequence) for reading rows. The
/// format is forced (--from) when not Unknown, else what the first bytes
/// show, else what the name's extension says; a name that says otherwise
/// than the content gets a warning. False after a report.
bool open_source(const std::string &name, int frame, Format forced, Source &src);

// ---- texts from files, JSON (json.cpp)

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

// ---- commands

int cmd_plugins(std::span<char *const> args);
int cmd_convert(std::span<char *const> args);
int cmd_generate(std::span<char *const> args);
int cmd_info(std::span<char *const> args);
int cmd_verify(std::span<char *const> args);

}  // namespace kximg

#endif
