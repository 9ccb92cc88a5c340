// Update versions and signatures (with a key pair made here), and the page's file scope.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/file_scope.h"
#include "desktop/update_check.h"
#include "desktop/update_install.h"
#include "desktop/updater.h"
#include "server/files.h"
#include "support/server_process.h"

namespace korvani::desktop {
namespace {
namespace fs = std::filesystem;

std::string base64(const unsigned char* data, std::size_t size) {
  // Every started group of three bytes takes four characters: a 32-byte key gives 44 and a 64-byte
  // signature 88. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
  // terminator and is not counted in n.
  std::string out(4 * ((size + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A fresh Ed25519 pair for each test, with the public half in the base64 form that the updater's
// functions take. The object owns key and frees it, so use it in place or by reference.
struct KeyPair {
  KeyPair() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    unsigned char raw[32];
    // Goes in as the room in raw and comes back as the number of bytes written.
    std::size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &len);
    public_b64 = base64(raw, len);
  }
  ~KeyPair() { EVP_PKEY_free(key); }
  std::string sign(const std::string& data) const {
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so no digest is named and the whole message is signed in a
    // single call rather than fed in pieces.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    return base64(sig, len);
  }
  EVP_PKEY* key = nullptr;
  std::string public_b64;
};

// Parts compare as numbers: 0.1.9 is older than 0.1.63 because 9 is less than 63, although as text
// it would sort after. A leading v and a suffix such as -rc1 are accepted, while two parts only,
// or letters stuck to a number, never count as newer.
TEST(Updater, NewerVersions) {
  struct Case {
    const char* offered;
    const char* current;
    bool newer;
  } cases[] = {
      {"0.1.64", "0.1.63", true},  {"v0.2.0", "0.1.63", true}, {"0.1.63", "0.1.63", false},
      {"0.1.9", "0.1.63", false},  {"1.0.0-rc1", "0.9.9", true}, {"garbage", "0.1.63", false},
      {"0.1", "0.1.63", false},    {"0.1.64x", "0.1.63", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.offered, c.current), c.newer) << c.offered;
}

// Changes one input at a time against a pair that verifies. "AAAA" is valid base64 but decodes to
// three bytes, too few for a 32-byte key, so malformed input must give false rather than throw.
TEST(Updater, OnlyAPackageSignedByTheBuildKeyIsAccepted) {
  KeyPair build_key, other_key;
  const std::string package = "package bytes \x01\x02 and more";
  const auto signature = build_key.sign(package);
  EXPECT_TRUE(verify_update_package(package, signature, build_key.public_b64));
  EXPECT_FALSE(verify_update_package(package + "!", signature, build_key.public_b64)) << "changed package";
  EXPECT_FALSE(verify_update_package(package, other_key.sign(package), build_key.public_b64)) << "other key";
  EXPECT_FALSE(verify_update_package(package, "not base64!", build_key.public_b64));
  EXPECT_FALSE(verify_update_package(package, signature, "AAAA"));
  EXPECT_FALSE(verify_update_package(package, "", ""));
}

// A local update endpoint: one manifest, one package, whatever signature the test gives.
class UpdateEndpoint {
 public:
  UpdateEndpoint() {
    server_.Get("/api/v1/updater/manifest", [this](const httplib::Request& req, httplib::Response& res) {
      // Keeps what the client really sent, after URL decoding, so a test can check how the
      // placeholders in the address were filled.
      last_query = req.get_param_value("platform") + "|" + req.get_param_value("current");
      // An empty manifest stands for "nothing on offer" and is answered with 204 and no body.
      if (manifest.empty()) {
        res.status = 204;
        return;
      }
      res.set_content(manifest, "application/json");
    });
    server_.Get("/pkg", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package, "application/octet-stream");
    });
    // Bound here and not on the thread, so base() knows the port as soon as the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~UpdateEndpoint() {
    // stop() has to come first: listen_after_bind returns only when the server stops, and the join
    // would otherwise wait forever.
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The handlers read manifest and package at request time, so a test changes what is served by
  // assigning to them between its calls.
  std::string manifest, package, last_query;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(Updater, FindsDownloadsAndVerifiesAgainstALocalEndpoint) {
  KeyPair build_key, other_key;
  UpdateEndpoint endpoint;
  endpoint.package = std::string(300000, 'p');
  // check_for_update fills in the three placeholders. With version 0.1.63 running on this
  // platform, the endpoint records linux-x86_64|0.1.63.
  const UpdateConfig config{endpoint.base() + "/api/v1/updater/manifest?platform={{target}}-{{arch}}&current={{current_version}}",
                            build_key.public_b64};
  auto manifest = [&](const std::string& version, const std::string& signature) {
    return "{\"version\":\"" + version + "\",\"url\":\"" + endpoint.base() + "/pkg\",\"signature\":\"" + signature +
           "\",\"notes\":\"Sửa lỗi\"}";
  };

  endpoint.manifest = manifest("0.1.64", build_key.sign(endpoint.package));
  auto offer = check_for_update(config, "0.1.63");
  EXPECT_EQ(endpoint.last_query, "linux-x86_64|0.1.63");
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->version, "0.1.64");
  EXPECT_EQ(offer->notes, "Sửa lỗi");
  std::vector<std::size_t> seen;
  std::optional<std::size_t> total;
  // Receives the bytes so far and the full size when it is known. Every count is kept, but only
  // the last total.
  auto bytes = download_update(config, *offer, [&](std::size_t done, std::optional<std::size_t> all) {
    seen.push_back(done);
    total = all;
  });
  EXPECT_EQ(bytes, endpoint.package);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), endpoint.package.size());
  EXPECT_EQ(total, endpoint.package.size());
  // Paced: one report a percent at most, each further on.
  EXPECT_LE(seen.size(), 100u);
  // Sorted with no equal neighbours means strictly rising: the same count is never reported twice.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()) && std::adjacent_find(seen.begin(), seen.end()) == seen.end());

  // Signed by another key: refused.
  endpoint.manifest = manifest("0.1.64", other_key.sign(endpoint.package));
  // The offer is still returned, because the signature covers the package bytes and those have not
  // been fetched yet. It is download_update that refuses.
  offer = check_for_update(config, "0.1.63");
  ASSERT_TRUE(offer.has_value());
  EXPECT_THROW(download_update(config, *offer, {}), std::runtime_error);

  // Not newer, or nothing offered.
  endpoint.manifest = manifest("0.1.63", build_key.sign(endpoint.package));
  EXPECT_FALSE(check_for_update(config, "0.1.63").has_value());
  endpoint.manifest.clear();
  EXPECT_FALSE(check_for_update(config, "0.1.63").has_value());
  // Here version is a number and the other fields are absent. A malformed manifest is an error,
  // kept apart from the empty result that means no update.
  endpoint.manifest = "{\"version\":1}";
  EXPECT_THROW(check_for_update(config, "0.1.63"), std::runtime_error);
}

// The reads of one download as the pacer sees them: bytes so far and milliseconds since the start.
struct Read {
  std::size_t done;
  int at_ms;
};
// Feeds a new pacer made-up times counted from a single clock reading, so the interval cases need
// no sleeping. The third argument to due marks the last read, and the result holds the byte counts
// for which due said yes.
std::vector<std::size_t> paced(const std::vector<Read>& reads, std::optional<std::size_t> total) {
  ProgressPacer pacer;
  const auto start = ProgressPacer::Clock::now();
  std::vector<std::size_t> reported;
  for (std::size_t i = 0; i < reads.size(); ++i)
    if (pacer.due(reads[i].done, total, i + 1 == reads.size(), start + std::chrono::milliseconds(reads[i].at_ms)))
      reported.push_back(reads[i].done);
  return reported;
}

TEST(Updater, ProgressIsReportedAsThePercentMovesAndAlwaysAtTheEnd) {
  // A byte a read: a report at each whole percent, the last read among them.
  std::vector<Read> bytes;
  // With 1000 bytes in total, one percent is 10 bytes: reads 1 to 9 stay at zero percent and give
  // no report, 10 gives the first and 1000 the hundredth. Every read has time 0, so with a known
  // size the clock does not hold reports back.
  for (std::size_t done = 1; done <= 1000; ++done) bytes.push_back({done, 0});
  std::vector<std::size_t> percents;
  for (std::size_t done = 10; done <= 1000; done += 10) percents.push_back(done);
  EXPECT_EQ(paced(bytes, 1000), percents);

  // With a total of 10000, the reads at 9, 50 and 99 are still zero percent, 100 is one percent,
  // and 150 is reported only because it is last. A total of 0 must not be divided by. Near
  // SIZE_MAX, multiplying the count by 100 would overflow, yet the step from 49 to 50 percent
  // between SIZE_MAX / 2 and the next byte must still be seen.
  struct Case {
    const char* what;
    std::vector<Read> reads;
    // Without a total, time decides. After the report at 0 ms, the read at 249 ms is too early and
    // the one at 250 ms is due; 499 ms is again one short, and 520 ms is reported.
    std::optional<std::size_t> total;
    std::vector<std::size_t> reported;
  } cases[] = {
      {"one read", {{5000, 0}}, 5000, {5000}},
      {"an empty package", {{0, 0}}, 0, {0}},
      {"below the first percent", {{9, 0}, {50, 1}, {99, 2}, {100, 3}, {150, 4}}, 10000, {100, 150}},
      {"a read over several percents", {{10, 0}, {999, 1}, {1000, 2}}, 1000, {10, 999, 1000}},
      {"the last read at the percent already shown", {{991, 0}, {995, 1}, {999, 2}}, 1000, {991, 999}},
      {"a total near the limit of size_t",
       {{SIZE_MAX / 2, 0}, {SIZE_MAX / 2 + 1, 1}, {SIZE_MAX / 2 + 2, 2}, {SIZE_MAX - 1, 3}},
       SIZE_MAX,
       {SIZE_MAX / 2, SIZE_MAX / 2 + 1, SIZE_MAX - 1}},
      // Size unknown: the first read, then at most one each interval, and the last.
      {"size unknown", {{1, 0}, {2, 100}, {3, 249}, {4, 250}, {5, 400}, {6, 499}, {7, 520}}, std::nullopt, {1, 4, 7}},
      {"size unknown, in one read", {{70, 0}}, std::nullopt, {70}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(paced(c.reads, c.total), c.reported);
  }
}

// An unreadable file turns into a visible text, so a comparison fails with a clear message instead
// of an exception from an empty optional.
std::string file_text(const fs::path& path) { return read_text_file(path).value_or("<missing>"); }

// A program file standing for the running one, in a folder of its own.
fs::path fake_program(const fs::path& dir, const std::string& bytes) {
  // The separate folder matters: the install tests count the files beside the program to find
  // leftovers.
  fs::create_directories(dir);
  write_file_replacing(dir / "korvani", bytes, 0755);
  return dir / "korvani";
}

TEST(UpdateInstall, ADownloadedUpdateReplacesTheProgramAndKeepsThePreviousOne) {
  KeyPair build_key;
  UpdateEndpoint endpoint;
  // The literal is split after \x7f because E is a hex digit and would otherwise be read as part
  // of the escape. The bytes form the ELF magic, which a package needs to be installed at all.
  endpoint.package = std::string("\x7f" "ELF new program ") + std::string(100000, 'n');
  endpoint.manifest = "{\"version\":\"0.1.64\",\"url\":\"" + endpoint.base() + "/pkg\",\"signature\":\"" +
                      build_key.sign(endpoint.package) + "\"}";
  const UpdateConfig config{endpoint.base() + "/api/v1/updater/manifest?platform={{target}}-{{arch}}", build_key.public_b64};
  test::TempDir tmp;
  // Nothing creates this folder beforehand, so store_update has to make it, parents included.
  const fs::path waiting = tmp.path() / "data" / "update";
  const std::string old_program = "\x7f" "ELF old program";
  const fs::path program = fake_program(tmp.path() / "app", old_program);

  auto offer = check_for_update(config, "0.1.63");
  ASSERT_TRUE(offer.has_value());
  // The signature is stored next to the package because installing verifies again, from what is on
  // disk. The empty callback asks for no progress reports.
  store_update(waiting, offer->version, download_update(config, *offer, {}), offer->signature);
  auto stored = find_stored_update(waiting);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->version, "0.1.64");

  EXPECT_EQ(install_stored_update(waiting, build_key.public_b64, program), "0.1.64");
  EXPECT_EQ(file_text(program), endpoint.package);
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(file_text(previous_program_path(program)), old_program);
  EXPECT_FALSE(find_stored_update(waiting).has_value()) << "an installed update no longer waits";
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(program.parent_path())) left.push_back(e.path().filename().string());
  // The two are the new program and the kept previous one.
  EXPECT_EQ(left.size(), 2u) << "no staged file stays behind";
  // The first install used up the waiting update, so a repeat must throw and leave both the new
  // program and its content alone.
  EXPECT_THROW(install_stored_update(waiting, build_key.public_b64, program), std::runtime_error)
      << "nothing left to install";
  EXPECT_EQ(file_text(program), endpoint.package);
}

// Each row must throw and leave the program's folder exactly as it was: same bytes, no previous
// copy, no extra file. One row has a correct signature over a shell script, which shows that a
// valid signature is not enough and the package must also be a program.
TEST(UpdateInstall, APackageThatDoesNotVerifyAgainIsNeverInstalled) {
  KeyPair build_key, other_key;
  const std::string good = "\x7f" "ELF signed program";
  struct Case {
    const char* what;
    std::string package, signature, key;
    // Alters the waiting folder between storing and installing; left empty, nothing is altered.
    // The rows rely on store_update's file names: package, package.sig and version.
    std::function<void(const fs::path& waiting)> after_store;
  } cases[] = {
      {"changed after the download", good, build_key.sign(good), build_key.public_b64,
       [](const fs::path& waiting) { write_private_file(waiting / "package", "\x7f" "ELF something else"); }},
      {"signature swapped after the download", good, build_key.sign(good), build_key.public_b64,
       [&](const fs::path& waiting) { write_private_file(waiting / "package.sig", other_key.sign(good)); }},
      {"signed by another key", good, other_key.sign(good), build_key.public_b64, {}},
      {"no build key", good, build_key.sign(good), "", {}},
      {"signed but no program", "#!/bin/sh\necho hi\n", build_key.sign("#!/bin/sh\necho hi\n"), build_key.public_b64, {}},
      {"half stored", good, build_key.sign(good), build_key.public_b64,
       [](const fs::path& waiting) { fs::remove(waiting / "version"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp;
    const fs::path waiting = tmp.path() / "update";
    const fs::path program = fake_program(tmp.path() / "app", "\x7f" "ELF running");
    // Storing does not check the signature, so even the rows signed by the wrong key get this far.
    // The refusal has to come from the install.
    store_update(waiting, "0.1.64", c.package, c.signature);
    if (c.after_store) c.after_store(waiting);
    EXPECT_THROW(install_stored_update(waiting, c.key, program), std::runtime_error);
    EXPECT_EQ(file_text(program), "\x7f" "ELF running");
    EXPECT_FALSE(fs::exists(previous_program_path(program)));
    // Only the program itself may be in the folder, so a staged file left by a refused install
    // would raise the count to two.
    EXPECT_EQ(std::distance(fs::directory_iterator(program.parent_path()), fs::directory_iterator()), 1);
  }
  // Caught by hand because EXPECT_THROW checks only the type, and here the exact text matters.
  // FAIL records a failure and returns without throwing, so the handler cannot swallow it.
  try {
    test::TempDir tmp;
    store_update(tmp.path() / "update", "0.1.64", good, other_key.sign(good));
    install_stored_update(tmp.path() / "update", build_key.public_b64, fake_program(tmp.path() / "app", "x"));
    FAIL() << "installed";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), kBadSignatureText);
  }
}

TEST(UpdateInstall, TheServiceAskedForCriticalVersionsIsTheEndpointsHost) {
  // The scheme, host and port (8123 in the second case) are kept, while the query and its
  // placeholder are dropped.
  EXPECT_EQ(critical_check_url({"https://updates.example.vn/api/v1/updater/manifest?platform={{target}}", ""}),
            "https://updates.example.vn/api/v1/updater/check");
  EXPECT_EQ(critical_check_url({"http://127.0.0.1:8123/api/v1/updater/manifest", ""}),
            "http://127.0.0.1:8123/api/v1/updater/check");
}

TEST(FileScope, PathsStayInTheDataFolder) {
  test::TempDir tmp;
  // One level below the temporary folder, so that "../outside.txt" leads to a real place outside
  // the root.
  const fs::path root = tmp.path() / "app";
  fs::create_directories(root / "sub");
  // Makes link/passwd look inside the root by its text while it leads outside, which a check on
  // the text alone would miss.
  fs::create_symlink("/etc", root / "link");
  // The target need not exist: sub/deeper is never created, yet a file in it is allowed. The path
  // made of the root's text plus "2/x" begins with the same characters as the root but names a
  // sibling folder, so a plain prefix comparison would wrongly accept it.
  struct Case {
    // A std::string rather than a C string, since one row holds a NUL byte and is built with an
    // explicit length to keep it.
    std::string path;
    bool allowed;
  } cases[] = {
      {"notes.txt", true},          {"sub/deeper/file.json", true}, {"./sub/x", true},
      {"../outside.txt", false},    {"sub/../../x", false},         {"/etc/passwd", false},
      {"link/passwd", false},       {"", false},                    {std::string("a\0b", 3), false},
      {".", false},
      // Absolute paths count only inside the folder, and never through ".." or a link.
      {(root / "sub/x").string(), true},    {root.string() + "/", false},          {(root / "../x").string(), false},
      {root.string() + "2/x", false},       {(root / "link/passwd").string(), false}, {root.parent_path().string(), false},
  };
  for (const auto& c : cases) {
    std::string error;
    auto resolved = resolve_in_scope(root, c.path, error);
    EXPECT_EQ(resolved.has_value(), c.allowed) << c.path << " " << error;
    if (resolved) {
      // rfind with position 0 tests only the start of the string, so this asks whether the result
      // begins with the root.
      EXPECT_EQ(resolved->string().rfind(root.string(), 0), 0u);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST(FileScope, ListingsShowTheFolderAndNeverFollowLinks) {
  test::TempDir tmp;
  const fs::path root = tmp.path() / "app";
  fs::create_directories(root / "exports" / "2026");
  write_private_file(root / "exports" / "b.csv", "x");
  write_private_file(root / "a.txt", "x");
  fs::create_symlink("/etc", root / "exports" / "etc");
  std::string error;
  // The root itself is a valid answer only when the last argument is true, as for a listing. With
  // false the same empty path is refused.
  for (const char* top : {"", "."}) {
    auto resolved = resolve_in_scope(root, top, error, true);
    ASSERT_TRUE(resolved.has_value()) << top;
    EXPECT_EQ(*resolved, root);
  }
  EXPECT_FALSE(resolve_in_scope(root, "", error, false).has_value()) << "a file path is never the folder itself";
  EXPECT_FALSE(resolve_in_scope(root, "exports/etc", error, true).has_value()) << "listing through a link";
  EXPECT_FALSE(resolve_in_scope(root, "..", error, true).has_value());

  // Marks each entry by kind: @ for a link, / for a folder, nothing for a file. The link is tested
  // first so that one pointing at a folder is not shown as a folder. Entries keep the order
  // list_directory gave, so the comparisons also check that names come sorted.
  auto names = [](const std::vector<DirEntry>& entries) {
    std::string out;
    for (const auto& e : entries)
      out += e.name + (e.is_symlink ? "@" : e.is_directory ? "/" : e.is_file ? "" : "?") + " ";
    return out;
  };
  EXPECT_EQ(names(list_directory(root)), "a.txt exports/ ");
  EXPECT_EQ(names(list_directory(root / "exports")), "2026/ b.csv etc@ ");
  // A missing folder and a plain file both throw, so neither can be mistaken for an empty folder.
  EXPECT_THROW(list_directory(root / "missing"), std::runtime_error);
  EXPECT_THROW(list_directory(root / "a.txt"), std::runtime_error);
}

TEST(FileScope, JoinedPathsStayInTheDataFolder) {
  test::TempDir tmp;
  const fs::path root = tmp.path() / "app";
  fs::create_directories(root);
  fs::create_symlink("/etc", root / "link");
  using Segments = std::vector<std::string>;
  // Relative parts give a tidied relative path, and absolute ones an absolute path. Because an
  // absolute part discards what came before it, {"backups", "/etc/passwd"} ends up outside the
  // root and is refused, while the root in second place is fine. No parts at all give an empty
  // path, which is accepted.
  struct Case {
    Segments segments;
    std::optional<std::string> joined;  // nothing: refused
  } cases[] = {
      {{"backups", "a.zip"}, "backups/a.zip"},
      {{"./backups", ".", "a.zip"}, "backups/a.zip"},
      {{root.string(), "exports", "b.csv"}, (root / "exports/b.csv").string()},
      {{"x", root.string(), "y"}, (root / "y").string()},  // an absolute part starts afresh
      {{}, ""},
      {{"backups", "..", "x"}, std::nullopt},
      {{"backups", "/etc/passwd"}, std::nullopt},
      {{"link", "passwd"}, std::nullopt},
      {{root.parent_path().string(), "other"}, std::nullopt},
      {{"a", std::string("b\0c", 3)}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string error;
    auto joined = join_in_scope(root, c.segments, error);
    std::string shown;
    for (const auto& s : c.segments) shown += s + "|";
    // An ASSERT because the next step dereferences both optionals, which is valid only if they
    // agree.
    ASSERT_EQ(joined.has_value(), c.joined.has_value()) << shown << " " << error;
    if (joined) {
      EXPECT_EQ(joined->string(), *c.joined) << shown;
    } else {
      EXPECT_FALSE(error.empty()) << shown;
    }
  }
}

// A line end closes a line and does not open another, so "one\n" is one line and "\n" is one empty
// line. Empty lines in the middle are kept, and the \r of a \r\n pair is removed with it.
TEST(FileScope, LinesComeWithoutTheirEnds) {
  using Lines = std::vector<std::string>;
  struct Case {
    std::string text;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\r\ntwo\r\n", {"one", "two"}},
      {"a\n\nb", {"a", "", "b"}},
      {"\n", {""}},
      {"tiền \"hàng\"\nxong", {"tiền \"hàng\"", "xong"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
}

// take uses up the grant, so a second write needs a new one. Paths are matched in tidied form: the
// grant for /tmp/./export.xlsx answers for /tmp/export.xlsx. No file is touched.
TEST(FileScope, ASaveDestinationIsWritableOnce) {
  SaveGrants grants;
  EXPECT_FALSE(grants.take("/tmp/export.xlsx"));
  grants.grant("/tmp/./export.xlsx");
  EXPECT_TRUE(grants.take("/tmp/export.xlsx"));
  EXPECT_FALSE(grants.take("/tmp/export.xlsx"));
}

}  // namespace
}  // namespace korvani::desktop
