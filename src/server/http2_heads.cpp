#include "server/http2_heads.h"

#include <algorithm>

namespace korvani::transport {
namespace {

constexpr std::uint8_t kHeaders = 0x1;
constexpr std::uint8_t kContinuation = 0x9;
constexpr std::uint8_t kEndHeaders = 0x4;
constexpr std::uint8_t kPadded = 0x8;
constexpr std::uint8_t kPriority = 0x20;
constexpr std::size_t kFrameHead = 9;
// The largest frame nghttp2 accepts until the client is told otherwise (never, here).
constexpr std::uint32_t kMaxFrame = 16384;
// The decoder's table size (the default, never changed): an entry larger empties the table.
constexpr std::size_t kTableSize = 4096;

enum class Int { Done, Short, Bad };

// An HPACK integer with an N-bit prefix at `at`: its value and the bytes it took.
Int read_int(std::string_view s, std::size_t at, int prefix, std::uint64_t& value, std::size_t& used) {
  if (at >= s.size()) return Int::Short;
  const std::uint64_t mask = (1u << prefix) - 1;
  value = static_cast<std::uint8_t>(s[at]) & mask;
  used = 1;
  if (value < mask) return Int::Done;
  for (int shift = 0;; shift += 7) {
    if (shift > 28) return Int::Bad;  // longer than any length nghttp2 takes
    if (at + used >= s.size()) return Int::Short;
    const auto b = static_cast<std::uint8_t>(s[at + used++]);
    value += static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return Int::Done;
  }
}

void write_int(std::string& out, std::uint8_t first, int prefix, std::uint64_t value) {
  const std::uint64_t mask = (1u << prefix) - 1;
  if (value < mask) {
    out.push_back(static_cast<char>(first | value));
    return;
  }
  out.push_back(static_cast<char>(first | mask));
  value -= mask;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void frame_head(std::string& out, std::size_t length, std::uint8_t type, std::uint8_t flags, std::string_view stream) {
  out.push_back(static_cast<char>((length >> 16) & 0xff));
  out.push_back(static_cast<char>((length >> 8) & 0xff));
  out.push_back(static_cast<char>(length & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  out.append(stream);
}

}  // namespace

void HeadBlockFilter::feed(std::string_view in, std::string& out) {
  if (preface_left_ > 0) {
    const auto n = std::min(preface_left_, in.size());
    out.append(in.substr(0, n));
    in.remove_prefix(n);
    preface_left_ -= n;
  }
  while (!in.empty()) {
    if (head_.size() < kFrameHead) {
      const auto n = std::min(kFrameHead - head_.size(), in.size());
      head_.append(in.substr(0, n));
      in.remove_prefix(n);
      if (head_.size() < kFrameHead) return;
      left_ = (std::uint32_t(std::uint8_t(head_[0])) << 16) | (std::uint32_t(std::uint8_t(head_[1])) << 8) |
              std::uint8_t(head_[2]);
      const auto type = static_cast<std::uint8_t>(head_[3]);
      collecting_ = (type == kHeaders || type == kContinuation) && left_ <= kMaxFrame;
      if (collecting_) {
        frame_ = head_;
      } else {
        out.append(head_);
      }
      if (left_ == 0) {
        if (collecting_) header_frame(out);
        head_.clear();
        continue;
      }
    }
    const auto n = std::min<std::size_t>(left_, in.size());
    (collecting_ ? frame_ : out).append(in.substr(0, n));
    in.remove_prefix(n);
    left_ -= static_cast<std::uint32_t>(n);
    if (left_ == 0) {
      if (collecting_) header_frame(out);
      head_.clear();
    }
  }
}

void HeadBlockFilter::header_frame(std::string& out) {
  const std::string_view f(frame_);
  const auto type = static_cast<std::uint8_t>(f[3]);
  const auto flags = static_cast<std::uint8_t>(f[4]);
  const std::string_view stream_bytes = f.substr(5, 4);
  const auto stream = static_cast<std::int32_t>(((std::uint32_t(std::uint8_t(f[5])) & 0x7f) << 24) |
                                                (std::uint32_t(std::uint8_t(f[6])) << 16) |
                                                (std::uint32_t(std::uint8_t(f[7])) << 8) | std::uint8_t(f[8]));
  std::string_view payload = f.substr(kFrameHead);
  std::string_view prefix;  // a HEADERS frame's priority fields, kept
  const bool fits = type == kHeaders ? !in_block_ : (in_block_ && stream == block_stream_);
  if (type == kHeaders && fits) {
    std::size_t pad = 0;
    if (flags & kPadded) {
      pad = payload.empty() ? payload.size() + 1 : std::uint8_t(payload[0]);
      payload.remove_prefix(std::min<std::size_t>(1, payload.size()));
    }
    const std::size_t priority = (flags & kPriority) ? 5 : 0;
    if (pad + priority > payload.size()) {
      out.append(f);  // malformed: nghttp2 answers it
      release_frame();
      return;
    }
    prefix = payload.substr(0, priority);
    payload = payload.substr(priority, payload.size() - priority - pad);
    in_block_ = true;
    block_stream_ = stream;
    given_up_ = false;
    state_ = Scan::Opcode;
    pass_ = skip_ = 0;
    carry_.clear();
  }
  if (!fits || given_up_) {
    out.append(f);  // not a block this filter follows: nghttp2 judges it
    if (flags & kEndHeaders) in_block_ = false;
    release_frame();
    return;
  }
  std::string fragment;
  scan(payload, fragment);
  const bool end = (flags & kEndHeaders) != 0;
  if (end) {
    in_block_ = false;
    fragment += carry_;  // a cut representation at the block's end: nghttp2 refuses it
    carry_.clear();
  }
  // The rewritten fragment, in frames no longer than nghttp2 takes; padding is dropped.
  std::string_view rest(fragment);
  bool first = true;
  do {
    const std::size_t room = kMaxFrame - (first ? prefix.size() : 0);
    const auto piece = rest.substr(0, std::min(room, rest.size()));
    rest.remove_prefix(piece.size());
    std::uint8_t out_flags = first ? static_cast<std::uint8_t>(flags & ~(kPadded | kEndHeaders)) : 0;
    if (end && rest.empty()) out_flags |= kEndHeaders;
    frame_head(out, piece.size() + (first ? prefix.size() : 0), first ? type : kContinuation, out_flags,
               stream_bytes);
    if (first) out.append(prefix);
    out.append(piece);
    first = false;
  } while (!rest.empty());
  release_frame();
}

void HeadBlockFilter::settle() {
  const bool keep = in_block_ && oversized(block_stream_);
  oversized_.clear();
  if (keep) oversized_.push_back(block_stream_);
  if (oversized_.capacity() > 64) std::vector<std::int32_t>(oversized_).swap(oversized_);
}

void HeadBlockFilter::release_frame() {
  frame_.clear();
  if (frame_.capacity() > 1024) std::string().swap(frame_);
}

void HeadBlockFilter::scan(std::string_view fragment, std::string& out) {
  std::string joined;
  std::string_view s = fragment;
  if (!carry_.empty()) {
    joined = std::move(carry_) + std::string(fragment);
    carry_.clear();
    s = joined;
  }
  std::size_t at = 0;
  while (at < s.size()) {
    if (given_up_) {
      out.append(s.substr(at));
      return;
    }
    if (state_ == Scan::NameData || state_ == Scan::ValueData) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(pass_ + skip_, s.size() - at));
      if (pass_ > 0) {
        out.append(s.substr(at, n));
        pass_ -= n;
      } else {
        skip_ -= n;
      }
      at += n;
      if (pass_ == 0 && skip_ == 0) state_ = state_ == Scan::NameData ? Scan::ValueLength : Scan::Opcode;
      continue;
    }
    // A representation's opcode with its integer, or a string's length.
    const auto b = static_cast<std::uint8_t>(s[at]);
    const bool opcode = state_ == Scan::Opcode;
    const int prefix = !opcode ? 7 : (b & 0x80) ? 7 : (b & 0x40) ? 6 : (b & 0x20) ? 5 : 4;
    std::uint64_t value = 0;
    std::size_t used = 0;
    const auto r = read_int(s, at, prefix, value, used);
    if (r == Int::Short) {
      carry_ = std::string(s.substr(at));
      return;
    }
    if (r == Int::Bad) {
      given_up_ = true;
      continue;
    }
    at += used;
    if (opcode) {
      out.append(s.substr(at - used, used));
      const bool indexed = (b & 0x80) != 0;
      const bool size_update = (b & 0xe0) == 0x20;
      // A literal field: a name of its own (index 0) or an indexed one, then its value.
      if (!indexed && !size_update) state_ = value == 0 ? Scan::NameLength : Scan::ValueLength;
      adds_entry_ = (b & 0xc0) == 0x40;
      continue;
    }
    const bool name = state_ == Scan::NameLength;
    if (value > kMaxString) {
      // A literal added to the decoder's table: larger than the whole table, like the
      // original, so that it empties the table either way. Any other: as short as can be, so
      // that what nghttp2 reads is never much more than what came (a frame of a few bytes
      // may announce such a string).
      const std::string replacement = !adds_entry_ ? std::string(name ? "x" : "/")
                                      : name      ? std::string(kTableSize + 1, 'x')
                                                  : "/" + std::string(kTableSize, 'x');
      write_int(out, 0x00, 7, replacement.size());
      out += replacement;
      skip_ = value;
      // New streams come in rising order: the mark almost always goes at the end.
      const auto at = std::lower_bound(oversized_.begin(), oversized_.end(), block_stream_);
      if (at == oversized_.end() || *at != block_stream_) oversized_.insert(at, block_stream_);
    } else {
      out.append(s.substr(at - used, used));
      pass_ = value;
    }
    state_ = name ? Scan::NameData : Scan::ValueData;
    if (pass_ == 0 && skip_ == 0) state_ = name ? Scan::ValueLength : Scan::Opcode;
  }
}

}  // namespace korvani::transport
