#include "server/db/migrations.h"

#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "server/db/demo_seed.h"
#include "server/db/deposit_data.h"
#include "server/db/pool.h"
#include "server/db/return_units.h"
#include "server/db/schema_steps.h"
#include "server/db/settings.h"
#include "server/db/voucher_lines.h"
#include "server/error.h"
#include "server/logging.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::db {

namespace schema {
// schema_tables.cpp
extern const std::string_view kFirstSchema, kSecondSchema, kManualCodesOn, kCostMethod, kPoVatSnapshot,
    kSaleOrderDeposits, kRolePermissions, kPermissionActions, kUnlockVoucher, kRoles, kLotExpiry, kOpeningStockUnit,
    kOpeningBalances, kOpeningBalanceDate, kUnits, kPeriodSnapshot, kPurchaseFees, kStockLineWarehouses,
    kNoCredit, kStandaloneReturns, kRefundDepositId, kDepositAddOn, kAuditLogs, kStarterData, kReturnPeriods,
    kReturnUnitUpdatedAt, kStockLineUnits, kStockDocUpdatedAt, kFeeAffectsDebt, kGroupCommissionRates,
    kFeeInCostColumn, kQueryIndexes;
std::string group_codes_script();
}  // namespace schema

namespace {

constexpr std::string_view kCommissionTarget = "korvani_desktop::server::handlers::kpi_tiers";
// Every party debt sums the party's nettings and adjustments by these two columns, and the
// debt lines of each of its vouchers; the sums read the indexes alone.
constexpr std::string_view kDebtNettingPartyIndexes =
    "CREATE INDEX IF NOT EXISTS idx_debt_nettings_customer ON debt_nettings (customer_id) "
    "INCLUDE (netted_amount, netting_date);\n"
    "CREATE INDEX IF NOT EXISTS idx_debt_nettings_supplier ON debt_nettings (supplier_id) "
    "INCLUDE (netted_amount, netting_date);\n"
    "CREATE INDEX IF NOT EXISTS idx_receipt_lines_debt ON receipt_lines (voucher_id) INCLUDE (amount, affects_debt);\n"
    "CREATE INDEX IF NOT EXISTS idx_payment_lines_debt ON payment_lines (voucher_id) INCLUDE (amount, affects_debt);\n";
// A party's debt reads its orders, its unlinked returns and its vouchers through these covering
// indexes alone. The description of a voucher is never in an index (a long one would make the
// voucher fail to save); the few vouchers with a debt tag have a partial index of their own,
// whose predicate every tag test of the debt queries implies.
constexpr std::string_view kDebtReadIndexes =
    "CREATE INDEX IF NOT EXISTS idx_sale_orders_customer_total ON sale_orders (customer_id, order_date) "
    "INCLUDE (total);\n"
    "CREATE INDEX IF NOT EXISTS idx_purchase_orders_supplier_total ON purchase_orders (supplier_id, order_date) "
    "INCLUDE (total);\n"
    "CREATE INDEX IF NOT EXISTS idx_sale_returns_unlinked ON sale_returns (customer_id, return_date) "
    "INCLUDE (total) WHERE sale_order_id IS NULL;\n"
    "CREATE INDEX IF NOT EXISTS idx_purchase_returns_unlinked ON purchase_returns (supplier_id, return_date) "
    "INCLUDE (total) WHERE purchase_order_id IS NULL;\n"
    "CREATE INDEX IF NOT EXISTS idx_receipts_debt ON receipts (entity_id, receipt_type, receipt_date) "
    "INCLUDE (id, refund_deposit_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_payments_debt ON payments (entity_id, payment_type, payment_date) "
    "INCLUDE (id, refund_deposit_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_receipts_debt_tag ON receipts (entity_id, receipt_date) "
    "WHERE description ILIKE '%#TANGNO%' OR description ILIKE '%#GIAMNO%';\n"
    "CREATE INDEX IF NOT EXISTS idx_payments_debt_tag ON payments (entity_id, payment_date) "
    "WHERE description ILIKE '%#TANGNO%' OR description ILIKE '%#GIAMNO%';\n";
// Taken by every schema script and once-only data step, so that two runs on one database
// (a restore's run beside another) apply them one after the other.
constexpr std::string_view kSchemaLock = kSchemaLockSql;

void script(Pool& pool, std::string_view sql, const char* failure) {
  try {
    pool.execute_script(sql);
  } catch (...) {
    throw Error::with_current_cause(failure);
  }
}

// Deposit refunds written before vouchers named the deposit they refund are marked 'legacy'.
void backfill_refund_deposit_ids(Pool& pool) {
  constexpr std::string_view kMarker = "mig_refund_deposit_v1";
  const char* stage = "read mig flag";
  try {
    if (!pool.query("SELECT value FROM app_config WHERE key = $1", {kMarker}).empty()) return;
    stage = "begin mig refund_deposit";
    auto tx = pool.begin();
    tx.exec(std::string(kSchemaLock));
    if (!tx.exec("SELECT value FROM app_config WHERE key = $1", {kMarker}).empty()) return;
    stage = "backfill payments refund_deposit_id";
    tx.exec(R"SQL(
UPDATE payments p SET refund_deposit_id = 'legacy'
 WHERE p.payment_type = 'customer' AND p.refund_deposit_id IS NULL
   AND (p.expense_code_id IS NULL OR p.expense_code_id = '') AND p.purchase_order_id IS NULL
   AND (COALESCE(p.description, '') ILIKE '%#HOANCOC%'
        OR btrim(COALESCE(p.description, '')) ILIKE 'Hoàn cọc%'
        OR EXISTS (SELECT 1 FROM deposits d
                    WHERE d.entity_id = p.entity_id AND d.direction = 'received' AND d.created_at <= p.created_at
                      AND (d.status = 'refunded' OR d.remaining < d.paid_amount - d.used_amount - 0.01)))
)SQL");
    stage = "backfill receipts refund_deposit_id";
    tx.exec(R"SQL(
UPDATE receipts r SET refund_deposit_id = 'legacy'
 WHERE r.receipt_type = 'supplier' AND r.refund_deposit_id IS NULL
   AND (r.expense_code_id IS NULL OR r.expense_code_id = '') AND r.sale_order_id IS NULL
   AND (COALESCE(r.description, '') ILIKE '%#HOANCOC%'
        OR btrim(COALESCE(r.description, '')) ILIKE 'Hoàn cọc%'
        OR EXISTS (SELECT 1 FROM deposits d
                    WHERE d.entity_id = r.entity_id AND d.direction = 'paid' AND d.created_at <= r.created_at
                      AND (d.status = 'refunded' OR d.remaining < d.paid_amount - d.used_amount - 0.01)))
)SQL");
    stage = "set mig flag";
    tx.exec("INSERT INTO app_config (key, value, updated_at) VALUES ($1, '1', EXTRACT(EPOCH FROM NOW())::BIGINT) "
            "ON CONFLICT (key) DO NOTHING",
            {kMarker});
    stage = "commit mig refund_deposit";
    tx.commit();
  } catch (...) {
    throw Error::with_current_cause(stage);
  }
}

bool demo_mode() {
  const char* v = std::getenv("KORVANI_SEED_DEMO");
  return v != nullptr && is_valid_utf8(v);
}

void demo_step(Pool& pool, const MigrationRules& rules) {
  if (demo_mode()) {
    std::exception_ptr admin_failure;
    try {
      ensure_admin_user(pool, rules.hash_password);
    } catch (...) {
      admin_failure = std::current_exception();
    }
    seed_demo_data(pool, unix_now());
    if (admin_failure) std::rethrow_exception(admin_failure);
    return;
  }
  bool has_demo = false;
  try {
    // Any demo master row, not only the first customer: demo rows that a user's rows still named
    // at an earlier clean-up are looked at again once those rows are gone.
    has_demo = pool.query(
                       "SELECT EXISTS(SELECT 1 FROM customers WHERE id LIKE 'seed\\_%') OR "
                       "EXISTS(SELECT 1 FROM suppliers WHERE id LIKE 'seed\\_%') OR "
                       "EXISTS(SELECT 1 FROM products WHERE id LIKE 'seed\\_%')")[0]
                   .boolean(0);
  } catch (...) {
    has_demo = false;
  }
  if (has_demo)
    clean_demo_data(pool);
  else
    log::info(log::kDb, "Bản phát hành: data trắng, không có demo để dọn");
}

// The mode is read as the sale save and the commission report read it (trimmed), so a value
// they take for "revenue_tier" or "group_pct" is never replaced. The row stays locked from the
// read to the change: a save of the setting meanwhile waits and then wins.
void ensure_default_commission_mode(Pool& pool) {
  try {
    auto tx = pool.begin();
    tx.exec("SELECT 1 FROM app_config WHERE key = 'commission_mode' FOR UPDATE");
    if (commission_mode(tx) != "product") return;
    tx.exec(
        "UPDATE app_config SET value = 'group_pct', updated_at = $1 WHERE key = 'commission_mode' "
        "AND NOT EXISTS (SELECT 1 FROM product_commissions)",
        {unix_now()});
    tx.commit();
  } catch (...) {
    log::warn(kCommissionTarget, "Chuyển kiểu hoa hồng mặc định lỗi (bỏ qua): " + error_chain_text(std::current_exception()));
  }
}

// A run of codes reserved by an import stays until the import settles it or gives it back; a
// program stopped in the middle of one (a crash, a kill) leaves it, and every series would
// number past it for good. No import runs while this run does (at start nothing is served yet;
// a restore runs it with the shop's writes held off), so every such row is an abandoned one.
void drop_abandoned_code_reservations(Pool& pool) {
  try {
    auto rows = pool.query("DELETE FROM app_config WHERE starts_with(key, $1) RETURNING key",
                           {kCodeReservationKeyPrefix});
    if (rows.empty()) return;
    std::string keys;
    for (auto row : rows) keys += (keys.empty() ? "" : ", ") + row.str(0);
    log::warn(log::kDb, "Bỏ " + std::to_string(rows.size()) + " dải mã giữ chỗ của lần nhập không còn chạy: " + keys);
  } catch (...) {
    log::warn(log::kDb, "Bỏ dải mã giữ chỗ của lần nhập dở dang lỗi (bỏ qua): " +
                            error_chain_text(std::current_exception()));
  }
}

}  // namespace

void backfill_fee_in_cost(Pool& pool, const MigrationRules& rules) {
  auto orders = pool.query(
      "SELECT id, COALESCE(cost_includes_vat, FALSE), COALESCE(extra_fee_1, 0) + COALESCE(extra_fee_2, 0) + "
      "COALESCE(extra_fee_3, 0) FROM purchase_orders WHERE fee_in_cost IS NULL ORDER BY id");
  if (orders.empty()) return;
  auto setting = pool.query("SELECT value FROM app_config WHERE key = 'phi_mua_vao_gia_von'");
  const bool setting_on =
      setting.empty() || setting[0].view(0) == "1" || setting[0].view(0) == "true" || setting[0].view(0) == "TRUE";
  for (auto order : orders) {
    bool value = setting_on;
    if (order.f64(2) > 0.5) {
      if (!rules.infer_fee_in_cost) continue;
      value = rules.infer_fee_in_cost(pool, order.view(0), order.boolean(1));
    }
    pool.query("UPDATE purchase_orders SET fee_in_cost = $1 WHERE id = $2 AND fee_in_cost IS NULL",
               {value, order.str(0)});
  }
}

void run_migrations(Pool& pool, const MigrationRules& rules) {
  using namespace schema;
  script(pool, kFirstSchema, "Failed to run migrations");
  script(pool, kSecondSchema, "Sprint1+2 migration block failed");
  script(pool, kManualCodesOn, "Bật mặc định đổi mã cho máy cũ thất bại");
  script(pool, kCostMethod, "Chuẩn hoá cấu hình giá vốn thất bại");
  script(pool, kPoVatSnapshot, "Stamp snapshot cờ VAT cho đơn mua cũ thất bại");
  script(pool, kSaleOrderDeposits, "Sprint3 migration block failed");
  script(pool, kRolePermissions, "Sprint4 permissions migration failed");
  script(pool, kPermissionActions, "Permission actions migration failed");
  seed_default_role_permissions(pool);
  run_permission_step(pool, PermissionStep::ViewOnlyRepair);
  run_permission_step(pool, PermissionStep::DefaultGrantsV2);
  run_permission_step(pool, PermissionStep::DefaultRightsV3);
  script(pool, kUnlockVoucher, "Sprint7 unlock voucher migration failed");
  script(pool, kRoles, "Sprint6 roles migration failed");
  run_permission_step(pool, PermissionStep::AllSalesView);
  run_permission_step(pool, PermissionStep::BuiltinRolesV4);
  script(pool, kLotExpiry, "Sprint6 lot expiry + multi-unit price migration failed");
  script(pool, kOpeningStockUnit, "opening_stocks.unit migration failed");
  script(pool, kOpeningBalances, "Sprint5 migration block failed");
  script(pool, kOpeningBalanceDate, "opening_balance_date migration failed");
  script(pool, group_codes_script(), "Group code migration failed");
  script(pool, kUnits, "Units master table migration failed");
  script(pool, kPeriodSnapshot, "Period inventory snapshot migration failed");
  script(pool, kPurchaseFees, "Purchase extra fees migration failed");
  script(pool, kStockLineWarehouses, "Per-line warehouse for stock vouchers migration failed");
  script(pool, kNoCredit, "Customer no_credit (cash-only) migration failed");
  script(pool, kStandaloneReturns, "Standalone returns (nullable source order) migration failed");
  script(pool, kRefundDepositId, "refund_deposit_id migration failed");
  backfill_refund_deposit_ids(pool);
  script(pool, kDepositAddOn, "Deposit add-on (price hold / qty) migration failed");
  try {
    fill_deposit_price_hold(pool);
    allocate_legacy_deposit_quantities(pool);
  } catch (...) {
    throw Error::with_current_cause("Deposit legacy migration failed");
  }
  script(pool, kAuditLogs, "Audit logs migration failed");
  script(pool, kStarterData, "Starter seed data block failed");
  script(pool, kReturnPeriods, "NV2 migration block failed");
  script(pool, kReturnUnitUpdatedAt, "return unit/updated_at migration failed");
  script(pool, kStockLineUnits, "stock voucher line unit migration failed");
  script(pool, kStockDocUpdatedAt, "adjustment/disposal/netting updated_at migration failed");
  script(pool, kFeeAffectsDebt, "Audit-fix migration block failed");
  script(pool, kGroupCommissionRates, "Group commission rates migration failed");
  script(pool, std::string(kSchemaLock) + voucher_lines_ddl(), "Voucher lines migration failed");
  backfill_voucher_lines(pool);
  // A run that cannot take a connection stops here, never passes over the fill unseen.
  try {
    pool.query("SELECT 1");
  } catch (...) {
    throw Error::with_current_cause("acquire for return unit backfill");
  }
  try {
    backfill_return_line_units(pool);
  } catch (...) {
    log::warn(log::kDb, "Backfill đơn vị dòng phiếu trả lỗi (bỏ qua): " + error_chain_text(std::current_exception()));
  }
  script(pool, kFeeInCostColumn, "purchase fee_in_cost column failed");
  // A run that cannot take a connection stops here, never passes over the fill unseen.
  try {
    pool.query("SELECT 1");
  } catch (...) {
    throw Error::with_current_cause("acquire for fee_in_cost backfill");
  }
  try {
    backfill_fee_in_cost(pool, rules);
  } catch (...) {
    throw Error::with_current_cause("fee_in_cost backfill failed");
  }
  script(pool, kQueryIndexes, "Query index migration failed");
  script(pool, std::string(kSchemaLock) + std::string(kDebtNettingPartyIndexes),
         "Debt netting party index migration failed");
  script(pool, std::string(kSchemaLock) + std::string(kDebtReadIndexes), "Debt read index migration failed");
  log::info(log::kDb, "Database migrations applied successfully");
  // A failing demo administrator still fails the run, but only after the steps that follow
  // it: the settings snapshot and the commission mode hold whatever the demo step did.
  std::exception_ptr demo_failure;
  try {
    if (rules.demo_step) demo_step(pool, rules);
  } catch (...) {
    demo_failure = std::current_exception();
  }
  reapply_settings_snapshot(pool, rules.switch_cost_scope);
  ensure_default_commission_mode(pool);
  drop_abandoned_code_reservations(pool);
  if (demo_failure) std::rethrow_exception(demo_failure);
}

}  // namespace korvani::db
