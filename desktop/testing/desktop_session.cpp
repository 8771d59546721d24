// A private desktop session for the tests; see desktop_session.h.
#include "desktop_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "test_files.h"

namespace fs = std::filesystem;

namespace kxdesk {

// Everything below root is deleted first, so root must be given over to this session: a second
// Session on it would take the first one's files away.
Session::Session(const fs::path &root) : root_(root) {
    fs::remove_all(root_);
    const fs::path home = root_ / "home";
    for (const fs::path &d :
         {home, data_home(), cache_home(), home / ".config", root_ / "runtime", root_ / "tmp"})
        fs::create_directories(d);
    // the runtime directory must be the user's alone
    chmod((root_ / "runtime").c_str(), 0700);
    // This is a program's whole environment, since start() passes on nothing of the test's own.
    // Anything more has to come through set().
    env_ = {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", home.string()},
        {"XDG_DATA_HOME", data_home().string()},
        {"XDG_DATA_DIRS", "/usr/share"},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_CONFIG_DIRS", "/etc/xdg"},
        {"XDG_CACHE_HOME", cache_home().string()},
        {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
        {"TMPDIR", (root_ / "tmp").string()},
        {"LANG", "C.UTF-8"},
        // no session bus: a bus that is not there, so that nothing starts one
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "runtime/no-bus").string()},
        // settings in memory, local files only, no accessibility bus
        {"GSETTINGS_BACKEND", "memory"},
        {"GIO_USE_VFS", "local"},
        {"NO_AT_BRIDGE", "1"},
        // the desktop whose programs these are: xdg-mime asks gio
        {"XDG_CURRENT_DESKTOP", "GNOME"},
    };
}

void Session::set(const std::string &name, const std::string &value) {
    if (value.empty())
        env_.erase(name);
    else
        env_[name] = value;
}

// A failed fork returns -1. Later failures show only in the child's exit status: 120 when its
// files or dir cannot be opened or entered, 127 when the program cannot be executed.
pid_t Session::start(const std::vector<std::string> &args, const fs::path &dir, const fs::path &out,
                     const fs::path &err) const {
    std::vector<std::string> env_text;
    for (const auto &[name, value] : env_) env_text.push_back(name + "=" + value);
    // Both arrays only point into args and env_text, so env_text is filled before the first
    // pointer is taken: a growing vector moves its strings.
    std::vector<char *> argv, envp;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &e : env_text) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    // A name with a slash is executed as given; a relative one counts from dir, where the child
    // has changed by then.
    const std::string path =
        args.empty() || args[0].find('/') != std::string::npos ? "" : find_program(args[0]);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Opened before the chdir, so that relative out and err count from the test's directory,
        // not from dir.
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || in < 0 || chdir(dir.c_str()) != 0) _exit(120);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        // a process group of its own, so that a test can stop it with all it started
        setpgid(0, 0);
        execve(path.empty() ? argv[0] : path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

Result Session::run(const std::vector<std::string> &args, const fs::path &dir) const {
    // Shared by the sessions of the process, so that successive runs get different file names.
    static int serial = 0;
    const std::string tag = std::to_string(++serial);
    const fs::path out = root_ / ("run" + tag + ".out"), err = root_ / ("run" + tag + ".err");
    Result r;
    const pid_t pid = start(args, dir, out, err);
    int status = 0;
    // The status is still -1 here, which no ended program can give.
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return r;
    r.status = exit_status(status);
    r.out = kxtest::read_file(out);
    r.err = kxtest::read_file(err);
    fs::remove(out);
    fs::remove(err);
    return r;
}

// On success, too, why gets the program's error output. A failed copy throws instead of returning
// false.
bool Session::install_mime(std::string &why) const {
    const fs::path mime = data_home() / "mime";
    fs::create_directories(mime / "packages");
    fs::copy_file(fs::path(KX_SOURCE_DIR) / "desktop/mime/kestrelix-pixar-pic.xml",
                  mime / "packages/kestrelix-pixar-pic.xml", fs::copy_options::overwrite_existing);
    const Result r = run({"update-mime-database", mime.string()}, root_);
    why = r.err;
    return r.status == 0;
}

// The 77 is kNoPillow written out in Python, so the two have to change together.
const char *const kImportPillow =
    "import sys\n"
    "try:\n"
    "    import PIL, numpy\n"
    "except ImportError:\n"
    "    sys.exit(77)\n";

std::string find_program(const std::string &name) {
    for (const char *dir : {"/usr/bin/", "/bin/"}) {
        const std::string p = dir + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

// An exit(3) gives 3, a kill by signal 9 gives 137. The child must have ended, not merely stopped.
int exit_status(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

}  // namespace kxdesk
