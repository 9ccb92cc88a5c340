/*
 * Wraps the request handlers and, for each write answered with a 2xx status, builds one audit_logs
 * row: who, what, which record, and a readable summary in Vietnamese. The path is split into a
 * table key, a record id and a remainder, which together with the HTTP method choose the action.
 * Data then comes from three places: a snapshot of the record before the handler runs, the
 * handler's answer, and a second snapshot afterwards. The order matters, since the first snapshot
 * must precede the handler. Failed lookups and failed parsing only make the row poorer, and a
 * failed insert is logged while the answer is still returned.
 */
#include "server/audit/audit_layer.h"

#include <cmath>
#include <vector>

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/auth_service.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/ids.h"
#include "server/json/json.h"
#include "server/logging.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::audit {
namespace {

constexpr std::string_view kAuditLog = "korvani_desktop::server::audit";
// 64 KiB and 2 MiB. A longer body is not parsed; the row is still written, only without the
// details the body would have given.
constexpr std::size_t kRequestBodyLimit = 65'536;
constexpr std::size_t kAnswerBodyLimit = 2'097'152;

// Kept outside kEntities because its key spans two path segments, while the table is searched with
// a single one; the middleware matches it by hand.
constexpr AuditEntity kSettingsSystem{"settings/system", "Cấu hình hệ thống", "", "", ""};

// The key is the first path segment after /api/. Both expressions are pasted into a SELECT in
// which the table has the alias t, so a row that names a table needs both of them; "NULL" stands
// for a record without an amount. Rows with an empty table give a label only.
constexpr AuditEntity kEntities[] = {
    {"sales", "Đơn bán", "t.order_no", "t.total", "sale_orders"},
    {"purchases", "Đơn mua", "t.order_no", "t.total", "purchase_orders"},
    {"receipts", "Phiếu thu", "t.receipt_no", "t.amount", "receipts"},
    {"payments", "Phiếu chi", "t.payment_no", "t.amount", "payments"},
    {"quotations", "Báo giá", "t.quote_no", "t.total", "quotations"},
    {"sale-returns", "Phiếu trả hàng bán", "t.return_no", "t.total", "sale_returns"},
    {"purchase-returns", "Phiếu trả hàng mua", "t.return_no", "t.total", "purchase_returns"},
    {"stock-transfers", "Phiếu điều chuyển kho", "t.transfer_no", "NULL", "stock_transfers"},
    {"stock-disposals", "Phiếu xuất huỷ", "t.disposal_no", "t.total_cost", "stock_disposals"},
    {"stock-adjustments", "Phiếu kiểm kê", "t.adjust_no", "NULL", "stock_adjustments"},
    {"internal-transfers", "Phiếu chuyển tiền nội bộ", "t.transfer_no", "t.amount", "internal_transfers"},
    {"deposits", "Phiếu đặt cọc", "t.deposit_no", "t.paid_amount", "deposits"},
    {"debt-nettings", "Phiếu đối trừ công nợ", "t.netting_no", "t.netted_amount", "debt_nettings"},
    {"customers", "Khách hàng", "t.code || ' - ' || t.name", "NULL", "customers"},
    {"suppliers", "Nhà cung cấp", "t.code || ' - ' || t.name", "NULL", "suppliers"},
    {"products", "Hàng hoá", "t.code || ' - ' || t.name", "NULL", "products"},
    {"warehouses", "Kho", "t.code || ' - ' || t.name", "NULL", "warehouses"},
    {"accounts", "Tài khoản tiền", "t.code || ' - ' || t.name", "NULL", "accounts"},
    {"expense-codes", "Loại thu chi", "t.code || ' - ' || t.name", "NULL", "expense_codes"},
    {"employees", "Nhân viên", "COALESCE(t.username, '') || ' - ' || t.full_name", "NULL", "local_users"},
    {"customer-groups", "Nhóm khách hàng", "t.name", "NULL", "customer_groups"},
    {"supplier-groups", "Nhóm nhà cung cấp", "t.name", "NULL", "supplier_groups"},
    {"product-groups", "Nhóm hàng hoá", "t.name", "NULL", "product_groups"},
    {"units", "Đơn vị tính", "t.name", "NULL", "units"},
    {"opening-stocks", "Tồn đầu kỳ", "(SELECT p.code || ' - ' || p.name FROM products p WHERE p.id = t.product_id)",
     "t.quantity * t.unit_cost", "opening_stocks"},
    {"product-commissions", "Hoa hồng sản phẩm",
     "(SELECT p.code || ' - ' || p.name FROM products p WHERE p.id = t.product_id)", "NULL", "product_commissions"},
    {"kpi-tiers", "Bậc hoa hồng doanh thu", "(SELECT u.full_name FROM local_users u WHERE u.id = t.employee_id)",
     "t.revenue_from", "kpi_tiers"},
    {"attachments", "Tệp đính kèm", "t.original_name", "NULL", "attachments"},
    {"units-must-round", "Đơn vị bắt buộc làm tròn", "", "", ""},
    {"purchase-order-items", "Dòng đơn mua", "", "", ""},
    {"roles", "Vai trò", "", "", ""},
    {"permissions", "Phân quyền", "", "", ""},
    {"settings", "Cài đặt", "", "", ""},
    {"tools", "Công cụ quản trị", "", "", ""},
    {"admin", "Công cụ quản trị", "", "", ""},
    {"period-locks", "Khoá kỳ", "", "", ""},
    {"daily-lock", "Khoá sổ ngày", "", "", ""},
    {"tunnel", "Truy cập từ xa", "", "", ""},
    {"documents", "Số chứng từ", "", "", ""},
    {"active-toggle", "Trạng thái hoạt động", "", "", ""},
    {"auth", "Tài khoản", "", "", ""},
};

// Matched against whole path segments after the entity, and after the record id where there is
// one. A segment not listed here falls back to a general verb in the summary.
constexpr std::pair<std::string_view, std::string_view> kActionLabels[] = {
    {"deny", "Từ chối yêu cầu mở khoá"},
    {"lock", "Khoá kỳ"},
    {"unlock", "Mở khoá kỳ"},
    {"start", "Bật"},
    {"stop", "Tắt"},
    {"image", "Tải ảnh"},
    {"units", "Đổi đơn vị quy đổi"},
    {"refund", "Hoàn cọc"},
    {"backup", "Sao lưu dữ liệu"},
    {"restore", "Khôi phục dữ liệu"},
    {"rename", "Đổi số chứng từ"},
    {"rename-code", "Đổi mã"},
    {"rename-lot", "Đổi số lô"},
    {"import", "Nhập Excel"},
    {"convert", "Chuyển thành đơn bán"},
    {"requests", "Gửi yêu cầu mở khoá"},
    {"approve", "Duyệt yêu cầu mở khoá"},
    {"register", "Tạo tài khoản chủ"},
    {"reset-password", "Đặt lại mật khẩu"},
    {"change-password", "Đổi mật khẩu"},
    {"recalculate-cost", "Tính lại giá vốn"},
    {"recompute-inventory-cost", "Tính lại giá vốn"},
    {"recompute-cost-vat-flag", "Tính lại giá vốn"},
    {"confirm-warehouse", "Xác nhận xuất kho"},
    {"unconfirm-warehouse", "Huỷ xác nhận xuất kho"},
};

// Compared with the whole path, so a longer path that merely starts with one of these is still
// recorded.
constexpr std::string_view kNotRecorded[] = {"/api/health", "/api/auth/login", "/api/auth/logout", "/api/auth/refresh",
                                             "/api/auth/change-password"};

// What a record looked like at one moment. Either field may be absent by itself, for example the
// amount of a customer, whose expression is NULL.
struct Snapshot {
  std::optional<std::string> doc;
  std::optional<double> amount;
};

// True when the text holds nothing but tabs and bytes from 0x20 to 0x7E; UTF-8 letters outside
// ASCII therefore fail. Empty text passes, so callers check for that themselves.
bool visible(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return false;
  }
  return true;
}

// Keeps empty pieces: "a//b" gives "a", "", "b", and empty text gives one empty piece. The pieces
// are views into the input, which must outlive them.
std::vector<std::string_view> split_all(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto slash = s.find('/');
    out.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    s.remove_prefix(slash + 1);
  }
}

// Starting at or past the end gives an empty string, which the middleware reads as "nothing after
// the record".
std::string join(const std::vector<std::string_view>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += '/';
    out += parts[i];
  }
  return out;
}

// Decides by method and path alone, before anything is looked up. Reads are left out, as are
// heartbeats and previews wherever those words stand in the path, and everything that begins with
// /api/audit-logs.
bool should_record(const http::Request& req) {
  const auto& m = req.method;
  if (m != "POST" && m != "PUT" && m != "DELETE" && m != "PATCH") return false;
  std::string_view path = req.path;
  if (path.substr(0, 5) != "/api/") return false;
  for (auto p : kNotRecorded)
    if (path == p) return false;
  if (path.find("heartbeat") != std::string_view::npos || path.find("/preview") != std::string_view::npos) return false;
  return path.substr(0, 15) != "/api/audit-logs";
}

// Reads the number and amount of one record as they stand now. An entity without a table, a
// missing row and a failed query all give nullopt, so callers need a single fallback and the
// user's request is not stopped by a lookup. The id travels as a bound parameter.
std::optional<Snapshot> lookup_snapshot(db::Pool& pool, const AuditEntity* entity, const std::string& id) {
  if (!entity || entity->table.empty()) return std::nullopt;
  try {
    // The expressions and the table come from the fixed table above, never from the request.
    auto r = pool.query("SELECT CAST(" + std::string(entity->doc_expr) + " AS TEXT) AS doc, CAST(" +
                            std::string(entity->amount_expr) + " AS DOUBLE PRECISION) AS amt FROM " +
                            std::string(entity->table) + " t WHERE t.id = $1",
                        {id});
    if (r.empty()) return std::nullopt;
    return Snapshot{r[0].opt_str(0), r[0].opt_f64(1)};
  } catch (...) {
    log::warn(kAuditLog, "audit: tra " + std::string(entity->table) + " id=" + id + " lỗi: " +
                             Error::from_current().debug());
    return std::nullopt;
  }
}

// Accepts a null pointer and values that are not objects, so callers can pass on whatever they
// found. A number under the key counts as absent; it is not converted to text.
std::optional<std::string> string_member(const json::Value* obj, std::string_view key) {
  if (!obj || !obj->is_object()) return std::nullopt;
  auto v = obj->find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// Only a value parsed as an unsigned integer counts; a missing, negative or fractional one reads
// as 0.
std::uint64_t count_member(const json::Value* obj, std::string_view key) {
  if (!obj || !obj->is_object()) return 0;
  auto v = obj->find(key);
  return v && v->type() == json::Value::Type::uint ? v->as_u64() : 0;
}

std::optional<json::Value> parse_quietly(std::string_view text) {
  try {
    return json::parse(text);
  } catch (...) {
    return std::nullopt;
  }
}

// Reads Content-Length as a decimal number with at most one leading plus sign. Missing, empty,
// non-numeric or too large values give nullopt, which the caller treats as a body not to be
// parsed.
std::optional<std::size_t> declared_length(const http::Request& req) {
  auto v = req.header("Content-Length");
  if (!v || !visible(*v)) return std::nullopt;
  std::string_view s = *v;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::size_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checked before multiplying: once n is at most (SIZE_MAX - 9) / 10, n * 10 plus a digit up to
    // 9 still fits.
    if (n > (SIZE_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

}  // namespace

// The pointer leads into a constant table, so it stays valid for the whole run; null means the key
// is unknown. The match is exact and case-sensitive.
const AuditEntity* find_audit_entity(std::string_view key) {
  for (const auto& e : kEntities)
    if (e.key == key) return &e;
  return nullptr;
}

std::optional<std::string_view> audit_action_label(std::string_view rest) {
  auto pieces = split_all(rest);
  // Goes from the last segment to the first, as the verb usually ends the path:
  // "requests/7/approve" yields the label of "approve", not that of "requests".
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    for (const auto& [segment, label] : kActionLabels)
      if (*it == segment) return label;
  }
  return std::nullopt;
}

// Compares only the beginning, ignoring ASCII case, so "Application/JSON; charset=utf-8" passes
// with its parameter.
bool is_json_content_type(std::string_view value) {
  if (!visible(value)) return false;
  constexpr std::string_view prefix = "application/json";
  if (value.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

// Joins label and detail with a space; a detail that is blank after trimming is dropped, so the
// text never ends in a stray space.
std::string entity_text(std::string_view label, const std::optional<std::string>& detail) {
  if (detail) {
    auto d = trimmed(*detail);
    if (!d.empty()) return std::string(label) + " " + d;
  }
  return std::string(label);
}

std::string with_amount_suffix(std::string text, std::optional<double> amount) {
  // Amounts that would round to zero are left out: 0.4 adds nothing, while -20000 is shown because
  // the absolute value is tested.
  if (amount && std::fabs(*amount) >= 0.5) return text + " (" + format_money(*amount) + "đ)";
  return text;
}

http::Response audit_middleware(http::Request& req, const AppState& app, const Next& next) {
  if (!should_record(req)) return next(req);

  // Path analysis.
  std::string_view rest_path = req.path;
  while (rest_path.substr(0, 5) == "/api/") rest_path.remove_prefix(5);
  std::vector<std::string_view> segments;
  // Empty pieces are dropped so that doubled or trailing slashes do not shift the positions:
  // "sales//42/" gives "sales" and "42".
  for (auto piece : split_all(rest_path))
    if (!piece.empty()) segments.push_back(piece);
  const AuditEntity* entity = nullptr;
  std::size_t next_index = 1;
  if (segments.size() >= 2 && segments[0] == "settings" && segments[1] == "system") {
    entity = &kSettingsSystem;
    next_index = 2;
  } else if (!segments.empty()) {
    entity = find_audit_entity(segments[0]);
  }
  const bool has_table = entity && !entity->table.empty();
  // In "products/import" the second segment is a verb. Without this test it would be taken for a
  // record id and looked up.
  const bool is_import = next_index < segments.size() && segments[next_index] == "import";
  std::optional<std::string> record_id;
  std::string rest;
  if (has_table && !is_import) {
    // For "sales/42/lines" the id is "42" and rest becomes "lines"; for "sales" alone there is no
    // id and rest is empty.
    if (next_index < segments.size()) record_id = std::string(segments[next_index]);
    rest = join(segments, next_index + 1);
  } else {
    rest = join(segments, next_index);
  }
  // An unknown first segment serves as its own label, so new routes are still recorded.
  const std::string label = entity ? std::string(entity->label) : (segments.empty() ? "" : std::string(segments[0]));

  // Action.
  std::string action;
  if (req.method == "PUT" || req.method == "PATCH") {
    action = "update";
  } else if (req.method == "DELETE") {
    // Deleting something beneath a record, as in "products/5/image", leaves the record itself in
    // place and so counts as an update.
    action = rest.empty() ? "delete" : "update";
  } else if (req.path == "/api/active-toggle") {
    // This path has no table and nothing after its key, so the rules below would call it "create".
    action = "other";
  } else if (has_table) {
    // A POST to a table without an id makes a record; one with an id acts on an existing record.
    // An import has no id here and so counts as "create".
    action = record_id ? "other" : "create";
  } else {
    action = rest.empty() ? "create" : "other";
  }

  // Stays empty when there is no token or it does not verify. The request goes on regardless, and
  // the row is then written without a user.
  std::optional<std::string> caller;
  if (auto token = access::bearer_token(req)) {
    try {
      caller = access::verify_access_token(app.auth->secret(), *token).sub;
    } catch (const Error&) {
    }
  }
  const std::optional<std::string> address = access::client_address(req);

  std::optional<Snapshot> before;
  // Has to run before the handler: after a delete the row could no longer give its number and
  // amount.
  if (has_table && record_id) before = lookup_snapshot(*app.pool, entity, *record_id);

  http::Response res = next(req);
  // A refused or failed request changes nothing worth a row, so its answer goes back as it is.
  if (res.status < 200 || res.status > 299) return res;

  // The request's own JSON, for the two routes whose record lies in the body.
  std::optional<json::Value> request_json;
  if (req.path == "/api/active-toggle" || req.path == "/api/documents/rename") {
    auto type = req.header("Content-Type");
    auto length = declared_length(req);
    // Both the declared and the actual length must be within the limit, and a request without a
    // readable Content-Length is not parsed.
    if (type && is_json_content_type(*type) && length && *length <= kRequestBodyLimit &&
        req.body.size() <= kRequestBodyLimit)
      request_json = parse_quietly(req.body);
  }

  std::optional<json::Value> answer;
  // Updates and deletes take their details from the snapshots, so their answers are not parsed.
  if (action == "create" || action == "other") {
    auto type = res.header("Content-Type");
    if (type && is_json_content_type(*type) && res.body.size() <= kAnswerBodyLimit) answer = parse_quietly(res.body);
  }
  std::optional<std::string> tally;
  std::optional<std::string> answer_id, answer_no;
  std::optional<double> answer_amount;
  if (answer) {
    const json::Value* data = answer->is_object() ? answer->find("data") : nullptr;
    if (data && data->is_object()) {
      // A trial run is answered with success too, but it leaves no row.
      if (auto dry = data->find("dry_run"); dry && dry->is_bool() && dry->as_bool()) return res;
    }
    if (rest == "import") {
      // The counts are read from "data"; if that is missing, each one reads as 0.
      tally = "thêm " + std::to_string(count_member(data, "created")) + ", cập nhật " +
              std::to_string(count_member(data, "updated")) + ", bỏ qua " +
              std::to_string(count_member(data, "skipped")) + ", lỗi " + std::to_string(count_member(data, "failed"));
    }
    // Answers come either wrapped in "data" or bare; the bare form is used when "data" is no
    // object.
    const json::Value* obj = (data && data->is_object()) ? data : &*answer;
    if (obj->is_object()) {
      answer_id = string_member(obj, "id");
      // The first key holding a string wins, so the order is a ranking: document numbers come
      // before "code", and "name" is the last resort.
      for (auto key : {"order_no", "receipt_no", "payment_no", "return_no", "transfer_no", "quote_no", "deposit_no",
                       "netting_no", "disposal_no", "adjust_no", "sale_no", "code", "key", "name"}) {
        if ((answer_no = string_member(obj, key))) break;
      }
      for (auto key : {"total", "amount", "paid_amount", "netted_amount", "total_cost"}) {
        auto v = obj->find(key);
        if (v && v->is_number()) {
          answer_amount = v->as_f64();
          break;
        }
      }
    }
  }

  std::string entity_type = label;
  std::optional<std::string> entity_id, doc_no;
  std::string summary;
  const auto rest_label = audit_action_label(rest);
  if (action == "create") {
    auto number = answer_no;
    auto amount = answer_amount;
    if (entity && answer_id) {
      // The stored values take precedence over those in the answer; the answer fills in whatever
      // the snapshot lacks.
      if (auto after = lookup_snapshot(*app.pool, entity, *answer_id)) {
        if (after->doc) number = after->doc;
        if (after->amount) amount = after->amount;
      }
    }
    entity_id = answer_id;
    doc_no = number;
    if (rest.empty()) {
      summary = with_amount_suffix("Thêm " + entity_text(label, number), amount);
    } else {
      std::string l(rest_label.value_or("Thêm"));
      summary = tally ? l + " — " + label + ": " + *tally
                      : with_amount_suffix(l + " — " + entity_text(label, number), amount);
    }
  } else if (action == "update") {
    std::optional<Snapshot> after;
    if (has_table && record_id) after = lookup_snapshot(*app.pool, entity, *record_id);
    entity_id = record_id;
    // The earlier number is preferred, since that is the one people knew the document by; a
    // changed number is appended to the summary after an arrow.
    doc_no = before && before->doc ? before->doc : (after ? after->doc : std::nullopt);
    std::string text = rest.empty() ? "Sửa " + entity_text(label, doc_no)
                                    : std::string(rest_label.value_or("Sửa")) + " — " + entity_text(label, doc_no);
    if (before && before->doc && after && after->doc && *before->doc != *after->doc) text += " → " + *after->doc;
    const auto before_amount = before ? before->amount : std::nullopt;
    const auto after_amount = after ? after->amount : std::nullopt;
    if (before_amount) {
      // Differences under 0.5 count as no change: 100000 to 100000.4 shows one amount, 100000 to
      // 150000 shows both.
      if (after_amount && std::fabs(*after_amount - *before_amount) >= 0.5) {
        summary = text + " (" + format_money(*before_amount) + "đ → " + format_money(*after_amount) + "đ)";
      } else {
        summary = with_amount_suffix(text, before_amount);
      }
    } else {
      summary = with_amount_suffix(text, after_amount);
    }
  } else if (action == "delete") {
    entity_id = record_id;
    doc_no = before ? before->doc : std::nullopt;
    summary = with_amount_suffix("Xoá " + entity_text(label, doc_no), before ? before->amount : std::nullopt);
  } else if (req.path == "/api/documents/rename") {
    const json::Value* body = request_json ? &*request_json : nullptr;
    entity_id = string_member(body, "id");
    doc_no = string_member(body, "new_no");
    summary = "Đổi số chứng từ (" + string_member(body, "doc_type").value_or("") + ") thành " +
              string_member(body, "new_no").value_or("");
  } else if (req.path == "/api/active-toggle") {
    const json::Value* body = request_json ? &*request_json : nullptr;
    std::string kind = string_member(body, "entity").value_or("");
    // The body names entities with underscores while the table keys use hyphens: "customer_groups"
    // becomes "customer-groups".
    for (auto& c : kind)
      if (c == '_') c = '-';
    const AuditEntity* row = find_audit_entity(kind);
    entity_id = string_member(body, "id");
    if (row && entity_id) {
      if (auto snap = lookup_snapshot(*app.pool, row, *entity_id)) doc_no = snap->doc;
    }
    entity_type = row ? std::string(row->label) : "Bản ghi";
    bool off = false;
    if (body && body->is_object()) {
      auto v = body->find("is_active");
      // Only an explicit false counts as switching off; a missing or non-boolean value is worded
      // as switching on.
      off = v && v->is_bool() && !v->as_bool();
    }
    summary = std::string(off ? "Ngừng hoạt động" : "Bật hoạt động") + " " + entity_text(entity_type, doc_no);
  } else {
    std::string l(rest_label.value_or("Thao tác"));
    entity_id = record_id;
    doc_no = before ? before->doc : std::nullopt;
    // With neither a record nor a known verb, the remaining path is the only clue: "roles/12/foo"
    // is recorded with "12/foo" as its number.
    if (!doc_no && (!has_table) && !rest.empty() && !rest_label) doc_no = rest;
    auto detail = doc_no ? doc_no : answer_no;
    summary = with_amount_suffix(l + " — " + entity_text(label, detail), before ? before->amount : std::nullopt);
  }

  try {
    std::optional<std::string> username, full_name;
    if (caller) {
      // The names are copied into the row, so the trail keeps them as they were even if the user
      // is later renamed or removed.
      auto who = app.pool->query("SELECT username, full_name FROM local_users WHERE id = $1", {*caller});
      if (!who.empty()) {
        username = who[0].opt_str(0);
        full_name = who[0].opt_str(1);
      }
    }
    app.pool->query(
        "INSERT INTO audit_logs (id, at, user_id, username, full_name, action, method, path, entity_type, entity_id, "
        "doc_no, summary, ip, status) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)",
        {new_ulid(), unix_now(), caller, username, full_name, action, req.method, req.path, entity_type, entity_id,
         doc_no, summary, address, res.status});
  } catch (...) {
    // The answer stands, so the row must not vanish without a trace: the line carries what the
    // row would have said, for the trail to be rebuilt by hand.
    log::error(kAuditLog, "audit: ghi nhật ký lỗi (bỏ qua, không ảnh hưởng thao tác): " + Error::from_current().debug() +
                              " | route=" + req.method + " " + req.path + " user=" + caller.value_or("-") +
                              " action=" + action + " entity=" + entity_type + " id=" + entity_id.value_or("-") +
                              " summary=" + summary);
  }
  return res;
}

}  // namespace korvani::audit
