// Consent and the audit trail, through the MCP SDK's own client: with --confirm, a call that
// acts waits for the user's answer, asked through the client; what a window of the test's own
// received says what ran. Every call leaves one line in the fleet home's audit file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "backends/linux/x_session.hpp"
#include "common/helpers.hpp"
#include "sdk_client.hpp"

namespace kelto::testing {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

Json call(const std::string& name, Json args) { return {{"name", name}, {"arguments", std::move(args)}}; }

std::vector<Json> lines_of(const std::string& path) {
  std::vector<Json> out;
  std::istringstream in(read_file(path));
  for (std::string l; std::getline(in, l);) {
    out.push_back(Json::parse(l, nullptr, false));
    EXPECT_FALSE(out.back().is_discarded()) << l;
  }
  return out;
}

mode_t mode_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

TEST(McpConsent, TheUserIsAskedThroughTheClientAndEveryCallIsRecorded) {
  XSession x(800, 600);
  ProbeWindow w(x.display(), "Consent Probe", "ConsentProbe", 400, 300);
  char id[32];
  std::snprintf(id, sizeof id, "0x%lx", w.id());
  ASSERT_EQ(x.lin_quorl({"focus", id}).status, 0);
  TempDir d;
  const Env env = Env(x.env()).set("KELTO_HOME", d / "fleet").set("KELTO_DRIVE_BACKEND", lin_quorl_bin());
  const auto session = [&](std::vector<std::string> args, Json calls, const char* elicitation) {
    Json s = {{"command", binary_dir() + "/kelto-mcp"}, {"args", args}, {"env", env_json(env)}, {"calls", calls}};
    if (elicitation != nullptr) s["elicitation"] = elicitation;
    return s;
  };
  const Json plan = {
      {"sessions",
       {// 0: a user who accepts; a call that only looks is not asked about.
        session({"--local", "--confirm"},
                {call("type", {{"text", "yes"}}), call("cursor_position", Json::object())}, "accept"),
        // 1: a user who declines, and one who dismisses the question.
        session({"--local", "--confirm"}, {call("type", {{"text", "no"}})}, "decline"),
        session({"--local", "--confirm"}, {call("key", {{"keys", {"n"}}})}, "cancel"),
        // 3: a client that cannot ask: the named tool is refused, the others run.
        session({"--local", "--confirm=type,click"},
                {call("type", {{"text", "never"}}), call("key", {{"keys", {"x"}}})}, nullptr),
        // 4: no consent asked, typed text kept in the trail, and a call refused for its arguments.
        session({"--local", "--log-text"}, {call("type", {{"text", "kept ✓"}}), call("move", {{"x", "far"}, {"y", 1}})},
                nullptr)}}};
  const Json report = run_client(plan, d.path());
  ASSERT_EQ(report["sessions"].size(), 5u) << report.dump().substr(0, 2000);
  const auto& s = report["sessions"];
  const auto result = [&](int session, int i) -> const Json& { return s[session]["results"][i]["result"]; };
  const auto error = [&](int session, int i) {
    EXPECT_TRUE(result(session, i).value("isError", false)) << session << "/" << i << ": " << result(session, i).dump();
    return text_of(result(session, i));
  };

  EXPECT_FALSE(result(0, 0).value("isError", false)) << text_of(result(0, 0)) << s[0]["stderr"];
  EXPECT_FALSE(result(0, 1).value("isError", false)) << text_of(result(0, 1));
  // One question, for the call that acts: machine, tool and arguments, in a form with nothing to fill.
  ASSERT_EQ(s[0]["elicitations"].size(), 1u) << s[0].dump().substr(0, 2000);
  const Json& asked = s[0]["elicitations"][0];
  EXPECT_EQ(asked["mode"], "form");
  EXPECT_EQ(asked["message"], "Allow type on the machine \"local\"? Arguments: {\"text\":\"yes\"}");
  EXPECT_EQ(asked["requestedSchema"], (Json{{"type", "object"}, {"properties", Json::object()}}));
  EXPECT_NE(error(1, 0).find("the user declined type on local: nothing was done"), std::string::npos);
  EXPECT_NE(error(2, 0).find("the user dismissed the request for key on local"), std::string::npos);
  EXPECT_NE(error(3, 0).find("this client cannot ask for it"), std::string::npos);
  EXPECT_EQ(s[3]["elicitations"].size(), 0u);
  EXPECT_FALSE(result(3, 1).value("isError", false)) << text_of(result(3, 1));
  EXPECT_FALSE(result(4, 0).value("isError", false)) << text_of(result(4, 0));
  EXPECT_NE(error(4, 1).find("arguments.x must be an integer"), std::string::npos);
  // What arrived: the accepted text, the key that needed no consent, the text of the last session;
  // nothing of the calls declined, dismissed or refused.
  EXPECT_TRUE(w.wait_until([&](const auto&) { return w.typed() == "yesxkept ✓"; })) << w.typed();
  EXPECT_EQ(w.typed(), "yesxkept ✓");

  // The trail: private, one line per call, in order, typed text as its length but where asked.
  const std::string audit = d / "fleet/mcp/audit.jsonl";
  EXPECT_EQ(mode_of(d / "fleet/mcp") & 0777, 0700u);
  EXPECT_TRUE(S_ISREG(mode_of(audit)));
  EXPECT_EQ(mode_of(audit) & 0777, 0600u);
  const std::vector<Json> lines = lines_of(audit);
  const std::vector<std::tuple<std::string, std::string, Json>> want{
      {"type", "done", {{"text", {{"length", 3}}}}},
      {"cursor_position", "done", Json::object()},
      {"type", "declined", {{"text", {{"length", 2}}}}},
      {"key", "declined", {{"keys", {"n"}}}},
      {"type", "refused", {{"text", {{"length", 5}}}}},
      {"key", "done", {{"keys", {"x"}}}},
      {"type", "done", {{"text", "kept ✓"}}},
      {"move", "refused", {{"x", "far"}, {"y", 1}}},
  };
  ASSERT_EQ(lines.size(), want.size()) << read_file(audit);
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Json& l = lines[i];
    const auto& [tool, outcome, arguments] = want[i];
    EXPECT_EQ(l["tool"], tool) << i;
    EXPECT_EQ(l["outcome"], outcome) << i << ": " << l.dump();
    EXPECT_EQ(l["arguments"], arguments) << i;
    EXPECT_EQ(l["client"], "kelto-mcp-test") << i;
    EXPECT_EQ(l["machine"], "local") << i;
    EXPECT_TRUE(std::regex_match(l.value("time", ""), stamp)) << l.dump();
    EXPECT_GE(l.value("duration_ms", -1), 0) << l.dump();
    EXPECT_EQ(l.contains("message"), outcome != "done") << l.dump();
  }
  EXPECT_NE(lines[2]["message"].get<std::string>().find("declined"), std::string::npos);
  EXPECT_EQ(read_file(audit).find("yes"), std::string::npos);
  EXPECT_EQ(read_file(audit).find("never"), std::string::npos);
}

// The trail is never written through a link nor into a file others may read: the server does
// not start on one, and a link put in the file's place while it serves stops every further call.
TEST(McpAudit, NeverThroughALinkNorIntoAFileOthersMayRead) {
  TempDir d;
  write_file(d / "elsewhere", "untouched\n", 0600);
  const struct {
    std::string name;
    std::function<void(const std::string& home)> make;
    std::string says;
  } cases[] = {
      {"the file is a link",
       [&](const std::string& h) {
         std::filesystem::create_directories(h + "/mcp");
         ::chmod((h + "/mcp").c_str(), 0700);
         std::filesystem::create_symlink(d / "elsewhere", h + "/mcp/audit.jsonl");
       },
       "/mcp/audit.jsonl is a link"},
      {"the folder is a link",
       [&](const std::string& h) {
         std::filesystem::create_directories(h);
         std::filesystem::create_directories(d / "other");
         ::chmod((d / "other").c_str(), 0700);
         std::filesystem::create_symlink(d / "other", h + "/mcp");
       },
       "/mcp is a link or not a folder"},
      {"others may read the file",
       [&](const std::string& h) {
         std::filesystem::create_directories(h + "/mcp");
         ::chmod((h + "/mcp").c_str(), 0700);
         write_file(h + "/mcp/audit.jsonl", "", 0644);
         ::chmod((h + "/mcp/audit.jsonl").c_str(), 0644);
       },
       "may be used by others (mode 644; it must be 0600)"},
      {"others may enter the folder",
       [&](const std::string& h) {
         std::filesystem::create_directories(h + "/mcp");
         ::chmod((h + "/mcp").c_str(), 0755);
       },
       "may be used by others (mode 755; it must be 0700)"},
      {"the file has another name",
       [&](const std::string& h) {
         std::filesystem::create_directories(h + "/mcp");
         ::chmod((h + "/mcp").c_str(), 0700);
         write_file(d / "hard", "", 0600);
         ::chmod((d / "hard").c_str(), 0600);
         std::filesystem::create_hard_link(d / "hard", h + "/mcp/audit.jsonl");
       },
       "has another name (a hard link)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string home = d / ("home" + std::to_string(n++));
    c.make(home);
    RunOptions o;
    o.env = Env::inherit().set("KELTO_HOME", home);
    o.input = "";
    o.timeout_s = 30;
    const RunResult r = run({binary_dir() + "/kelto-mcp", "--local"}, o);
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("kelto-mcp: cannot keep the audit file: "), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
  }
  EXPECT_EQ(read_file(d / "elsewhere"), "untouched\n");
  EXPECT_EQ(read_file(d / "hard"), "");

  // While it serves: the file moved aside and a link put in its place.
  const std::string audit = d / "live/mcp/audit.jsonl";
  const Json plan = {
      {"sessions",
       {{{"command", binary_dir() + "/kelto-mcp"},
         {"args", {"--local"}},
         {"env", env_json(Env::inherit().set("KELTO_HOME", d / "live"))},
         {"calls",
          {call("machines", Json::object()),
           {{"pause", {{"ready", d / "paused"}, {"go", d / "go"}}}},
           call("machines", Json::object()),
           call("machines", Json::object())}}}}}};
  auto report = std::async(std::launch::async, [&] { return run_client(plan, d.path()); });
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (!exists(d / "paused") && std::chrono::steady_clock::now() < until &&
         report.wait_for(20ms) != std::future_status::ready) {
  }
  ASSERT_TRUE(exists(d / "paused")) << report.get().dump().substr(0, 2000);
  ASSERT_EQ(lines_of(audit).size(), 1u);
  std::filesystem::rename(audit, d / "moved.jsonl");
  std::filesystem::create_symlink(d / "elsewhere", audit);
  write_file(d / "go", "go\n");
  const Json r = report.get();
  const Json& results = r["sessions"][0]["results"];
  ASSERT_EQ(results.size(), 3u) << r.dump().substr(0, 2000);
  EXPECT_FALSE(results[0]["result"].value("isError", false));
  for (const int i : {1, 2}) {
    EXPECT_TRUE(results[i]["result"].value("isError", false)) << results[i].dump();
    EXPECT_NE(text_of(results[i]["result"]).find("nothing is run until it can"), std::string::npos) << results[i].dump();
  }
  EXPECT_NE(r["sessions"][0]["stderr"].get<std::string>().find("is a link: no further call is run"), std::string::npos)
      << r["sessions"][0]["stderr"];
  EXPECT_EQ(read_file(d / "elsewhere"), "untouched\n");
  EXPECT_EQ(lines_of(d / "moved.jsonl").size(), 1u);
}

TEST(McpConsent, ConfirmNamesToolsOfAMachine) {
  const std::string names = "(screenshot, click, mouse_down";
  for (const auto& [arg, says] : std::vector<std::pair<std::string, std::string>>{
           {"--confirm=click,bogus", "not \"bogus\""},
           {"--confirm=", "not \"\""},
           {"--confirm=type,", "not \"\""},
           {"--confirm=machines", "not \"machines\""}}) {
    RunOptions o;
    o.env = Env::inherit();
    o.input = "";
    const RunResult r = run({binary_dir() + "/kelto-mcp", "--local", arg}, o);
    EXPECT_EQ(r.status, 2) << arg;
    EXPECT_NE(r.err.find("kelto-mcp: --confirm names a tool that runs on a machine " + names), std::string::npos)
        << arg << ": " << r.err;
    EXPECT_NE(r.err.find(says), std::string::npos) << arg << ": " << r.err;
  }
}

}  // namespace
}  // namespace kelto::testing
