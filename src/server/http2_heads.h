// What an HTTP/2 connection's bytes pass before nghttp2 reads them. nghttp2's header decoder
// takes a string of a header block longer than 64 KiB for a fault of the whole connection and
// ends it, with every request running on it. Here such a string is replaced, before nghttp2
// sees it, by a shorter one that leaves the decoder's table as the original would have (an
// entry larger than the whole table empties it, as the original does), and its stream is
// marked, so that the stream alone is answered 431, as a header list over the limit is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

namespace korvani::transport {

class HeadBlockFilter {
 public:
  // Strings of a header block longer than this are replaced (nghttp2 refuses longer ones).
  static constexpr std::size_t kMaxString = 64 * 1024;

  // Appends to `out` what nghttp2 is to read of the client's next bytes `in` (the connection
  // preface included). Header frames are held until they are whole; other frames pass as
  // they come.
  void feed(std::string_view in, std::string& out);
  // Whether a header block of the stream held a string over kMaxString; forget() once the
  // stream is closed.
  bool oversized(std::int32_t stream) const { return !oversized_.empty() && oversized_.count(stream) > 0; }
  void forget(std::int32_t stream) {
    if (!oversized_.empty()) oversized_.erase(stream);
  }

 private:
  enum class Scan { Opcode, NameLength, NameData, ValueLength, ValueData };
  void header_frame(std::string& out);
  void release_frame();  // an idle connection keeps no frame buffer
  // Scans one fragment of a header block; appends what nghttp2 is to read of it to `out`
  // and keeps the start of a representation cut by the fragment's end for the next one.
  void scan(std::string_view fragment, std::string& out);

  std::size_t preface_left_ = 24;
  std::string head_;          // the frame head being read (9 bytes)
  std::uint32_t left_ = 0;    // payload bytes of the current frame still to come
  bool collecting_ = false;   // the current frame is a header frame, held until whole
  std::string frame_;         // a header frame: its head and payload
  // The header block under way.
  std::int32_t block_stream_ = 0;
  bool in_block_ = false;
  bool given_up_ = false;     // a representation this filter does not follow: passed as it is
  Scan state_ = Scan::Opcode;
  std::uint64_t pass_ = 0;    // string bytes still to pass
  std::uint64_t skip_ = 0;    // string bytes still to drop
  std::string carry_;         // the start of a representation cut by a frame's end
  std::unordered_set<std::int32_t> oversized_;
};

}  // namespace korvani::transport
