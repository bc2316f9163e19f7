#pragma once
// Which of KWin's keyboard layouts is in use, asked on the session bus (org.kde.keyboard): a
// Wayland client learns the active group only while a surface of its own has the focus, which a
// program that types for others never has.

#include <chrono>
#include <cstdint>
#include <optional>

namespace kelto::lin_quorl::kde {

// The index of the active layout (the keymap's group); none when KWin does not say in `timeout`.
std::optional<std::uint32_t> active_layout(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

}  // namespace kelto::lin_quorl::kde
