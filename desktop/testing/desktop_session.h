// A private desktop session for the tests of the desktop integrations: a
// home and XDG directories of its own below a scratch directory, no D-Bus
// and no settings daemon, and programs run in it with that environment
// alone, so that nothing reaches the user's real home, desktop or caches.
#ifndef KX_DESKTOP_SESSION_H
#define KX_DESKTOP_SESSION_H

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kxdesk {

struct Result {
    int status = -1;  // exit status, 128 + signal when killed
    std::string out, err;
};

class Session {
   public:
    // The session's directories below root (made here, emptied first).
    explicit Session(const std::filesystem::path &root);

    const std::filesystem::path &root() const { return root_; }
    // $XDG_DATA_HOME: the MIME database and thumbnailer entries of the session
    std::filesystem::path data_home() const { return root_ / "home/.local/share"; }
    std::filesystem::path cache_home() const { return root_ / "home/.cache"; }

    // Sets (or with an empty value removes) a variable of the environment.
    void set(const std::string &name, const std::string &value);

    // Runs a program in dir with the session's environment; its output is
    // kept. The program is looked up in the session's PATH.
    Result run(const std::vector<std::string> &args, const std::filesystem::path &dir) const;
    // The same without waiting: the process id, the output going to files
    // out and err.
    pid_t start(const std::vector<std::string> &args, const std::filesystem::path &dir,
                const std::filesystem::path &out, const std::filesystem::path &err) const;

    // Installs the MIME definition of this tree in the session's database.
    // False (with the reason in why) when update-mime-database fails.
    bool install_mime(std::string &why) const;

   private:
    std::filesystem::path root_;
    std::map<std::string, std::string> env_;
};

// The first lines of a Python program that imports Pillow and numpy, and
// ends with status kNoPillow where it cannot.
extern const char *const kImportPillow;
constexpr int kNoPillow = 77;

// The path of a program in /usr/bin or /bin, empty when there is none.
std::string find_program(const std::string &name);

// Exit status of a waited child, 128 + signal when killed.
int exit_status(int wait_status);

}  // namespace kxdesk

#endif
