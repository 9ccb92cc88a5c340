// The data directory's file folders: plain names only, reads of regular files only, writes
// that replace rather than write through, removal of regular files only, and placing restored
// files without passing a link; and the type guessed from a name.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "server/data_folder.h"
#include "support/server_process.h"

namespace fs = std::filesystem;

namespace korvani::data_folder_test {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

TEST(DataFolder, ReadsWritesAndRemovesOnlyRegularFilesOfPlainNames) {
  TempDir tmp;
  DataFolder folder(tmp.path(), "attachments");
  const auto dir = folder.path();
  EXPECT_TRUE(fs::is_directory(dir));
  // Lies one level above the folder, where "../secret" would lead if it were followed.
  write_file(tmp.path() / "secret", "secret");

  folder.write("a.pdf", "one");
  folder.write("a.pdf", "two");
  EXPECT_EQ(folder.read("a.pdf"), "two");
  // Two dots are refused even inside a name such as "x..y". A bad name reads as absent and removes
  // nothing, but a write throws, so the caller cannot take the data for stored.
  for (std::string_view bad : {"", ".", "..", "../secret", "a/b", "a\\b", "x..y"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(folder.read(bad), std::nullopt);
    EXPECT_THROW(folder.write(bad, "x"), std::exception);
    EXPECT_FALSE(folder.remove(bad));
  }

  fs::create_symlink(tmp.path() / "secret", dir / "link.pdf");
  fs::create_directory(dir / "sub.pdf");
  // A plain blocking open of a pipe without a writer waits for one, so a read that opened it that
  // way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "pipe.pdf").c_str(), 0600), 0);
  for (std::string_view odd : {"link.pdf", "sub.pdf", "pipe.pdf", "missing.pdf"}) {
    SCOPED_TRACE(odd);
    EXPECT_EQ(folder.read(odd), std::nullopt);
    EXPECT_FALSE(folder.remove(odd));
  }
  EXPECT_TRUE(fs::is_symlink(dir / "link.pdf"));
  // The write puts a regular file where the link was. Had it gone through the link, the secret
  // outside would now hold "replaced".
  folder.write("link.pdf", "replaced");
  EXPECT_FALSE(fs::is_symlink(dir / "link.pdf"));
  EXPECT_EQ(read_file(tmp.path() / "secret"), "secret");

  EXPECT_TRUE(folder.remove("a.pdf"));
  EXPECT_FALSE(fs::exists(dir / "a.pdf"));
  for (const auto& entry : fs::directory_iterator(dir))
    EXPECT_NE(entry.path().extension(), ".part") << "no temporary file is left behind";
}

TEST(DataFolder, RefusesAFolderThatIsALink) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "elsewhere");
  fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "product_images");
  // The constructor accepts the link; it is the first use that refuses it. Reads and writes throw
  // here, whereas place answers false.
  DataFolder folder(tmp.path(), "product_images");
  EXPECT_THROW(folder.path(), std::exception);
  EXPECT_THROW(folder.read("a.jpg"), std::exception);
  EXPECT_THROW(folder.write("a.jpg", "x"), std::exception);
  write_file(tmp.path() / "staged", "x");
  EXPECT_FALSE(folder.place("a.jpg", tmp.path() / "staged"));
  EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
}

TEST(DataFolder, PlacesStagedFilesInsideOnly) {
  TempDir tmp;
  TempDir outside;
  DataFolder folder(tmp.path(), "product_images");
  // Called for its effect: it creates the folder, which has to exist before a link can be made
  // inside it.
  folder.path();
  fs::create_directory_symlink(outside.path(), tmp.path() / "product_images" / "lnk");
  struct Case {
    std::string relative;
    bool placed;
  };
  // Missing subfolders are created on the way and a leading "./" is harmless, but a path may not
  // pass the link, climb out or end without a file name. The order matters for
  // "sub/../../evil.txt": the second row has already made "sub", so its refusal is not due to a
  // missing folder.
  const Case cases[] = {
      {"a.jpg", true},      {"sub/deep/b.png", true}, {"./c.jpg", true}, {"lnk/c.jpg", false},
      {"../evil.txt", false}, {"sub/../../evil.txt", false}, {"sub/", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    const auto staged = tmp.path() / ("staged" + std::to_string(n++));
    // Each staged file holds its own target path, so reading it back proves that this very file
    // landed there.
    write_file(staged, c.relative);
    EXPECT_EQ(folder.place(c.relative, staged), c.placed);
    if (c.placed) {
      EXPECT_EQ(read_file(tmp.path() / "product_images" / c.relative), c.relative);
    }
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_FALSE(fs::exists(tmp.path() / "evil.txt"));
}

TEST(GuessMime, FromTheLastComponentsExtensionWhateverItsCase) {
  struct Case {
    std::string path;
    std::vector<std::string_view> types;
  };
  // The types are compared as an ordered list, so for xml "application/xml" has to come first. A
  // leading dot does not start an extension, and a dot in a parent folder's name does not count,
  // hence no type for ".png" and "dir.png/noext".
  const Case cases[] = {
      {"a.png", {"image/png"}},
      {"dir.x/SCAN.PDF", {"application/pdf"}},
      {"a.b.jpeg", {"image/jpeg"}},
      {"bang.xlsx", {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}},
      {"data.xml", {"application/xml", "text/xml"}},
      {"noext", {}},
      {".png", {}},
      {"dir.png/noext", {}},
      {"a.qqq", {}},
      {"scan.", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(guess_mime_from_path(c.path), c.types);
  }
  // Where the guess finds no type, this falls back to the general binary one, so a caller has a
  // type to send in either case.
  EXPECT_EQ(mime_type_or_binary("x.bin"), "application/octet-stream");
  EXPECT_EQ(mime_type_or_binary("y.PNG"), "image/png");
}

TEST(Presentation, OnlyTypesThatRunNothingAreShownInPlace) {
  struct Case {
    std::string type, name, disposition;
  };
  // The type is matched without its parameters and in any case. Quotes and control bytes are
  // dropped from the name, as a quote would end the quoted filename early. The third name is
  // written as two literals because the "c" after \x01 would otherwise be read as a hex digit.
  const Case cases[] = {
      {"image/png", "a.png", "inline; filename=\"a.png\""},
      {"Application/PDF; x=1", "hợp đồng.pdf", "inline; filename=\"hợp đồng.pdf\""},
      {"text/plain; charset=utf-8", "\"ghi\"\x01" "chú.txt", "inline; filename=\"ghichú.txt\""},
      {"text/html", "trang.html", "attachment; filename=\"trang.html\""},
      {"image/svg+xml", "ve.svg", "attachment; filename=\"ve.svg\""},
      {"application/octet-stream", "x", "attachment; filename=\"x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(content_disposition(c.type, c.name), c.disposition);
  }
}

TEST(DataFolder, TellsItsOwnHalfWrittenFilesFromStoredOnes) {
  // The form is a leading dot, at least one character, then ".part" in lower case. ".part" alone
  // has nothing between the two and is not a match.
  for (std::string_view name : {".01JABC.part", "..part.part", ".x.part"}) EXPECT_TRUE(unfinished_write(name)) << name;
  for (std::string_view name : {"01JABC.part", ".part", "a.part.jpg", ".01JABC.PART", "x"})
    EXPECT_FALSE(unfinished_write(name)) << name;

  TempDir tmp;
  DataFolder folder(tmp.path(), "attachments");
  folder.write("a.pdf", "pdf");
  write_file(folder.path() / ".01JHALF.part", "half");
  write_file(folder.path() / "01JSTORED.part", "a client's .part file");
  fs::create_directory(folder.path() / ".01JDIR.part");
  // Of the four entries just one goes: the client's file lacks the leading dot, and the directory
  // has the right name but is not a regular file.
  EXPECT_EQ(remove_unfinished_writes(folder.path()), 1u);
  EXPECT_FALSE(fs::exists(folder.path() / ".01JHALF.part"));
  EXPECT_TRUE(fs::exists(folder.path() / "01JSTORED.part"));
  EXPECT_TRUE(fs::is_directory(folder.path() / ".01JDIR.part"));
  EXPECT_EQ(read_file(folder.path() / "a.pdf"), "pdf");
  // What a write leaves on its way is of that form, and gone once the file is in place.
  for (const auto& entry : fs::directory_iterator(folder.path()))
    EXPECT_FALSE(unfinished_write(entry.path().filename().string()) && fs::is_regular_file(entry.path()));
  // A folder that does not exist counts as nothing to remove, not as a failure.
  EXPECT_EQ(remove_unfinished_writes(tmp.path() / "missing"), 0u);
}

}  // namespace
}  // namespace korvani::data_folder_test
