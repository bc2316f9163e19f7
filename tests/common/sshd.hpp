#pragma once
// A real OpenSSH server on 127.0.0.1 for tests, with its own throw-away keys, and a client
// set-up that reaches it under a host alias, the way a user's ~/.ssh/config would.
//
// Typical use, in a test that runs `ssh` somewhere below it (in this process or in a child):
//
//   auto sshd = kelto::testing::LoopbackSshd::start();
//   if (!sshd) GTEST_SKIP() << sshd.error();
//   kelto::testing::ScopedEnvVar path("PATH", (*sshd)->wrapped_path());   // `ssh` now reaches it
//   ... a peers file with {"peers":{"box":{"host":"loopback"}}} ...
//   // or, for a child process: RunOptions{.env = Env::inherit().set("PATH", (*sshd)->wrapped_path())}
//
// What it sets up, all inside one temporary directory that goes away with the object:
// - sshd (/usr/sbin/sshd -D -e) listening on a free 127.0.0.1 port, running as the current
//   user (root or not), with an ed25519 host key, public-key login only, and the current user's
//   login allowed with a fresh ed25519 user key (no passphrase). Its log is `log_path()`.
// - `ssh_config()`: an ssh client configuration with `Host <alias>` giving HostName, Port, User,
//   IdentityFile, IdentitiesOnly, StrictHostKeyChecking no, UserKnownHostsFile /dev/null and
//   LogLevel ERROR, so that ssh adds no messages of its own to a command's standard error.
// - `wrapper_dir()`: holds an executable `ssh` that runs the real ssh with `-F <ssh_config>` and
//   the caller's arguments. Put it first on PATH (`wrapped_path()` does) and `ssh <alias> cmd`,
//   `ssh user@<alias> cmd` and `ssh -o ... <alias> cmd` all reach the server.
// - Every session runs a small script (an authorized_keys `command=` option) that exports the
//   session environment and then runs the requested command with `/bin/sh -c`. The session
//   environment is PATH (by default the PATH of this process when the server was started) plus
//   whatever `SshdOptions::session_env` or `set_session_env` adds or overrides. The user's own
//   shell start-up files are skipped, so sessions are quick and do not depend on them. Sessions
//   start in the user's home directory, as sshd starts them.
//
// Running as a non-root user works too (sshd then serves only that user; /run/sshd is needed
// and created only when running as root).
//
// The server is stopped by its pid (SIGTERM, then SIGKILL after a bounded wait) and reaped in
// the destructor. A remote command whose ssh client was killed keeps running on the server
// side until it ends by itself; prefer remote commands that end soon (or on a broken pipe). `start` fails with a readable reason (use it in GTEST_SKIP) when sshd or
// ssh-keygen is missing or the server does not come up within a few seconds.

#include <sys/types.h>

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/helpers.hpp"

namespace kelto::testing {

struct SshdOptions {
  // The Host alias in the client configuration.
  std::string alias = "loopback";
  // Environment variables of every remote session (PATH may be overridden here).
  std::map<std::string, std::string> session_env;
  // Appended to the client configuration as it is (for example more Host blocks).
  std::string extra_ssh_config;
  // Logs in this user instead of the current one (only when running as root). The user needs
  // a home of their own and a shell: the login's key and session script go into a folder of
  // theirs under <home>/.ssh, and sshd checks them with StrictModes on.
  std::optional<std::string> login_user;
  // The key's forced command in authorized_keys in place of the session script, as a peer
  // that restricts the key would write it. The session environment then comes from sshd's
  // SetEnv, fixed when the server starts (set_session_env changes nothing for it).
  std::optional<std::string> forced_command;
};

class LoopbackSshd {
 public:
  // Starts the server; the error says why it could not be started.
  static std::expected<std::unique_ptr<LoopbackSshd>, std::string> start(SshdOptions options = {});
  ~LoopbackSshd();
  LoopbackSshd(const LoopbackSshd&) = delete;
  LoopbackSshd& operator=(const LoopbackSshd&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // The Host alias, the login user, and "user@alias".
  const std::string& alias() const { return options_.alias; }
  const std::string& user() const { return user_; }
  std::string destination() const { return user_ + "@" + options_.alias; }
  // The temporary directory holding everything below; free for the test's own files too.
  const std::string& dir() const { return dir_->path(); }
  const std::string& ssh_config() const { return ssh_config_; }
  const std::string& wrapper_dir() const { return wrapper_dir_; }
  // wrapper_dir() followed by this process's current PATH.
  std::string wrapped_path() const;
  // The user's private key (its public half is user_key() + ".pub").
  const std::string& user_key() const { return user_key_; }
  const std::string& log_path() const { return log_path_; }
  // Ends every connection the server serves (their clients see them close), then stops the
  // server and starts it again on the same port, with the same keys; why not when it could not.
  std::expected<void, std::string> restart();
  // How many logins the server has accepted since it was started (restarts included).
  int logins() const;
  // Sets one variable of the session environment for sessions started from now on.
  void set_session_env(const std::string& name, const std::string& value);

 private:
  LoopbackSshd() = default;
  void write_session_script() const;
  void stop();

  SshdOptions options_;
  std::unique_ptr<TempDir> dir_;
  std::string user_;
  std::string ssh_config_;
  std::string wrapper_dir_;
  std::string user_key_;
  std::string log_path_;
  std::string session_script_;
  std::string login_dir_;  // the per-server folder in another login user's home, when there is one
  uid_t login_uid_ = 0;
  gid_t login_gid_ = 0;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Sets one environment variable of this process (or removes it, with std::nullopt) for a
// scope and puts the old value back afterwards. Not for use while other threads read the
// environment.
class ScopedEnvVar {
 public:
  ScopedEnvVar(std::string name, const std::optional<std::string>& value);
  ~ScopedEnvVar();
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace kelto::testing
