#include "support/png.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace kelto::support {

namespace {

const std::array<std::uint32_t, 256>& crc_table() {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320U ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

std::uint32_t adler32(std::string_view bytes) {
  std::uint32_t a = 1, b = 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    // 5552 bytes is the most that can be summed before b must be reduced.
    const std::size_t end = std::min(bytes.size(), i + 5552);
    for (; i < end; ++i) {
      a += static_cast<unsigned char>(bytes[i]);
      b += a;
    }
    a %= 65521;
    b %= 65521;
  }
  return (b << 16) | a;
}

// Bits into bytes, least significant bit first, as deflate packs them.
class BitWriter {
 public:
  explicit BitWriter(std::string& out) : out_(out) {}
  void bits(std::uint32_t value, int count) {
    acc_ |= static_cast<std::uint64_t>(value) << used_;
    used_ += count;
    while (used_ >= 8) {
      out_.push_back(static_cast<char>(acc_ & 0xff));
      acc_ >>= 8;
      used_ -= 8;
    }
  }
  // A Huffman code, which deflate writes most significant bit first.
  void code(std::uint32_t value, int count) {
    std::uint32_t reversed = 0;
    for (int i = 0; i < count; ++i) reversed |= ((value >> i) & 1U) << (count - 1 - i);
    bits(reversed, count);
  }
  void flush() {
    if (used_ > 0) bits(0, 8 - used_);
  }

 private:
  std::string& out_;
  std::uint64_t acc_ = 0;
  int used_ = 0;
};

void literal(BitWriter& w, unsigned symbol) {
  if (symbol < 144) {
    w.code(0x30 + symbol, 8);
  } else if (symbol < 256) {
    w.code(0x190 + (symbol - 144), 9);
  } else if (symbol < 280) {
    w.code(symbol - 256, 7);
  } else {
    w.code(0xc0 + (symbol - 280), 8);
  }
}

constexpr std::array<unsigned, 29> kLengthBase{3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<int, 29> kLengthExtra{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<unsigned, 30> kDistBase{1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                             33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                             1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<int, 30> kDistExtra{0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

void match(BitWriter& w, unsigned length, unsigned distance) {
  std::size_t l = kLengthBase.size() - 1;
  while (kLengthBase[l] > length) --l;
  literal(w, static_cast<unsigned>(257 + l));
  w.bits(length - kLengthBase[l], kLengthExtra[l]);
  std::size_t d = kDistBase.size() - 1;
  while (kDistBase[d] > distance) --d;
  w.code(static_cast<std::uint32_t>(d), 5);
  w.bits(distance - kDistBase[d], kDistExtra[d]);
}

// One final deflate block with the fixed codes: greedy matches found through a hash of the
// next three bytes, a bounded number of earlier places tried for each.
void deflate_fixed(std::string_view in, std::string& out) {
  constexpr std::size_t kWindow = 32768, kMinMatch = 3, kMaxMatch = 258, kTries = 32;
  constexpr std::size_t kHashBits = 15;
  BitWriter w(out);
  w.bits(1, 1);  // the final block
  w.bits(1, 2);  // fixed Huffman codes
  std::vector<std::int64_t> head(std::size_t{1} << kHashBits, -1);
  std::vector<std::int64_t> prev(kWindow, -1);
  const auto hash = [&](std::size_t i) {
    const std::uint32_t v = static_cast<unsigned char>(in[i]) | static_cast<unsigned char>(in[i + 1]) << 8 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + 2])) << 16;
    return (v * 2654435761U) >> (32 - kHashBits);
  };
  const auto insert = [&](std::size_t i) {
    if (i + kMinMatch > in.size()) return;
    const auto h = hash(i);
    prev[i % kWindow] = head[h];
    head[h] = static_cast<std::int64_t>(i);
  };
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t best = 0, best_dist = 0;
    if (i + kMinMatch <= in.size()) {
      const std::size_t limit = std::min(kMaxMatch, in.size() - i);
      std::int64_t cand = head[hash(i)];
      for (std::size_t tries = 0; cand >= 0 && tries < kTries; ++tries) {
        const auto c = static_cast<std::size_t>(cand);
        if (i - c > kWindow - 1) break;
        std::size_t n = 0;
        while (n < limit && in[c + n] == in[i + n]) ++n;
        if (n > best) {
          best = n;
          best_dist = i - c;
          if (n == limit) break;
        }
        const std::int64_t next = prev[c % kWindow];
        if (next >= cand) break;  // the slot was reused by a later place
        cand = next;
      }
    }
    if (best >= kMinMatch) {
      match(w, static_cast<unsigned>(best), static_cast<unsigned>(best_dist));
      for (std::size_t k = 0; k < best; ++k) insert(i + k);
      i += best;
    } else {
      literal(w, static_cast<unsigned char>(in[i]));
      insert(i);
      ++i;
    }
  }
  literal(w, 256);  // end of block
  w.flush();
}

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void chunk(std::string& out, std::string_view type, std::string_view data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put32(out, crc32(body));
}

}  // namespace

std::uint32_t crc32(std::string_view bytes, std::uint32_t crc) {
  const auto& t = crc_table();
  crc = ~crc;
  for (const char ch : bytes) crc = t[(crc ^ static_cast<unsigned char>(ch)) & 0xff] ^ (crc >> 8);
  return ~crc;
}

std::expected<std::string, std::string> encode_png_rgb(std::uint32_t width, std::uint32_t height,
                                                        std::string_view rgb) {
  if (width == 0 || height == 0) return std::unexpected("an empty picture (" + std::to_string(width) + "x" +
                                                        std::to_string(height) + ") has no PNG form");
  if (width > 0x7fffffffU / 3 || height > 0x7fffffffU) return std::unexpected("the picture is too large for a PNG");
  const std::size_t row = std::size_t{width} * 3;
  if (rgb.size() / row != height || rgb.size() % row != 0) {
    return std::unexpected("the picture's " + std::to_string(rgb.size()) + " bytes are not " + std::to_string(width) +
                           "x" + std::to_string(height) + " RGB pixels");
  }
  // Each row as its difference from the row above (filter 2, "up"): flat screens become zeros.
  std::string filtered;
  filtered.reserve((row + 1) * height);
  for (std::size_t y = 0; y < height; ++y) {
    filtered.push_back(2);
    const char* cur = rgb.data() + y * row;
    if (y == 0) {
      filtered.append(cur, row);
    } else {
      const char* up = cur - row;
      for (std::size_t x = 0; x < row; ++x) filtered.push_back(static_cast<char>(cur[x] - up[x]));
    }
  }
  std::string zlib{'\x78', '\x01'};
  deflate_fixed(filtered, zlib);
  put32(zlib, adler32(filtered));

  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put32(header, width);
  put32(header, height);
  header += std::string{'\x08', '\x02', '\x00', '\x00', '\x00'};  // 8-bit RGB, deflate, no interlace
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", zlib);
  chunk(out, "IEND", "");
  return out;
}

}  // namespace kelto::support
