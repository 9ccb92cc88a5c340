// The settings store `app_config`: its key lists, the readers every subsystem uses, and the
// re-apply of the settings snapshot file at every migration run.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace korvani::db {

class Executor;
class Pool;
class Tx;

inline constexpr std::array<std::string_view, 8> kCompanySettingKeys = {
    "company_name",  "company_address",      "company_phone",       "company_email",
    "company_tax_id", "allow_negative_stock", "mh_extra_fee_labels", "bh_extra_fee_labels"};

inline constexpr std::array<std::string_view, 40> kSystemSettingKeys = {
    "gia_von_gom_vat", "allow_negative_stock", "allow_ship_kpi_in_report", "bh_extra_fee_labels",
    "mh_extra_fee_labels", "gio_khoa_so_theo_ngay", "thoi_gian_chinh_sua_khi_mo", "ap_dung_khoa_theo_ngay",
    "allow_manual_master_codes", "commission_priority", "cost_method", "cost_scope", "commission_mode",
    "commission_revenue_pct", "debt_adjust_no_cash", "supplier_fee_is_expense", "auto_apply_customer_credit",
    "confirm_supplier_overpay", "block_negative_cash", "require_payment_account", "block_deactivate_with_debt",
    "netting_same_partner_only", "aging_undated_by_doc_date", "chan_sua_xoa_don_mua_da_ban", "tra_hang_ghi_ky_tra",
    "tra_ncc_cho_sua_gia", "phi_mua_vao_gia_von", "kiem_ke_thua_gia_nhap_gan_nhat", "khoa_ton_dau_ky_sau_khoa_so",
    "sale_fee_in_pnl", "bh_fee_collect_labels", "price_suggest_by_customer", "commission_tier_monthly",
    "commission_deduct_returns", "commission_paid_only", "commission_single_mode", "quotation_expired_confirm",
    "sale_expired_lot_confirm", "credit_limit_owner_override", "deposit_price_hold_days"};

// The business switches that every screen reads beside the company data.
inline constexpr std::array<std::string_view, 31> kGeneralSettingKeys = {
    "debt_adjust_no_cash", "supplier_fee_is_expense", "auto_apply_customer_credit", "confirm_supplier_overpay",
    "block_negative_cash", "require_payment_account", "block_deactivate_with_debt", "netting_same_partner_only",
    "aging_undated_by_doc_date", "chan_sua_xoa_don_mua_da_ban", "tra_hang_ghi_ky_tra", "tra_ncc_cho_sua_gia",
    "phi_mua_vao_gia_von", "kiem_ke_thua_gia_nhap_gan_nhat", "khoa_ton_dau_ky_sau_khoa_so", "sale_fee_in_pnl",
    "price_suggest_by_customer", "commission_tier_monthly", "commission_deduct_returns", "commission_single_mode",
    "commission_paid_only", "quotation_expired_confirm", "sale_expired_lot_confirm", "credit_limit_owner_override",
    "commission_mode", "allow_manual_master_codes", "cost_method", "cost_scope", "ap_dung_khoa_theo_ngay",
    "gio_khoa_so_theo_ngay", "deposit_price_hold_days"};

// Rows of code runs that an import reserved and has not yet settled: this prefix, the series'
// table and an underscore, then the run's last number.
inline constexpr std::string_view kCodeReservationKeyPrefix = "reserved_codes_";

// The company keys followed by the general keys: the 39 keys that every signed-in user reads.
std::array<std::string_view, 39> company_and_general_setting_keys();
// The company keys followed by the system keys: 48 entries, 45 distinct keys.
std::array<std::string_view, 48> snapshot_setting_keys();

// Inserts or replaces one setting with its time of writing; failures throw.
void store_setting(Executor& ex, std::string_view key, std::string_view value, std::int64_t now);

// True only for a stored "1", "true" or "TRUE"; no row, or a failed read, gives `default_value`.
// The readers on the pool pass their caller's place on to it (see SecondAcquisition).
bool get_config_flag(Pool& pool, std::string_view key, bool default_value,
                     const std::source_location& where = std::source_location::current()) noexcept;
// As get_config_flag, but a blank stored value also gives `default_value`.
bool get_config_flag_nonblank(Pool& pool, std::string_view key, bool default_value,
                              const std::source_location& where = std::source_location::current()) noexcept;
// The same two readers on the caller's open transaction; a failed read leaves it usable.
bool get_config_flag(Tx& tx, std::string_view key, bool default_value) noexcept;
bool get_config_flag_nonblank(Tx& tx, std::string_view key, bool default_value) noexcept;
// The stored value exactly as stored when it is not blank; else `default_value`.
std::string get_config_text(Pool& pool, std::string_view key, std::string_view default_value,
                            const std::source_location& where = std::source_location::current()) noexcept;
// The same reader on the caller's open transaction; a failed read leaves it usable.
std::string get_config_text(Tx& tx, std::string_view key, std::string_view default_value) noexcept;
// `commission_mode` as the sale save and the commission computation both take it: trimmed;
// "group_pct" and "revenue_tier" name their mode, any other text, a blank value or no row give
// "product".
std::string commission_mode(Pool& pool, const std::source_location& where = std::source_location::current()) noexcept;
std::string commission_mode(Tx& tx) noexcept;
// "korvani" when the server cannot be asked.
std::string current_database_name(Pool& pool) noexcept;

// Empty, or only white space (any Unicode white space).
bool is_blank_setting(std::string_view value);

// "settings-backup-<name>.json" in the data directory, every character of the name other than
// ASCII letters, digits and "-" written as "_". Throws when the data directory is unknown.
std::filesystem::path settings_backup_path(std::string_view database_name);

// Writes the stored values of the snapshot keys to the snapshot file of the current database
// (compact JSON, keys in byte order, every value a string). Never fails: any problem leaves the
// file as it was. Writers are serialised, so the file always holds the newest complete snapshot.
void write_settings_backup(Pool& pool) noexcept;

// Changing the costing scope rebuilds stock, which lives above the database: the start-up hands
// the stock engine's switch down. It stores `text` as the scope, with every stock balance rebuilt
// in one transaction, when the scope it names differs from the one in force; it throws on failure.
using CostScopeSwitch = std::function<void(Pool& pool, std::string_view text, std::int64_t now)>;

// Upserts the snapshot keys found in the snapshot file of the current database; anything that
// goes wrong skips silently. A `cost_scope` member passes through `switch_scope` first, when given.
void reapply_settings_snapshot(Pool& pool, const CostScopeSwitch& switch_scope = {}) noexcept;

}  // namespace korvani::db
