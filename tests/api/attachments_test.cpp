// Attachments over real HTTP against the real program and its database: upload, list and
// download, the stored extension, who may do what on which kind of record, the size limits,
// files lost or planted in the folder, the backup round trip and parallel uploads.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "api/api_support.h"
#include "api/stock_support.h"
#include "support/raw_socket.h"
#include "backup/zip_reader.h"
#include "server/http.h"
#include "server/ids.h"

namespace fs = std::filesystem;

namespace korvani::test::attachments_test {
namespace {

// Drives the attachment routes of a running server over HTTP and checks its answers against the
// two places an attachment lives: its row in the attachments table and its file in the attachments
// folder. Small helpers build a multipart form, send it with the owner's or another token, and
// turn the answer into an id, from which the stored name and the download follow. The cases share
// one server, database and folder, so they keep to record ids of their own and compare counts
// taken before and after. Role rights are shared as well, so a case that needs certain rights
// writes them first.
KORVANI_LIVE_SERVER();

// Three refusals compared word for word: no row has the id; the row is there but no regular file
// stands under its stored name; the caller is no owner and the kind is not one that a feature's
// rights cover.
constexpr const char* kNotFound = "Không tìm thấy tệp đính kèm";
constexpr const char* kGone = "Tệp không còn trên máy";
constexpr const char* kForeignType = "Không có quyền với loại chứng từ này";

// Asked of the server on each call: it starts only as the test program's environment, after the
// constants at namespace scope have been initialised.
fs::path folder() { return live().data_dir() / "attachments"; }

// A missing filename or type leaves out the whole parameter or header line, which the server
// treats differently from a given one: without a filename it makes up a name, without a type it
// records none.
struct Part {
  std::string name = "file";
  std::optional<std::string> filename;  // as written between the quotes, escapes included
  std::optional<std::string> type;
  std::string data;
};

// Built by appending into one buffer taken at its size: the files of the size cases are tens
// of MB, and each temporary copy of them costs time on a loaded machine.
std::string form_of(const std::vector<Part>& parts, const std::string& boundary) {
  // The 6 bytes are what the closing line adds to the boundary: two dashes before it, two after it
  // and the line end.
  std::size_t size = boundary.size() + 6;
  // 96 covers the fixed text of one part: with both a filename and a type that text comes to 78
  // bytes, so the body does not outgrow the buffer taken here.
  for (const auto& p : parts)
    size += boundary.size() + p.name.size() + p.filename.value_or("").size() + p.type.value_or("").size() +
            p.data.size() + 96;
  std::string body;
  http::reserve_body(body, size);
  for (const auto& p : parts) {
    body.append("--").append(boundary).append("\r\nContent-Disposition: form-data; name=\"").append(p.name).append("\"");
    // Written without escaping, so a case can put an escaped quote, a doubled backslash or a
    // broken byte on the wire exactly as it chooses.
    if (p.filename) body.append("; filename=\"").append(*p.filename).append("\"");
    body.append("\r\n");
    if (p.type) body.append("Content-Type: ").append(*p.type).append("\r\n");
    // The first empty line ends the part's headers. The line end after the data belongs to the
    // next boundary line and not to the file, which is why stored sizes can be compared with
    // data.size() directly.
    body.append("\r\n").append(p.data).append("\r\n");
  }
  body.append("--").append(boundary).append("--\r\n");
  return body;
}

HttpResult upload_to(int port, const std::string& tok, const std::string& query, const std::vector<Part>& parts) {
  // The header names the boundary without the two dashes that form_of puts before it in the body.
  // The text is fixed, so no test data may contain a line starting with it.
  const std::string boundary = "----korvani-attachment-boundary";
  return http_call(port, {"POST", "/api/attachments?" + query, form_of(parts, boundary),
                          {{"Content-Type", "multipart/form-data; boundary=" + boundary},
                           {"Authorization", "Bearer " + tok}}});
}
HttpResult upload(const std::string& query, const std::vector<Part>& parts, const std::string& tok = token()) {
  return upload_to(live().port(), tok, query, parts);
}
// The type stays application/pdf whatever the name's extension is, so a case about the type has to
// pass its own, or std::nullopt for a part without a Content-Type line.
Part file(const std::string& name, std::string data, std::optional<std::string> type = "application/pdf") {
  return {"file", name, std::move(type), std::move(data)};
}
// Nothing is percent-encoded here: kinds and ids must consist of characters a query can carry as
// they are. Cases with blanks write their query by hand.
std::string query_for(const std::string& type, const std::string& id) {
  return "entity_type=" + type + "&entity_id=" + id;
}

// Uploads one small file as the owner; gives the attachment's id.
std::string attach(const std::string& type, const std::string& id, const std::string& name = "a.pdf",
                   const std::string& data = "%PDF") {
  auto r = upload(query_for(type, id), {file(name, data)});
  // An EXPECT, since an ASSERT can only stand in a function that returns void. After a failed
  // upload the caller goes on with str's marker text as the id, and its own checks fail in turn.
  EXPECT_EQ(r.status, 200) << r.body;
  return str(data_of(r), "id");
}

// The HTTP answers do not give the stored name, so it is read from the row. The row must still
// exist: take the name before a delete, as indexing an empty result has nothing to give.
std::string stored_name_of(const std::string& id) {
  return pool().query("SELECT stored_name FROM attachments WHERE id = $1", {id})[0].str(0);
}

HttpResult download(const std::string& id, const std::string& tok = token()) {
  return api("GET", "/api/attachments/" + id + "/download", "", tok);
}

std::vector<std::string> listed_ids(const HttpResult& r) {
  std::vector<std::string> ids;
  // Named so that the parsed answer lives as long as the loop over its array.
  const auto d = data_of(r);
  for (const auto& a : d.as_array()) ids.push_back(str(a, "id"));
  return ids;
}

TEST(Attachments, UploadListAndDownloadByTheOwner) {
  // 0xFF never occurs in valid UTF-8, so these bytes come back unchanged only if the content is
  // carried as raw bytes and not as text.
  const std::string jpeg(1000, '\xFF');
  auto r = upload(query_for("sale", "S1"), {file("Ảnh.JPG", jpeg, "image/jpeg")});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto d = data_of(r);
  const std::string id = str(d, "id");
  // 26 characters is the length of a ULID in text form.
  ASSERT_EQ(id.size(), 26u);
  // The time cannot be known beforehand, so it is taken from the answer and put back into the
  // expected text. The whole body can then be compared, which also fixes the order of the members
  // and shows that no others are sent.
  const auto created_at = static_cast<std::int64_t>(num(d, "created_at"));
  EXPECT_EQ(r.body, R"({"data":{"created_at":)" + std::to_string(created_at) + R"(,"id":")" + id +
                        R"(","mime":"image/jpeg","original_name":"Ảnh.JPG","size_bytes":1000}})");
  // The extension is stored in lower case (.JPG becomes .jpg), while original_name keeps the
  // client's spelling.
  EXPECT_EQ(stored_name_of(id), id + ".jpg");
  EXPECT_EQ(read_file(folder() / (id + ".jpg")), jpeg);
  EXPECT_EQ(pool().query("SELECT entity_type || '/' || entity_id FROM attachments WHERE id = $1", {id})[0].str(0),
            "sale/S1");

  auto got = download(id);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.header("content-type").value_or(""), "image/jpeg");
  EXPECT_EQ(got.header("content-disposition").value_or(""), "inline; filename=\"Ảnh.JPG\"");
  // Tells a browser to keep to the declared type instead of guessing another from the content.
  EXPECT_EQ(got.header("x-content-type-options").value_or(""), "nosniff");
  // Compared inside EXPECT_TRUE so that a failure does not print the binary content.
  EXPECT_TRUE(got.body == jpeg);

  auto list = api("GET", "/api/attachments?" + query_for("sale", "S1"), "", token());
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(listed_ids(list), std::vector<std::string>{id});
  // Another record, and the same id under another kind, list nothing.
  EXPECT_EQ(api("GET", "/api/attachments?" + query_for("sale", "S2"), "", token()).body, R"({"data":[]})");
  EXPECT_EQ(api("GET", "/api/attachments?" + query_for("purchase", "S1"), "", token()).body, R"({"data":[]})");
}

TEST(Attachments, ListsNewestFirst) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // More than a second apart, so the strict comparisons of created_at below hold even for a time
    // counted in whole seconds.
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // Putting each new id in front builds the expected order directly: after three uploads the
    // list holds the third, the second, the first.
    ids.insert(ids.begin(), attach("customer", "C-newest", "hop-dong-" + std::to_string(i) + ".pdf"));
  }
  auto list = api("GET", "/api/attachments?" + query_for("customer", "C-newest"), "", token());
  EXPECT_EQ(listed_ids(list), ids);
  const auto rows = data_of(list).as_array();
  // Must stop the test when it fails, because the next lines index the rows.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_GT(num(rows[0], "created_at"), num(rows[1], "created_at"));
  EXPECT_GT(num(rows[1], "created_at"), num(rows[2], "created_at"));
}

TEST(Attachments, StoredExtensionNameAndTypeComeFromThePart) {
  struct Case {
    Part part;
    std::string extension;  // what follows the id's dot in the stored name
    std::string original_name;
    // The type as the client sent it, parameters and letter case included; std::nullopt when the
    // part had none, and the answer then carries null.
    std::optional<std::string> mime;
    // The part's own type where it has one, else one derived from the extension: y.png without a
    // type goes out as image/png, x.bin as application/octet-stream.
    std::string download_type;
    // The name in the header loses quotes and control characters, which original_name keeps:
    // a"b".bin is offered as ab.bin, and the name with a tab loses the tab. A backslash stays.
    std::string disposition;
  };
  // The extension is what follows the last dot, in lower case beyond ASCII too (ĐƠN gives đơn). It
  // falls back to bin when there is no dot, when the only dot leads the name (.env), when it holds
  // a backslash, or when it is longer than 16 characters: a to p is kept, a to q is not. A name
  // ending in a dot is different: its extension is empty, and the stored name ends in the dot.
  const Case cases[] = {
      {file("a/b/report.tar.gz", "gz"), "gz", "a/b/report.tar.gz", "application/pdf", "application/pdf",
       "inline; filename=\"a/b/report.tar.gz\""},
      {file(".env", "env"), "bin", ".env", "application/pdf", "application/pdf", "inline; filename=\".env\""},
      {file("README", "readme"), "bin", "README", "application/pdf", "application/pdf",
       "inline; filename=\"README\""},
      {{"file", std::nullopt, "text/plain", "no name"}, "bin", "tep-dinh-kem", "text/plain", "text/plain",
       "inline; filename=\"tep-dinh-kem\""},
      {file("scan.", "dot"), "", "scan.", "application/pdf", "application/pdf", "inline; filename=\"scan.\""},
      {file("x.a\\\\b", "slash"), "bin", "x.a\\b", "application/pdf", "application/pdf",
       "inline; filename=\"x.a\\b\""},
      {file("x.abcdefghijklmnopq", "long"), "bin", "x.abcdefghijklmnopq", "application/pdf", "application/pdf",
       "inline; filename=\"x.abcdefghijklmnopq\""},
      {file("x.abcdefghijklmnop", "sixteen"), "abcdefghijklmnop", "x.abcdefghijklmnop", "application/pdf",
       "application/pdf", "inline; filename=\"x.abcdefghijklmnop\""},
      {file("Báo Giá.ĐƠN", "vn"), "đơn", "Báo Giá.ĐƠN", "application/pdf", "application/pdf",
       "inline; filename=\"Báo Giá.ĐƠN\""},
      {file("x.bin", "raw", std::nullopt), "bin", "x.bin", std::nullopt, "application/octet-stream",
       "attachment; filename=\"x.bin\""},
      {file("y.png", "png", std::nullopt), "png", "y.png", std::nullopt, "image/png", "inline; filename=\"y.png\""},
      {file("a\\\"b\\\".bin", "quotes", "text/plain"), "bin", "a\"b\".bin", "text/plain", "text/plain",
       "inline; filename=\"ab.bin\""},
      {file("tab\there.pdf", "tab"), "pdf", "tab\there.pdf", "application/pdf", "application/pdf",
       "inline; filename=\"tabhere.pdf\""},
      // Types a browser would run or render as a page go out as a download only.
      {file("trang.html", "<script>alert(1)</script>", "text/html"), "html", "trang.html", "text/html", "text/html",
       "attachment; filename=\"trang.html\""},
      {file("hinh.svg", "<svg/>", std::nullopt), "svg", "hinh.svg", std::nullopt, "image/svg+xml",
       "attachment; filename=\"hinh.svg\""},
      {file("chu.txt", "chữ", "Text/Plain; charset=utf-8"), "txt", "chu.txt", "Text/Plain; charset=utf-8",
       "Text/Plain; charset=utf-8", "inline; filename=\"chu.txt\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.original_name);
    auto r = upload(query_for("product", "P-ext"), {c.part});
    // Leaves the whole test and not just this turn of the loop, since the checks below need an id
    // that exists.
    ASSERT_EQ(r.status, 200) << r.body;
    const auto d = data_of(r);
    const std::string id = str(d, "id");
    EXPECT_EQ(stored_name_of(id), id + "." + c.extension);
    EXPECT_EQ(str(d, "original_name"), c.original_name);
    if (c.mime) {
      EXPECT_EQ(str(d, "mime"), *c.mime);
    } else {
      // Looked up directly, because the member has to be present and null; str is meant for text
      // members.
      EXPECT_TRUE(d.find("mime")->is_null());
    }
    // Counts bytes and not characters: the content of chu.txt has three letters and is 5 bytes
    // long in UTF-8.
    EXPECT_EQ(num(d, "size_bytes"), static_cast<double>(c.part.data.size()));
    auto got = download(id);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.body, c.part.data);
    EXPECT_EQ(got.header("content-type").value_or(""), c.download_type);
    EXPECT_EQ(got.header("content-disposition").value_or(""), c.disposition);
    EXPECT_EQ(got.header("x-content-type-options").value_or(""), "nosniff");
  }
}

TEST(Attachments, TakesTheFirstPartNamedFile) {
  // The note before it is passed over, and of the two parts named file the first is stored while
  // the second leaves no trace in the answer.
  auto r = upload(query_for("sale", "S-parts"), {{"note", std::nullopt, std::nullopt, "ghi chú"},
                                                 file("first.pdf", "first"), file("second.pdf", "second")});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(str(data_of(r), "original_name"), "first.pdf");
  EXPECT_EQ(download(str(data_of(r), "id")).body, "first");

  // Counted after the successful upload, so the three refusals that follow must leave exactly this
  // number of rows.
  const auto before = pool().query("SELECT COUNT(*) FROM attachments")[0].i64(0);
  // It has a filename and a type, but the part's name alone decides whether it is the file.
  auto none = upload(query_for("sale", "S-parts"), {{"attachment", "a.pdf", "application/pdf", "x"}});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(error_of(none), "Thiếu trường 'file'");
  // Sent by hand because form_of always closes the form; this body stops inside its only part.
  auto broken = http_call(live().port(), {"POST", "/api/attachments?" + query_for("sale", "S-parts"),
                                          "--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nno end",
                                          {{"Content-Type", "multipart/form-data; boundary=b"},
                                           {"Authorization", "Bearer " + token()}}});
  EXPECT_EQ(broken.status, 400);
  // Only the start is fixed, as the text after the colon is the reader's own detail. rfind from
  // position 0 finds the prefix at the very start or not at all.
  EXPECT_EQ(error_of(broken).rfind("Dữ liệu tải lên không hợp lệ: ", 0), 0u) << error_of(broken);
  // The lone 0xFF makes the file name invalid UTF-8; the form around it is well formed, so the
  // name is the cause of the refusal.
  auto not_utf8 = upload(query_for("sale", "S-parts"), {file("x\xFF.pdf", "x")});
  EXPECT_EQ(not_utf8.status, 400);
  EXPECT_EQ(error_of(not_utf8).rfind("Dữ liệu tải lên không hợp lệ: ", 0), 0u) << error_of(not_utf8);
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM attachments")[0].i64(0), before);
}

// The failure messages print these as numbers: List 0, Upload 1, Delete 2, Download 3.
enum class Route { List, Upload, Delete, Download };

TEST(Attachments, AccessFollowsTheRightsOfTheRecordsKind) {
  // Signed in once, before the rights are changed. Later cases use the same token under other
  // rights, so they count on the server looking the rights up at each request and not keeping them
  // from the sign-in.
  const auto sales = sign_in(create_user("ban.hang.dinh.kem", "sales")).access_token;
  // Inserts the role's row or overwrites it, so it can run again for each case. One flag sets add,
  // edit and delete together.
  auto set_rights = [](const std::string& feature, bool allowed, bool can_edit) {
    pool().query("INSERT INTO role_permissions(role, feature, allowed, can_add, can_edit, can_delete, updated_at) "
                 "VALUES ('sales', $1, $2, $3, $3, $3, 0) ON CONFLICT (role, feature) DO UPDATE SET "
                 "allowed = $2, can_add = $3, can_edit = $3, can_delete = $3",
                 {feature, allowed, can_edit});
  };
  // Stays off for the whole test: the last two cases need a kind that this role may not see while
  // it has full rights on sales.
  set_rights("ops.purchases", false, false);
  // Listing and downloading ask for the right to view, uploading and deleting for the right to
  // edit, and the two are refused in different words.
  const std::string no_view = "Vai trò 'sales' không có quyền xem 'ops.sales'. Liên hệ admin để được cấp.";
  const std::string no_edit = "Vai trò 'sales' không có quyền sửa 'ops.sales'";
  // None turns the feature off, View turns it on without the right to change anything, Edit gives
  // both.
  enum class Rights { None, View, Edit };
  struct Case {
    Rights rights;  // of sales on ops.sales
    bool as_owner;
    std::string type;
    Route route;
    int status;
    std::string error;
    std::string query = "";  // added to the path of delete and download
  };
  // The refusals for foreign kinds run with full rights on sales, so they cannot come from a
  // missing right there. "Sale" with a capital is a foreign kind too: kinds are compared exactly.
  const Case cases[] = {
      {Rights::None, false, "sale", Route::List, 403, no_view},
      {Rights::None, false, "sale", Route::Upload, 403, no_edit},
      {Rights::None, false, "sale", Route::Download, 403, no_view},
      {Rights::None, false, "sale", Route::Delete, 403, no_edit},
      {Rights::View, false, "sale", Route::List, 200, ""},
      {Rights::View, false, "sale", Route::Download, 200, ""},
      {Rights::View, false, "sale", Route::Upload, 403, no_edit},
      {Rights::View, false, "sale", Route::Delete, 403, no_edit},
      {Rights::Edit, false, "sale", Route::Upload, 200, ""},
      {Rights::Edit, false, "sale", Route::Delete, 200, ""},
      // A kind outside the list: owners only.
      {Rights::Edit, true, "invoice", Route::Upload, 200, ""},
      {Rights::Edit, true, "invoice", Route::List, 200, ""},
      {Rights::Edit, true, "invoice", Route::Download, 200, ""},
      {Rights::Edit, true, "invoice", Route::Delete, 200, ""},
      {Rights::Edit, false, "invoice", Route::List, 403, kForeignType},
      {Rights::Edit, false, "invoice", Route::Upload, 403, kForeignType},
      {Rights::Edit, false, "invoice", Route::Download, 403, kForeignType},
      {Rights::Edit, false, "invoice", Route::Delete, 403, kForeignType},
      {Rights::Edit, false, "Sale", Route::List, 403, kForeignType},
      // The stored row's kind decides, whatever the query names.
      {Rights::Edit, false, "purchase", Route::Download, 403,
       "Vai trò 'sales' không có quyền xem 'ops.purchases'. Liên hệ admin để được cấp.", "?" + query_for("sale", "R1")},
      {Rights::Edit, false, "purchase", Route::Delete, 403, "Vai trò 'sales' không có quyền sửa 'ops.purchases'",
       "?" + query_for("sale", "R1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " route " + std::to_string(static_cast<int>(c.route)) + " rights " +
                 std::to_string(static_cast<int>(c.rights)) + (c.as_owner ? " owner" : " sales"));
    set_rights("ops.sales", c.rights != Rights::None, c.rights == Rights::Edit);
    const std::string& tok = c.as_owner ? token() : sales;
    const std::string record = "R1";
    HttpResult r;
    std::string id, stored;
    switch (c.route) {
      case Route::List: r = api("GET", "/api/attachments?" + query_for(c.type, record), "", tok); break;
      case Route::Upload: r = upload(query_for(c.type, record), {file("quyen.pdf", "pdf")}, tok); break;
      case Route::Delete:
        // Attached as the owner, who may upload to any kind, so a refusal can come only from the
        // call under test. The stored name is read now because the row may be gone afterwards.
        id = attach(c.type, record);
        stored = stored_name_of(id);
        r = api("DELETE", "/api/attachments/" + id + c.query, "", tok);
        break;
      case Route::Download:
        id = attach(c.type, record, "quyen.pdf", "pdf");
        r = api("GET", "/api/attachments/" + id + "/download" + c.query, "", tok);
        break;
    }
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(r), c.error);
    }
    if (c.route == Route::Download && c.status == 200) {
      EXPECT_EQ(r.body, "pdf");
    }
    if (c.route == Route::Delete) {
      // Row and file must share one fate: both gone after an accepted delete, both still there
      // after a refused one.
      const bool kept = !pool().query("SELECT 1 FROM attachments WHERE id = $1", {id}).empty();
      EXPECT_EQ(kept, c.status != 200);
      EXPECT_EQ(fs::exists(folder() / stored), kept);
    }
  }
}

// A seller limited to own sales does not see another seller's order, nor its files: all four
// routes answer as reading the order does, and change nothing; on their own order all works.
TEST(Attachments, AnOrderTheCallerMayNotReadHidesItsFiles) {
  // Sales are fully allowed, so the kind itself refuses nothing, and the two report features are
  // off, which narrows the seller to own orders. The rights belong to the role and not to the
  // user, so this also overwrites whatever another case left there.
  for (const auto& [feature, on] : std::vector<std::pair<std::string, bool>>{
           {"ops.sales", true}, {"reports.finance", false}, {"reports.all_sales", false}})
    pool().query("INSERT INTO role_permissions(role, feature, allowed, can_add, can_edit, can_delete, updated_at) "
                 "VALUES ('sales', $1, $2, $2, $2, $2, 0) ON CONFLICT (role, feature) DO UPDATE SET "
                 "allowed = $2, can_add = $2, can_edit = $2, can_delete = $2",
                 {feature, on});
  const auto seller = sign_in(create_user("ban.hang.rieng", "sales"));
  // Never signed in: only its id is needed, as the employee of the foreign order.
  const auto other = create_user("ban.hang.khac", "sales");
  const auto warehouse = make_warehouse(unique_name("Kho đính kèm"));
  auto order_of = [&](const std::string& employee) {
    const auto id = new_ulid();
    // Written straight into the table so that the employee can be chosen freely. The order number
    // takes the last six characters of the ULID, which lie in its random part, so the two orders
    // get different numbers.
    pool().query("INSERT INTO sale_orders (id, order_no, order_date, customer_id, employee_id, warehouse_id, "
                 "created_at, updated_at) VALUES ($1, $2, 0, $3, $4, $5, 0, 0)",
                 {id, "BH-DK-" + id.substr(20), report_customer(), employee, warehouse});
    return id;
  };
  const auto theirs = order_of(other.id), mine = order_of(seller.id);
  const std::string gone = "Đơn bán không tồn tại (có thể đã bị xoá)";
  // Makes sure of the ground the cases stand on: the seller really cannot read the one order and
  // can read the other.
  ASSERT_EQ(api("GET", "/api/sales/" + theirs, "", seller.access_token).status, 404);
  ASSERT_EQ(api("GET", "/api/sales/" + mine, "", seller.access_token).status, 200);

  struct Case {
    bool own;
    Route route;
  };
  const Case cases[] = {{false, Route::List}, {false, Route::Download}, {false, Route::Upload}, {false, Route::Delete},
                        {true, Route::List},  {true, Route::Download},  {true, Route::Upload},  {true, Route::Delete}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.own ? "own" : "another's") + " route " + std::to_string(static_cast<int>(c.route)));
    const std::string& order = c.own ? mine : theirs;
    // The owner adds a file before each case, so that even the first listing has something to show
    // or hide and a delete has its own target.
    const std::string existing = attach("sale", order, "don.pdf", "pdf");
    const std::string stored = stored_name_of(existing);
    auto files_of_order = [&] {
      return pool().query("SELECT COUNT(*) FROM attachments WHERE entity_type = 'sale' AND entity_id = $1", {order})[0].i64(0);
    };
    // Counted anew each time because the files add up. On the seller's own order the count before
    // the call is 1 for List, 2 for Download and 3 for Upload, which makes it 4; Delete starts at
    // 5 and ends at 4.
    const auto before = files_of_order();
    HttpResult r;
    switch (c.route) {
      case Route::List: r = api("GET", "/api/attachments?" + query_for("sale", order), "", seller.access_token); break;
      case Route::Upload: r = upload(query_for("sale", order), {file("moi.pdf", "new")}, seller.access_token); break;
      case Route::Delete: r = api("DELETE", "/api/attachments/" + existing, "", seller.access_token); break;
      case Route::Download: r = download(existing, seller.access_token); break;
    }
    if (!c.own) {
      // 404 with the text for an order that does not exist, and not 403: the answer does not give
      // away that the order is there.
      EXPECT_EQ(r.status, 404) << r.body;
      EXPECT_EQ(error_of(r), gone);
      EXPECT_EQ(files_of_order(), before);
      EXPECT_TRUE(fs::exists(folder() / stored));
      continue;
    }
    EXPECT_EQ(r.status, 200) << r.body;
    switch (c.route) {
      case Route::List: EXPECT_EQ(listed_ids(r).size(), static_cast<std::size_t>(before)); break;
      case Route::Download: EXPECT_EQ(r.body, "pdf"); break;
      case Route::Upload: EXPECT_EQ(files_of_order(), before + 1); break;
      case Route::Delete:
        EXPECT_EQ(files_of_order(), before - 1);
        EXPECT_FALSE(fs::exists(folder() / stored));
        break;
    }
  }
}

TEST(Attachments, SizeLimitsAndQueryChecks) {
  struct Case {
    std::size_t bytes;
    int status;
    std::string error;
  };
  // 26214400 is 25 x 1024 x 1024, the largest file accepted; one byte more is still read whole and
  // then refused for its size. 27262976 is 26 x 1024 x 1024, and the form's own text comes on top
  // of it, so reading stops before the part ends and the error is another one. An empty file is
  // accepted.
  const Case cases[] = {
      {26214400, 200, ""},
      {26214401, 400, "Tệp quá lớn (tối đa 25MB)"},
      {0, 200, ""},
      // Past the route's own limit: the file part could not be read to its end.
      {27262976, 400, "Không đọc được tệp tải lên: length limit exceeded"},
      {40 * 1024 * 1024, 400, "Không đọc được tệp tải lên: length limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto before = pool().query("SELECT COUNT(*) FROM attachments")[0].i64(0);
    auto r = upload(query_for("purchase", "P-size"), {file("lon.bin", std::string(c.bytes, 'z'))});
    // The body is cut to 300 characters to keep a failure readable.
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    if (c.status != 200) {
      EXPECT_EQ(error_of(r), c.error);
      EXPECT_EQ(pool().query("SELECT COUNT(*) FROM attachments")[0].i64(0), before);
      continue;
    }
    const std::string id = str(data_of(r), "id");
    EXPECT_EQ(num(data_of(r), "size_bytes"), static_cast<double>(c.bytes));
    // Measured on the disk, so size_bytes in the answer and the file itself are checked
    // separately.
    EXPECT_EQ(fs::file_size(folder() / stored_name_of(id)), c.bytes);
  }

  // The parameters are present but hold only blanks once decoded (%20 is a space, %09 a tab),
  // which counts as missing for an upload.
  auto blank = upload("entity_type=%20%20&entity_id=X", {file("a.pdf", "a")});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(error_of(blank), "Thiếu entity_type/entity_id");
  EXPECT_EQ(error_of(upload("entity_type=sale&entity_id=%20%09", {file("a.pdf", "a")})), "Thiếu entity_type/entity_id");
  // Listing a blank kind is no error for the owner: there is simply nothing.
  EXPECT_EQ(api("GET", "/api/attachments?entity_type=%20%20&entity_id=X", "", token()).body, R"({"data":[]})");
  // A parameter left out altogether is refused while the query is being read, in plain text and
  // not as JSON, hence the comparison of the whole body. The POST carries no form at all and still
  // gets the query's error, so the query is judged first.
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    auto r = api(method, "/api/attachments?entity_type=sale", "", token());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Failed to deserialize query string: missing field `entity_id`");
  }
}

// An upload larger than the default body limit: its sender is judged from the head, and one
// that may not send it is answered at once and cut off, nothing of its body read. One that may
// is staged on the disk and stored byte for byte.
TEST(Attachments, LargeUploadsAreJudgedFromTheHeadAndStoredWhole) {
  using namespace std::chrono_literals;
  const auto sales = sign_in(create_user("ban.hang.tai.lon", "sales")).access_token;
  pool().query("INSERT INTO role_permissions(role, feature, allowed, can_add, can_edit, can_delete, updated_at) "
               "VALUES ('sales', 'ops.purchases', FALSE, FALSE, FALSE, FALSE, 0) ON CONFLICT (role, feature) DO "
               "UPDATE SET allowed = FALSE, can_add = FALSE, can_edit = FALSE, can_delete = FALSE");
  struct Case {
    std::string path, token;
    // What Content-Length promises; the test sends only 64 KiB of it.
    std::size_t declared;
    int status;
    std::string error;
  };
  // The last row is the product image route, which judges its sender from the head in the same way
  // but words a missing token differently.
  const Case cases[] = {
      {"/api/attachments?" + query_for("purchase", "P-big"), "", 20u << 20, 401, "Chưa đăng nhập hoặc thiếu mã đăng nhập"},
      {"/api/attachments?" + query_for("purchase", "P-big"), sales, 20u << 20, 403,
       "Vai trò 'sales' không có quyền sửa 'ops.purchases'"},
      {"/api/products/SP-X/image", "", 5u << 20, 401, "Thiếu token đăng nhập"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RawConnection conn(live().port());
    // The head and the first 64 KiB go out and then nothing more. A server that waited for the
    // declared 20 MiB or 5 MiB would not answer, and the wait below would end without a response.
    ASSERT_TRUE(conn.send("POST " + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n" +
                          (c.token.empty() ? "" : "Authorization: Bearer " + c.token + "\r\n") +
                          "Content-Length: " + std::to_string(c.declared) + "\r\n\r\n" + std::string(64 * 1024, 'u')));
    auto answer = conn.responses(1, 10s);
    ASSERT_EQ(answer.size(), 1u) << "no answer before the body";
    EXPECT_EQ(answer[0].status, c.status);
    EXPECT_NE(error_of(answer[0]).find(c.error), std::string::npos) << answer[0].body;
    // With most of the declared body never sent, the connection cannot carry another request, so
    // the server has to close it.
    EXPECT_TRUE(conn.closed_by_peer(10s));
  }
  // The 5 bytes beyond 3 MiB keep the length off any round block size, so the last piece written
  // is a short one.
  std::string data(3 * 1024 * 1024 + 5, '\0');
  // Neighbouring bytes differ (the first four are 0, 16, 32 and 49) and all 256 values occur, zero
  // included, so a piece stored in the wrong place or treated as text is likely to show.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 3);
  auto r = upload(query_for("purchase", "P-big"), {file("lon.bin", data)});
  ASSERT_EQ(r.status, 200) << r.body;
  auto back = download(str(data_of(r), "id"));
  EXPECT_EQ(back.status, 200);
  EXPECT_TRUE(back.body == data) << "the stored file differs from the upload";
}

TEST(Attachments, DeleteAndFilesLostOrPlantedInTheFolder) {
  // The ordinary delete: the file and the row go.
  const auto id = attach("receipt", "T-del");
  // Read before the delete, since afterwards there is no row to ask.
  const auto stored = stored_name_of(id);
  auto del = api("DELETE", "/api/attachments/" + id, "", token());
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.body, R"({"message":"Đã xoá"})");
  EXPECT_FALSE(fs::exists(folder() / stored));
  EXPECT_EQ(download(id).status, 404);
  EXPECT_EQ(error_of(download(id)), kNotFound);
  // A second delete of the same id is answered like that of an id which never existed, not as
  // another success.
  EXPECT_EQ(error_of(api("DELETE", "/api/attachments/" + id, "", token())), kNotFound);
  EXPECT_EQ(error_of(api("DELETE", "/api/attachments/khong-co", "", token())), kNotFound);

  // Removed by hand: the download says so, the delete still clears the row.
  const auto lost = attach("receipt", "T-del");
  fs::remove(folder() / stored_name_of(lost));
  auto gone = download(lost);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(error_of(gone), kGone);
  EXPECT_EQ(api("DELETE", "/api/attachments/" + lost, "", token()).body, R"({"message":"Đã xoá"})");
  EXPECT_TRUE(pool().query("SELECT 1 FROM attachments WHERE id = $1", {lost}).empty());

  // Stored names written by hand that reach outside the folder are never used as paths.
  write_file(live().data_dir() / "x", "outside");
  // The first name really leads to the file x written above. A backslash counts as a separator
  // although Linux allows it in a name, and sub/x is refused although it stays below the folder: a
  // stored name must be a single plain name.
  for (const char* name : {"../x", "..\\x", "sub/x"}) {
    SCOPED_TRACE(name);
    const std::string row = new_ulid();
    // The server builds stored names from its own ids, so a name like these can only be put into
    // the row directly.
    pool().query("INSERT INTO attachments (id, entity_type, entity_id, stored_name, original_name, mime, size_bytes, "
                 "created_at) VALUES ($1, 'receipt', 'T-del', $2, 'x', NULL, 7, 0)",
                 {row, std::string(name)});
    auto r = download(row);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), "Tên tệp không hợp lệ");
    // The row is cleared even though its name is unusable; only the step that would touch a file
    // is left out.
    EXPECT_EQ(api("DELETE", "/api/attachments/" + row, "", token()).body, R"({"message":"Đã xoá"})");
    EXPECT_TRUE(pool().query("SELECT 1 FROM attachments WHERE id = $1", {row}).empty());
    EXPECT_EQ(read_file(live().data_dir() / "x"), "outside");
  }

  // A link planted under a stored name: not followed, and its target stays.
  const auto linked = attach("receipt", "T-del", "lien-ket.pdf");
  const auto link_name = stored_name_of(linked);
  // The real file has to go first, as a link cannot be created where a name is already taken. The
  // link points to the file x that the loop above left in place.
  fs::remove(folder() / link_name);
  fs::create_symlink(live().data_dir() / "x", folder() / link_name);
  auto through = download(linked);
  EXPECT_EQ(through.status, 404);
  EXPECT_EQ(error_of(through), kGone);
  EXPECT_EQ(api("DELETE", "/api/attachments/" + linked, "", token()).body, R"({"message":"Đã xoá"})");
  EXPECT_EQ(read_file(live().data_dir() / "x"), "outside");
  EXPECT_TRUE(fs::is_symlink(folder() / link_name)) << "only regular files are removed";
  // The delete left the link standing and its row is gone, so the test clears it from the shared
  // folder itself.
  fs::remove(folder() / link_name);

  // An upload replaces a link standing at its name instead of writing through it: the
  // folder helper writes a temporary file and renames it into place.
  EXPECT_TRUE(fs::is_regular_file(folder() / stored_name_of(attach("receipt", "T-del"))));
  // Uploads must leave no temporary file behind. The check holds while no stored attachment has
  // the extension .part itself; the case that keeps such a file stands further down and runs after
  // this one.
  for (const auto& entry : fs::directory_iterator(folder()))
    EXPECT_EQ(entry.path().extension() == ".part", false) << entry.path();
}

TEST(Attachments, TravelWithTheBackupAndComeBackOnRestore) {
  const std::string scan(70000, '\x01'), photo = "\x89PNG binary \0 bytes";
  auto first = upload(query_for("purchase", "PO-backup"), {file("hoá đơn.pdf", scan)});
  auto second = upload(query_for("purchase", "PO-backup"), {file("giao hàng.png", photo, "image/png")});
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string first_id = str(data_of(first), "id"), second_id = str(data_of(second), "id");
  // Taken from the first server: the second one must end up with the same ids and stored names for
  // the checks after the restore to find anything.
  const std::string first_stored = stored_name_of(first_id), second_stored = stored_name_of(second_id);

  auto backup = api("POST", "/api/tools/backup", "", token());
  ASSERT_EQ(backup.status, 200) << backup.body;
  // The server runs on this machine, so the path it answers can be opened directly.
  const fs::path archive = str(data_of(backup), "path");
  std::map<std::string, std::string> entries;
  for (auto& e : read_zip(read_file(archive))) entries[e.name] = std::move(e.data);
  // Checked with count first, because the square brackets below would quietly add an empty entry
  // for a name the archive lacks.
  ASSERT_TRUE(entries.count("attachments/" + first_stored));
  ASSERT_TRUE(entries.count("attachments/" + second_stored));
  EXPECT_TRUE(entries["attachments/" + first_stored] == scan);
  EXPECT_TRUE(entries["attachments/" + second_stored] == photo);

  // A second server with a data folder of its own, so the files found there after the restore can
  // only have come out of the archive.
  LiveServer fresh;
  // Restoring needs a signed-in user, and the new server has to get one first. The name differs
  // from the first owner's, so the sign-in after the restore cannot succeed by way of this
  // account.
  auto reg = http_call(fresh.port(), {"POST", "/api/auth/register",
                                      R"({"username":"chu.moi","password":"matkhau1","full_name":"Chủ mới"})",
                                      {{"Content-Type", "application/json"}}});
  ASSERT_EQ(reg.status, 200) << reg.body;
  auto login = http_call(fresh.port(), {"POST", "/api/auth/login", R"({"username":"chu.moi","password":"matkhau1"})",
                                        {{"Content-Type", "application/json"}}});
  const std::string fresh_token = parse_json(login.body).find("access_token")->as_string();
  // A restore by name takes only the file's name, so the archive has to lie in the server's own
  // backups folder beforehand.
  fs::create_directories(fresh.data_dir() / "backups");
  fs::copy_file(archive, fresh.data_dir() / "backups" / archive.filename());
  auto restored = http_call(fresh.port(), {"POST", "/api/tools/backups/restore",
                                           "{\"name\":\"" + archive.filename().string() + "\"}",
                                           {{"Content-Type", "application/json"},
                                            {"Authorization", "Bearer " + fresh_token}}});
  ASSERT_EQ(restored.status, 200) << restored.body << fresh.process().log();
  EXPECT_TRUE(read_file(fresh.data_dir() / "attachments" / first_stored) == scan);
  EXPECT_TRUE(read_file(fresh.data_dir() / "attachments" / second_stored) == photo);

  // The restored owner opens the file from the record, as before.
  auto relogin = http_call(fresh.port(), {"POST", "/api/auth/login",
                                          R"({"username":")" + owner().username + R"(","password":")" +
                                              owner().password + R"("})",
                                          {{"Content-Type", "application/json"}}});
  ASSERT_EQ(relogin.status, 200) << relogin.body;
  const std::string restored_token = parse_json(relogin.body).find("access_token")->as_string();
  // The id from before the backup still leads to the file, so row and file came back matching each
  // other.
  auto got = http_call(fresh.port(), {"GET", "/api/attachments/" + second_id + "/download", "",
                                      {{"Authorization", "Bearer " + restored_token}}});
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_TRUE(got.body == photo);
  EXPECT_EQ(got.header("content-disposition").value_or(""), "inline; filename=\"giao hàng.png\"");
}

// A crash in the middle of an upload leaves its temporary ".<id>.part" file: the next start
// removes it, and no backup ever carries one. A stored file of a client's own ".part" is kept.
TEST(Attachments, HalfWrittenFilesGoAtStartAndNeverIntoABackup) {
  // The client's own extension is kept, so the stored name is the id followed by .part. Only the
  // leading dot sets a half-written file apart from it, and the clean-up has to tell the two by
  // that.
  const auto kept = attach("purchase", "PO-part", "ban-nhap.part", "real");
  const std::string kept_stored = stored_name_of(kept);
  ASSERT_EQ(kept_stored.substr(kept_stored.size() - 5), ".part");
  const fs::path images = live().data_dir() / "product_images";
  fs::create_directories(images);
  // Shaped like the server's own temporary names: a dot, 26 characters as in an id, then .part.
  const fs::path planted = folder() / ".01JPLANTEDHALFWRITTEN00000.part";
  const fs::path planted_image = images / ".01JPLANTEDHALFWRITTEN00001.part";
  write_file(planted, "half");
  write_file(planted_image, "half");

  live().restart();
  EXPECT_FALSE(fs::exists(planted));
  EXPECT_FALSE(fs::exists(planted_image));
  EXPECT_TRUE(fs::exists(folder() / kept_stored));
  // The line must appear exactly once and count one file. Had the stored .part file been taken for
  // a leftover, the number in it would be 2.
  EXPECT_EQ(live().process().count_in_log("Đã xoá 1 tệp ghi dở (.part) còn sót trong attachments"), 1);
  EXPECT_EQ(live().process().count_in_log("Đã xoá 1 tệp ghi dở (.part) còn sót trong product_images"), 1);

  // One left while the server runs is no stored file either: the backup leaves it out.
  write_file(planted, "half");
  auto backup = api("POST", "/api/tools/backup", "", token());
  ASSERT_EQ(backup.status, 200) << backup.body;
  std::set<std::string> names;
  for (auto& e : read_zip(read_file(str(data_of(backup), "path")))) names.insert(e.name);
  // The stored .part file must be in the archive, which shows that the backup does not simply skip
  // that extension.
  EXPECT_TRUE(names.count("attachments/" + kept_stored));
  for (const auto& name : names) EXPECT_EQ(name.find(".01JPLANTED"), std::string::npos) << name;
  // Nothing removes it while the server runs, so the test does, for the sake of the cases that
  // share the folder.
  fs::remove(planted);
}

TEST(Attachments, ParallelUploadsToOneRecordAllLand) {
  constexpr int kUploads = 10;
  // Sized before the threads start: each writes only its own element and the vector never moves,
  // so no lock is needed.
  std::vector<HttpResult> results(kUploads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kUploads; ++i)
    threads.emplace_back([i, &results] {
      results[i] = upload(query_for("sale", "S-parallel"), {file("song-song-" + std::to_string(i) + ".pdf",
                                                                 std::string(1000 + i, 'p'))});
    });
  // No result may be read before its thread has ended. The checks therefore come after the join
  // and not inside the threads.
  for (auto& t : threads) t.join();
  std::set<std::string> ids;
  for (const auto& r : results) {
    EXPECT_EQ(r.status, 200) << r.body;
    ids.insert(str(data_of(r), "id"));
  }
  // Equal ids would collapse in the set, and so would the marker text of answers without one,
  // leaving fewer than ten.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kUploads));
  auto list = api("GET", "/api/attachments?" + query_for("sale", "S-parallel"), "", token());
  const auto listed = listed_ids(list);
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), ids);
  // The set above would hide an attachment listed twice; the plain count does not.
  EXPECT_EQ(listed.size(), static_cast<std::size_t>(kUploads));
  for (const auto& id : ids) {
    const auto stored = stored_name_of(id);
    EXPECT_TRUE(fs::is_regular_file(folder() / stored)) << stored;
  }
}

}  // namespace
}  // namespace korvani::test::attachments_test
