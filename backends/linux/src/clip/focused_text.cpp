#include "clip/focused_text.hpp"

#include <string>

#include "atspi/client.hpp"

namespace kelto::lin_quorl::clip {

namespace {

// How deep the focused widget may sit in its window.
constexpr int kMaxDepth = 64;

class FocusedText final : public PasteWitness {
 public:
  FocusedText(std::unique_ptr<atspi::Client> client, atspi::App app, atspi::Ref ref, std::string before)
      : client_(std::move(client)), app_(std::move(app)), ref_(std::move(ref)), before_(std::move(before)) {}

  std::optional<bool> changed() override {
    auto now = client_->walk(app_, {ref_}, 0, atspi::kText);
    if (!now || now->empty() || !now->front().text) return std::nullopt;
    return *now->front().text != before_;
  }

 private:
  std::unique_ptr<atspi::Client> client_;
  atspi::App app_;
  atspi::Ref ref_;
  std::string before_;
};

}  // namespace

std::unique_ptr<PasteWitness> focused_text(std::chrono::milliseconds deadline) {
  auto client = atspi::Client::open(deadline);
  if (!client) return nullptr;
  auto apps = (*client)->apps();
  if (!apps) return nullptr;
  for (const auto& app : *apps) {
    auto frames = (*client)->walk(app, {app.root}, 1, atspi::kRole | atspi::kStates);
    if (!frames) continue;
    for (std::size_t i = 1; i < frames->size(); ++i) {
      const atspi::Node& f = (*frames)[i];
      if (!f.has(atspi::Active)) continue;
      auto nodes = (*client)->walk(app, {f.ref}, kMaxDepth, atspi::kRole | atspi::kStates);
      if (!nodes) return nullptr;
      for (const auto& n : *nodes) {
        if (!n.has(atspi::Focused) || !n.has(atspi::Editable)) continue;
        // A terminal shows what its program echoes, and a password prompt echoes nothing.
        if (n.role == "terminal") return nullptr;
        auto text = (*client)->walk(app, {n.ref}, 0, atspi::kText);
        if (!text || text->empty() || !text->front().text) return nullptr;
        return std::make_unique<FocusedText>(std::move(*client), app, n.ref, *text->front().text);
      }
      return nullptr;  // the active frame has no focused editable widget on the bus
    }
  }
  return nullptr;
}

}  // namespace kelto::lin_quorl::clip
