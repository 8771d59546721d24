// Outputs that never damage what they replace: a target file is written
// through a temporary in its directory and takes the target's name only
// when complete.
#ifndef KXIMG_SAFE_OUTPUT_H
#define KXIMG_SAFE_OUTPUT_H

#include <cstdio>
#include <memory>
#include <string>

namespace kximg {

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
/// Gives standard output the 64 KiB buffer of every other output, unless it
/// is a terminal. Before anything is written to it.
void buffer_stdout();
/// Removes, once per directory, the hidden temporaries that killed runs left
/// in the directory of target: those of this user, named by a process of
/// this host that no longer exists. SafeOutput::open does it where it makes
/// a named temporary; a parent does it before starting workers, so that
/// they need not.
void remove_stale_temporaries(const std::string &target);
/// The same again in every directory done so far (after a worker was killed).
void sweep_temporaries_again();
/// A line "WHAT PATH" for the file that KXIMG_TRACE_OUTPUTS names, if any.
void trace_output(const char *what, const std::string &path);
/// A report's text with the names of hidden temporaries replaced by the
/// targets they stand for.
std::string with_target_names(const char *text);

}  // namespace kximg

#endif
