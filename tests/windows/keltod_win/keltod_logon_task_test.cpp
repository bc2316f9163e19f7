// The logon task's definition, and the command-line quoting of its arguments checked against
// Windows' own reader of command lines.
#include <windows.h>
#include <shellapi.h>
#include <gtest/gtest.h>

#include <vector>

#include "fixture.hpp"
#include "logon_task.hpp"
#include "support/wide.hpp"

namespace kelto::keltod {
namespace {

TEST(LogonTask, ArgumentsReachTheProgramAsWritten) {
  const std::vector<std::string> args = {
      "--home",  "C:\\Users\\Jo Ann\\.kelto", "plain", "", "with \"quotes\"", "trailing\\",
      "sp ace\\", "a\\\\\"b", "tab\there", "& | ^ % < >", "héllo 日本",
  };
  std::string line = "keltod.exe";
  for (const auto& a : args) line += " " + windows_argument(a);
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(testing::wide(line).c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(argc, static_cast<int>(args.size()) + 1) << line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    EXPECT_EQ(support::utf8_lossy(argv[i + 1]), args[i]) << "argument " << i << " in " << line;
  }
  ::LocalFree(argv);
  EXPECT_EQ(windows_argument("plain"), "plain");
}

TEST(LogonTask, TheTaskStartsKeltodAtThisUsersLogonWithLimitedRights) {
  const std::string sid = "S-1-5-21-1-2-3-1001";
  const std::string xml = task_xml(sid, "C:\\Program Files\\kelto & co\\keltod.exe", "--home \"C:\\a <b>\"");
  // This user's logon only (a trigger for anybody's needs an administrator), in this user's
  // own session with the least rights, never twice at once, and never stopped for running long.
  EXPECT_NE(xml.find("<LogonTrigger><Enabled>true</Enabled><UserId>" + sid + "</UserId></LogonTrigger>"),
            std::string::npos);
  EXPECT_NE(xml.find("<UserId>" + sid + "</UserId><LogonType>InteractiveToken</LogonType>"
                     "<RunLevel>LeastPrivilege</RunLevel>"),
            std::string::npos);
  EXPECT_NE(xml.find("<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>"), std::string::npos);
  EXPECT_NE(xml.find("<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>"), std::string::npos);
  EXPECT_NE(xml.find("<Command>C:\\Program Files\\kelto &amp; co\\keltod.exe</Command>"
                     "<Arguments>--home &quot;C:\\a &lt;b&gt;&quot;</Arguments>"),
            std::string::npos)
      << xml;
  EXPECT_EQ(task_name(sid).find_first_of("\\/:*?\"<>|"), std::string::npos);
  EXPECT_EQ(task_xml(sid, "k.exe", "").find("<Arguments>"), std::string::npos);
}

}  // namespace
}  // namespace kelto::keltod
