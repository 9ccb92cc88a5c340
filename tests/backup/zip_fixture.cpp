/*
 * Builds zip archives for tests by handing the work to a Python script in a child process.
 * make_zip puts each entry's bytes in its own file inside a fresh temporary directory, writes a
 * JSON spec that points at those files, feeds the spec to the script on standard input and reads
 * back the out.zip named there. The helpers above it escape strings for the spec, locate the
 * script and pick the interpreter.
 */
#include "backup/zip_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace korvani::test {
namespace {

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

fs::path script() {
  const char* root = std::getenv("KORVANI_SOURCE_DIR");
  if (root && *root) return fs::path(root) / "tests/backup/zip_fixtures.py";
  return fs::path(__FILE__).parent_path() / "zip_fixtures.py";
}

// The interpreter itself, asked once: `python3` on the path may be a version manager's shim, a
// chain of shell scripts that costs far more than the interpreter's own start, and the fixtures
// start it once per archive.
const std::string& python() {
  static const std::string path = [] {
    std::string found;
    if (FILE* p = ::popen("python3 -c 'import sys; print(sys.executable)' 2>/dev/null", "r")) {
      char buf[4096];
      while (std::fgets(buf, sizeof buf, p)) found += buf;
      ::pclose(p);
    }
    while (!found.empty() && (found.back() == '\n' || found.back() == '\r')) found.pop_back();
    // A path containing a single quote would end the shell quoting added below, so it falls back
    // to the bare command name, as an empty or nonexistent path does.
    if (found.empty() || found.find('\'') != std::string::npos || !fs::exists(found)) return std::string("python3");
    return "'" + found + "'";
  }();
  return path;
}

void write_all(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

}  // namespace

std::string make_zip(const std::vector<FixtureEntry>& entries) {
  char tmpl[] = "/tmp/korvani-zipfix-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  const fs::path dir = tmpl;
  std::string spec = "{\"out\":" + json_text((dir / "out.zip").string()) + ",\"entries\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // Data files are named by index, so an entry name with slashes, or one used twice, never
    // decides a path on disk.
    const auto data = dir / ("entry" + std::to_string(i));
    write_all(data, e.data);
    if (i) spec += ",";
    spec += "{\"name\":" + json_text(e.name) + ",\"data_file\":" + json_text(data.string()) +
            ",\"method\":" + std::to_string(e.method) + ",\"link\":" + (e.link ? "true" : "false") +
            ",\"encrypted\":" + (e.encrypted ? "true" : "false") + ",\"bad_crc\":" + (e.bad_crc ? "true" : "false") +
            "}";
  }
  spec += "]}";
  write_all(dir / "spec.json", spec);
  const std::string command = python() + " '" + script().string() + "' < '" + (dir / "spec.json").string() + "'";
  const int status = std::system(command.c_str());
  std::ifstream in(dir / "out.zip", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  // With an error code, a failed cleanup does not throw. The exit status is examined only
  // afterwards, so a failed generator run has its directory removed too.
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (status != 0) throw std::runtime_error("zip fixture generator failed: " + command);
  return bytes.str();
}

}  // namespace korvani::test
