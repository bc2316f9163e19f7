// The logon task's definition: this user's own logon, limited rights, no time limit.
#include <gtest/gtest.h>

#include "logon_task.hpp"

namespace kelto::keltod {
namespace {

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

TEST(LogonTask, TheTaskStartsTheWindowlessStartBesideKeltod) {
  EXPECT_EQ(windowless_start("C:\\Program Files\\kelto\\keltod.exe"), "C:\\Program Files\\kelto\\keltodw.exe");
  EXPECT_EQ(windowless_start("Z:/work/b/keltod.exe"), "Z:/work/b/keltodw.exe");
  EXPECT_EQ(windowless_start("keltod.exe"), "keltodw.exe");
}

}  // namespace
}  // namespace kelto::keltod
