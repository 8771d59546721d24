// The progress line: redrawn in place on stderr, at most a few times a
// second, and erased when the work ends so that reports start on a clean line.
#ifndef KXIMG_PROGRESS_H
#define KXIMG_PROGRESS_H

#include <string>

namespace kximg {

/// A progress line on stderr, redrawn in place, when --progress asked for
/// it, or when stderr is a terminal and --quiet was not given.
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
    bool enabled_, on_screen_ = false, at_once_;
};

}  // namespace kximg

#endif
