#pragma once
// Shared test helpers: temporary directories, files, and running a program the way a user
// would, with a chosen environment, standard input and working directory.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelto::testing {

// The built kelto-drive and keltod, the source tree, the build tree, and the compiled stand-ins.
std::string drive_bin();
std::string keltod_bin();
std::string source_dir();
std::string binary_dir();
// testing/<name> in the build tree when compiled, else in the source tree.
std::string standin(const std::string& name);

// A fresh directory removed (recursively) when dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Writes a file, creating parent directories; `mode` as for chmod.
void write_file(const std::string& path, const std::string& content, unsigned mode = 0644);
// Reads a file whole (empty when missing).
std::string read_file(const std::string& path);
bool exists(const std::string& path);
// Lists the names in a directory, sorted (empty when missing).
std::vector<std::string> list_dir(const std::string& path);

// The environment for a child: starts empty or from this process's, then variables set or removed.
struct Env {
  static Env clean();    // nothing but what is set
  static Env inherit();  // this process's environment
  Env& set(const std::string& k, const std::string& v);
  Env& unset(const std::string& k);
  std::map<std::string, std::string> vars;
};

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
  bool signalled = false;
  long max_rss_kib = 0;  // the child's peak resident set (getrusage), in KiB
};

struct RunOptions {
  Env env = Env::inherit();
  std::optional<std::string> input;  // standard input; /dev/null when none
  std::optional<std::string> cwd;
  int timeout_s = 60;                // the test's own guard: the child is killed after it
};

// Runs `argv` (argv[0] a path or a name found on the child's PATH) and collects everything.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs the built kelto-drive with `args`.
RunResult run_drive(const std::vector<std::string>& args, const RunOptions& options = {});

// Number of open descriptors of this process.
int open_fd_count();

}  // namespace kelto::testing
