// Frame sequences: frame lists and their chunks, the frame number field of
// a name and the names of frames, and the inputs a command line stands for.
#ifndef KXIMG_SEQUENCE_H
#define KXIMG_SEQUENCE_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"

namespace kximg {

inline constexpr int kMaxFrame = 9999999;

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
int select_chunk(const char *command, const Chunk &chunk, std::vector<int> &frames);

/// The options of the commands that take frame sequences: --frames,
/// --chunk and -j (those each command offers).
struct SequenceOptions {
    std::vector<int> frames;  // empty: no --frames
    Chunk chunk;
    int jobs = 1;
};
/// Whether def is --frames, --chunk or --jobs.
bool is_sequence_option(const OptionDef &def);
/// Takes --frames, --chunk or --jobs (def) with its value into o; false
/// after a report of a bad value.
bool take_sequence_option(SequenceOptions &o, const char *command, const OptionDef &def, const char *value);

/// The inputs that names and --frames (empty: not given) stand for;
/// kExitUsage after a report when a pattern has no frames or frames have no pattern.
int expand_inputs(const char *command, const std::vector<std::string> &names, const std::vector<int> &frames,
                  std::vector<InputItem> &items);

/// A comma-separated list of the names, shortened after max entries.
std::string name_list(const std::vector<std::string> &names, size_t max = 20);
/// The numbers as --frames writes them: a run of consecutive numbers as
/// "7-9", a single one as it is, in the order given.
std::vector<std::string> number_runs(const std::vector<int> &numbers);

}  // namespace kximg

#endif
