/*
 * Implements the header and capture lookups, the response builders and the storage of large bodies
 * in files. A staged file is filled by appends and then read by copy or through a memory mapping,
 * which the first view makes at the size the file has then; all appends must therefore come before
 * it.
 */
#include "server/http.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace korvani::http {

// The sizes are compared first, which also keeps std::equal from reading past the end of `b`.
// Bytes outside A-Z compare as they are, whatever the locale.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

namespace {

// The view points into `headers` and is valid only until that list or the value changes.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const { return find_header(headers, name); }

std::string_view Request::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

// Erases first and appends after, so a replaced header moves to the end of the list.
void Response::set_header(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string_view> Response::header(std::string_view name) const { return find_header(headers, name); }

Response Response::json(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::streamed(int status, std::string content_type, BodyProducer producer) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.producer = std::move(producer);
  return r;
}

std::shared_ptr<StagedFile> StagedFile::create(const std::string& dir) {
  // Unnamed from the start where the file system allows it; elsewhere named for an instant.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // mkostemp writes the final name over the X's, hence the writable string. After the unlink the
  // open descriptor alone keeps the file alive.
  if (fd < 0) {
    std::string name = dir + "/.body-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::system_category(), "staging file");
    ::unlink(name.c_str());
  }
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<StagedFile>(new StagedFile(fd));
}

StagedFile::~StagedFile() {
  if (map_) ::munmap(const_cast<char*>(map_), map_size_);
  if (fd_ >= 0) ::close(fd_);
}

// Loops because a write may be short: of 100 bytes with 60 taken, `size_` grows by 60 and the
// other 40 go next. The first real error is kept, and later calls write nothing.
bool StagedFile::append(const char* data, std::size_t size) {
  while (size > 0 && error_ == 0) {
    const auto n = ::pwrite(fd_, data, size, static_cast<off_t>(size_));
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      break;
    }
    size_ += static_cast<std::uint64_t>(n);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return error_ == 0;
}

// pread leaves the file offset alone, so readers do not disturb each other. Reaching the end early
// gives false, with `out` perhaps partly filled.
bool StagedFile::read_at(std::uint64_t at, char* out, std::size_t size) const {
  while (size > 0) {
    const auto n = ::pread(fd_, out, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::uint64_t>(n);
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string_view StagedFile::view(std::uint64_t at, std::uint64_t size) const {
  // Threads may ask at once, but the mapping is tried a single time. An empty file is skipped
  // since mmap refuses length 0; after a failure `map_` stays null and views are empty.
  std::call_once(mapped_once_, [this] {
    if (size_ == 0) return;
    void* p = ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return;
    // Read once from start to end: the pages behind may go early.
    ::madvise(p, static_cast<std::size_t>(size_), MADV_SEQUENTIAL);
    map_ = static_cast<const char*>(p);
    map_size_ = static_cast<std::size_t>(size_);
  });
  // Subtracting avoids the overflow that `at + size` could have: with 100 bytes mapped, at 90 and
  // size 20, 20 > 10 gives an empty view.
  if (!map_ || at > map_size_ || size > map_size_ - at) return {};
  return std::string_view(map_ + at, static_cast<std::size_t>(size));
}

std::string_view FormPart::bytes() const {
  if (!file) return data;
  return file->view(file_at, file_size);
}

void reserve_body(std::string& body, std::size_t size) {
  // Below this the few faults cost less than the call.
  constexpr std::size_t kHugeHintBytes = 4 * 1024 * 1024;
  body.reserve(size);
  if (body.capacity() < kHugeHintBytes) return;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Only the pages wholly inside the buffer: its neighbours in the heap are not the body's.
  const auto start = reinterpret_cast<std::uintptr_t>(body.data());
  // Rounds the start up and the end down: with 4096-byte pages, a buffer at 5000 starts its hint
  // at 8192.
  const std::uintptr_t from = (start + page - 1) / page * page;
  const std::uintptr_t to = (start + body.capacity()) / page * page;
  // A hint only: where huge pages are off or unsupported it fails and nothing changes.
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace korvani::http
