#pragma once
// keltod's start at the user's logon on Windows: one scheduled task of this user, triggered by
// this user's own logon (not anybody's: that would need an administrator), run with limited
// rights in the user's interactive session and only while the user is logged on, with no time
// limit and never twice at once. It is registered from a task definition (the Task Scheduler's
// XML) with `schtasks /Create /XML`, because the plain `/SC ONLOGON` form makes a trigger for
// every user's logon, which a limited user may not register.

#include <expected>
#include <string>
#include <vector>

namespace kelto::keltod {

// The task's name: one per user, so that the users of one machine never meet (a task name
// holds no backslash, which would make a folder, and none of the characters names refuse).
std::string task_name(const std::string& user_sid);

// The task definition for `user_sid`, running `command` (keltod.exe's full path) with the
// arguments `arguments` (as one command-line text). Text is escaped for XML.
std::string task_xml(const std::string& user_sid, const std::string& command, const std::string& arguments);

// The program the task starts: keltodw.exe in the folder of `keltod` (keltod.exe's full path),
// which starts keltod.exe there with the same arguments and without a console window.
std::string windowless_start(const std::string& keltod);

// What `keltod install`, `uninstall` and `check` say about the task.
struct TaskAnswer {
  bool applies = true;  // false where keltod starts another way (a systemd user unit)
  bool ok = false;
  std::string text;  // one line: what was done, or why it was not
};

// Registers the task for the user running keltod, with `serve_args` as keltod's arguments
// (the flags given to install), replacing a task of the same name. The task starts
// windowless_start(), which must be there.
TaskAnswer install_logon_task(const std::vector<std::string>& serve_args);
// Removes the task; a task that is not there is no error.
TaskAnswer uninstall_logon_task();
// Whether the task is registered.
TaskAnswer logon_task_registered();

}  // namespace kelto::keltod
