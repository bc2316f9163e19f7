#include "logon_task.hpp"

namespace kelto::keltod {

namespace {

std::string xml_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string windowless_start(const std::string& keltod) {
  const auto slash = keltod.find_last_of("\\/");
  return (slash == std::string::npos ? std::string() : keltod.substr(0, slash + 1)) + "keltodw.exe";
}

std::string task_name(const std::string& user_sid) { return "kelto keltod " + user_sid; }

std::string task_xml(const std::string& user_sid, const std::string& command, const std::string& arguments) {
  const std::string user = xml_text(user_sid);
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
      "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
      "  <RegistrationInfo><Description>kelto desktop daemon: serves kelto drive requests in this user's "
      "desktop session</Description></RegistrationInfo>\r\n"
      "  <Triggers><LogonTrigger><Enabled>true</Enabled><UserId>" + user + "</UserId></LogonTrigger></Triggers>\r\n"
      "  <Principals><Principal id=\"Author\"><UserId>" + user + "</UserId><LogonType>InteractiveToken</LogonType>"
      "<RunLevel>LeastPrivilege</RunLevel></Principal></Principals>\r\n"
      "  <Settings><MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>"
      "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>"
      "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>"
      "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit><Enabled>true</Enabled></Settings>\r\n"
      "  <Actions Context=\"Author\"><Exec><Command>" + xml_text(command) + "</Command>";
  if (!arguments.empty()) xml += "<Arguments>" + xml_text(arguments) + "</Arguments>";
  xml += "</Exec></Actions>\r\n</Task>\r\n";
  return xml;
}

}  // namespace kelto::keltod
