// kelto-mcp's protocol handling, run as the built program with a stand-in kelto-drive beside
// it that records each run: the protocol's own messages and errors, the tools and their
// schemas, what each call runs, bad arguments, failures and deadlines, and the order of calls.
#include <gtest/gtest.h>
#include <png.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/helpers.hpp"
#include "png_scale.hpp"
#include "exec/drive_auth.hpp"
#include "server.hpp"

namespace kelto::testing {
namespace {

using Json = nlohmann::ordered_json;

// Records every run as "start|<ns>|<args>|" and "end|<ns>|<args>|", then acts by command.
constexpr const char* kFakeDrive = R"(#!/bin/sh
args=$(printf '%s|' "$@")
echo "start|$(date +%s%N)|$args" >> "$FAKE_LOG"
case "|$args" in
  *"|screenshot|"*) cat "$FAKE_SHOT" ;;
  *"|windows|"*) echo '[{"id":"0x00000001","title":"one"}]' ;;
  *"|key|--|Fail|"*) echo 'lin-quorl: unknown key name "Fail"' >&2; exit 2 ;;
  *"|key|--|Signed|"*)
    echo 'kelto-exec: node="a" host="a.example" exit=2 duration_ms=5 command="KELTO_DRIVE_SIG=c2lnbmF0dXJl lin-quorl key Signed"' >&2
    echo 'lin-quorl: unknown key name "Signed"' >&2; exit 2 ;;
  *"|key|--|Hang|"*) echo "pid|$$" >> "$FAKE_LOG"; sleep 30 ;;
  *"|move|"*) sleep 0.3 ;;
  *"|text|"*) echo '{"element":"e1","text":"the text"}' ;;
  *"|cursor|"*) echo '{"x":3,"y":4}' ;;
  *"|wait|"*) echo '0x00000002' ;;
  *"|find|--name=Soon|"*) echo '{"elements":[{"id":"e7"}],"skipped":[]}' ;;
  *"|doctor|"*) echo '{"ok":true}'; exit 4 ;;
esac
echo "end|$(date +%s%N)|$args" >> "$FAKE_LOG"
)";

// The dump is compact and JSON escapes a newline inside a string, so the newline added here is the
// message's one line break. The server takes one message per line, and a second break would split
// it.
std::string line(const Json& j) { return j.dump() + "\n"; }

// Takes id 0 for the handshake, which leaves the ids from 1 up to the calls of a test. The version
// is a parameter because it changes how the server reports bad arguments and what its tools list
// holds.
std::string init(const std::string& version = "2025-06-18") {
  return line({{"jsonrpc", "2.0"},
               {"id", 0},
               {"method", "initialize"},
               {"params", {{"protocolVersion", version}, {"capabilities", Json::object()},
                           {"clientInfo", {{"name", "test"}, {"version", "1"}}}}}});
}

// Adds no machine to the arguments: with one machine allowed the call goes there, and a test that
// allows several puts "machine" into args itself.
std::string call(int id, const std::string& tool, const Json& args) {
  return line({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}});
}

// The id is Json rather than int because the protocol allows strings too: the tests ping with both
// "p" and 7 and expect the id back in the type it was sent.
std::string ping(const Json& id) { return line({{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}); }

// One run of the server over a whole input: its answers in order, and how it ended.
struct Session {
  // In the order the lines were written, which is not the order of the requests: a ping or a
  // refusal can overtake a call that is still running. Look answers up with by_id unless the order
  // itself is under test.
  std::vector<Json> answers;
  RunResult run;
  // The answer with this id (fails the test when there is none).
  Json by_id(const Json& id) const {
    for (const auto& a : answers) {
      // A missing id reads as null here. Numbers compare by value, so an int given by the test
      // matches the unsigned number the parser made of the same id.
      if (a.value("id", Json()) == id) return a;
    }
    // ADD_FAILURE rather than an ASSERT, because a fatal assertion cannot return from a function
    // that has a value to give. The output and the error stream go into the message since the
    // server's process is gone by now.
    ADD_FAILURE() << "no answer with id " << id.dump() << " in:\n" << run.out << run.err;
    return Json::object();
  }
};

// The text of a tool result's first content block.
std::string text_of(const Json& answer) {
  // Blocks of other types are passed over, so for a screenshot, whose image comes first, this
  // gives the words after the image. A protocol error has no content and gives an empty string.
  for (const auto& c : answer["result"].value("content", Json::array())) {
    if (c.value("type", "") == "text") return c["text"];
  }
  return {};
}

class McpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::copy_file(binary_dir() + "/kelto-mcp", dir / "bin/kelto-mcp");
    write_file(dir / "bin/kelto-drive", kFakeDrive, 0755);
    // Knowing a peer is not the same as being allowed to drive it: both names are in this file,
    // but a server may use just those its --peer arguments name. The tests use b as a peer that is
    // known and not allowed.
    write_file(dir / "peers.json", R"({"peers":{"a":{"host":"a.example"},"b":{"host":"b.example"}}})");
    write_file(dir / "shot.json", R"({"width":1,"height":1,"png_base64":"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC"})");
    // Created empty so that a test which expects no runs reads an existing file rather than a
    // missing one.
    write_file(dir / "log", "");
  }

  // Hands over the whole input at the start and collects the output once the server has ended, so
  // a test cannot react to an answer in mid-session. The tests that need to do so fork the server
  // themselves or use mcp::Server directly.
  Session serve(const std::vector<std::string>& args, const std::string& input, int timeout_s = 60) {
    std::vector<std::string> argv{dir / "bin/kelto-mcp"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.env = Env::inherit()
                .set("KELTO_PEERS", dir / "peers.json")
                .set("KELTO_HOME", dir / "fleet")
                .set("FAKE_LOG", dir / "log")
                .set("FAKE_SHOT", dir / "shot.json");
    o.input = input;
    o.timeout_s = timeout_s;
    Session s;
    s.run = run(argv, o);
    std::istringstream lines(s.run.out);
    for (std::string l; std::getline(lines, l);) {
      // With exceptions off, a bad line comes back as a discarded value, which the next line
      // reports together with its text. This holds the server to its protocol: standard output
      // carries messages and nothing else, so logging belongs on standard error.
      Json j = Json::parse(l, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << "not JSON on standard output: " << l;
      s.answers.push_back(j);
    }
    return s;
  }

  // The argument lists of the runs, in the order they started.
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    std::istringstream lines(read_file(dir / "log"));
    for (std::string l; std::getline(lines, l);) {
      // The search starts at 6, past "start|", and so finds the bar after the time:
      // "start|123|click|" gives "click|". Start lines are counted, not end lines, because a run
      // that fails or is stopped exits before it writes its end. An argument with a newline in it
      // would break this format.
      if (l.starts_with("start|")) out.push_back(l.substr(l.find('|', 6) + 1));
    }
    return out;
  }

  TempDir dir;
};

TEST_F(McpServer, AnswersTheProtocolsOwnMessagesAndItsErrors) {
  // The filler alone has kMaxLine characters, so the line passes the bound whatever surrounds it.
  // Its answer has a null id, not 99, since the server refuses the line without reading it as a
  // message. The ping with id 7 right after it shows that the server finds the start of the next
  // line again.
  const std::string too_long = R"({"jsonrpc":"2.0","id":99,"method":"ping","params":{"x":")" +
                               std::string(mcp::kMaxLine, 'x') + "\"}}\n";
  // In order: a handshake, a notification, a string id, broken JSON, a batch, a wrong jsonrpc
  // version, an unknown method, an unknown tool, params that are not an object, the long line, a
  // ping, an initialize without a version, a stray response and a last ping. Where the id cannot
  // be taken from the message the answer's id is null. The table below follows this order, so a
  // message added here needs its row there.
  const Session s = serve({"--local"},
                          init() + line({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}) + ping("p") +
                              "{not json\n" + R"([{"jsonrpc":"2.0","id":9,"method":"ping"}])" "\n" +
                              R"({"jsonrpc":"1.0","id":3,"method":"ping"})" "\n" +
                              R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})" "\n" +
                              R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"nope"}})" "\n" +
                              R"({"jsonrpc":"2.0","id":6,"method":"ping","params":[1]})" "\n" + too_long + ping(7) +
                              R"({"jsonrpc":"2.0","id":8,"method":"initialize","params":{}})" "\n" +
                              R"({"jsonrpc":"2.0","id":10,"result":{}})" "\n" + ping(11));
  EXPECT_EQ(s.run.status, 0) << s.run.err;
  // Every answer, in order: the notification and the stray response get none.
  const std::vector<std::pair<Json, int>> want{{0, 0},       {"p", 0},      {nullptr, -32700}, {nullptr, -32600},
                                               {3, -32600},  {4, -32601},   {5, -32602},       {6, -32602},
                                               {nullptr, -32600}, {7, 0},   {8, -32602},       {11, 0}};
  // Fatal, because the loop below indexes answers by the positions of want and would run past the
  // end if one were missing.
  ASSERT_EQ(s.answers.size(), want.size()) << s.run.out;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Json& a = s.answers[i];
    EXPECT_EQ(a["jsonrpc"], "2.0");
    EXPECT_EQ(a["id"], want[i].first) << a;
    // 0 is not an error code of the protocol; in this table it stands for an answer that has a
    // result.
    if (want[i].second == 0) {
      EXPECT_TRUE(a.contains("result")) << a;
    } else {
      EXPECT_EQ(a["error"]["code"], want[i].second) << a;
      EXPECT_TRUE(a["error"]["message"].is_string());
    }
  }
  EXPECT_EQ(s.answers[0]["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(s.answers[0]["result"]["serverInfo"]["name"], "kelto-mcp");
  EXPECT_TRUE(s.answers[0]["result"]["capabilities"]["tools"].is_object());
  EXPECT_EQ(s.answers[1]["result"], Json::object());
  // Answer 6 is the one to the call of the unknown tool (id 5): the notification got no answer and
  // two errors before it have null ids, so positions and ids differ. The message has to name the
  // tool that was asked for.
  EXPECT_NE(s.answers[6]["error"]["message"].get<std::string>().find("nope"), std::string::npos);
}

// The version the client asks for when the server speaks it, else the newest; what the tools
// list says follows the version.
TEST_F(McpServer, NegotiatesTheVersionAndListsToolsAsItSays) {
  struct Case {
    std::string asked, got;
    bool output_schema, annotations;
  };
  // The table holds the two steps in what a tools list may say: annotations from 2025-03-26 on,
  // output schemas from 2025-06-18 on. A version the server does not know gets the newest one, and
  // the list then follows the version that was answered, not the one asked for.
  for (const Case& c : {Case{"2025-11-25", "2025-11-25", true, true}, Case{"2025-06-18", "2025-06-18", true, true},
                        Case{"2025-03-26", "2025-03-26", false, true}, Case{"2024-11-05", "2024-11-05", false, false},
                        Case{"1999-01-01", "2025-11-25", true, true}}) {
    SCOPED_TRACE(c.asked);
    const Session s = serve({"--local", "--peer", "a"}, init(c.asked) + line({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}));
    EXPECT_EQ(s.by_id(0)["result"]["protocolVersion"], c.got);
    const Json tools = s.by_id(1)["result"]["tools"];
    std::vector<std::string> names;
    for (const auto& t : tools) {
      names.push_back(t["name"]);
      EXPECT_EQ(t["inputSchema"]["type"], "object") << t;
      EXPECT_EQ(t.contains("outputSchema"), c.output_schema) << t["name"];
      EXPECT_EQ(t.contains("annotations"), c.annotations) << t["name"];
      if (t["name"] != "machines") {
        // The choices are what this server was started with, the local machine first. Peer b is in
        // peers.json but was not named with --peer, so it must not be offered.
        EXPECT_EQ(t["inputSchema"]["properties"]["machine"]["enum"], Json::array({"local", "a"}));
        EXPECT_EQ(t["inputSchema"]["required"][0], "machine");
      }
      if (c.annotations) {
        // The tools that look without acting. The comparison goes both ways, so a new tool that
        // only reads has to be added here, and one that acts fails if it is marked read-only.
        const bool looks = t["name"] == "screenshot" || t["name"] == "windows" || t["name"] == "machines" ||
                           t["name"] == "tree" || t["name"] == "find" || t["name"] == "text" ||
                           t["name"] == "cursor_position" || t["name"] == "wait" || t["name"] == "zoom" ||
                           t["name"] == "snapshot";
        EXPECT_EQ(t["annotations"]["readOnlyHint"], looks) << t["name"];
      }
    }
    // The whole list in its order, so adding, renaming or moving a tool shows up here as well as
    // in the server.
    EXPECT_EQ(names, (std::vector<std::string>{"machines", "screenshot", "click", "mouse_down", "mouse_up", "move",
                                               "scroll", "drag", "type", "key", "hold_key", "cursor_position", "wait",
                                               "zoom", "windows", "focus", "tree", "find", "press", "text",
                                               "set_text", "snapshot"}));
  }
  // With one machine, it is the one meant: machine is not required.
  const Session one = serve({"--local"}, init() + line({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}));
  // Kept in a named variable because the loop below walks a reference into it; a reference into
  // by_id's temporary would dangle once the range expression had been evaluated.
  const Json listed = one.by_id(1);
  for (const auto& t : listed["result"]["tools"]) {
    // A tool without required arguments may leave "required" out altogether, hence the default.
    const auto required = t["inputSchema"].value("required", Json::array());
    EXPECT_EQ(std::ranges::count(required, Json("machine")), 0) << t["name"];
  }
}

TEST_F(McpServer, EachCallIsOneKeltoDriveRunWithTheBackendsWords) {
  struct Case {
    std::string tool;
    Json args;
    std::string words;  // the backend command, each word ended by |
  };
  // A case's position plus one is its call's id, and some checks below rely on fixed positions: 1
  // is the right double click, 9 is windows, 13 is text, and the wait for an element is the last
  // but one. Add cases between these with care, or the checks read another call's answer.
  const std::vector<Case> cases{
      {"click", {{"x", 10}, {"y", 20}, {"button", "right"}, {"count", 2}}, "click|--button=right|--count=2|--|10|20|"},
      {"click", Json::object(), "click|"},
      {"move", {{"x", 1}, {"y", 2}}, "move|--|1|2|"},
      {"scroll", {{"direction", "down"}}, "scroll|--|down|1|"},
      {"drag", {{"from_x", 1}, {"from_y", 2}, {"to_x", 3}, {"to_y", 4}}, "drag|--|1|2|3|4|"},
      {"type", {{"text", "--json héllo; rm -rf $HOME"}, {"delay_ms", 0}}, "type|--delay=0|--|--json héllo; rm -rf $HOME|"},
      {"key", {{"keys", {"ctrl+l", "Return"}}}, "key|--|ctrl+l|Return|"},
      {"focus", {{"title", "two words"}}, "focus|--title=two words|"},
      {"windows", Json::object(), "windows|--json|"},
      {"tree", {{"app", "gedit"}, {"depth", 3}}, "tree|--app=gedit|--depth=3|--json|"},
      {"find", {{"role", "button"}, {"name_re", "O.*"}, {"all", true}}, "find|--role=button|--name-re=O.*|--all|--json|"},
      {"press", {{"element", ":1.5/el/1"}}, "press|--json|--|:1.5/el/1|"},
      {"text", {{"element", ":1.5/el/1"}}, "text|--json|--|:1.5/el/1|"},
      {"set_text", {{"element", ":1.5/el/1"}, {"text", "hi there"}}, "set-text|--|:1.5/el/1|hi there|"},
      // Values that look like flags, or end the flags, stay values: joined to their flag, or
      // after the "--" that ends the options.
      {"press", {{"element", "--name"}, {"action", "Press me"}}, "press|--json|--|--name|Press me|"},
      {"set_text", {{"element", ":1.5/el/1"}, {"text", "--json"}}, "set-text|--|:1.5/el/1|--json|"},
      {"text", {{"element", "--help"}}, "text|--json|--|--help|"},
      {"find", {{"name", "--json"}, {"text", "--"}}, "find|--name=--json|--text=--|--json|"},
      {"focus", {{"window", "--all"}}, "focus|--|--all|"},
      {"screenshot", {{"title", "--json"}}, "screenshot|--json|--title=--json|"},
      {"key", {{"keys", {"--", "--json"}}}, "key|--|--|--json|"},
      {"type", {{"text", "ß"}, {"no_clipboard", true}}, "type|--no-clipboard|--|ß|"},
      // The finer actions.
      {"mouse_down", {{"button", "right"}, {"x", 5}, {"y", 6}}, "mouse|--button=right|--|down|5|6|"},
      {"mouse_up", Json::object(), "mouse|--|up|"},
      {"click", {{"modifiers", {"ctrl", "shift"}}, {"count", 3}}, "click|--count=3|--modifier=ctrl+shift|"},
      {"scroll", {{"direction", "left"}, {"steps", 2}, {"x", 5}, {"y", 6}}, "scroll|--|left|2|5|6|"},
      {"hold_key", {{"keys", "shift"}, {"duration_ms", 500}}, "key|--hold=500|--|shift|"},
      {"cursor_position", Json::object(), "cursor|--json|"},
      {"wait", {{"title", "--Editor"}}, "wait|--title=--Editor|--timeout=10|"},
      {"wait", {{"element", {{"name", "Soon"}}}}, "find|--name=Soon|--json|"},
      {"zoom", {{"x", 0}, {"y", 0}, {"width", 5}, {"height", 5}}, "screenshot|--json|"},
  };
  for (const std::string machine : {"local", "a"}) {
    SCOPED_TRACE(machine);
    // The log is appended to across servers, so it is emptied before the second machine's round;
    // otherwise runs would still list the first machine's commands.
    write_file(dir / "log", "");
    std::string input = init();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      Json args = cases[i].args;
      // Set on a copy of the arguments, so the same table serves both machines.
      args["machine"] = machine;
      input += call(static_cast<int>(i + 1), cases[i].tool, args);
    }
    const Session s = serve({"--local", "--peer", "a", "--timeout", "7"}, input);
    EXPECT_EQ(s.run.status, 0);
    // A local call is the backend's words alone; for a peer, the node and the deadline go in front
    // of them. The 7 given to --timeout above differs from the default of 60, so this also shows
    // that the option is passed on.
    const std::string prefix = machine == "local" ? "" : "--node|a|--timeout|7|";
    std::vector<std::string> want;
    for (const auto& c : cases) want.push_back(prefix + c.words);
    EXPECT_EQ(runs(), want);  // one machine: in the order asked
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Json a = s.by_id(static_cast<int>(i + 1));
      EXPECT_FALSE(a["result"].value("isError", false)) << a;
      EXPECT_EQ(a["result"]["structuredContent"]["machine"], machine) << a;
    }
    EXPECT_EQ(s.by_id(9)["result"]["structuredContent"]["windows"][0]["title"], "one");
    EXPECT_EQ(s.by_id(13)["result"]["structuredContent"]["text"], "the text");
    EXPECT_EQ(s.by_id(1)["result"]["structuredContent"]["done"], "right click x2 at 10,20");
    // Finds the answer to the first case of a tool, whatever its position. For wait that is the
    // one with a title, so the check on "window" below reads that call and not the wait for an
    // element.
    const auto structured = [&](const std::string& tool) {
      for (std::size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].tool == tool) return s.by_id(static_cast<int>(i + 1))["result"]["structuredContent"];
      }
      return Json();
    };
    EXPECT_EQ(structured("cursor_position")["x"], 3);
    EXPECT_EQ(structured("wait")["window"], "0x00000002");
    EXPECT_EQ(s.by_id(static_cast<int>(cases.size()) - 1)["result"]["structuredContent"]["element"]["id"], "e7");
    EXPECT_EQ(structured("mouse_down")["done"], "right button down at 5,6");
  }
  // A wait for a duration runs nothing, and the machine's next call starts after it.
  write_file(dir / "log", "");
  // The steady clock, since a change of the wall clock during the wait would spoil the
  // measurement. The time includes the server's start, which can only make it longer, so the lower
  // bound holds.
  const auto started = std::chrono::steady_clock::now();
  const Session s = serve({"--local"}, init() + call(1, "wait", {{"duration_ms", 400}}) + call(2, "click", Json::object()));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
  EXPECT_EQ(s.by_id(1)["result"]["structuredContent"]["done"], "waited 400 ms");
  // The wait leaves no entry: it is done in the server, with no run of kelto-drive.
  EXPECT_EQ(runs(), std::vector<std::string>{"click|"});
}

TEST_F(McpServer, BadArgumentsAreRefusedAsTheVersionSaysAndNothingRuns) {
  struct Case {
    std::string tool;
    Json args;
    std::string says;
  };
  // Each case breaks one rule, and its text is a part of the message that names the argument or
  // the rule. They cover the schema's types, ranges, choices and lengths, and also rules between
  // arguments that go beyond a single property, such as x without y.
  const std::vector<Case> cases{
      {"click", {{"x", 10}}, "both x and y"},
      {"click", {{"x", -1}, {"y", 0}}, "arguments.x must be at least 0"},
      {"click", {{"x", "1"}, {"y", 0}}, "arguments.x must be an integer"},
      {"click", {{"x", 1}, {"y", 1}, {"z", 1}}, "no property \"z\""},
      {"move", {{"x", 1}}, "needs \"y\""},
      {"type", {{"text", ""}}, "at least 1 character"},
      {"key", {{"keys", Json::array()}}, "at least 1 item"},
      {"key", {{"keys", {"a", 5}}}, "arguments.keys[1] must be a string"},
      {"scroll", {{"direction", "sideways"}}, "must be one of \"up\", \"down\", \"left\", \"right\""},
      {"focus", Json::object(), "exactly one of window, title, class and element"},
      {"screenshot", {{"max_width", 1.5}}, "must be an integer"},
      {"click", {{"machine", 5}}, "arguments.machine must be a string"},
      {"scroll", {{"direction", "left"}, {"x", 1}}, "both x and y"},
      {"mouse_down", {{"button", "wheel"}}, "must be one of \"left\""},
      {"click", {{"modifiers", {"hyper"}}}, "arguments.modifiers[0] must be one of"},
      {"hold_key", {{"keys", "shift"}, {"duration_ms", 10001}}, "at most 10000"},
      {"wait", Json::object(), "wait takes duration_ms, or one of title, class and element"},
      {"wait", {{"duration_ms", 5}, {"title", "x"}}, "wait takes duration_ms, or one of title, class and element"},
      {"zoom", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 5}}, "arguments.width must be at least 1"},
  };
  for (const std::string version : {"2025-06-18", "2025-11-25"}) {
    SCOPED_TRACE(version);
    std::string input = init(version);
    for (std::size_t i = 0; i < cases.size(); ++i) input += call(static_cast<int>(i + 1), cases[i].tool, cases[i].args);
    // The ping comes after the bad calls and must still get a result, which shows that refusing
    // them does not end the session.
    input += ping(100);
    const Session s = serve({"--local"}, input);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Json a = s.by_id(static_cast<int>(i + 1));
      // The same refusal takes two forms. Under 2025-06-18 it is a protocol error with code
      // -32602; under 2025-11-25 it is a tool result with isError set and the message as its text.
      // A result that is not marked as an error yields an empty message, which matches no case and
      // so fails.
      const std::string message =
          version == "2025-06-18" ? a["error"].value("message", "") : (a["result"]["isError"] == true ? text_of(a) : "");
      if (version == "2025-06-18") {
        EXPECT_EQ(a["error"]["code"], -32602) << a;
      }
      EXPECT_NE(message.find(cases[i].says), std::string::npos) << cases[i].tool << ": " << a;
    }
    EXPECT_TRUE(s.by_id(100).contains("result"));
    EXPECT_TRUE(runs().empty());
  }
}

TEST_F(McpServer, MachinesThatWereNotAllowedAreRefused) {
  // The server may drive one machine, a. The first call names a peer that is known but was not
  // allowed, the second the local machine without --local, and the third names none and so means
  // a.
  const Session s = serve({"--peer", "a"}, init() + call(1, "click", {{"machine", "b"}}) +
                                               call(2, "click", {{"machine", "local"}}) + call(3, "click", Json::object()));
  for (const int id : {1, 2}) {
    const Json a = s.by_id(id);
    EXPECT_EQ(a["result"]["isError"], true) << a;
    EXPECT_NE(text_of(a).find("is not allowed: this server drives a only"), std::string::npos) << a;
  }
  // The one machine allowed is the one meant.
  EXPECT_FALSE(s.by_id(3)["result"].value("isError", false));
  // One run for three calls: the refused ones never reach the backend. The 60 is the deadline a
  // peer is given when --timeout is not set.
  EXPECT_EQ(runs(), std::vector<std::string>{"--node|a|--timeout|60|click|"});
}

TEST_F(McpServer, StartsOnlyWithSomethingToDriveThatTheUserAllowed) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  // Besides a missing or unknown machine and bad options, this covers a peer named "local"
  // together with --local: both would go by the same name, and a call could not tell which was
  // meant.
  for (const Case& c : {Case{{}, "nothing to drive"}, Case{{"--peer", "ghost"}, "ghost"},
                        Case{{"--peer", "local", "--local"}, "peer called \"local\""},
                        Case{{"--local", "--jobs", "0"}, "--jobs takes a whole number from 1 to 64"},
                        Case{{"--local", "--timeout", "x"}, "--timeout"}, Case{{"--remote"}, "unknown argument"}}) {
    // No input: a server that refuses to start reads none, and writing to it could meet its end.
    const Session s = serve(c.args, "");
    // Status 2 with nothing on standard output: a client reads that stream as protocol messages,
    // so the reason for refusing goes to standard error.
    EXPECT_EQ(s.run.status, 2);
    EXPECT_TRUE(s.run.out.empty()) << s.run.out;
    EXPECT_NE(s.run.err.find(c.says), std::string::npos) << s.run.err;
  }
}

TEST_F(McpServer, AFailedOrStuckRunIsAToolErrorAndTheServerGoesOn) {
  const auto started = std::chrono::steady_clock::now();
  // One machine takes its calls in turn, so the click and the last key can start only once the
  // hanging run has been stopped. Their answers show that a run stopped by the deadline does not
  // block the machine.
  const Session s = serve({"--local", "--timeout", "1"}, init() + call(1, "key", {{"keys", {"Fail"}}}) +
                                                             call(2, "key", {{"keys", {"Hang"}}}) +
                                                             call(3, "click", Json::object()) + ping(4) +
                                                             call(5, "key", {{"keys", {"Signed"}}}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_EQ(s.run.status, 0);
  const Json failed = s.by_id(1);
  EXPECT_EQ(failed["result"]["isError"], true);
  // The text is what the program wrote to standard error, without its newline, followed by the
  // exit status.
  EXPECT_EQ(text_of(failed), "lin-quorl: unknown key name \"Fail\" (exit status 2)");
  const Json stuck = s.by_id(2);
  EXPECT_EQ(stuck["result"]["isError"], true);
  EXPECT_EQ(text_of(stuck), "no answer from local within 1 s: the call was stopped");
  EXPECT_FALSE(s.by_id(3)["result"].value("isError", false));
  EXPECT_TRUE(s.by_id(4).contains("result"));
  EXPECT_NE(s.run.err.find("key on local"), std::string::npos) << s.run.err;
  // The exec log's line, with its signature, goes to standard error; the result has the
  // program's own message.
  EXPECT_EQ(text_of(s.by_id(5)), "lin-quorl: unknown key name \"Signed\" (exit status 2)");
  // The line break in front is part of the check: the exec log's line has to start a line of its
  // own on standard error.
  EXPECT_NE(s.run.err.find("\nkelto-exec: node=\"a\" host=\"a.example\" exit=2"), std::string::npos) << s.run.err;
}

// A NUL character cannot be passed to any program: an argument that holds one is refused,
// named, whatever the version, and nothing runs (the backend would get the text before it).
TEST_F(McpServer, AnArgumentHoldingNulIsRefusedByName) {
  struct Case {
    std::string tool;
    Json args;
    std::string names;
  };
  // The lengths are given because a string made from a bare literal would end at its first NUL:
  // "pass", the NUL and "word" make 9 characters. The key case has its NUL in the second item, so
  // the message has to count from 0 and say keys[1].
  const std::vector<Case> cases{
      {"set_text", {{"element", "e1"}, {"text", std::string("pass\0word", 9)}}, "arguments.text"},
      {"type", {{"text", std::string("a\0b", 3)}}, "arguments.text"},
      {"key", {{"keys", {"a", std::string("b\0", 2)}}}, "arguments.keys[1]"},
      {"focus", {{"title", std::string("\0", 1)}}, "arguments.title"},
  };
  for (const std::string version : {"2025-06-18", "2025-11-25"}) {
    SCOPED_TRACE(version);
    std::string input = init(version);
    for (std::size_t i = 0; i < cases.size(); ++i) input += call(static_cast<int>(i + 1), cases[i].tool, cases[i].args);
    const Session s = serve({"--local"}, input);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Json a = s.by_id(static_cast<int>(i + 1));
      // A tool error under both versions, unlike the other bad arguments, which 2025-06-18 reports
      // as protocol errors.
      EXPECT_EQ(a["result"]["isError"], true) << a;
      EXPECT_NE(text_of(a).find(cases[i].names + " holds a NUL character (U+0000)"), std::string::npos) << a;
    }
    EXPECT_TRUE(runs().empty()) << read_file(dir / "log");
  }
}

// Once the client has gone (standard input closed, and nobody reads standard output), the calls
// still waiting are not run: only the one that had started finishes.
TEST_F(McpServer, CallsWaitingWhenTheClientHasGoneAreNotRun) {
  // The test writes to in[1] and the server reads in[0]; out goes the other way. Close-on-exec
  // matters: dup2 gives the server its standard streams without that flag, and the original ends
  // vanish at exec. If the server kept a copy of in[1], its own input would never come to an end.
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t server = ::fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    // Standard error goes to a file, because the test closes the server's output pipe and still
    // has to read what the server says about the calls it drops.
    const int err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, STDERR_FILENO);
    ::setenv("KELTO_PEERS", (dir / "peers.json").c_str(), 1);
    ::setenv("FAKE_LOG", (dir / "log").c_str(), 1);
    const std::string program = dir / "bin/kelto-mcp";
    ::execl(program.c_str(), program.c_str(), "--local", "--jobs", "1", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string request = init() + call(1, "move", {{"x", 1}, {"y", 2}});
  for (int id = 2; id <= 5; ++id) request += call(id, "click", Json::object());
  ASSERT_EQ(::write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // The move (0.3 s) has started; the clicks wait behind it.
  for (int i = 0; i < 200 && runs().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Shows that the move has started and no click has, so whatever the log gains after the pipes
  // are closed was run without a client.
  ASSERT_EQ(runs(), std::vector<std::string>{"move|--|1|2|"});
  ::close(out[0]);
  ::close(in[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(server, &status, 0), server);
  // Ended by itself, not by a signal: writing the move's answer to a pipe nobody reads would raise
  // SIGPIPE, and by default that ends the process.
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(runs(), std::vector<std::string>{"move|--|1|2|"});
  EXPECT_NE(read_file(dir / "err").find("the calls still waiting are not run"), std::string::npos) << read_file(dir / "err");
}

// Told to stop (SIGTERM, as a client that gives up does), the server ends the runs still going,
// with what they started, and ends as the signal says.
TEST_F(McpServer, ASignalThatEndsTheServerEndsItsRuns) {
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  const pid_t server = ::fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    ::dup2(in[0], STDIN_FILENO);
    // The answers and the log of this server are not looked at, so both streams are thrown away; a
    // pipe that nobody emptied could fill up and hold the server back.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::setenv("KELTO_PEERS", (dir / "peers.json").c_str(), 1);
    ::setenv("FAKE_LOG", (dir / "log").c_str(), 1);
    const std::string program = dir / "bin/kelto-mcp";
    ::execl(program.c_str(), program.c_str(), "--local", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  // The run must still be going when the signal arrives: Hang logs its shell's process id and then
  // sleeps for 30 s, far longer than the test takes to find it.
  const std::string request = init() + call(1, "key", {{"keys", {"Hang"}}});
  ASSERT_EQ(::write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // The run's shell, once it has started its sleep.
  pid_t run = 0;
  // Looks up to 200 times, 50 ms apart, about 10 s in all, and stops as soon as the id is known.
  for (int i = 0; i < 200 && run == 0; ++i) {
    const std::string log = read_file(dir / "log");
    // The line counts only once its newline is there, since a read in the middle of the write
    // could give the first digits of the id, and so another process.
    if (const auto at = log.find("pid|"); at != std::string::npos && log.find('\n', at) != std::string::npos) {
      // Skips the 4 characters of "pid|"; stoi stops at the newline after the number.
      run = std::stoi(log.substr(at + 4));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_GT(run, 0) << read_file(dir / "log");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the sleep has started
  // in[1] is still open at this point, so the signal is what ends the server and not the end of
  // its input.
  ASSERT_EQ(::kill(server, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(server, &status, 0), server);
  ::close(in[1]);
  // The server cleans up and then dies of the signal itself instead of exiting with a status, so
  // its parent can see that it was told to stop.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  // Nothing is left of the run's group: the shell and its sleep (or only their zombies, when
  // whoever adopted them does not reap).
  const auto alive = [&] {
    // Names in /proc that are not processes have no stat text with a parenthesis in it and are
    // skipped, as is a process that ends between the listing and the read.
    for (const auto& name : list_dir("/proc")) {
      const std::string stat = read_file("/proc/" + name + "/stat");
      // The command's name stands in parentheses and may itself hold spaces or a closing
      // parenthesis, so the fields are counted from the last one in the line.
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      long ppid = 0, group = 0;
      // After the name come the state, the parent and the process group. The shell's id is taken
      // as the group's id, which holds as long as the server starts a run as the leader of its own
      // group; the sleep it starts then has the same group.
      if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &group) == 3 && group == run &&
          state != 'Z') {
        return true;
      }
    }
    return false;
  };
  bool gone = false;
  // Processes that were sent a signal take a moment to go, so the check is repeated for about 5 s
  // before it counts as a failure.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !alive();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
}

// Calls to one machine in the order they came, never two at once; calls to different
// machines side by side, never more than --jobs.
TEST_F(McpServer, OneMachineInOrderDifferentMachinesSideBySideWithinTheBound) {
  std::string input = init();
  // The number is the call's id and also its x and y, so each run has words of its own in the log
  // and can be found there again.
  const std::vector<std::pair<std::string, int>> calls{{"a", 1}, {"a", 2}, {"a", 3}, {"b", 4}, {"local", 5}, {"b", 6}};
  for (const auto& [machine, n] : calls) input += call(n, "move", {{"machine", machine}, {"x", n}, {"y", n}});
  const Session s = serve({"--local", "--peer", "a", "--peer", "b", "--jobs", "2"}, input);
  ASSERT_EQ(s.run.status, 0) << s.run.err;
  struct Span {
    long long start = 0, end = 0;
  };
  // The key is the command with its node words. Two runs with the same words would share an entry
  // and overwrite each other's times, and the check on the size below would then fail.
  std::map<std::string, Span> spans;  // by the run's words
  std::istringstream lines(read_file(dir / "log"));
  for (std::string l; std::getline(lines, l);) {
    // Starting at 6 works for both kinds of line: in "start|" it is the first digit, in "end|" it
    // is already inside the long nanosecond time, so the next bar is the one after the time either
    // way.
    const auto bar = l.find('|', 6);
    // The cut begins after the first bar and may run past the time, but stoll stops at the next
    // bar.
    const long long at = std::stoll(l.substr(l.find('|') + 1, bar));
    (l.starts_with("start") ? spans[l.substr(bar + 1)].start : spans[l.substr(bar + 1)].end) = at;
  }
  ASSERT_EQ(spans.size(), calls.size());
  const auto span = [&](const std::string& machine, int n) {
    const std::string node = machine == "local" ? "" : "--node|" + machine + "|--timeout|60|";
    return spans.at(node + "move|--|" + std::to_string(n) + "|" + std::to_string(n) + "|");
  };
  EXPECT_LE(span("a", 1).end, span("a", 2).start);
  EXPECT_LE(span("a", 2).end, span("a", 3).start);
  EXPECT_LE(span("b", 4).end, span("b", 6).start);
  int most = 0;
  bool side_by_side = false;
  // The number of runs under way rises only when one starts, so its highest value is found at a
  // start. For each start, count the runs under way at that instant, the one that starts included.
  for (const auto& [_, x] : spans) {
    int at_once = 0;
    for (const auto& [__, y] : spans) at_once += y.start <= x.start && x.start < y.end;
    // The end is left out of the span, so a run that begins at the very instant another ends is
    // not counted as beside it.
    most = std::max(most, at_once);
    side_by_side = side_by_side || at_once > 1;
  }
  EXPECT_LE(most, 2);
  EXPECT_TRUE(side_by_side);
}

// --- screenshots --------------------------------------------------------------------------

std::string encode_png(std::uint32_t w, std::uint32_t h, const std::vector<unsigned char>& rgb) {
  // libpng's simplified interface wants the struct zeroed and its version set before use.
  // PNG_FORMAT_RGB means three bytes a pixel, so rgb has to hold w * h * 3 bytes, row after row
  // with no padding (the row stride of 0 below).
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // A macro that takes the address of image and size itself, hence no & here. It gives the room
  // needed, the next call writes into it and sets size to what it used, and the string is then cut
  // to that.
  EXPECT_TRUE(png_image_write_get_memory_size(image, size, 0, rgb.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgb.data(), 0, nullptr));
  out.resize(size);
  return out;
}

// Gives an empty vector when the bytes are not a readable PNG, and leaves w and h as they were, so
// a caller should look at the pixels or start w and h at 0.
std::vector<unsigned char> decode_png(const std::string& bytes, std::uint32_t& w, std::uint32_t& h) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
  // Set between the two reads: PNG_IMAGE_SIZE works from the format, and the second read converts
  // the pixels to it, whatever the file itself holds.
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return {};
  w = image.width;
  h = image.height;
  return rgb;
}

TEST(PngScale, EachNewPixelIsTheAverageOfThoseItCovers) {
  // Four grey columns, two rows: two columns each become one.
  std::vector<unsigned char> rgb;
  for (int row = 0; row < 2; ++row) {
    for (const unsigned char v : {0, 100, 200, 250}) rgb.insert(rgb.end(), {v, v, v});
  }
  // png_size takes the encoded bytes and gives the image that scale_to_width works on; bytes that
  // are not a PNG are an error, as the last line of the test checks.
  auto png = mcp::png_size(encode_png(4, 2, rgb));
  ASSERT_TRUE(png.has_value()) << png.error();
  auto scaled = mcp::scale_to_width(*png, 2);
  ASSERT_TRUE(scaled.has_value()) << scaled.error();
  std::uint32_t w = 0, h = 0;
  const auto out = decode_png(scaled->bytes, w, h);
  EXPECT_EQ(w, 2u);
  EXPECT_EQ(h, 1u);
  EXPECT_EQ(scaled->width, 2u);
  EXPECT_EQ(scaled->height, 1u);
  // Worked out: the left pixel covers 0 and 100 in both rows, 200 / 4 = 50; the right one covers
  // 200 and 250, 900 / 4 = 225. Taking the nearest pixel instead would give one of the four values
  // themselves.
  EXPECT_EQ(out, (std::vector<unsigned char>{50, 50, 50, 225, 225, 225}));
  // Narrow enough already: the very same bytes.
  auto same = mcp::scale_to_width(*png, 4);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->bytes, png->bytes);
  EXPECT_FALSE(mcp::png_size("GIF89a not a png at all").has_value());
}

TEST_F(McpServer, AScreenshotIsAnImageScaledDownOnRequestWithItsScale) {
  // 100x50: the left half red, the right half blue.
  std::vector<unsigned char> rgb;
  for (int y = 0; y < 50; ++y) {
    for (int x = 0; x < 100; ++x) rgb.insert(rgb.end(), {static_cast<unsigned char>(x < 50 ? 255 : 0), 0,
                                                         static_cast<unsigned char>(x < 50 ? 0 : 255)});
  }
  const std::string png = encode_png(100, 50, rgb);
  write_file(dir / "shot.json",
             Json{{"width", 100}, {"height", 50}, {"png_base64", exec::drive_auth::armor_encode(png)}}.dump() + "\n");
  // The zooms try the three places a region can have: within the screen, across its right and
  // lower edge, and just past it, as x 100 is the first column outside a screen whose columns are
  // 0 to 99.
  const Session s = serve({"--local"}, init() + call(1, "screenshot", {{"max_width", 40}}) +
                                           call(2, "screenshot", {{"window", "0x01"}}) +
                                           call(3, "zoom", {{"x", 40}, {"y", 10}, {"width", 20}, {"height", 20}}) +
                                           call(4, "zoom", {{"x", 60}, {"y", 10}, {"width", 100}, {"height", 100},
                                                            {"max_width", 20}}) +
                                           call(5, "zoom", {{"x", 100}, {"y", 0}, {"width", 5}, {"height", 5}}));
  const Json scaled = s.by_id(1)["result"];
  ASSERT_FALSE(scaled.value("isError", false)) << scaled;
  EXPECT_EQ(scaled["content"][0]["type"], "image");
  EXPECT_EQ(scaled["content"][0]["mimeType"], "image/png");
  auto bytes = exec::drive_auth::base64_decode(scaled["content"][0]["data"].get<std::string>());
  ASSERT_TRUE(bytes.has_value());
  std::uint32_t w = 0, h = 0;
  const auto out = decode_png(*bytes, w, h);
  EXPECT_EQ(w, 40u);
  EXPECT_EQ(h, 20u);
  ASSERT_EQ(out.size(), 40u * 20 * 3);
  // The first pixel is red and the last one blue: the halves have kept their sides and the colour
  // channels their order.
  EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + 3), (std::vector<unsigned char>{255, 0, 0}));
  EXPECT_EQ(std::vector<unsigned char>(out.end() - 3, out.end()), (std::vector<unsigned char>{0, 0, 255}));
  // 40 of 100 columns make a scale of 0.4, and 50 rows become 20. The whole object is compared, so
  // a field added to the result has to be added here.
  EXPECT_EQ(scaled["structuredContent"],
            (Json{{"machine", "local"}, {"width", 40}, {"height", 20}, {"original_width", 100},
                  {"original_height", 50}, {"scale", 0.4}}));
  EXPECT_NE(scaled["content"][1]["text"].get<std::string>().find("(x / 0.400000, y / 0.400000) on the screen"),
            std::string::npos);
  // Without max_width, the backend's PNG as it came.
  const Json whole = s.by_id(2)["result"];
  EXPECT_EQ(exec::drive_auth::base64_decode(whole["content"][0]["data"].get<std::string>()).value_or(""), png);
  EXPECT_EQ(whole["structuredContent"]["scale"], 1.0);
  // zoom: the region at full resolution (its left half red, its right half blue), clipped to the
  // screen, scaled when asked; the structured result maps it back.
  const Json zoomed = s.by_id(3)["result"];
  ASSERT_FALSE(zoomed.value("isError", false)) << zoomed;
  auto zbytes = exec::drive_auth::base64_decode(zoomed["content"][0]["data"].get<std::string>());
  ASSERT_TRUE(zbytes.has_value());
  const auto region = decode_png(*zbytes, w, h);
  ASSERT_EQ(std::pair(w, h), std::pair(20u, 20u));
  // The region begins at x 40 and the colours change at x 50, which is its column 10. Column 9 is
  // still red and column 10 already blue, so a crop that was off by one column would show.
  EXPECT_EQ(std::vector<unsigned char>(region.begin() + 9 * 3, region.begin() + 10 * 3), (std::vector<unsigned char>{255, 0, 0}));
  EXPECT_EQ(std::vector<unsigned char>(region.begin() + 10 * 3, region.begin() + 11 * 3), (std::vector<unsigned char>{0, 0, 255}));
  EXPECT_EQ(zoomed["structuredContent"], (Json{{"machine", "local"}, {"x", 40}, {"y", 10}, {"width", 20}, {"height", 20},
                                               {"scale", 1.0}, {"image_width", 20}, {"image_height", 20}}));
  // From x 60, 40 columns are left of the 100 and from y 10, 40 rows of the 50, so the region is
  // cut to 40x40. With max_width 20 the scale is 20 / 40 = 0.5. The width and height here are the
  // region's on the screen, not the image's.
  const Json clipped = s.by_id(4)["result"]["structuredContent"];
  EXPECT_EQ(clipped["width"], 40);
  EXPECT_EQ(clipped["height"], 40);
  EXPECT_EQ(clipped["scale"], 0.5);
  EXPECT_EQ(s.by_id(5)["result"]["isError"], true);
  EXPECT_NE(text_of(s.by_id(5)).find("outside the 100x50 screen"), std::string::npos) << s.by_id(5);
  // A zoom asks the backend for the whole screen and cuts the region out in the server, so its
  // command does not name the region. The refused zoom has a run too, because the screen's size is
  // known only from the image.
  EXPECT_EQ(runs(), (std::vector<std::string>{"screenshot|--json|", "screenshot|--json|--window=0x01|", "screenshot|--json|",
                                              "screenshot|--json|", "screenshot|--json|"}));
}

TEST_F(McpServer, MachinesListsWhatIsAllowedAndTheDoctorsReports) {
  const Session s = serve({"--local", "--peer", "b"},
                          init() + call(1, "machines", Json::object()) + call(2, "machines", {{"doctor", true}}));
  // Without doctor the list comes from the server's own arguments: no report is in it and no
  // machine is asked, which is why the two runs below both belong to the second call.
  EXPECT_EQ(s.by_id(1)["result"]["structuredContent"],
            (Json{{"machines", {{{"name", "local"}, {"kind", "local"}}, {{"name", "b"}, {"kind", "peer"}}}}}));
  const Json doctor = s.by_id(2)["result"]["structuredContent"]["machines"];
  EXPECT_EQ(doctor[0]["doctor"], (Json{{"ok", true}}));  // status 4 (not operable) still reports
  EXPECT_EQ(doctor[1]["doctor"], (Json{{"ok", true}}));
  EXPECT_EQ(runs(), (std::vector<std::string>{"doctor|--json|", "--node|b|--timeout|60|doctor|--json|"}));
}

}  // namespace
}  // namespace kelto::testing

namespace kelto::testing {
namespace {

// `kelto mcp` reaches the kelto-mcp beside kelto, as `kelto drive` reaches kelto-drive.
TEST(McpDispatch, KeltoMcpIsReachedThroughTheDispatcher) {
  const RunResult help = run({binary_dir() + "/kelto", "mcp", "--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find("usage: kelto mcp [--local] [--peer NAME]..."), std::string::npos) << help.out;
  const RunResult list = run({binary_dir() + "/kelto", "--help"});
  // The two streams are joined because it does not matter here which of them the help goes to.
  EXPECT_NE((list.out + list.err).find("mcp"), std::string::npos) << list.out << list.err;
}

}  // namespace
}  // namespace kelto::testing

namespace kelto::testing {
namespace {

// A runner whose runs wait until the test lets them go, counting the runs that started.
class GatedRunner final : public exec::remote::CommandRunner {
 public:
  // Ignores the command and stands still until open is called, so a test can hold the server with
  // a call under way for as long as it needs. The empty output it then returns is enough for a
  // click, which needs no answer from the backend.
  std::expected<exec::remote::RawOutput, exec::remote::RemoteExecError> run(const std::string&,
                                                                           const std::vector<std::string>&,
                                                                           exec::remote::Duration) override {
    std::unique_lock lock(mutex_);
    ++started_;
    // Both kinds of waiter, the test in wait_started and the runs held below, share this one
    // condition variable, hence notify_all: waking just one might wake the wrong one.
    changed_.notify_all();
    // Waiting gives up the mutex, without which neither wait_started nor open could ever take it.
    changed_.wait(lock, [&] { return open_; });
    return exec::remote::RawOutput{};
  }
  void open() {
    std::lock_guard lock(mutex_);
    // Never set back, so runs that start after this go straight through.
    open_ = true;
    changed_.notify_all();
  }
  void wait_started(int n) {
    std::unique_lock lock(mutex_);
    // Gives up after 10 s without saying so, so a server that starts nothing does not hang the
    // test here.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return started_ >= n; });
  }

 private:
  // Guards started_ and open_, which the server's threads and the test's thread both use.
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  bool open_ = false;
};

// Calls waiting for their turn are bounded: one past the bound is refused at once, and the
// calls that were taken are all answered.
TEST(McpServerQueue, CallsPastTheWaitingBoundAreRefusedAtOnce) {
  // Declared before the server, as lines and its mutex are, so that what the server refers to is
  // destroyed after it.
  GatedRunner runner;
  std::mutex lines_mutex;
  std::vector<Json> lines;
  mcp::ServerConfig config{.drive = "kelto-drive", .machines = {"local"}, .jobs = 1, .max_waiting = 3};
  mcp::Server server(
      config, runner,
      [&](const std::string& l) {
        // Answers come from the thread that runs the calls as well as from handle_line, which
        // answers a refusal on the test's own thread, so the list needs a lock until finish has
        // returned.
        std::lock_guard lock(lines_mutex);
        lines.push_back(Json::parse(l));
      },
      [](const std::string&) {});
  const auto click = [&](int id) { server.handle_line(call(id, "click", Json::object())); };
  click(1);
  runner.wait_started(1);  // running: not waiting
  // Call 1 is running and takes no place in the queue, so 2, 3 and 4 fill the three places and 5
  // is one too many.
  for (int id = 2; id <= 5; ++id) click(id);
  {
    // The gate is still shut, so the one answer there can be is the refusal of 5, given before
    // handle_line returned.
    std::lock_guard lock(lines_mutex);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["id"], 5);
    EXPECT_EQ(lines[0]["result"]["isError"], true);
    EXPECT_NE(lines[0]["result"]["content"][0]["text"].get<std::string>().find("too many calls are waiting (3)"),
              std::string::npos);
  }
  runner.open();
  // Comes after open, since finish waits for the calls that were taken and a held run would never
  // end. Once it has returned nothing more is written, so lines can be read without the lock.
  server.finish();
  std::vector<Json> ids;
  for (const auto& l : lines) ids.push_back(l["id"]);
  EXPECT_EQ(ids, (std::vector<Json>{5, 1, 2, 3, 4}));
}

// What waits is bounded in bytes too: an id longer than an id may be is refused before anything
// else, arguments past their bound are refused, and calls whose bytes together would pass what
// the waiting calls may hold are refused at once; the calls that were taken are all answered.
TEST(McpServerQueue, WaitingCallsAreBoundedInBytes) {
  GatedRunner runner;
  std::mutex lines_mutex;
  std::vector<Json> lines;
  mcp::ServerConfig config{.drive = "kelto-drive", .machines = {"local"}, .jobs = 1, .max_waiting_bytes = 350'000};
  mcp::Server server(
      config, runner,
      [&](const std::string& l) {
        std::lock_guard lock(lines_mutex);
        lines.push_back(Json::parse(l));
      },
      [](const std::string&) {});
  const std::string text(100'000, 'x');
  const auto set_text = [&](const Json& id, const std::string& t) {
    server.handle_line(line({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                             {"params", {{"name", "set_text"}, {"arguments", {{"element", "e1"}, {"text", t}}}}}}));
  };
  server.handle_line(call(1, "click", Json::object()));
  runner.wait_started(1);
  for (int id = 2; id <= 5; ++id) set_text(id, text);  // 100 kB each: the fourth would pass 350 kB
  // The id is measured as JSON: 300 letters and two quotes make the 302 bytes in the message. The
  // answer has a null id, so the overlong one is not sent back.
  set_text(std::string(300, 'i'), "short");
  // The text alone is exactly the 1048576 bytes a call may carry, and the names and quotes around
  // it take the arguments over that.
  set_text(6, std::string(1024 * 1024, 'x'));
  // The refusals come in two forms, a protocol error for the id and a tool result for the sizes,
  // so the message is taken from whichever the answer has. When there is no answer yet the text
  // says so, and the expectation then fails with it.
  const auto refusal = [&](const Json& id) {
    std::lock_guard lock(lines_mutex);
    for (const auto& l : lines) {
      if (l["id"] == id) return l.contains("error") ? l["error"]["message"].get<std::string>()
                                                     : l["result"]["content"][0]["text"].get<std::string>();
    }
    return std::string("no answer");
  };
  // The message is matched up to its first digits: calls 2, 3 and 4 hold 100,000 bytes of text
  // each and a little more around it, so the exact number depends on how the server counts.
  EXPECT_NE(refusal(5).find("the calls waiting hold 300"), std::string::npos) << refusal(5);
  EXPECT_NE(refusal(nullptr).find("an id of 302 bytes is longer than the 256"), std::string::npos) << refusal(nullptr);
  EXPECT_NE(refusal(6).find("bytes are more than the 1048576 bytes a call may carry"), std::string::npos)
      << refusal(6);
  runner.open();
  server.finish();
  std::vector<Json> ids;
  for (const auto& l : lines) ids.push_back(l["id"]);
  // The three refusals come first, in the order they were made while the gate was shut; then the
  // calls that were taken, in the order they came.
  EXPECT_EQ(ids, (std::vector<Json>{5, nullptr, 6, 1, 2, 3, 4}));
}

// A call cancelled while it waits is dropped without an answer; the one running goes on.
TEST(McpServerQueue, ACancelledCallThatWaitsIsDropped) {
  GatedRunner runner;
  std::vector<Json> lines;
  mcp::ServerConfig config{.drive = "kelto-drive", .machines = {"local"}, .jobs = 1};
  mcp::Server server(config, runner, [&](const std::string& l) { lines.push_back(Json::parse(l)); },
                     [](const std::string&) {});
  for (int id = 1; id <= 3; ++id) server.handle_line(call(id, "click", Json::object()));
  // Call 1 has to be running before the cancellations are sent; if it were still waiting it would
  // be dropped like call 2.
  runner.wait_started(1);
  for (const int id : {1, 2}) {
    server.handle_line(line({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"},
                             {"params", {{"requestId", id}, {"reason", "no longer needed"}}}}));
  }
  runner.open();
  server.finish();
  std::vector<Json> ids;
  for (const auto& l : lines) ids.push_back(l["id"]);
  // Call 1 is answered although it was cancelled too, because it was already running; 2 leaves no
  // answer at all, and 3 moves up and runs as usual.
  EXPECT_EQ(ids, (std::vector<Json>{1, 3}));
}

}  // namespace
}  // namespace kelto::testing
