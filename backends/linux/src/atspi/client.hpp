#pragma once
// A client of the accessibility bus (AT-SPI): the applications registered on it and their
// elements, read with many calls in flight at once. Each application has its own deadline for
// the whole run, so that one that hangs or is stopped costs at most that deadline, is left out
// from then on, and never uses up the others' time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/failure.hpp"

namespace kelto::lin_quorl::atspi {

// An object on the bus: the application's connection and the object's path.
struct Ref {
  std::string bus, path;
};

// An element's id as the commands print it: the connection, then the path (":1.42/org/a11y/…").
std::string element_id(const Ref& r);
// The object an id names; none when it is not of that form.
std::optional<Ref> parse_element_id(std::string_view id);

// States, by the bus's numbering.
enum State : unsigned {
  Active = 1, Checked = 4, Defunct = 6, Editable = 7, Enabled = 8, Focused = 12, Selected = 23,
  Showing = 25, Visible = 30, ManagesDescendants = 31,
};

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  bool relative = false;  // to its window, where the session could not tell the window's origin
};

// One element, as much of it as the walk was asked for.
struct Node {
  Ref ref;
  long parent = -1;  // index in the walk; -1 for a root
  int depth = 0;
  std::vector<std::size_t> children;
  std::string name, role;
  std::uint64_t states = 0;
  std::optional<Box> box;
  std::vector<std::string> actions;
  std::optional<std::string> text;  // of its Text interface, when asked and offered
  bool has(State s) const { return (states >> s) & 1u; }
};

// One application on the bus.
struct App {
  Ref root;
  std::string name;     // as it names itself on the bus
  long pid = -1;
  std::string command;  // /proc/<pid>/comm
  std::string toolkit, version;
  // For messages: "probe_app.py (pid 123)".
  std::string label() const;
  // Whether `want` names it: part of its name or its command, ignoring case.
  bool named(std::string_view want) const;
};

// Which applications a listing is of; all of them by default.
struct Choice {
  std::optional<std::string> named;  // those that App::named says `named` names
  std::optional<long> pid;           // those of this process
  std::optional<std::string> bus;    // the one on this connection
};

// An application left out of a run, and why ("did not answer within 3 s").
struct LeftOut {
  App app;
  std::string why;
};

// What a walk fetches beyond the shape of the tree.
enum Fields : unsigned { kName = 1, kRole = 2, kStates = 4, kBox = 8, kActions = 16, kText = 32 };

class Client {
 public:
  // Reaches the accessibility bus through the session bus (starting its launcher when needed).
  // With `cached`, walks take what they can from each application's own cache of its objects
  // (one call for the whole tree); without, they ask every element.
  static Result<std::unique_ptr<Client>> open(std::chrono::milliseconds deadline, bool cached = true);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The applications registered on the bus that `choice` takes, named; with their toolkit when
  // `toolkit`. Only those are asked anything. One that does not answer within its deadline is
  // left out; so is, with `choice.named`, one that has not answered shortly after one that it
  // names has, unless its command is named too.
  Result<std::vector<App>> apps(bool toolkit = false, const Choice& choice = {});
  // The application that owns `r`; Fail "no such element" when none does.
  Result<App> app_of(const Ref& r);
  // The applications left out so far, each once, in the order it happened; a walk of one of
  // them fails at once.
  const std::vector<LeftOut>& left_out() const;
  bool is_left_out(const App& app) const;
  // The elements under `roots` (themselves included, depth 0) down to `max_depth`, breadth
  // first, with `fields`. Elements that vanish during the walk are left out. The shape, names,
  // roles and states come from the application's cache where it holds them whole, else from
  // each element: the result is the same either way.
  Result<std::vector<Node>> walk(const App& app, const std::vector<Ref>& roots, int max_depth, unsigned fields);
  // One element with `fields`; Fail "no such element" when it is gone.
  Result<Node> element(const App& app, const Ref& r, unsigned fields);

  Result<bool> do_action(const App& app, const Ref& r, int index);
  Result<bool> set_text(const App& app, const Ref& r, const std::string& text);
  Result<bool> grab_focus(const App& app, const Ref& r);

  // Whether accessibility is switched on for toolkits that ask (org.a11y.Status IsEnabled).
  Result<bool> enabled();
  std::string address() const;

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelto::lin_quorl::atspi
