#pragma once
// KWin's clipboard, through wlroots' data control (zwlr_data_control_manager_v1, which KWin
// offers to every client): what it holds, offering a text of this command's and answering each
// request for it within a deadline, emptying it. It keeps no copy of its own: Plasma's clipboard
// manager (Klipper) copies each text offered, and offers its copy once this command has gone;
// without one the clipboard is empty once its owner has gone.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clip/paste.hpp"

struct wl_display;
struct wl_registry;
struct wl_seat;
struct zwlr_data_control_manager_v1;
struct zwlr_data_control_device_v1;
struct zwlr_data_control_source_v1;
struct zwlr_data_control_offer_v1;

namespace kelto::lin_quorl::kde {

// The global, by name.
inline constexpr const char* kDataControl = "zwlr_data_control_manager_v1";

// Whether Plasma's clipboard manager (Klipper, org.kde.klipper on the session bus) runs, asked
// within `timeout`: it asks for every text offered, soon after.
bool clipboard_manager_runs(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

class DataControl final : public clip::Clipboard {
 public:
  // Takes the seat's data control device on `display`, a connection to KWin that the caller
  // keeps open for longer than this (events of either are dispatched by both); unavailable when
  // KWin offers none.
  static clip::Result<std::unique_ptr<DataControl>> open(wl_display* display);
  ~DataControl() override;
  DataControl(const DataControl&) = delete;
  DataControl& operator=(const DataControl&) = delete;

  clip::Result<clip::Held> read() override;
  clip::Result<void> offer() override;
  clip::Result<void> clear() override;
  clip::Result<void> release() override;
  int answer(std::string_view text) override;

  // Called by the listeners.
  void announce(std::uint32_t name, const char* interface, std::uint32_t version);
  void offered(zwlr_data_control_offer_v1* offer);
  void offer_type(zwlr_data_control_offer_v1* offer, const char* mime);
  void selection(zwlr_data_control_offer_v1* offer);
  void send(zwlr_data_control_source_v1* source, int fd);
  void cancelled(zwlr_data_control_source_v1* source);
  void finished() { finished_ = true; }

 private:
  struct Offer {
    zwlr_data_control_offer_v1* proxy = nullptr;
    std::string text_type;  // the best text type it has; empty when it has none
    bool any_type = false;
  };
  DataControl() = default;
  // Sends what is queued and dispatches what has come, waiting at most `timeout` for KWin's
  // answer to a round trip when `round_trip`.
  clip::Result<void> pump(bool round_trip, std::chrono::milliseconds timeout);
  void drop_source();
  std::string failure_text() const;

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwlr_data_control_manager_v1* manager_ = nullptr;
  zwlr_data_control_device_v1* device_ = nullptr;
  zwlr_data_control_source_v1* source_ = nullptr;
  std::vector<Offer> offers_;          // introduced, not yet the selection or dropped
  Offer current_;                      // the selection's offer; no proxy when nothing holds it
  std::vector<int> pending_;           // the requests for the offered text: where to write it
  bool finished_ = false;
};

}  // namespace kelto::lin_quorl::kde
