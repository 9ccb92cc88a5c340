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
#include <algorithm>
#include <vector>

namespace korvani::transport {

class HeadBlockFilter {
 public:
  // Strings of a header block longer than this are replaced (nghttp2 refuses longer ones).
  static constexpr std::size_t kMaxString = 64 * 1024;

  // Appends to `out` what nghttp2 is to read of the client's next bytes `in` (the connection
  // preface included). Header frames are held until they are whole; other frames pass as
  // they come. A string replaced in a block added to the table grows to a few KiB: the caller
  // feeds a read in slices (kFeedSlice) so that what it holds for nghttp2 stays small.
  static constexpr std::size_t kFeedSlice = 256;
  void feed(std::string_view in, std::string& out);
  // Whether a header block of the stream held a string over kMaxString, for the blocks of
  // the bytes last fed until settle().
  bool oversized(std::int32_t stream) const {
    return std::binary_search(oversized_.begin(), oversized_.end(), stream);
  }
  // nghttp2 has read what the last feed gave: the marks of the blocks that ended in it have
  // been seen by their streams (or belong to streams nghttp2 refused, which never open), so
  // only the mark of a block still under way is kept. The marks never outnumber the blocks
  // of one read, whatever the client sends.
  void settle();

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
  bool adds_entry_ = false;   // the literal under way is added to the decoder's table
  std::uint64_t pass_ = 0;    // string bytes still to pass
  std::uint64_t skip_ = 0;    // string bytes still to drop
  std::string carry_;         // the start of a representation cut by a frame's end
  std::vector<std::int32_t> oversized_;  // sorted
};

}  // namespace korvani::transport
