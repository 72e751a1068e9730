// The default window icon, computed at compile time into a constant table: a rounded blue square
// with a white "V".
#include <array>
#include <cstdint>
#include <span>

#include "shell/context.hpp"

namespace velt::shell {

namespace {

constexpr int k_n = k_icon_size;

constexpr bool inside_rounded_square(int x, int y) {
    constexpr int r = 6;
    const int cx = x < r ? r : (x > k_n - 1 - r ? k_n - 1 - r : x);
    const int cy = y < r ? r : (y > k_n - 1 - r ? k_n - 1 - r : y);
    const int dx = x - cx, dy = y - cy;
    return dx * dx + dy * dy <= r * r;
}

// Distance test to the two strokes of the "V": (8,7)-(16,25) and (24,7)-(16,25).
constexpr bool on_stroke(int x, int y, int x0, int y0, int x1, int y1) {
    const int vx = x1 - x0, vy = y1 - y0, wx = x - x0, wy = y - y0;
    const int len2 = vx * vx + vy * vy;
    const int t = wx * vx + wy * vy;
    if (t < 0 || t > len2) return false;
    const int cross = wx * vy - wy * vx;
    return cross * cross <= 4 * len2;  // within 2 px of the line
}

constexpr std::array<std::uint8_t, k_n * k_n * 4> make_icon() {
    std::array<std::uint8_t, k_n * k_n * 4> px{};
    for (int y = 0; y < k_n; ++y) {
        for (int x = 0; x < k_n; ++x) {
            auto* p = &px[static_cast<std::size_t>((y * k_n + x) * 4)];
            if (!inside_rounded_square(x, y)) continue;  // transparent
            const bool v = on_stroke(x, y, 8, 7, 16, 25) || on_stroke(x, y, 24, 7, 16, 25);
            p[0] = v ? 0xFF : 0x25;
            p[1] = v ? 0xFF : 0x63;
            p[2] = v ? 0xFF : 0xEB;
            p[3] = 0xFF;
        }
    }
    return px;
}

constexpr std::array<std::uint8_t, k_n * k_n * 4> k_icon = make_icon();

}  // namespace

std::span<const std::uint8_t> default_icon_rgba() { return k_icon; }

}  // namespace velt::shell
