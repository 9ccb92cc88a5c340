/*
 * Holds the fixed table of features, the help texts for some of them, and the test for the two
 * roles that stand above the rights table. The tables are compile-time constants made of views
 * into string literals, so what the functions hand out stays valid for the whole run and needs no
 * lock.
 */
#include "server/access/catalogue.h"

namespace korvani::access {
namespace {

// Each row is key, group, label, and the rows of a group stand together. The key ties the parts:
// role_has in checks.cpp compares it with the stored feature column, and checks.cpp spells
// "reports.finance" and "reports.all_sales" itself, so a renamed key must change there and in the
// stored rows too.
constexpr FeatureInfo kCatalogue[] = {
    {"master.customers", "Danh mục", "Khách hàng"},
    {"master.suppliers", "Danh mục", "Nhà cung cấp"},
    {"master.products", "Danh mục", "Hàng hoá"},
    {"master.employees", "Danh mục", "Nhân viên"},
    {"master.warehouses", "Danh mục", "Kho"},
    {"master.accounts", "Danh mục", "Tài khoản"},
    {"master.expense_codes", "Danh mục", "Loại thu chi"},
    {"master.opening_stocks", "Danh mục", "Tồn đầu kỳ"},
    {"ops.sales", "Nghiệp vụ", "Bán hàng"},
    {"ops.purchases", "Nghiệp vụ", "Nhập hàng"},
    {"ops.quotations", "Nghiệp vụ", "Báo giá"},
    {"ops.sale_returns", "Nghiệp vụ", "Trả hàng KH"},
    {"ops.purchase_returns", "Nghiệp vụ", "Trả hàng NCC"},
    {"ops.transfers", "Nghiệp vụ", "Điều chuyển kho"},
    {"ops.disposals", "Nghiệp vụ", "Xuất huỷ"},
    {"ops.adjustments", "Nghiệp vụ", "Kiểm kê kho"},
    {"fin.receipts", "Tài chính", "Phiếu thu"},
    {"fin.payments", "Tài chính", "Phiếu chi"},
    {"fin.internal_transfers", "Tài chính", "Chuyển nội bộ"},
    {"fin.deposits", "Tài chính", "Đặt cọc"},
    {"fin.debt_netting", "Tài chính", "Đối trừ công nợ"},
    {"warehouse.confirm", "Kho", "Xác nhận xuất kho"},
    {"reports.read", "Báo cáo", "Báo cáo bán hàng"},
    {"reports.finance", "Báo cáo", "Báo cáo tài chính / giá vốn"},
    {"reports.all_sales", "Báo cáo", "Xem số bán hàng của mọi nhân viên"},
    {"admin.recalc_cost", "Quản trị", "Tính lại giá vốn"},
    {"admin.backup", "Quản trị", "Sao lưu / Khôi phục dữ liệu"},
    {"admin.period_lock", "Quản trị", "Khoá sổ / Mở khoá sổ"},
    {"admin.system_config", "Quản trị", "Cấu hình hệ thống"},
    {"admin.permissions", "Quản trị", "Phân quyền"},
};

// The key must equal a kCatalogue key letter for letter, or the text is not found for that
// feature.
struct Hint {
  std::string_view key;
  std::string_view text;
};

// These texts describe rules enforced elsewhere. The one for "reports.all_sales", for instance,
// states what sees_own_sales_only computes, so both have to change together.
constexpr Hint kHints[] = {
    {"reports.read",
     "Doanh thu, công nợ khách, xếp hạng, tồn kho theo số lượng. Không có quyền tài chính và không có \"Xem số bán "
     "hàng của mọi nhân viên\" thì chỉ thấy số của mình."},
    {"reports.all_sales",
     "Không tick (và không có quyền tài chính): người dùng chỉ thấy doanh thu, KPI, đơn bán, khách và công nợ khách "
     "CỦA MÌNH. Áp cho cả vai trò tự tạo."},
    {"reports.finance",
     "Kết quả kinh doanh, lãi lỗ, sổ quỹ, công nợ NCC, giá trị tồn, giá nhập và cột GIÁ VỐN ở mọi màn hình. Không có "
     "quyền này thì giá vốn bị ẩn."},
    {"master.employees",
     "Xem đầy đủ danh sách nhân viên (email, KPI) và thêm/sửa/đặt lại mật khẩu. Không có quyền: chỉ thấy tên để chọn "
     "người phụ trách."},
    {"ops.purchases", "Không có quyền Xem thì không mở được danh sách đơn mua (giá nhập)."},
    {"admin.period_lock",
     "Khoá sổ tháng, mở khoá sổ tháng và duyệt yêu cầu mở khoá sổ cuối ngày. Tick Xem là đủ để dùng."},
    {"admin.recalc_cost", "Tính lại / nắn lại giá vốn toàn bộ sổ kho. Tick Xem là đủ để dùng."},
    {"admin.backup",
     "Tạo bản sao lưu, xuất dữ liệu và KHÔI PHỤC (ghi đè toàn bộ dữ liệu). Mặc định chỉ chủ/admin; chỉ cấp cho người "
     "thật sự tin cậy. Tick Xem là đủ để dùng."},
};

}  // namespace

std::span<const FeatureInfo> feature_catalogue() { return kCatalogue; }

// A plain scan over a short table. Nothing comes back for a feature without a hint, such as
// "ops.sales", just as for an unknown key.
std::optional<std::string_view> feature_hint(std::string_view key) {
  for (const auto& h : kHints)
    if (h.key == key) return h.text;
  return std::nullopt;
}

// The comparison is case-sensitive, so "Owner" does not pass.
bool is_owner_or_admin(std::string_view role) { return role == "owner" || role == "admin"; }

}  // namespace korvani::access
