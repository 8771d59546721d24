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
/// True when name's last path component has a frame number field: '#' or
/// %0Nd always, a run of '@' only when frames_given (so that user@host.png
/// stays a file name). The last field counts: one '#' is four digits, a run
/// of '#' or '@' a digit each, %0Nd N digits, %d as many as the number has.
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
/// Keeps the chunk's part of frames (a list that is not empty): the list
/// sorted by frame number, cut into N runs as long as each other or one
/// longer, so that N tasks that see the same list and K from 1 to N convert
/// every frame once, each a run of neighbouring frames. Without --chunk the
/// list stays as it is; frames is left empty (after a warning) when the list
/// is shorter than N.
void select_chunk(const char *command, const Chunk &chunk, std::vector<int> &frames);

/// The frames of pattern that are on disk, sorted: the numbers whose files,
/// named as frame_name names them, are in the pattern's directory, found in
/// one listing of it. A file is a frame only when its name is exactly the one
/// the pattern gives its number (frame 1 of f.#.pic is f.0001.pic, so f.1.pic
/// and f.00001.pic are none of its frames), so each number is found once.
/// kExitFail after a report when the directory cannot be read or holds no
/// frame of the pattern.
int find_frames(const char *command, const std::string &pattern, std::vector<int> &frames);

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

/// The inputs that names stand for: a pattern stands for the frames of
/// --frames when it is given, else for those found on disk (find_frames),
/// either list cut to the part that --chunk takes. kExitUsage after a report
/// when --frames or --chunk is given and no name is a pattern; kExitFail
/// after a report when a pattern's frames cannot be found.
int expand_inputs(const char *command, const std::vector<std::string> &names, const SequenceOptions &sequence,
                  std::vector<InputItem> &items);

/// A comma-separated list of the names, shortened after max entries.
std::string name_list(const std::vector<std::string> &names, size_t max = 20);
/// The numbers as --frames writes them: a run of consecutive numbers as
/// "7-9", a single one as it is, in the order given.
std::vector<std::string> number_runs(const std::vector<int> &numbers);

}  // namespace kximg

#endif
