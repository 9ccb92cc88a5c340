/*
 * Decodes a raw Deflate64 stream held in memory and hands the output to a sink in pieces, and
 * computes the CRC-32 that ZIP uses. Inflater reads one block after another through Bits and
 * decodes symbols with Huffman tables, calling room before it adds output. Bad input and an
 * exceeded limit travel as exceptions, which inflate64 turns into a status. The sink may already
 * have received pieces by then, so its output counts only when the status is ok. The checksum is
 * separate, and inflate64 does not compare it.
 */
#include "server/backup/inflate64.h"

#include <array>

namespace korvani::backup {
namespace {

constexpr int kMaxBits = 15;

struct Corrupt {};
struct TooLarge {};

class Bits {
 public:
  explicit Bits(std::string_view in) : in_(in) {}
  // Takes bits lowest first: from the byte 5, binary 101, need(1) gives 1 and need(2) then gives
  // 2. Bytes are loaded only when required, so fewer than eight bits remain after a call; with
  // counts up to 16, as used here, the shifts stay within 32 bits. A count of 0 gives 0.
  unsigned need(int count) {
    std::uint32_t value = acc_;
    while (held_ < count) {
      if (pos_ >= in_.size()) throw Corrupt{};
      value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in_[pos_++])) << held_;
      held_ += 8;
    }
    acc_ = count >= 32 ? 0 : value >> count;
    held_ -= count;
    return count >= 32 ? value : value & ((1u << count) - 1);
  }
  // The bits held are just the rest of the current byte, so dropping them lands on a byte
  // boundary. This must come before `take`, which reads whole bytes and ignores held bits.
  void align() {
    acc_ = 0;
    held_ = 0;
  }
  std::string_view take(std::size_t n) {
    if (in_.size() - pos_ < n) throw Corrupt{};
    auto s = in_.substr(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
  std::uint32_t acc_ = 0;
  int held_ = 0;
};

// A canonical Huffman code as counts per length and symbols in code order.
struct Huffman {
  std::array<std::uint16_t, kMaxBits + 1> count{};
  std::array<std::uint16_t, 288> symbol{};

  // Fails on an over-subscribed set of lengths; an incomplete one is allowed (single codes).
  void build(const std::uint8_t* lengths, int n) {
    count.fill(0);
    for (int s = 0; s < n; ++s) ++count[lengths[s]];
    // With no symbol in use the table stays empty and decode fails on it, which suits the distance
    // code of a block without matches.
    if (count[0] == n) return;
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
      // `left` is the number of codes still free at this length. Lengths 1, 2, 2 end at 0, a full
      // code; 1, 1, 1 gives 2 - 3 = -1 and fails.
      left = (left << 1) - count[len];
      if (left < 0) throw Corrupt{};
    }
    std::array<std::uint16_t, kMaxBits + 1> offs{};
    // Each offset is where the symbols of that length begin; filling in symbol order then gives
    // the canonical order.
    for (int len = 1; len < kMaxBits; ++len) offs[len + 1] = offs[len] + count[len];
    for (int s = 0; s < n; ++s)
      if (lengths[s] != 0) symbol[offs[lengths[s]]++] = static_cast<std::uint16_t>(s);
  }

  // Reads one bit at a time, highest first, comparing with the first code of each length. For
  // lengths 1, 2, 2 and bits 1, 0: one bit is past the single short code, then code 2 equals the
  // first two-bit code and gives symbol 1.
  int decode(Bits& bits) const {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
      code |= static_cast<int>(bits.need(1));
      int c = count[len];
      if (code - c < first) return symbol[index + (code - first)];
      index += c;
      first += c;
      first <<= 1;
      code <<= 1;
    }
    throw Corrupt{};
  }
};

// The last entry is where Deflate64 differs: base 3 with 16 extra bits, so lengths up to 65538.
// The two last distances reach back 65536 bytes.
constexpr std::uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                        31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                        2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::uint32_t kDistBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                         49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                         2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6,
                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

class Inflater {
 public:
  Inflater(std::string_view in, std::uint64_t limit, const InflateSink& sink) : bits_(in), limit_(limit), sink_(sink) {}

  void run() {
    bool last = false;
    while (!last) {
      last = bits_.need(1) != 0;
      switch (bits_.need(2)) {
        case 0: stored(); break;
        case 1: fixed(); break;
        case 2: dynamic(); break;
        default: throw Corrupt{};
      }
    }
    // The tail goes out here even when it is empty, so a successful run calls the sink at least
    // once.
    sink_(out_);
    out_.clear();
  }

 private:
  // Room for `more` bytes; what lies beyond the window goes to the sink first, so that only
  // the window and one piece are ever held.
  void room(std::uint64_t more) {
    // The limit is tested before the bytes are added, so output past it is never produced.
    if (produced_ + more > limit_) throw TooLarge{};
    produced_ += more;
    if (out_.size() >= kWindow + kPiece) {
      sink_(std::string_view(out_).substr(0, out_.size() - kWindow));
      out_.erase(0, out_.size() - kWindow);
    }
  }

  void stored() {
    bits_.align();
    auto head = bits_.take(4);
    unsigned len = static_cast<unsigned char>(head[0]) | (static_cast<unsigned char>(head[1]) << 8);
    unsigned nlen = static_cast<unsigned char>(head[2]) | (static_cast<unsigned char>(head[3]) << 8);
    // The second number must be the complement of the first: length 5 comes with 0xFFFA.
    if (len != (~nlen & 0xFFFFu)) throw Corrupt{};
    room(len);
    out_.append(bits_.take(len));
  }

  void codes(const Huffman& lit, const Huffman& dist) {
    while (true) {
      int sym = lit.decode(bits_);
      if (sym < 256) {
        room(1);
        out_.push_back(static_cast<char>(sym));
        continue;
      }
      if (sym == 256) return;
      sym -= 257;
      // 286 and 287 have codes in the fixed table but no meaning, so they are refused.
      if (sym >= 29) throw Corrupt{};
      std::uint64_t len = kLenBase[sym] + bits_.need(kLenExtra[sym]);
      int d = dist.decode(bits_);
      if (d >= 32) throw Corrupt{};
      std::uint64_t back = kDistBase[d] + bits_.need(kDistExtra[d]);
      if (back > out_.size()) throw Corrupt{};
      room(len);
      // Computed after `room`, which may drop the front of the buffer. The distance tested above
      // still holds, since a flush keeps 64 KiB, the farthest a match reaches.
      std::size_t from = out_.size() - back;
      // Copying byte by byte lets a match overlap its own output: after "ab", distance 2 and
      // length 5 add "ababa".
      for (std::uint64_t i = 0; i < len; ++i) out_.push_back(out_[from + i]);
    }
  }

  void fixed() {
    static const auto tables = [] {
      std::pair<Huffman, Huffman> t;
      std::uint8_t lengths[288];
      for (int s = 0; s < 144; ++s) lengths[s] = 8;
      for (int s = 144; s < 256; ++s) lengths[s] = 9;
      for (int s = 256; s < 280; ++s) lengths[s] = 7;
      for (int s = 280; s < 288; ++s) lengths[s] = 8;
      t.first.build(lengths, 288);
      for (int s = 0; s < 32; ++s) lengths[s] = 5;
      t.second.build(lengths, 32);
      return t;
    }();
    codes(tables.first, tables.second);
  }

  void dynamic() {
    static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    const int nlen = static_cast<int>(bits_.need(5)) + 257;
    const int ndist = static_cast<int>(bits_.need(5)) + 1;
    const int ncode = static_cast<int>(bits_.need(4)) + 4;
    // All 32 distance codes are allowed, so at most 318 lengths are stored in the 320 places.
    if (nlen > 286) throw Corrupt{};
    std::uint8_t lengths[320] = {};
    for (int i = 0; i < ncode; ++i) lengths[kOrder[i]] = static_cast<std::uint8_t>(bits_.need(3));
    Huffman lencode;
    // The table keeps its own counts and symbols, so `lengths` can be reused for the result.
    lencode.build(lengths, 19);
    int index = 0;
    // Literal and distance lengths form one run, and a repeat may cross from one to the other.
    while (index < nlen + ndist) {
      int sym = lencode.decode(bits_);
      if (sym < 16) {
        lengths[index++] = static_cast<std::uint8_t>(sym);
        continue;
      }
      std::uint8_t value = 0;
      int repeat;
      if (sym == 16) {
        if (index == 0) throw Corrupt{};
        value = lengths[index - 1];
        repeat = 3 + static_cast<int>(bits_.need(2));
      } else if (sym == 17) {
        repeat = 3 + static_cast<int>(bits_.need(3));
      } else {
        repeat = 11 + static_cast<int>(bits_.need(7));
      }
      if (index + repeat > nlen + ndist) throw Corrupt{};
      while (repeat--) lengths[index++] = value;
    }
    // Without a code for 256, the end mark, the block could never finish.
    if (lengths[256] == 0) throw Corrupt{};
    Huffman lit, dist;
    lit.build(lengths, nlen);
    dist.build(lengths + nlen, ndist);
    codes(lit, dist);
  }

  static constexpr std::size_t kWindow = 64 * 1024;  // the farthest a match reaches back
  static constexpr std::size_t kPiece = 1024 * 1024;
  Bits bits_;
  std::uint64_t limit_;
  const InflateSink& sink_;
  std::uint64_t produced_ = 0;
  std::string out_;
};

}  // namespace

InflateStatus inflate64(std::string_view in, std::uint64_t limit, std::string& out) {
  // Pieces are added to what `out` already holds, and they stay there when decoding fails later.
  const InflateSink append = [&out](std::string_view piece) { out.append(piece); };
  return inflate64(in, limit, append);
}

InflateStatus inflate64(std::string_view in, std::uint64_t limit, const InflateSink& sink) {
  // Only the decoder's own two exceptions are caught; one thrown by the sink reaches the caller.
  try {
    Inflater(in, limit, sink).run();
    return InflateStatus::ok;
  } catch (const Corrupt&) {
    return InflateStatus::corrupt;
  } catch (const TooLarge&) {
    return InflateStatus::too_large;
  }
}

std::uint32_t zip_crc32(std::string_view bytes) { return zip_crc32_update(0, bytes); }

std::uint32_t zip_crc32_update(std::uint32_t crc_so_far, std::string_view bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Undoing the final inversion lets a sum continue over pieces: start with 0 and pass each result
  // on. Empty input returns the value unchanged, and "123456789" gives 0xCBF43926.
  std::uint32_t crc = crc_so_far ^ 0xFFFFFFFFu;
  for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

}  // namespace korvani::backup
