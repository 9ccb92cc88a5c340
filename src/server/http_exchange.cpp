// What both protocols hand the pipeline: the request with a body reader over the bytes the
// loop thread received, multipart forms split into their parts.
#include <algorithm>
#include <sys/statvfs.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "server/error.h"
#include "server/http_transport.h"
#include "server/logging.h"
#include "server/router.h"
#include "server/write_gate.h"

namespace korvani::transport {
namespace {

constexpr std::string_view kBodyReadError = "error reading a body from connection";

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && http::iequals(text.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A parameter of a header value such as `form-data; name="file"; filename="a.png"`.
std::optional<std::string> header_param(std::string_view value, std::string_view name) {
  std::size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = value.substr(pos + 1);
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    auto key = trim(rest.substr(0, eq));
    std::string_view after = rest.substr(eq + 1);
    while (!after.empty() && after.front() == ' ') after.remove_prefix(1);
    std::string val;
    std::size_t used = 0;
    if (!after.empty() && after.front() == '"') {
      std::size_t i = 1;
      for (; i < after.size() && after[i] != '"'; ++i) {
        if (after[i] == '\\' && i + 1 < after.size()) ++i;
        val += after[i];
      }
      used = i + 1;
    } else {
      used = std::min(after.find(';'), after.size());
      val = std::string(trim(after.substr(0, used)));
    }
    if (http::iequals(key, name)) return val;
    auto next = after.find(';', std::min(used, after.size()));
    if (next == std::string_view::npos) return std::nullopt;
    pos = static_cast<std::size_t>(after.data() + next - value.data());
  }
  return std::nullopt;
}

// Where one form part's data lies in the body.
struct PartSpan {
  std::size_t at = 0;
  std::size_t size = 0;
};

// A body in memory, as the form splitter reads it.
struct MemoryBody {
  std::string_view bytes;
  std::size_t find(std::string_view needle, std::size_t from) const { return bytes.find(needle, from); }
  std::string_view text(std::size_t at, std::size_t size) const {
    return at >= bytes.size() ? std::string_view{} : bytes.substr(at, size);
  }
};

// A body in its staging file: searched in windows, only the small pieces asked for are copied.
class FileBody {
 public:
  FileBody(const http::StagedFile& file, std::size_t size) : file_(file), size_(size) {}
  std::size_t find(std::string_view needle, std::size_t from) const {
    constexpr std::size_t kWindow = 256 * 1024;
    if (needle.empty() || needle.size() > kWindow) return std::string_view::npos;
    window_.resize(kWindow);
    while (from < size_ && size_ - from >= needle.size()) {
      const std::size_t n = std::min(kWindow, size_ - from);
      if (!file_.read_at(from, window_.data(), n)) return std::string_view::npos;
      const auto at = std::string_view(window_.data(), n).find(needle);
      if (at != std::string_view::npos) return from + at;
      if (n < kWindow) break;
      from += n - needle.size() + 1;  // a needle across the window's end is found in the next
    }
    return std::string_view::npos;
  }
  std::string text(std::size_t at, std::size_t size) const {
    if (at >= size_) return {};
    std::string out(std::min(size, size_ - at), '\0');
    if (!file_.read_at(at, out.data(), out.size())) return {};
    return out;
  }

 private:
  const http::StagedFile& file_;
  std::size_t size_;
  mutable std::string window_;
};

// Splits a multipart/form-data body into its parts, each part's data left where it lies
// (`spans`, one for each part added to `out` whose end arrived). With `truncated`, the body
// was cut at the route's limit: the parts whose heads arrived are kept (without data) and the
// last of them is the one that ran past the limit.
template <class Body>
bool split_form(const Body& body, std::string_view boundary, bool truncated, http::Request& out,
                std::vector<PartSpan>& spans) {
  if (boundary.empty()) return false;
  const std::string delim = "--" + std::string(boundary);
  auto at = body.find(delim, 0);
  if (at == std::string_view::npos) return truncated;
  std::size_t pos = at + delim.size();
  for (;;) {
    if (body.text(pos, 2) == "--") return true;  // the closing delimiter
    if (body.text(pos, 2) != "\r\n") return truncated;
    pos += 2;
    auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return truncated;
    http::FormPart part;
    const auto head_text = body.text(pos, head_end - pos);
    std::string_view head = head_text;
    while (!head.empty()) {
      auto eol = std::min(head.find("\r\n"), head.size());
      std::string_view line = head.substr(0, eol);
      head.remove_prefix(std::min(eol + 2, head.size()));
      auto colon = line.find(':');
      if (colon == std::string_view::npos) return false;
      auto name = trim(line.substr(0, colon));
      auto value = trim(line.substr(colon + 1));
      if (http::iequals(name, "Content-Disposition")) {
        part.name = header_param(value, "name").value_or("");
        part.filename = header_param(value, "filename").value_or("");
      } else if (http::iequals(name, "Content-Type")) {
        part.content_type = std::string(value);
      }
    }
    pos = head_end + 4;
    auto end = body.find("\r\n" + delim, pos);
    if (end == std::string_view::npos) {
      if (!truncated) return false;
      out.parts.push_back(std::move(part));
      out.over_limit_part = static_cast<int>(out.parts.size()) - 1;
      return true;
    }
    spans.push_back({pos, end - pos});
    out.parts.push_back(std::move(part));
    pos = end + 2 + delim.size();
  }
}

// Gives the parts split out of `body` their data, and uses the body up: the largest part takes
// the body's own buffer, its bytes moved to the front in place, instead of a copy. An upload of
// hundreds of MB is then never held twice, nor a fresh copy's pages faulted in.
void fill_parts(std::string& body, const std::vector<PartSpan>& spans, http::Request& out) {
  if (spans.empty()) return;
  const std::size_t first = out.parts.size() - spans.size();
  std::size_t largest = 0;
  for (std::size_t i = 1; i < spans.size(); ++i)
    if (spans[i].size > spans[largest].size) largest = i;
  for (std::size_t i = 0; i < spans.size(); ++i)
    if (i != largest) out.parts[first + i].data.assign(body, spans[i].at, spans[i].size);
  body.resize(spans[largest].at + spans[largest].size);
  body.erase(0, spans[largest].at);
  out.parts[first + largest].data = std::move(body);
}

// The same for a body in its staging file: a small part (a form field) is copied out, a
// larger one keeps its bytes in the file, which it holds. False when the file cannot be read.
bool fill_parts_from(const std::shared_ptr<http::StagedFile>& file, const std::vector<PartSpan>& spans,
                     http::Request& out) {
  constexpr std::size_t kCopiedPartBytes = 64 * 1024;
  const std::size_t first = out.parts.size() - spans.size();
  for (std::size_t i = 0; i < spans.size(); ++i) {
    auto& part = out.parts[first + i];
    if (spans[i].size <= kCopiedPartBytes) {
      part.data.resize(spans[i].size);
      if (!file->read_at(spans[i].at, part.data.data(), spans[i].size)) return false;
    } else {
      part.file = file;
      part.file_at = spans[i].at;
      part.file_size = spans[i].size;
    }
  }
  return true;
}

constexpr std::string_view kBusyText = kBodyBusyText;

// The body could not be staged: a full disk says so.
[[noreturn]] void throw_staging_failure(int error) {
  if (error == ENOSPC || error == EDQUOT)
    throw http::Rejection(507, std::string(kDiskFullText));
  throw http::Rejection(500, "Không lưu được dữ liệu tải lên: " + std::system_category().message(error));
}

// Memory is charged, and the disk, a step at a time as the body grows.
constexpr std::size_t kMemoryStep = 64 * 1024;
constexpr std::uint64_t kDiskStep = 1024 * 1024;

std::size_t round_up(std::size_t bytes, std::size_t step) { return (bytes + step - 1) / step * step; }

void open_staging(Shared& shared, Exchange& ex) {
  try {
    ex.staged = http::StagedFile::create(shared.staging_dir);
  } catch (const std::system_error& e) {
    ex.staging_error = e.code().value() ? e.code().value() : EIO;
  }
  if (ex.staged && !ex.body.empty()) {
    if (!ex.charge.cover_disk(shared.body_budget, ex.holder, round_up(ex.body.size(), kDiskStep))) {
      ex.staged.reset();
      return;
    }
    if (!ex.staged->append(ex.body.data(), ex.body.size())) ex.staging_error = ex.staged->error();
  }
  std::string().swap(ex.body);
  ex.charge.release_memory();
}

// Free room of the folder the bodies are staged in; none known: as if plenty.
std::uint64_t free_room(const std::string& dir) {
  struct statvfs room {};
  if (::statvfs(dir.c_str(), &room) != 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;
}

bool within(std::uint64_t held, std::uint64_t more, std::uint64_t cap) { return more <= cap && held <= cap - more; }

}  // namespace

bool BodyBudget::take(std::size_t bytes, bool judged, const BodyHolder& holder) {
  std::lock_guard lock(mutex_);
  const std::size_t budget = limits_.body_memory_budget;
  const std::size_t unjudged_cap = budget - std::min(limits_.judged_body_reserve, budget);
  if (!within(held_, bytes, budget) || (!judged && !within(unjudged_, bytes, unjudged_cap))) return false;
  if (holder.peer && !within(holder.peer->memory, bytes, limits_.body_memory_per_peer)) return false;
  if (holder.connection && !within(holder.connection->memory, bytes, limits_.body_memory_per_connection)) return false;
  held_ += bytes;
  if (!judged) unjudged_ += bytes;
  if (holder.peer) holder.peer->memory += bytes;
  if (holder.connection) holder.connection->memory += bytes;
  return true;
}

void BodyBudget::give(std::size_t bytes, bool judged, const BodyHolder& holder) {
  std::lock_guard lock(mutex_);
  held_ -= bytes;
  if (!judged) unjudged_ -= bytes;
  if (holder.peer) holder.peer->memory -= bytes;
  if (holder.connection) holder.connection->memory -= bytes;
}

bool BodyBudget::unjudged_room() {
  std::lock_guard lock(mutex_);
  const std::size_t budget = limits_.body_memory_budget;
  const std::size_t unjudged_cap = budget - std::min(limits_.judged_body_reserve, budget);
  return within(unjudged_, kUnjudgedBodyLimit, unjudged_cap) && within(held_, kUnjudgedBodyLimit, budget);
}

std::size_t BodyBudget::held() {
  std::lock_guard lock(mutex_);
  return held_;
}

bool BodyBudget::disk_room(std::uint64_t bytes, const BodyHolder& holder) {
  std::lock_guard lock(mutex_);
  if (!within(staged_, bytes, limits_.staging_disk_budget)) return false;
  if (holder.peer && !within(holder.peer->disk, bytes, limits_.staging_disk_per_peer)) return false;
  if (holder.connection && !within(holder.connection->disk, bytes, limits_.staging_disk_per_connection)) return false;
  return free_room(staging_dir_) >= limits_.staging_free_reserve + bytes;
}

bool BodyBudget::take_disk(std::uint64_t bytes, const BodyHolder& holder) {
  std::lock_guard lock(mutex_);
  if (!within(staged_, bytes, limits_.staging_disk_budget)) return false;
  if (holder.peer && !within(holder.peer->disk, bytes, limits_.staging_disk_per_peer)) return false;
  if (holder.connection && !within(holder.connection->disk, bytes, limits_.staging_disk_per_connection)) return false;
  // What the staged bodies already wrote is gone from the folder's free room.
  if (free_room(staging_dir_) < limits_.staging_free_reserve + bytes) return false;
  staged_ += bytes;
  if (holder.peer) holder.peer->disk += bytes;
  if (holder.connection) holder.connection->disk += bytes;
  return true;
}

void BodyBudget::give_disk(std::uint64_t bytes, const BodyHolder& holder) {
  std::lock_guard lock(mutex_);
  staged_ -= bytes;
  if (holder.peer) holder.peer->disk -= bytes;
  if (holder.connection) holder.connection->disk -= bytes;
}

BodyCharge::BodyCharge(BodyCharge&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      holder_(std::move(other.holder_)),
      judged_(other.judged_),
      bytes_(std::exchange(other.bytes_, 0)),
      disk_(std::exchange(other.disk_, 0)) {}

BodyCharge& BodyCharge::operator=(BodyCharge&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    holder_ = std::move(other.holder_);
    judged_ = other.judged_;
    bytes_ = std::exchange(other.bytes_, 0);
    disk_ = std::exchange(other.disk_, 0);
  }
  return *this;
}

bool BodyCharge::cover(BodyBudget& budget, const BodyHolder& holder, bool judged, std::size_t bytes) {
  if (bytes <= bytes_) return true;
  if (budget_ && (budget_ != &budget || judged_ != judged)) release_memory();
  if (!budget.take(bytes - bytes_, judged, holder)) return false;
  budget_ = &budget;
  holder_ = holder;
  judged_ = judged;
  bytes_ = bytes;
  return true;
}

bool BodyCharge::cover_disk(BodyBudget& budget, const BodyHolder& holder, std::uint64_t bytes) {
  if (bytes <= disk_) return true;
  if (budget_ && budget_ != &budget) release();
  if (!budget.take_disk(bytes - disk_, holder)) return false;
  budget_ = &budget;
  holder_ = holder;
  disk_ = bytes;
  return true;
}

void BodyCharge::release_memory() {
  if (budget_ && bytes_) budget_->give(bytes_, judged_, holder_);
  bytes_ = 0;
}

void BodyCharge::release() {
  release_memory();
  if (budget_ && disk_) budget_->give_disk(disk_, holder_);
  disk_ = 0;
  budget_ = nullptr;
  holder_ = {};
}

bool body_needs_sender(BodyBudget& budget, const Exchange& ex, bool length_known, std::uint64_t length) {
  if (ex.limit <= kUnjudgedBodyLimit) return false;  // such a body never passes what anyone may send
  return !length_known || length > kUnjudgedBodyLimit || (length > 0 && !budget.unjudged_room());
}

bool begin_body(Shared& shared, Exchange& ex, bool length_known, std::uint64_t length) {
  if (!length_known) return true;
  const std::uint64_t kept = std::min<std::uint64_t>(length, ex.limit);
  if (kept > kBodyStagingThreshold) {
    if (!ex.judged || !shared.body_budget.disk_room(kept, ex.holder)) return false;
    open_staging(shared, ex);
    return true;
  }
  // The body's buffer is taken once at its declared size, never more than the route keeps:
  // grown by doubling, a body was copied over and over into fresh memory. Untouched, the
  // buffer costs nothing; its budget is charged as the bytes fill it.
  http::reserve_body(ex.body, static_cast<std::size_t>(kept));
  return true;
}

bool keep_body(Shared& shared, Exchange& ex, const char* data, std::size_t size) {
  ex.received += size;
  if (ex.received > ex.limit) ex.over = true;
  // Past the limit nothing is kept; multipart uploads still need the heads of their parts.
  const std::size_t kept = ex.kept();
  if (kept >= ex.limit || ex.staging_error) return true;
  const std::size_t take = std::min(size, ex.limit - kept);
  if (!ex.judged && kept + take > kUnjudgedBodyLimit) {
    // More than the head announced, from a sender nobody judged: kept no further.
    ex.over = true;
    return true;
  }
  if (!ex.staged && kept + take > kBodyStagingThreshold) {
    open_staging(shared, ex);
    if (!ex.staged && !ex.staging_error) return false;  // no room on the disk for it
  }
  if (ex.staging_error) return true;
  if (ex.staged) {
    if (!ex.charge.cover_disk(shared.body_budget, ex.holder, round_up(kept + take, kDiskStep))) return false;
    if (!ex.staged->append(data, take)) ex.staging_error = ex.staged->error();
    return true;
  }
  if (kept + take > ex.charge.bytes() &&
      !ex.charge.cover(shared.body_budget, ex.holder, ex.judged,
                       std::min(kBodyStagingThreshold, round_up(kept + take, kMemoryStep))))
    return false;
  ex.body.append(data, take);
  return true;
}

http::Response busy_refusal(const std::string& peer) {
  auto res = refusal(503, kBusyText, peer);
  res.set_header("Retry-After", "1");
  return res;
}

bool bodyless_method(std::string_view method) {
  return method != "POST" && method != "PUT" && method != "PATCH" && method != "DELETE";
}

std::size_t body_limit_for(const Pipeline& pipeline, std::string_view method, std::string_view path) {
  auto match = pipeline.router().match(method, path);
  return match.route ? match.route->body_limit : kUnjudgedBodyLimit;
}

http::Response run_exchange(const Pipeline& pipeline, Exchange& ex, BodyBudget& budget) {
  BodySource source;
  source.arrived = ex.received;
  source.read = [&ex, &budget](std::size_t limit, http::Request& out, std::string& error) {
    // Answered as a request that waited out the pool's wait for a connection: busy, retry.
    if (ex.wait_over) throw Error(std::string(kPoolTimeoutText));
    if (ex.staging_error) throw_staging_failure(ex.staging_error);
    auto type = out.header("Content-Type");
    const bool multipart = type && istarts_with(*type, "multipart/form-data");
    std::string boundary = multipart ? header_param(*type, "boundary").value_or("") : "";
    std::vector<PartSpan> spans;
    const std::size_t kept = std::min(ex.kept(), limit);
    if (ex.over || ex.received > limit) {
      if (multipart && ex.staged) {
        split_form(FileBody(*ex.staged, kept), boundary, true, out, spans);
      } else if (multipart) {
        split_form(MemoryBody{std::string_view(ex.body).substr(0, limit)}, boundary, true, out, spans);
      }
      std::string().swap(ex.body);  // nothing past the limit is kept
      ex.staged.reset();
      return BodyRead::TooLarge;
    }
    bool split = true;
    if (!ex.failed && multipart)
      split = ex.staged ? split_form(FileBody(*ex.staged, kept), boundary, false, out, spans)
                        : split_form(MemoryBody{ex.body}, boundary, false, out, spans);
    if (ex.failed || !split || (ex.staged && multipart && !fill_parts_from(ex.staged, spans, out))) {
      out.parts.clear();
      error = kBodyReadError;
      return BodyRead::Failed;
    }
    if (ex.staged && !multipart) {
      // A body that its handler reads as one text comes into memory now, within the budget.
      if (!ex.charge.cover(budget, ex.holder, true, kept)) throw http::Rejection(503, std::string(kBusyText));
      out.body.resize(kept);
      if (!ex.staged->read_at(0, out.body.data(), kept)) throw_staging_failure(EIO);
    } else if (multipart && !ex.staged) {
      fill_parts(ex.body, spans, out);
    } else if (!multipart) {
      out.body = std::move(ex.body);
    }
    std::string().swap(ex.body);
    ex.staged.reset();  // what the parts still need, they hold
    return BodyRead::Ok;
  };
  return pipeline.handle(ex.req, source);
}

http::Response refusal(int status, std::string_view text, const std::string& peer) {
  if (log::enabled(log::kHttpTrace, log::Level::trace))
    log::trace(log::kHttpTrace, "refusing request status=" + std::to_string(status) + " peer=" + peer + " reason=" +
                                    std::string(text));
  return http::Response::text(status, std::string(text));
}

const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "Unknown";
  }
}

bool takes_write_lane(const http::Request& req) {
  return is_gated_write(req) && std::string_view(req.path).substr(0, 10) != "/api/auth/";
}

void WriteLane::run(Job job, bool admitted) {
  workers_.post([job = std::move(job), admitted] { job(admitted); });
}

void WriteLane::submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (running_ >= std::max(1u, limits_.write_workers) || !waiting_.empty()) {
      waiting_.push_back({Clock::now(), std::move(job)});
      return;
    }
    ++running_;
  }
  run(std::move(job), true);
}

void WriteLane::done() {
  Job next;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      --running_;
      return;
    }
    next = std::move(waiting_.front().job);
    waiting_.pop_front();
  }
  run(std::move(next), true);
}

void WriteLane::expire_waiting() { refuse_waiting(false); }
void WriteLane::stop() { refuse_waiting(true); }

void WriteLane::refuse_waiting(bool all) {
  std::vector<Job> over;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    while (!waiting_.empty() && (all || now - waiting_.front().since >= limits_.write_queue_wait)) {
      over.push_back(std::move(waiting_.front().job));
      waiting_.pop_front();
    }
  }
  for (auto& job : over) run(std::move(job), false);
}

WorkerPool::WorkerPool(unsigned threads) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() { join(); }

void WorkerPool::join() {
  {
    std::lock_guard lock(mutex_);
    if (stop_ && threads_.empty()) return;
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void WorkerPool::post(std::function<void()> job) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    wake = sleeping_ > 0;
  }
  if (wake) cv_.notify_one();
}

std::uint64_t WorkerPool::finished() {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool WorkerPool::idle() {
  std::lock_guard lock(mutex_);
  return queue_.empty() && sleeping_ == threads_.size();
}

bool WorkerPool::spare() {
  std::lock_guard lock(mutex_);
  return queue_.empty() && sleeping_ > 0 && !stop_;
}

void WorkerPool::run() {
  bool job_done = false;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      if (job_done) ++finished_;
      job_done = true;
      if (queue_.empty() && !stop_) {
        ++sleeping_;
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        --sleeping_;
      }
      if (queue_.empty()) return;  // stopping, and nothing left to run
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

}  // namespace korvani::transport
