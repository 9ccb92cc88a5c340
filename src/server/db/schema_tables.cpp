// The schema scripts of the migration run, in the order the run sends them. Each text goes to
// the server as one simple-protocol query, so it takes effect whole or not at all, and every
// statement in it is safe to repeat. The scripts first take one transaction advisory lock, so
// that two runs on the same database (a restore's run beside another) apply them one at a time
// and a guarded block always sees the marker the other run wrote.
#include <string>
#include <string_view>

namespace korvani::db::schema {

// extension, first-generation tables, user additions with the employee-code fill
extern const std::string_view kFirstSchema = R"SQL(
SELECT pg_advisory_xact_lock(7432076);
CREATE EXTENSION IF NOT EXISTS unaccent;
CREATE TABLE IF NOT EXISTS local_users (
  id TEXT PRIMARY KEY,
  username TEXT UNIQUE,
  email TEXT UNIQUE,
  password_hash TEXT NOT NULL,
  full_name TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT 'employee',
  is_active BOOLEAN NOT NULL DEFAULT TRUE,
  kpi_target DOUBLE PRECISION DEFAULT 0,
  created_at BIGINT NOT NULL,
  code TEXT,
  must_change_password BOOLEAN NOT NULL DEFAULT FALSE
);
CREATE TABLE IF NOT EXISTS local_sessions (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES local_users(id),
  refresh_token_hash TEXT UNIQUE NOT NULL,
  expires_at BIGINT NOT NULL,
  created_at BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS app_config (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS customer_groups (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  code TEXT
);
CREATE TABLE IF NOT EXISTS supplier_groups (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  code TEXT
);
CREATE TABLE IF NOT EXISTS product_groups (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  code TEXT
);
CREATE TABLE IF NOT EXISTS customers (
  id TEXT PRIMARY KEY,
  code TEXT UNIQUE NOT NULL,
  name TEXT NOT NULL,
  address TEXT,
  phone TEXT,
  email TEXT,
  tax_code TEXT,
  customer_group_id TEXT REFERENCES customer_groups(id),
  sales_employee_id TEXT REFERENCES local_users(id),
  credit_limit DOUBLE PRECISION DEFAULT 0,
  credit_days INTEGER DEFAULT 0,
  note TEXT,
  is_active BOOLEAN NOT NULL DEFAULT TRUE,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL,
  opening_balance DOUBLE PRECISION NOT NULL DEFAULT 0,
  opening_remaining DOUBLE PRECISION NOT NULL DEFAULT 0,
  opening_balance_date BIGINT,
  no_credit BOOLEAN NOT NULL DEFAULT FALSE
);
CREATE TABLE IF NOT EXISTS suppliers (
  id TEXT PRIMARY KEY,
  code TEXT UNIQUE NOT NULL,
  name TEXT NOT NULL,
  address TEXT,
  phone TEXT,
  email TEXT,
  tax_code TEXT,
  supplier_group_id TEXT REFERENCES supplier_groups(id),
  credit_limit DOUBLE PRECISION DEFAULT 0,
  credit_days INTEGER DEFAULT 0,
  note TEXT,
  is_active BOOLEAN NOT NULL DEFAULT TRUE,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL,
  opening_balance DOUBLE PRECISION NOT NULL DEFAULT 0,
  opening_remaining DOUBLE PRECISION NOT NULL DEFAULT 0,
  opening_balance_date BIGINT
);
CREATE TABLE IF NOT EXISTS products (
  id TEXT PRIMARY KEY,
  code TEXT UNIQUE NOT NULL,
  name TEXT NOT NULL,
  unit TEXT NOT NULL DEFAULT 'cai',
  default_price DOUBLE PRECISION DEFAULT 0,
  color TEXT,
  product_group_id TEXT REFERENCES product_groups(id),
  cost_method TEXT NOT NULL DEFAULT 'average',
  track_lot_serial BOOLEAN NOT NULL DEFAULT FALSE,
  note TEXT,
  is_active BOOLEAN NOT NULL DEFAULT TRUE,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL,
  min_stock DOUBLE PRECISION NOT NULL DEFAULT 0,
  image_filename TEXT,
  has_expiry BOOLEAN NOT NULL DEFAULT FALSE
);
CREATE TABLE IF NOT EXISTS product_units (
  id TEXT PRIMARY KEY,
  product_id TEXT NOT NULL REFERENCES products(id) ON DELETE CASCADE,
  unit_name TEXT NOT NULL,
  conversion_factor DOUBLE PRECISION NOT NULL DEFAULT 1,
  is_base BOOLEAN NOT NULL DEFAULT FALSE,
  unit_price DOUBLE PRECISION NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS warehouses (
  id TEXT PRIMARY KEY,
  code TEXT UNIQUE NOT NULL,
  name TEXT NOT NULL,
  address TEXT,
  manager_id TEXT REFERENCES local_users(id),
  is_active BOOLEAN NOT NULL DEFAULT TRUE,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS accounts (
  id TEXT PRIMARY KEY,
  code TEXT UNIQUE NOT NULL,
  name TEXT NOT NULL,
  type TEXT NOT NULL DEFAULT 'cash',
  bank_account TEXT,
  opening_balance DOUBLE PRECISION DEFAULT 0,
  is_active BOOLEAN NOT NULL DEFAULT TRUE,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS expense_codes (
  id TEXT PRIMARY KEY,
  code TEXT UNIQUE NOT NULL,
  name TEXT NOT NULL,
  is_active BOOLEAN NOT NULL DEFAULT TRUE,
  created_at BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS opening_stocks (
  id TEXT PRIMARY KEY,
  product_id TEXT NOT NULL REFERENCES products(id),
  warehouse_id TEXT NOT NULL REFERENCES warehouses(id),
  quantity DOUBLE PRECISION NOT NULL DEFAULT 0,
  unit_cost DOUBLE PRECISION NOT NULL DEFAULT 0,
  lot_serial TEXT,
  created_at BIGINT NOT NULL,
  expires_at BIGINT,
  unit TEXT
);
CREATE TABLE IF NOT EXISTS inventory (
  id TEXT PRIMARY KEY,
  product_id TEXT NOT NULL REFERENCES products(id),
  warehouse_id TEXT NOT NULL REFERENCES warehouses(id),
  lot_serial TEXT,
  quantity DOUBLE PRECISION NOT NULL DEFAULT 0,
  avg_cost DOUBLE PRECISION NOT NULL DEFAULT 0,
  expires_at BIGINT
);
CREATE TABLE IF NOT EXISTS inventory_movements (
  id TEXT PRIMARY KEY,
  product_id TEXT NOT NULL REFERENCES products(id),
  warehouse_id TEXT NOT NULL REFERENCES warehouses(id),
  lot_serial TEXT,
  movement_type TEXT NOT NULL,
  quantity DOUBLE PRECISION NOT NULL,
  unit_cost DOUBLE PRECISION NOT NULL DEFAULT 0,
  ref_type TEXT,
  ref_id TEXT,
  created_at BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS stock_transfers (
  id TEXT PRIMARY KEY,
  transfer_no TEXT UNIQUE NOT NULL,
  transfer_date BIGINT NOT NULL,
  from_warehouse_id TEXT NOT NULL REFERENCES warehouses(id),
  to_warehouse_id TEXT NOT NULL REFERENCES warehouses(id),
  note TEXT,
  created_by TEXT REFERENCES local_users(id),
  created_at BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS stock_transfer_items (
  id TEXT PRIMARY KEY,
  transfer_id TEXT NOT NULL REFERENCES stock_transfers(id) ON DELETE CASCADE,
  product_id TEXT NOT NULL REFERENCES products(id),
  unit TEXT NOT NULL,
  quantity DOUBLE PRECISION NOT NULL,
  lot_serial TEXT,
  to_warehouse_id TEXT,
  from_warehouse_id TEXT
);
CREATE TABLE IF NOT EXISTS deposits (
  id TEXT PRIMARY KEY,
  deposit_no TEXT UNIQUE NOT NULL,
  deposit_date BIGINT NOT NULL,
  direction TEXT NOT NULL DEFAULT 'received',
  entity_id TEXT NOT NULL,
  account_id TEXT REFERENCES accounts(id),
  total_value DOUBLE PRECISION NOT NULL DEFAULT 0,
  paid_amount DOUBLE PRECISION NOT NULL DEFAULT 0,
  used_amount DOUBLE PRECISION NOT NULL DEFAULT 0,
  remaining DOUBLE PRECISION NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'active',
  note TEXT,
  created_by TEXT REFERENCES local_users(id),
  created_at BIGINT NOT NULL,
  price_hold_until BIGINT
);
CREATE TABLE IF NOT EXISTS deposit_items (
  id TEXT PRIMARY KEY,
  deposit_id TEXT NOT NULL REFERENCES deposits(id) ON DELETE CASCADE,
  product_id TEXT NOT NULL REFERENCES products(id),
  quantity DOUBLE PRECISION NOT NULL,
  unit_price DOUBLE PRECISION NOT NULL,
  amount DOUBLE PRECISION NOT NULL,
  unit TEXT
);
CREATE TABLE IF NOT EXISTS sale_orders (
  id TEXT PRIMARY KEY,
  order_no TEXT UNIQUE NOT NULL,
  order_date BIGINT NOT NULL,
  customer_id TEXT NOT NULL REFERENCES customers(id),
  employee_id TEXT REFERENCES local_users(id),
  warehouse_id TEXT NOT NULL REFERENCES warehouses(id),
  subtotal DOUBLE PRECISION NOT NULL DEFAULT 0,
  discount_total DOUBLE PRECISION NOT NULL DEFAULT 0,
  revenue DOUBLE PRECISION NOT NULL DEFAULT 0,
  vat_total DOUBLE PRECISION NOT NULL DEFAULT 0,
  total DOUBLE PRECISION NOT NULL DEFAULT 0,
  paid DOUBLE PRECISION NOT NULL DEFAULT 0,
  remaining DOUBLE PRECISION NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'pending',
  note TEXT,
  created_by TEXT REFERENCES local_users(id),
  updated_by TEXT REFERENCES local_users(id),
  created_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL,
  warehouse_confirmed_at BIGINT,
  warehouse_confirmed_by TEXT REFERENCES local_users(id),
  deposit_id TEXT REFERENCES deposits(id),
  deposit_applied DOUBLE PRECISION NOT NULL DEFAULT 0,
  extra_fee_1 DOUBLE PRECISION NOT NULL DEFAULT 0,
  extra_fee_2 DOUBLE PRECISION NOT NULL DEFAULT 0,
  extra_fee_3 DOUBLE PRECISION NOT NULL DEFAULT 0,
  extra_fee_1_in_pnl BOOLEAN NOT NULL DEFAULT FALSE,
  extra_fee_2_in_pnl BOOLEAN NOT NULL DEFAULT FALSE,
  extra_fee_3_in_pnl BOOLEAN NOT NULL DEFAULT FALSE
);
CREATE TABLE IF NOT EXISTS sale_order_items (
  id TEXT PRIMARY KEY,
  sale_order_id TEXT NOT NULL REFERENCES sale_orders(id) ON DELETE CASCADE,
  product_id TEXT NOT NULL REFERENCES products(id),
  unit TEXT NOT NULL,
  quantity DOUBLE PRECISION NOT NULL,
  unit_price DOUBLE PRECISION NOT NULL,
  discount_pct DOUBLE PRECISION NOT NULL DEFAULT 0,
  discount_amount DOUBLE PRECISION NOT NULL DEFAULT 0,
  vat_pct DOUBLE PRECISION NOT NULL DEFAULT 0,
  vat_amount DOUBLE PRECISION NOT NULL DEFAULT 0,
  line_total DOUBLE PRECISION NOT NULL,
  cost_price DOUBLE PRECISION NOT NULL DEFAULT 0,
  lot_serial TEXT,
  note TEXT,
  sort_order INTEGER NOT NULL DEFAULT 0,
  warehouse_id TEXT,
  deposit_item_id TEXT,
  deposit_base_qty DOUBLE PRECISION NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS purchase_orders (
  id TEXT PRIMARY KEY,
  order_no TEXT UNIQUE NOT NULL,
  order_date BIGINT NOT NULL,
  supplier_id TEXT NOT NULL REFERENCES suppliers(id),
  warehouse_id TEXT NOT NULL REFERENCES warehouses(id),
  subtotal DOUBLE PRECISION NOT NULL DEFAULT 0,
  vat_total DOUBLE PRECISION NOT NULL DEFAULT 0,
  total DOUBLE PRECISION NOT NULL DEFAULT 0,
  paid DOUBLE PRECISION NOT NULL DEFAULT 0,
  remaining DOUBLE PRECISION NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'pending',
  supplier_invoice_no TEXT,
  supplier_invoice_date BIGINT,
  note TEXT,
  created_by TEXT REFERENCES local_users(id),
  updated_by TEXT REFERENCES local_users(id),
  created_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL,
  cost_includes_vat BOOLEAN NOT NULL DEFAULT FALSE,
  extra_fee_1 DOUBLE PRECISION NOT NULL DEFAULT 0,
  extra_fee_2 DOUBLE PRECISION NOT NULL DEFAULT 0,
  extra_fee_3 DOUBLE PRECISION NOT NULL DEFAULT 0,
  fee_in_cost BOOLEAN
);
CREATE TABLE IF NOT EXISTS purchase_order_items (
  id TEXT PRIMARY KEY,
  purchase_order_id TEXT NOT NULL REFERENCES purchase_orders(id) ON DELETE CASCADE,
  product_id TEXT NOT NULL REFERENCES products(id),
  unit TEXT NOT NULL,
  quantity DOUBLE PRECISION NOT NULL,
  unit_price DOUBLE PRECISION NOT NULL,
  vat_pct DOUBLE PRECISION NOT NULL DEFAULT 0,
  vat_amount DOUBLE PRECISION NOT NULL DEFAULT 0,
  line_total DOUBLE PRECISION NOT NULL,
  lot_serial TEXT,
  note TEXT,
  sort_order INTEGER NOT NULL DEFAULT 0,
  warehouse_id TEXT
);
CREATE TABLE IF NOT EXISTS sale_returns (
  id TEXT PRIMARY KEY,
  return_no TEXT UNIQUE NOT NULL,
  return_date BIGINT NOT NULL,
  sale_order_id TEXT REFERENCES sale_orders(id),
  customer_id TEXT NOT NULL REFERENCES customers(id),
  warehouse_id TEXT NOT NULL REFERENCES warehouses(id),
  total DOUBLE PRECISION NOT NULL DEFAULT 0,
  note TEXT,
  created_by TEXT REFERENCES local_users(id),
  created_at BIGINT NOT NULL,
  ky_tra BOOLEAN NOT NULL DEFAULT FALSE,
  revenue_cut DOUBLE PRECISION,
  updated_at BIGINT
);
CREATE TABLE IF NOT EXISTS sale_return_items (
  id TEXT PRIMARY KEY,
  sale_return_id TEXT NOT NULL REFERENCES sale_returns(id) ON DELETE CASCADE,
  product_id TEXT NOT NULL REFERENCES products(id),
  quantity DOUBLE PRECISION NOT NULL,
  unit_price DOUBLE PRECISION NOT NULL,
  line_total DOUBLE PRECISION NOT NULL,
  lot_serial TEXT,
  vat_pct DOUBLE PRECISION NOT NULL DEFAULT 0,
  unit TEXT
);
CREATE TABLE IF NOT EXISTS purchase_returns (
  id TEXT PRIMARY KEY,
  return_no TEXT UNIQUE NOT NULL,
  return_date BIGINT NOT NULL,
  purchase_order_id TEXT REFERENCES purchase_orders(id),
  supplier_id TEXT NOT NULL REFERENCES suppliers(id),
  warehouse_id TEXT NOT NULL REFERENCES warehouses(id),
  total DOUBLE PRECISION NOT NULL DEFAULT 0,
  note TEXT,
  created_by TEXT REFERENCES local_users(id),
  created_at BIGINT NOT NULL,
  ky_tra BOOLEAN NOT NULL DEFAULT FALSE,
  credit_cost DOUBLE PRECISION,
  updated_at BIGINT
);
CREATE TABLE IF NOT EXISTS purchase_return_items (
  id TEXT PRIMARY KEY,
  purchase_return_id TEXT NOT NULL REFERENCES purchase_returns(id) ON DELETE CASCADE,
  product_id TEXT NOT NULL REFERENCES products(id),
  quantity DOUBLE PRECISION NOT NULL,
  cost_price DOUBLE PRECISION NOT NULL,
  line_total DOUBLE PRECISION NOT NULL,
  lot_serial TEXT,
  vat_pct DOUBLE PRECISION NOT NULL DEFAULT 0,
  unit TEXT
);
CREATE TABLE IF NOT EXISTS receipts (
  id TEXT PRIMARY KEY,
  receipt_no TEXT UNIQUE NOT NULL,
  receipt_date BIGINT NOT NULL,
  receipt_type TEXT NOT NULL DEFAULT 'customer',
  entity_id TEXT,
  account_id TEXT NOT NULL REFERENCES accounts(id),
  amount DOUBLE PRECISION NOT NULL,
  description TEXT,
  sale_order_id TEXT REFERENCES sale_orders(id),
  created_by TEXT REFERENCES local_users(id),
  created_at BIGINT NOT NULL,
  payment_classification TEXT NOT NULL DEFAULT 'invoice',
  is_opening_balance BOOLEAN NOT NULL DEFAULT FALSE,
  expense_code_id TEXT REFERENCES expense_codes(id),
  payee TEXT,
  refund_deposit_id TEXT,
  fee_affects_debt BOOLEAN NOT NULL DEFAULT FALSE
);
CREATE TABLE IF NOT EXISTS payments (
  id TEXT PRIMARY KEY,
  payment_no TEXT UNIQUE NOT NULL,
  payment_date BIGINT NOT NULL,
  payment_type TEXT NOT NULL DEFAULT 'supplier',
  entity_id TEXT,
  account_id TEXT NOT NULL REFERENCES accounts(id),
  expense_code_id TEXT REFERENCES expense_codes(id),
  amount DOUBLE PRECISION NOT NULL,
  description TEXT,
  purchase_order_id TEXT REFERENCES purchase_orders(id),
  created_by TEXT REFERENCES local_users(id),
  created_at BIGINT NOT NULL,
  payment_classification TEXT NOT NULL DEFAULT 'invoice',
  is_opening_balance BOOLEAN NOT NULL DEFAULT FALSE,
  payee TEXT,
  refund_deposit_id TEXT,
  fee_affects_debt BOOLEAN NOT NULL DEFAULT FALSE
);
CREATE TABLE IF NOT EXISTS internal_transfers (
  id TEXT PRIMARY KEY,
  transfer_no TEXT UNIQUE NOT NULL,
  transfer_date BIGINT NOT NULL,
  from_account_id TEXT NOT NULL REFERENCES accounts(id),
  to_account_id TEXT NOT NULL REFERENCES accounts(id),
  amount DOUBLE PRECISION NOT NULL,
  description TEXT,
  created_by TEXT REFERENCES local_users(id),
  created_at BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS debt_nettings (
  id TEXT PRIMARY KEY,
  netting_no TEXT UNIQUE NOT NULL,
  netting_date BIGINT NOT NULL,
  entity_id TEXT NOT NULL,
  receivable_amount DOUBLE PRECISION NOT NULL,
  payable_amount DOUBLE PRECISION NOT NULL,
  netted_amount DOUBLE PRECISION NOT NULL,
  note TEXT,
  created_by TEXT REFERENCES local_users(id),
  created_at BIGINT NOT NULL,
  customer_id TEXT,
  supplier_id TEXT,
  updated_at BIGINT
);
CREATE TABLE IF NOT EXISTS netting_allocations (
  id TEXT PRIMARY KEY,
  netting_id TEXT NOT NULL REFERENCES debt_nettings(id) ON DELETE CASCADE,
  ref_type TEXT NOT NULL,
  order_id TEXT NOT NULL,
  amount DOUBLE PRECISION NOT NULL
);
CREATE TABLE IF NOT EXISTS period_locks (
  id TEXT PRIMARY KEY,
  period_year INTEGER NOT NULL,
  period_month INTEGER NOT NULL,
  locked_at BIGINT NOT NULL,
  locked_by TEXT REFERENCES local_users(id),
  UNIQUE (period_year, period_month)
);
CREATE TABLE IF NOT EXISTS doc_counters (
  scope TEXT PRIMARY KEY,
  n BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_customers_code ON customers (code);
CREATE INDEX IF NOT EXISTS idx_customers_group ON customers (customer_group_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_inventory_unique ON inventory (product_id, warehouse_id, COALESCE(lot_serial, ''));
CREATE UNIQUE INDEX IF NOT EXISTS idx_opening_stocks_unique ON opening_stocks (product_id, warehouse_id, COALESCE(lot_serial, ''));
ALTER TABLE local_users ADD COLUMN IF NOT EXISTS username TEXT UNIQUE;
ALTER TABLE local_users ADD COLUMN IF NOT EXISTS code TEXT;
WITH top AS (
  SELECT COALESCE(MAX(substring(code FROM 3)::numeric), 0) AS n
  FROM local_users WHERE code ~ '^NV[0-9]+$'
), todo AS (
  SELECT id, ROW_NUMBER() OVER (ORDER BY created_at, id) AS rn
  FROM local_users WHERE code IS NULL OR code = ''
)
UPDATE local_users t
SET code = 'NV' || CASE WHEN length((top.n + todo.rn)::text) >= 4
                       THEN (top.n + todo.rn)::text
                       ELSE lpad((top.n + todo.rn)::text, 4, '0') END
FROM top, todo
WHERE t.id = todo.id;
CREATE UNIQUE INDEX IF NOT EXISTS idx_local_users_code ON local_users (code) WHERE code IS NOT NULL;
ALTER TABLE local_users ALTER COLUMN email DROP NOT NULL;
ALTER TABLE local_users ADD COLUMN IF NOT EXISTS must_change_password BOOLEAN NOT NULL DEFAULT FALSE;
)SQL";

// field extensions, allocations, new master tables, quotations, disposals, stocktakes, consignments, day unlocks, warehouse confirmations, settings seed
extern const std::string_view kSecondSchema = R"SQL(
SELECT pg_advisory_xact_lock(7432076);
-- field extensions and the allocation, deposit-application and fee tables
ALTER TABLE products ADD COLUMN IF NOT EXISTS min_stock DOUBLE PRECISION NOT NULL DEFAULT 0;
ALTER TABLE products ADD COLUMN IF NOT EXISTS image_filename TEXT;
ALTER TABLE purchase_orders ADD COLUMN IF NOT EXISTS cost_includes_vat BOOLEAN NOT NULL DEFAULT FALSE;
ALTER TABLE receipts ADD COLUMN IF NOT EXISTS payment_classification TEXT NOT NULL DEFAULT 'invoice';
ALTER TABLE payments ADD COLUMN IF NOT EXISTS payment_classification TEXT NOT NULL DEFAULT 'invoice';
CREATE TABLE IF NOT EXISTS receipt_allocations (
  id TEXT PRIMARY KEY,
  receipt_id TEXT NOT NULL REFERENCES receipts(id) ON DELETE CASCADE,
  sale_order_id TEXT NOT NULL REFERENCES sale_orders(id),
  amount DOUBLE PRECISION NOT NULL,
  auto_credit BOOLEAN NOT NULL DEFAULT FALSE,
  line_id TEXT
);
CREATE TABLE IF NOT EXISTS payment_allocations (
  id TEXT PRIMARY KEY,
  payment_id TEXT NOT NULL REFERENCES payments(id) ON DELETE CASCADE,
  purchase_order_id TEXT NOT NULL REFERENCES purchase_orders(id),
  amount DOUBLE PRECISION NOT NULL,
  line_id TEXT
);
CREATE TABLE IF NOT EXISTS sale_deposit_apps (
  id TEXT PRIMARY KEY,
  sale_order_id TEXT NOT NULL REFERENCES sale_orders(id) ON DELETE CASCADE,
  deposit_id TEXT NOT NULL REFERENCES deposits(id),
  amount DOUBLE PRECISION NOT NULL
);
CREATE TABLE IF NOT EXISTS sale_order_fees (
  id TEXT PRIMARY KEY,
  sale_order_id TEXT NOT NULL REFERENCES sale_orders(id) ON DELETE CASCADE,
  label TEXT NOT NULL,
  amount DOUBLE PRECISION NOT NULL,
  created_at BIGINT NOT NULL,
  in_pnl BOOLEAN NOT NULL DEFAULT FALSE
);
-- master tables
CREATE TABLE IF NOT EXISTS units_must_round (
  id TEXT PRIMARY KEY,
  unit_name TEXT UNIQUE NOT NULL,
  note TEXT,
  created_at BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS product_commissions (
  id TEXT PRIMARY KEY,
  product_id TEXT REFERENCES products(id) ON DELETE CASCADE,
  commission_type TEXT NOT NULL DEFAULT 'pct',
  value DOUBLE PRECISION NOT NULL DEFAULT 0,
  valid_from BIGINT NOT NULL,
  valid_to BIGINT,
  created_at BIGINT NOT NULL,
  target_type TEXT NOT NULL DEFAULT 'product',
  target_id TEXT
);
CREATE TABLE IF NOT EXISTS price_history (
  id TEXT PRIMARY KEY,
  product_id TEXT NOT NULL REFERENCES products(id),
  customer_id TEXT REFERENCES customers(id),
  supplier_id TEXT REFERENCES suppliers(id),
  txn_type TEXT NOT NULL,
  unit TEXT NOT NULL,
  unit_price DOUBLE PRECISION NOT NULL,
  txn_date BIGINT NOT NULL,
  sale_order_id TEXT REFERENCES sale_orders(id),
  purchase_order_id TEXT REFERENCES purchase_orders(id),
  created_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_product_commissions_product ON product_commissions (product_id, valid_from);
CREATE INDEX IF NOT EXISTS idx_price_history_lookup ON price_history (product_id, customer_id, txn_date DESC);
CREATE INDEX IF NOT EXISTS idx_price_history_purchase ON price_history (product_id, supplier_id, txn_date DESC);
-- quotations
CREATE TABLE IF NOT EXISTS quotations (
  id TEXT PRIMARY KEY,
  quote_no TEXT UNIQUE NOT NULL,
  quote_date BIGINT NOT NULL,
  customer_id TEXT NOT NULL REFERENCES customers(id),
  employee_id TEXT REFERENCES local_users(id),
  warehouse_id TEXT REFERENCES warehouses(id),
  valid_until BIGINT,
  subtotal DOUBLE PRECISION NOT NULL DEFAULT 0,
  discount_total DOUBLE PRECISION NOT NULL DEFAULT 0,
  vat_total DOUBLE PRECISION NOT NULL DEFAULT 0,
  total DOUBLE PRECISION NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'open',
  converted_sale_id TEXT REFERENCES sale_orders(id),
  note TEXT,
  created_by TEXT REFERENCES local_users(id),
  created_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS quotation_items (
  id TEXT PRIMARY KEY,
  quotation_id TEXT NOT NULL REFERENCES quotations(id) ON DELETE CASCADE,
  product_id TEXT NOT NULL REFERENCES products(id),
  unit TEXT NOT NULL,
  quantity DOUBLE PRECISION NOT NULL,
  unit_price DOUBLE PRECISION NOT NULL,
  discount_pct DOUBLE PRECISION NOT NULL DEFAULT 0,
  discount_amount DOUBLE PRECISION NOT NULL DEFAULT 0,
  vat_pct DOUBLE PRECISION NOT NULL DEFAULT 0,
  vat_amount DOUBLE PRECISION NOT NULL DEFAULT 0,
  line_total DOUBLE PRECISION NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0
);
-- stock disposals
CREATE TABLE IF NOT EXISTS stock_disposals (
  id TEXT PRIMARY KEY,
  disposal_no TEXT UNIQUE NOT NULL,
  disposal_date BIGINT NOT NULL,
  warehouse_id TEXT NOT NULL REFERENCES warehouses(id),
  reason TEXT,
  total_cost DOUBLE PRECISION NOT NULL DEFAULT 0,
  note TEXT,
  created_by TEXT REFERENCES local_users(id),
  created_at BIGINT NOT NULL,
  updated_at BIGINT
);
CREATE TABLE IF NOT EXISTS stock_disposal_items (
  id TEXT PRIMARY KEY,
  disposal_id TEXT NOT NULL REFERENCES stock_disposals(id) ON DELETE CASCADE,
  product_id TEXT NOT NULL REFERENCES products(id),
  quantity DOUBLE PRECISION NOT NULL,
  unit_cost DOUBLE PRECISION NOT NULL DEFAULT 0,
  line_cost DOUBLE PRECISION NOT NULL DEFAULT 0,
  lot_serial TEXT,
  warehouse_id TEXT,
  unit TEXT
);
-- stocktakes
CREATE TABLE IF NOT EXISTS stock_adjustments (
  id TEXT PRIMARY KEY,
  adjust_no TEXT UNIQUE NOT NULL,
  adjust_date BIGINT NOT NULL,
  warehouse_id TEXT NOT NULL REFERENCES warehouses(id),
  note TEXT,
  created_by TEXT REFERENCES local_users(id),
  created_at BIGINT NOT NULL,
  updated_at BIGINT
);
CREATE TABLE IF NOT EXISTS stock_adjustment_items (
  id TEXT PRIMARY KEY,
  adjust_id TEXT NOT NULL REFERENCES stock_adjustments(id) ON DELETE CASCADE,
  product_id TEXT NOT NULL REFERENCES products(id),
  system_qty DOUBLE PRECISION NOT NULL,
  actual_qty DOUBLE PRECISION NOT NULL,
  diff_qty DOUBLE PRECISION NOT NULL,
  unit_cost DOUBLE PRECISION NOT NULL DEFAULT 0,
  lot_serial TEXT,
  warehouse_id TEXT,
  unit TEXT
);
-- consignments
CREATE TABLE IF NOT EXISTS consignment_outs (
  id TEXT PRIMARY KEY,
  consign_no TEXT UNIQUE NOT NULL,
  consign_date BIGINT NOT NULL,
  customer_id TEXT NOT NULL REFERENCES customers(id),
  warehouse_id TEXT NOT NULL REFERENCES warehouses(id),
  status TEXT NOT NULL DEFAULT 'open',
  note TEXT,
  created_by TEXT REFERENCES local_users(id),
  created_at BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS consignment_out_items (
  id TEXT PRIMARY KEY,
  consign_id TEXT NOT NULL REFERENCES consignment_outs(id) ON DELETE CASCADE,
  product_id TEXT NOT NULL REFERENCES products(id),
  unit TEXT NOT NULL,
  quantity DOUBLE PRECISION NOT NULL,
  sold_quantity DOUBLE PRECISION NOT NULL DEFAULT 0,
  returned_quantity DOUBLE PRECISION NOT NULL DEFAULT 0,
  unit_cost DOUBLE PRECISION NOT NULL DEFAULT 0,
  lot_serial TEXT
);
CREATE TABLE IF NOT EXISTS consignment_sales (
  id TEXT PRIMARY KEY,
  sale_no TEXT UNIQUE NOT NULL,
  sale_date BIGINT NOT NULL,
  consign_id TEXT NOT NULL REFERENCES consignment_outs(id),
  customer_id TEXT NOT NULL REFERENCES customers(id),
  generated_sale_order_id TEXT REFERENCES sale_orders(id),
  note TEXT,
  created_by TEXT REFERENCES local_users(id),
  created_at BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS consignment_sale_items (
  id TEXT PRIMARY KEY,
  consign_sale_id TEXT NOT NULL REFERENCES consignment_sales(id) ON DELETE CASCADE,
  consign_item_id TEXT NOT NULL REFERENCES consignment_out_items(id),
  quantity DOUBLE PRECISION NOT NULL,
  unit_price DOUBLE PRECISION NOT NULL,
  discount_pct DOUBLE PRECISION NOT NULL DEFAULT 0,
  vat_pct DOUBLE PRECISION NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS consignment_returns (
  id TEXT PRIMARY KEY,
  return_no TEXT UNIQUE NOT NULL,
  return_date BIGINT NOT NULL,
  consign_id TEXT NOT NULL REFERENCES consignment_outs(id),
  warehouse_id TEXT NOT NULL REFERENCES warehouses(id),
  note TEXT,
  created_by TEXT REFERENCES local_users(id),
  created_at BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS consignment_return_items (
  id TEXT PRIMARY KEY,
  consign_return_id TEXT NOT NULL REFERENCES consignment_returns(id) ON DELETE CASCADE,
  consign_item_id TEXT NOT NULL REFERENCES consignment_out_items(id),
  quantity DOUBLE PRECISION NOT NULL,
  lot_serial TEXT
);
-- daily-lock workflow
CREATE TABLE IF NOT EXISTS daily_unlock_requests (
  id TEXT PRIMARY KEY,
  requested_by TEXT NOT NULL REFERENCES local_users(id),
  target_date BIGINT NOT NULL,
  reason TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  approved_by TEXT REFERENCES local_users(id),
  approved_at BIGINT,
  unlock_until BIGINT,
  created_at BIGINT NOT NULL,
  voucher_type TEXT,
  voucher_id TEXT,
  used_at BIGINT
);
CREATE INDEX IF NOT EXISTS idx_unlock_pending ON daily_unlock_requests (status, requested_by);
-- warehouse confirmations
ALTER TABLE sale_orders ADD COLUMN IF NOT EXISTS warehouse_confirmed_at BIGINT;
ALTER TABLE sale_orders ADD COLUMN IF NOT EXISTS warehouse_confirmed_by TEXT REFERENCES local_users(id);
-- settings seed
INSERT INTO app_config (key, value, updated_at) VALUES
  ('gia_von_gom_vat', 'false', EXTRACT(EPOCH FROM NOW())::BIGINT),
  ('allow_negative_stock', 'false', EXTRACT(EPOCH FROM NOW())::BIGINT),
  ('allow_ship_kpi_in_report', 'false', EXTRACT(EPOCH FROM NOW())::BIGINT),
  ('bh_extra_fee_labels', 'Phí ship|Phí khác', EXTRACT(EPOCH FROM NOW())::BIGINT),
  ('gio_khoa_so_theo_ngay', '17:00', EXTRACT(EPOCH FROM NOW())::BIGINT),
  ('thoi_gian_chinh_sua_khi_mo', '60', EXTRACT(EPOCH FROM NOW())::BIGINT),
  ('ap_dung_khoa_theo_ngay', 'false', EXTRACT(EPOCH FROM NOW())::BIGINT),
  ('allow_manual_master_codes', 'true', EXTRACT(EPOCH FROM NOW())::BIGINT),
  ('cost_method', 'average', EXTRACT(EPOCH FROM NOW())::BIGINT),
  ('commission_mode', 'product', EXTRACT(EPOCH FROM NOW())::BIGINT)
ON CONFLICT (key) DO NOTHING;
)SQL";

// allow_manual_master_codes on for databases that had it off, once
extern const std::string_view kManualCodesOn = R"SQL(
SELECT pg_advisory_xact_lock(7432076);
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM app_config WHERE key = 'manual_codes_default_on_applied') THEN
    UPDATE app_config SET value = 'true', updated_at = EXTRACT(EPOCH FROM NOW())::BIGINT
     WHERE key = 'allow_manual_master_codes' AND value = 'false';
    INSERT INTO app_config (key, value, updated_at)
    VALUES ('manual_codes_default_on_applied', 'true', EXTRACT(EPOCH FROM NOW())::BIGINT)
    ON CONFLICT (key) DO NOTHING;
  END IF;
END $$;
)SQL";

// cost method normalisation and seed, every start
extern const std::string_view kCostMethod = R"SQL(
SELECT pg_advisory_xact_lock(7432076);
UPDATE app_config SET value = 'moving', updated_at = EXTRACT(EPOCH FROM NOW())::BIGINT
 WHERE key = 'cost_method' AND (value = 'average' OR value = '');
INSERT INTO app_config (key, value, updated_at) VALUES
  ('cost_method', 'moving', EXTRACT(EPOCH FROM NOW())::BIGINT),
  ('cost_scope', 'warehouse', EXTRACT(EPOCH FROM NOW())::BIGINT)
ON CONFLICT (key) DO NOTHING;
)SQL";

// VAT method stamped on old purchase orders, once
extern const std::string_view kPoVatSnapshot = R"SQL(
SELECT pg_advisory_xact_lock(7432076);
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM app_config WHERE key = 'po_cost_vat_snapshot_applied') THEN
    UPDATE purchase_orders
       SET cost_includes_vat = EXISTS (SELECT 1 FROM app_config WHERE key = 'gia_von_gom_vat' AND value = 'true');
    INSERT INTO app_config (key, value, updated_at)
    VALUES ('po_cost_vat_snapshot_applied', 'true', EXTRACT(EPOCH FROM NOW())::BIGINT)
    ON CONFLICT (key) DO NOTHING;
  END IF;
END $$;
)SQL";

// deposit and fixed fees of sale orders
extern const std::string_view kSaleOrderDeposits = R"SQL(
SELECT pg_advisory_xact_lock(7432076);
ALTER TABLE sale_orders ADD COLUMN IF NOT EXISTS deposit_id TEXT REFERENCES deposits(id);
ALTER TABLE sale_orders ADD COLUMN IF NOT EXISTS deposit_applied DOUBLE PRECISION NOT NULL DEFAULT 0;
ALTER TABLE sale_orders ADD COLUMN IF NOT EXISTS extra_fee_1 DOUBLE PRECISION NOT NULL DEFAULT 0;
ALTER TABLE sale_orders ADD COLUMN IF NOT EXISTS extra_fee_2 DOUBLE PRECISION NOT NULL DEFAULT 0;
ALTER TABLE sale_orders ADD COLUMN IF NOT EXISTS extra_fee_3 DOUBLE PRECISION NOT NULL DEFAULT 0;
)SQL";

// the rights table
extern const std::string_view kRolePermissions = R"SQL(
SELECT pg_advisory_xact_lock(7432076);
CREATE TABLE IF NOT EXISTS role_permissions (
  role TEXT NOT NULL,
  feature TEXT NOT NULL,
  allowed BOOLEAN NOT NULL DEFAULT FALSE,
  updated_at BIGINT NOT NULL,
  can_add BOOLEAN NOT NULL DEFAULT FALSE,
  can_edit BOOLEAN NOT NULL DEFAULT FALSE,
  can_delete BOOLEAN NOT NULL DEFAULT FALSE,
  PRIMARY KEY (role, feature)
);
)SQL";

// the three action rights, with the one-time copy of the view right
extern const std::string_view kPermissionActions = R"SQL(
SELECT pg_advisory_xact_lock(7432076);
ALTER TABLE role_permissions ADD COLUMN IF NOT EXISTS can_add BOOLEAN NOT NULL DEFAULT FALSE;
ALTER TABLE role_permissions ADD COLUMN IF NOT EXISTS can_edit BOOLEAN NOT NULL DEFAULT FALSE;
ALTER TABLE role_permissions ADD COLUMN IF NOT EXISTS can_delete BOOLEAN NOT NULL DEFAULT FALSE;
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM app_config WHERE key = 'perm_actions_backfilled') THEN
    UPDATE role_permissions SET can_add = allowed, can_edit = allowed, can_delete = allowed;
    INSERT INTO app_config (key, value, updated_at)
    VALUES ('perm_actions_backfilled', 'true', EXTRACT(EPOCH FROM NOW())::BIGINT)
    ON CONFLICT (key) DO NOTHING;
  END IF;
END $$;
)SQL";

// the document named by a day-unlock request
extern const std::string_view kUnlockVoucher = R"SQL(
SELECT pg_advisory_xact_lock(7432076);
ALTER TABLE daily_unlock_requests ADD COLUMN IF NOT EXISTS voucher_type TEXT;
ALTER TABLE daily_unlock_requests ADD COLUMN IF NOT EXISTS voucher_id TEXT;
ALTER TABLE daily_unlock_requests ADD COLUMN IF NOT EXISTS used_at BIGINT;
CREATE INDEX IF NOT EXISTS idx_unlock_voucher ON daily_unlock_requests (voucher_type, voucher_id, status);
)SQL";

// the role catalogue with its system roles
extern const std::string_view kRoles = R"SQL(
SELECT pg_advisory_xact_lock(7432076);
CREATE TABLE IF NOT EXISTS roles (
  key TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  is_system BOOLEAN NOT NULL DEFAULT FALSE,
  created_at BIGINT NOT NULL
);
INSERT INTO roles (key, label, is_system, created_at) VALUES
  ('admin', 'Quản trị', TRUE, EXTRACT(EPOCH FROM NOW())::BIGINT),
  ('owner', 'Chủ doanh nghiệp', TRUE, EXTRACT(EPOCH FROM NOW())::BIGINT),
  ('accountant', 'Kế toán', TRUE, EXTRACT(EPOCH FROM NOW())::BIGINT),
  ('sales', 'Sales', TRUE, EXTRACT(EPOCH FROM NOW())::BIGINT),
  ('warehouse', 'Thủ kho', TRUE, EXTRACT(EPOCH FROM NOW())::BIGINT)
ON CONFLICT (key) DO NOTHING;
)SQL";

// lot expiry and the price of each product unit
extern const std::string_view kLotExpiry = R"SQL(
SELECT pg_advisory_xact_lock(7432076);
ALTER TABLE inventory ADD COLUMN IF NOT EXISTS expires_at BIGINT;
ALTER TABLE opening_stocks ADD COLUMN IF NOT EXISTS expires_at BIGINT;
ALTER TABLE products ADD COLUMN IF NOT EXISTS has_expiry BOOLEAN NOT NULL DEFAULT FALSE;
ALTER TABLE product_units ADD COLUMN IF NOT EXISTS unit_price DOUBLE PRECISION NOT NULL DEFAULT 0;
)SQL";

// Adds the unit in which an opening quantity was entered. The column is nullable and has no
// default, so rows from before it hold NULL and readers must allow for that. On a database created
// by kFirstSchema the column already exists and the statement changes nothing. Unlike the longer
// scripts, this text is a single bare statement, with no advisory lock line and no closing
// semicolon, so SQL cannot simply be appended to it.
extern const std::string_view kOpeningStockUnit = R"SQL(ALTER TABLE opening_stocks ADD COLUMN IF NOT EXISTS unit TEXT)SQL";

// opening balances, money-document extras, netting parties, commission targets and tables
extern const std::string_view kOpeningBalances = R"SQL(
SELECT pg_advisory_xact_lock(7432076);
ALTER TABLE customers ADD COLUMN IF NOT EXISTS opening_balance DOUBLE PRECISION NOT NULL DEFAULT 0;
ALTER TABLE customers ADD COLUMN IF NOT EXISTS opening_remaining DOUBLE PRECISION NOT NULL DEFAULT 0;
ALTER TABLE suppliers ADD COLUMN IF NOT EXISTS opening_balance DOUBLE PRECISION NOT NULL DEFAULT 0;
ALTER TABLE suppliers ADD COLUMN IF NOT EXISTS opening_remaining DOUBLE PRECISION NOT NULL DEFAULT 0;
ALTER TABLE receipts ADD COLUMN IF NOT EXISTS is_opening_balance BOOLEAN NOT NULL DEFAULT FALSE;
ALTER TABLE receipts ADD COLUMN IF NOT EXISTS expense_code_id TEXT REFERENCES expense_codes(id);
ALTER TABLE receipts ADD COLUMN IF NOT EXISTS payee TEXT;
ALTER TABLE payments ADD COLUMN IF NOT EXISTS is_opening_balance BOOLEAN NOT NULL DEFAULT FALSE;
ALTER TABLE payments ADD COLUMN IF NOT EXISTS payee TEXT;
ALTER TABLE debt_nettings ADD COLUMN IF NOT EXISTS customer_id TEXT;
ALTER TABLE debt_nettings ADD COLUMN IF NOT EXISTS supplier_id TEXT;
ALTER TABLE product_commissions ADD COLUMN IF NOT EXISTS target_type TEXT NOT NULL DEFAULT 'product';
ALTER TABLE product_commissions ADD COLUMN IF NOT EXISTS target_id TEXT;
ALTER TABLE product_commissions ALTER COLUMN product_id DROP NOT NULL;
UPDATE product_commissions SET target_id = product_id WHERE target_id IS NULL AND product_id IS NOT NULL;
CREATE TABLE IF NOT EXISTS sale_commissions (
  id TEXT PRIMARY KEY,
  sale_order_id TEXT NOT NULL REFERENCES sale_orders(id) ON DELETE CASCADE,
  sale_order_item_id TEXT,
  employee_id TEXT,
  product_id TEXT,
  amount DOUBLE PRECISION NOT NULL,
  created_at BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS kpi_tiers (
  id TEXT PRIMARY KEY,
  employee_id TEXT NOT NULL REFERENCES local_users(id) ON DELETE CASCADE,
  valid_from BIGINT NOT NULL,
  valid_to BIGINT,
  revenue_from DOUBLE PRECISION NOT NULL,
  pct DOUBLE PRECISION NOT NULL,
  created_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sale_commissions_emp ON sale_commissions (employee_id);
CREATE INDEX IF NOT EXISTS idx_kpi_tiers_emp ON kpi_tiers (employee_id, valid_from);
INSERT INTO app_config (key, value, updated_at)
VALUES ('commission_priority', 'product', EXTRACT(EPOCH FROM NOW())::BIGINT)
ON CONFLICT (key) DO NOTHING;
)SQL";

// Adds the date that belongs to an opening balance, for customers and suppliers alike. It has no
// default and no backfill: an older balance keeps NULL, meaning that no date was recorded, which a
// made-up date or 0 would hide. The amounts come from kOpeningBalances, but these statements need
// only the two tables made by kFirstSchema. The lock line must stay first so that two runs do not
// alter the tables side by side.
extern const std::string_view kOpeningBalanceDate = R"SQL(
SELECT pg_advisory_xact_lock(7432076);
ALTER TABLE customers ADD COLUMN IF NOT EXISTS opening_balance_date BIGINT;
ALTER TABLE suppliers ADD COLUMN IF NOT EXISTS opening_balance_date BIGINT;
)SQL";

// group codes, per-line warehouses of transfers and orders, attachments
extern const std::string_view kGroupCodesHead = R"SQL(
SELECT pg_advisory_xact_lock(7432076);
ALTER TABLE customer_groups ADD COLUMN IF NOT EXISTS code TEXT;
ALTER TABLE supplier_groups ADD COLUMN IF NOT EXISTS code TEXT;
ALTER TABLE product_groups ADD COLUMN IF NOT EXISTS code TEXT;
)SQL";

// Second half of the text built by group_codes_script; it has no lock line because it runs under
// the one in kGroupCodesHead. The unique indexes must follow the code fill: NULL codes do not
// clash in PostgreSQL, but two empty codes would. They compare LOWER(code), so NKH001 and nkh001
// count as the same code, and existing codes that differ only in case make the whole text fail.
// The added line warehouses are nullable, without a foreign key. Attachments name their owner by
// type and id only, so deleting the owner does not remove their rows.
extern const std::string_view kGroupCodesTail = R"SQL(
CREATE UNIQUE INDEX IF NOT EXISTS ux_customer_groups_code ON customer_groups (LOWER(code));
CREATE UNIQUE INDEX IF NOT EXISTS ux_supplier_groups_code ON supplier_groups (LOWER(code));
CREATE UNIQUE INDEX IF NOT EXISTS ux_product_groups_code ON product_groups (LOWER(code));
ALTER TABLE stock_transfer_items ADD COLUMN IF NOT EXISTS to_warehouse_id TEXT;
ALTER TABLE sale_order_items ADD COLUMN IF NOT EXISTS warehouse_id TEXT;
ALTER TABLE purchase_order_items ADD COLUMN IF NOT EXISTS warehouse_id TEXT;
CREATE TABLE IF NOT EXISTS attachments (
  id TEXT PRIMARY KEY,
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  stored_name TEXT NOT NULL,
  original_name TEXT NOT NULL,
  mime TEXT,
  size_bytes BIGINT NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_attachments_entity ON attachments (entity_type, entity_id);
)SQL";

// List of unit names. It must be sent before kStarterData, which inserts into it. The unique name
// is compared exactly, so Kg and kg would be two units, and a starter unit whose name is already
// taken is skipped by its ON CONFLICT DO NOTHING. Products and document lines keep their unit as
// plain text with no foreign key to this table, so renaming or deleting a row here does not change
// them.
extern const std::string_view kUnits = R"SQL(
SELECT pg_advisory_xact_lock(7432076);
CREATE TABLE IF NOT EXISTS units (
  id TEXT PRIMARY KEY,
  name TEXT UNIQUE NOT NULL,
  created_at BIGINT NOT NULL
);
)SQL";

// Stock quantity and average cost by month, product, warehouse and lot. The product and warehouse
// columns have no foreign keys, so a snapshot row does not block deleting either. No unique
// constraint covers a position within a month either, so code that writes a month again has to
// replace the earlier rows itself. The index here serves reading a whole month; kQueryIndexes
// later adds one by product, warehouse and lot, with a NULL lot read as an empty text, and
// therefore needs this table to exist first.
extern const std::string_view kPeriodSnapshot = R"SQL(
SELECT pg_advisory_xact_lock(7432076);
CREATE TABLE IF NOT EXISTS period_inventory_snapshot (
  id TEXT PRIMARY KEY,
  period_year INTEGER NOT NULL,
  period_month INTEGER NOT NULL,
  product_id TEXT NOT NULL,
  warehouse_id TEXT NOT NULL,
  lot_serial TEXT,
  quantity DOUBLE PRECISION NOT NULL DEFAULT 0,
  avg_cost DOUBLE PRECISION NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_period_inv_snapshot_period ON period_inventory_snapshot (period_year, period_month);
)SQL";

// Fee amounts on purchase orders, of the same type and default as the sale order fees in
// kSaleOrderDeposits. NOT NULL DEFAULT 0 gives older orders 0, so sums need no NULL handling. The
// labels are one setting with a | between names, under a key separate from bh_extra_fee_labels, so
// sale and purchase labels can differ. DO NOTHING keeps labels a user has edited when the script
// runs again.
extern const std::string_view kPurchaseFees = R"SQL(
SELECT pg_advisory_xact_lock(7432076);
ALTER TABLE purchase_orders ADD COLUMN IF NOT EXISTS extra_fee_1 DOUBLE PRECISION NOT NULL DEFAULT 0;
ALTER TABLE purchase_orders ADD COLUMN IF NOT EXISTS extra_fee_2 DOUBLE PRECISION NOT NULL DEFAULT 0;
ALTER TABLE purchase_orders ADD COLUMN IF NOT EXISTS extra_fee_3 DOUBLE PRECISION NOT NULL DEFAULT 0;
INSERT INTO app_config (key, value, updated_at)
VALUES ('mh_extra_fee_labels', 'Phí ship|Phí khác', EXTRACT(EPOCH FROM NOW())::BIGINT)
ON CONFLICT (key) DO NOTHING;
)SQL";

// Gives each disposal, stocktake and transfer line room for its own warehouse. Older lines stay
// NULL; there is no backfill, and the document header still carries its required warehouse, so a
// reader must be ready for a line without one. The columns have no foreign key, so the database
// does not check the id. For transfers this adds the source side only; the target side,
// to_warehouse_id, comes from kGroupCodesTail. The disposal and stocktake tables are made by
// kSecondSchema, which has to run before this.
extern const std::string_view kStockLineWarehouses = R"SQL(
SELECT pg_advisory_xact_lock(7432076);
ALTER TABLE stock_disposal_items ADD COLUMN IF NOT EXISTS warehouse_id TEXT;
ALTER TABLE stock_adjustment_items ADD COLUMN IF NOT EXISTS warehouse_id TEXT;
ALTER TABLE stock_transfer_items ADD COLUMN IF NOT EXISTS from_warehouse_id TEXT;
)SQL";

// Two independent columns in one text, so they are added together or not at all. Existing
// customers get no_credit FALSE and keep their present terms. The unit of a deposit line is
// nullable without a default: a line from before the column has NULL, which says that the unit is
// not known and is different from an empty unit.
extern const std::string_view kNoCredit = R"SQL(
SELECT pg_advisory_xact_lock(7432076);
ALTER TABLE customers ADD COLUMN IF NOT EXISTS no_credit BOOLEAN NOT NULL DEFAULT FALSE;
ALTER TABLE deposit_items ADD COLUMN IF NOT EXISTS unit TEXT;
)SQL";

// Lets a return exist without naming the order it came from. Dropping NOT NULL on a column that is
// already nullable is no error, so the script can be repeated. The foreign keys remain, so an
// order id that is given must still exist. Customer or supplier and warehouse stay required, so
// such a return still has a party and a place. Queries that join returns to orders need an outer
// join, or they lose the returns with a NULL order.
extern const std::string_view kStandaloneReturns = R"SQL(
SELECT pg_advisory_xact_lock(7432076);
ALTER TABLE sale_returns ALTER COLUMN sale_order_id DROP NOT NULL;
ALTER TABLE purchase_returns ALTER COLUMN purchase_order_id DROP NOT NULL;
)SQL";

// Links a money document to a deposit, on payments and receipts alike. Documents without such a
// link have NULL. The id is plain text with no foreign key to deposits, unlike
// sale_orders.deposit_id, so the database neither checks that the deposit exists nor stops it from
// being deleted while a document names it; code that deletes deposits has to look at both tables.
extern const std::string_view kRefundDepositId = R"SQL(
SELECT pg_advisory_xact_lock(7432076);
ALTER TABLE payments ADD COLUMN IF NOT EXISTS refund_deposit_id TEXT;
ALTER TABLE receipts ADD COLUMN IF NOT EXISTS refund_deposit_id TEXT;
)SQL";

// Connects a sale line with the deposit line it draws on and stores a quantity for it, 0 on lines
// that draw on none. The link has no foreign key, so removing a deposit line leaves the sale
// line's id in place. The index comes last because it needs the column added above. It is partial:
// sale lines without a deposit are not in it, which keeps it small, and a search for one
// deposit_item_id can still use it because an equality test rules out NULL. A NULL
// price_hold_until means that no end date was recorded.
extern const std::string_view kDepositAddOn = R"SQL(
SELECT pg_advisory_xact_lock(7432076);
ALTER TABLE deposits ADD COLUMN IF NOT EXISTS price_hold_until BIGINT;
ALTER TABLE sale_order_items ADD COLUMN IF NOT EXISTS deposit_item_id TEXT;
ALTER TABLE sale_order_items ADD COLUMN IF NOT EXISTS deposit_base_qty DOUBLE PRECISION NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_soi_deposit_item ON sale_order_items (deposit_item_id) WHERE deposit_item_id IS NOT NULL;
)SQL";

// One row for each logged action. User id, username and full name are copied into the row, with no
// foreign key, so an entry keeps the name of that time and outlives a renamed or deleted account;
// they may be NULL when no user is known. All three indexes end in at DESC to give the newest
// entries first: overall, for one user, and for one entity type. The last one does not contain
// entity_id, so a search for a single document reads through the entries of its type.
extern const std::string_view kAuditLogs = R"SQL(
SELECT pg_advisory_xact_lock(7432076);
CREATE TABLE IF NOT EXISTS audit_logs (
  id TEXT PRIMARY KEY,
  at BIGINT NOT NULL,
  user_id TEXT,
  username TEXT,
  full_name TEXT,
  action TEXT NOT NULL,
  method TEXT NOT NULL,
  path TEXT NOT NULL,
  entity_type TEXT,
  entity_id TEXT,
  doc_no TEXT,
  summary TEXT NOT NULL DEFAULT '',
  ip TEXT,
  status INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_audit_logs_at ON audit_logs (at DESC);
CREATE INDEX IF NOT EXISTS idx_audit_logs_user ON audit_logs (user_id, at DESC);
CREATE INDEX IF NOT EXISTS idx_audit_logs_entity ON audit_logs (entity_type, at DESC);
)SQL";
// the starter rows every database needs; rows that exist, or whose code or name is taken, stay as they are
extern const std::string_view kStarterData = R"SQL(
SELECT pg_advisory_xact_lock(7432076);
INSERT INTO customer_groups (id, name, created_at) VALUES
  ('seed_kh_le', 'Khách lẻ', EXTRACT(EPOCH FROM NOW())::BIGINT),
  ('seed_kh_si', 'Khách sỉ', EXTRACT(EPOCH FROM NOW())::BIGINT),
  ('seed_kh_dl', 'Đại lý', EXTRACT(EPOCH FROM NOW())::BIGINT),
  ('seed_kh_vip', 'Khách VIP', EXTRACT(EPOCH FROM NOW())::BIGINT)
ON CONFLICT DO NOTHING;
INSERT INTO supplier_groups (id, name, created_at) VALUES
  ('seed_ncc_tn', 'NCC trong nước', EXTRACT(EPOCH FROM NOW())::BIGINT),
  ('seed_ncc_nn', 'NCC nước ngoài', EXTRACT(EPOCH FROM NOW())::BIGINT),
  ('seed_ncc_dv', 'NCC dịch vụ', EXTRACT(EPOCH FROM NOW())::BIGINT)
ON CONFLICT DO NOTHING;
INSERT INTO product_groups (id, name, created_at) VALUES
  ('seed_pg_hh', 'Hàng hoá', EXTRACT(EPOCH FROM NOW())::BIGINT),
  ('seed_pg_nvl', 'Nguyên vật liệu', EXTRACT(EPOCH FROM NOW())::BIGINT),
  ('seed_pg_bb', 'Bao bì', EXTRACT(EPOCH FROM NOW())::BIGINT),
  ('seed_pg_vpp', 'Văn phòng phẩm', EXTRACT(EPOCH FROM NOW())::BIGINT),
  ('seed_pg_khac', 'Khác', EXTRACT(EPOCH FROM NOW())::BIGINT)
ON CONFLICT DO NOTHING;
INSERT INTO accounts (id, code, name, type, is_active, created_at, updated_at) VALUES
  ('seed_acc_tm', 'TM', 'Tiền mặt', 'cash', TRUE, EXTRACT(EPOCH FROM NOW())::BIGINT, EXTRACT(EPOCH FROM NOW())::BIGINT),
  ('seed_acc_nh', 'NH1', 'Tài khoản ngân hàng', 'bank', TRUE, EXTRACT(EPOCH FROM NOW())::BIGINT, EXTRACT(EPOCH FROM NOW())::BIGINT)
ON CONFLICT DO NOTHING;
INSERT INTO expense_codes (id, code, name, is_active, created_at) VALUES
  ('seed_exp_luong', 'LUONG', 'Lương nhân viên', TRUE, EXTRACT(EPOCH FROM NOW())::BIGINT),
  ('seed_exp_dien', 'DIEN', 'Tiền điện', TRUE, EXTRACT(EPOCH FROM NOW())::BIGINT),
  ('seed_exp_nuoc', 'NUOC', 'Tiền nước', TRUE, EXTRACT(EPOCH FROM NOW())::BIGINT),
  ('seed_exp_internet', 'INET', 'Internet / điện thoại', TRUE, EXTRACT(EPOCH FROM NOW())::BIGINT),
  ('seed_exp_vpp', 'VPP', 'Văn phòng phẩm', TRUE, EXTRACT(EPOCH FROM NOW())::BIGINT),
  ('seed_exp_mkt', 'MKT', 'Marketing / quảng cáo', TRUE, EXTRACT(EPOCH FROM NOW())::BIGINT),
  ('seed_exp_vc', 'VC', 'Vận chuyển', TRUE, EXTRACT(EPOCH FROM NOW())::BIGINT),
  ('seed_exp_pnh', 'PNH', 'Phí ngân hàng', TRUE, EXTRACT(EPOCH FROM NOW())::BIGINT),
  ('seed_exp_mb', 'MB', 'Thuê mặt bằng', TRUE, EXTRACT(EPOCH FROM NOW())::BIGINT),
  ('seed_exp_khac', 'KHAC', 'Chi phí khác', TRUE, EXTRACT(EPOCH FROM NOW())::BIGINT)
ON CONFLICT DO NOTHING;
INSERT INTO warehouses (id, code, name, address, is_active, created_at, updated_at)
VALUES ('seed_wh_main', 'KHO000001', 'Kho chính', NULL, TRUE, EXTRACT(EPOCH FROM NOW())::BIGINT, EXTRACT(EPOCH FROM NOW())::BIGINT)
ON CONFLICT DO NOTHING;
INSERT INTO units (id, name, created_at) VALUES ('seed_u_cai', 'Cái', EXTRACT(EPOCH FROM NOW())::BIGINT) ON CONFLICT DO NOTHING;
INSERT INTO units (id, name, created_at) VALUES ('seed_u_chiec', 'Chiếc', EXTRACT(EPOCH FROM NOW())::BIGINT) ON CONFLICT DO NOTHING;
INSERT INTO units (id, name, created_at) VALUES ('seed_u_hop', 'Hộp', EXTRACT(EPOCH FROM NOW())::BIGINT) ON CONFLICT DO NOTHING;
INSERT INTO units (id, name, created_at) VALUES ('seed_u_thung', 'Thùng', EXTRACT(EPOCH FROM NOW())::BIGINT) ON CONFLICT DO NOTHING;
INSERT INTO units (id, name, created_at) VALUES ('seed_u_goi', 'Gói', EXTRACT(EPOCH FROM NOW())::BIGINT) ON CONFLICT DO NOTHING;
INSERT INTO units (id, name, created_at) VALUES ('seed_u_bo', 'Bộ', EXTRACT(EPOCH FROM NOW())::BIGINT) ON CONFLICT DO NOTHING;
INSERT INTO units (id, name, created_at) VALUES ('seed_u_kg', 'Kg', EXTRACT(EPOCH FROM NOW())::BIGINT) ON CONFLICT DO NOTHING;
INSERT INTO units (id, name, created_at) VALUES ('seed_u_gram', 'Gram', EXTRACT(EPOCH FROM NOW())::BIGINT) ON CONFLICT DO NOTHING;
INSERT INTO units (id, name, created_at) VALUES ('seed_u_lit', 'Lít', EXTRACT(EPOCH FROM NOW())::BIGINT) ON CONFLICT DO NOTHING;
INSERT INTO units (id, name, created_at) VALUES ('seed_u_ml', 'Ml', EXTRACT(EPOCH FROM NOW())::BIGINT) ON CONFLICT DO NOTHING;
INSERT INTO units (id, name, created_at) VALUES ('seed_u_met', 'Mét', EXTRACT(EPOCH FROM NOW())::BIGINT) ON CONFLICT DO NOTHING;
INSERT INTO units (id, name, created_at) VALUES ('seed_u_cm', 'Cm', EXTRACT(EPOCH FROM NOW())::BIGINT) ON CONFLICT DO NOTHING;
INSERT INTO units (id, name, created_at) VALUES ('seed_u_cuon', 'Cuộn', EXTRACT(EPOCH FROM NOW())::BIGINT) ON CONFLICT DO NOTHING;
INSERT INTO units (id, name, created_at) VALUES ('seed_u_to', 'Tờ', EXTRACT(EPOCH FROM NOW())::BIGINT) ON CONFLICT DO NOTHING;
INSERT INTO units (id, name, created_at) VALUES ('seed_u_chai', 'Chai', EXTRACT(EPOCH FROM NOW())::BIGINT) ON CONFLICT DO NOTHING;
INSERT INTO units (id, name, created_at) VALUES ('seed_u_lon', 'Lon', EXTRACT(EPOCH FROM NOW())::BIGINT) ON CONFLICT DO NOTHING;
INSERT INTO units (id, name, created_at) VALUES ('seed_u_tui', 'Túi', EXTRACT(EPOCH FROM NOW())::BIGINT) ON CONFLICT DO NOTHING;
INSERT INTO units (id, name, created_at) VALUES ('seed_u_bao', 'Bao', EXTRACT(EPOCH FROM NOW())::BIGINT) ON CONFLICT DO NOTHING;
INSERT INTO units (id, name, created_at) VALUES ('seed_u_can', 'Can', EXTRACT(EPOCH FROM NOW())::BIGINT) ON CONFLICT DO NOTHING;
INSERT INTO units (id, name, created_at) VALUES ('seed_u_doi', 'Đôi', EXTRACT(EPOCH FROM NOW())::BIGINT) ON CONFLICT DO NOTHING;
)SQL";

// returns booked in their own period
extern const std::string_view kReturnPeriods = R"SQL(
SELECT pg_advisory_xact_lock(7432076);
ALTER TABLE sale_returns ADD COLUMN IF NOT EXISTS ky_tra BOOLEAN NOT NULL DEFAULT FALSE;
ALTER TABLE sale_returns ADD COLUMN IF NOT EXISTS revenue_cut DOUBLE PRECISION;
ALTER TABLE purchase_returns ADD COLUMN IF NOT EXISTS ky_tra BOOLEAN NOT NULL DEFAULT FALSE;
ALTER TABLE purchase_returns ADD COLUMN IF NOT EXISTS credit_cost DOUBLE PRECISION;
ALTER TABLE sale_return_items ADD COLUMN IF NOT EXISTS vat_pct DOUBLE PRECISION NOT NULL DEFAULT 0;
ALTER TABLE purchase_return_items ADD COLUMN IF NOT EXISTS vat_pct DOUBLE PRECISION NOT NULL DEFAULT 0;
ALTER TABLE receipt_allocations ADD COLUMN IF NOT EXISTS auto_credit BOOLEAN NOT NULL DEFAULT FALSE;
)SQL";

// Adds the unit to return lines and a change time to the returns. Each column must be added before
// the UPDATE that uses it, which works in one text because PostgreSQL analyses the statements one
// after another. The updates touch only NULL times: a return created at 100 and changed at 250
// keeps 250, while one without a change time gets 100. The column stays nullable, so a row
// inserted without the time holds NULL until the script runs again. Line units are not backfilled.
extern const std::string_view kReturnUnitUpdatedAt = R"SQL(
SELECT pg_advisory_xact_lock(7432076);
ALTER TABLE sale_return_items ADD COLUMN IF NOT EXISTS unit TEXT;
ALTER TABLE purchase_return_items ADD COLUMN IF NOT EXISTS unit TEXT;
ALTER TABLE sale_returns ADD COLUMN IF NOT EXISTS updated_at BIGINT;
ALTER TABLE purchase_returns ADD COLUMN IF NOT EXISTS updated_at BIGINT;
UPDATE sale_returns SET updated_at = created_at WHERE updated_at IS NULL;
UPDATE purchase_returns SET updated_at = created_at WHERE updated_at IS NULL;
)SQL";

// Unit in which a stocktake or disposal line was entered. Older lines stay NULL, because nothing
// in the row tells which unit was meant; a reader must treat NULL as not recorded. Both tables
// come from kSecondSchema, which already has the column on a new database, so there these
// statements do nothing. Like the other line units it is plain text, not a reference to the units
// table.
extern const std::string_view kStockLineUnits = R"SQL(
SELECT pg_advisory_xact_lock(7432076);
ALTER TABLE stock_adjustment_items ADD COLUMN IF NOT EXISTS unit TEXT;
ALTER TABLE stock_disposal_items ADD COLUMN IF NOT EXISTS unit TEXT;
)SQL";

// Does for stocktakes, disposals and debt nettings what kReturnUnitUpdatedAt does for returns.
// Filling the empty times from created_at gives older documents a usable change time instead of
// NULL, which would compare as unknown and drop out of filters on that column. The IS NULL
// condition is what allows a repeat: without it each run would reset real change times to the
// creation time. The stock tables come from kSecondSchema and debt_nettings from kFirstSchema, so
// both must be sent earlier.
extern const std::string_view kStockDocUpdatedAt = R"SQL(
SELECT pg_advisory_xact_lock(7432076);
ALTER TABLE stock_adjustments ADD COLUMN IF NOT EXISTS updated_at BIGINT;
ALTER TABLE stock_disposals ADD COLUMN IF NOT EXISTS updated_at BIGINT;
ALTER TABLE debt_nettings ADD COLUMN IF NOT EXISTS updated_at BIGINT;
UPDATE stock_adjustments SET updated_at = created_at WHERE updated_at IS NULL;
UPDATE stock_disposals SET updated_at = created_at WHERE updated_at IS NULL;
UPDATE debt_nettings SET updated_at = created_at WHERE updated_at IS NULL;
)SQL";

// fees against debt on money documents, profit-report flags of sale fees
extern const std::string_view kFeeAffectsDebt = R"SQL(
SELECT pg_advisory_xact_lock(7432076);
ALTER TABLE payments ADD COLUMN IF NOT EXISTS fee_affects_debt BOOLEAN;
ALTER TABLE receipts ADD COLUMN IF NOT EXISTS fee_affects_debt BOOLEAN;
-- Rows older than the column take the meaning the setting had for them.
UPDATE payments SET fee_affects_debt = NOT COALESCE((SELECT btrim(value) = '' OR value IN ('true', 'TRUE', '1') FROM app_config WHERE key = 'supplier_fee_is_expense'), TRUE) WHERE fee_affects_debt IS NULL;
UPDATE receipts SET fee_affects_debt = NOT COALESCE((SELECT btrim(value) = '' OR value IN ('true', 'TRUE', '1') FROM app_config WHERE key = 'supplier_fee_is_expense'), TRUE) WHERE fee_affects_debt IS NULL;
ALTER TABLE payments ALTER COLUMN fee_affects_debt SET DEFAULT FALSE;
ALTER TABLE payments ALTER COLUMN fee_affects_debt SET NOT NULL;
ALTER TABLE receipts ALTER COLUMN fee_affects_debt SET DEFAULT FALSE;
ALTER TABLE receipts ALTER COLUMN fee_affects_debt SET NOT NULL;
ALTER TABLE sale_order_fees ADD COLUMN IF NOT EXISTS in_pnl BOOLEAN NOT NULL DEFAULT FALSE;
ALTER TABLE sale_orders ADD COLUMN IF NOT EXISTS extra_fee_1_in_pnl BOOLEAN NOT NULL DEFAULT FALSE;
ALTER TABLE sale_orders ADD COLUMN IF NOT EXISTS extra_fee_2_in_pnl BOOLEAN NOT NULL DEFAULT FALSE;
ALTER TABLE sale_orders ADD COLUMN IF NOT EXISTS extra_fee_3_in_pnl BOOLEAN NOT NULL DEFAULT FALSE;
)SQL";

// Commission percentages by product group, each valid from a date; valid_to may be NULL when no
// end is set. Deleting a group deletes its rates through the cascade, although the delete is
// refused while products still refer to the group, since that foreign key has no cascade. Nothing
// in the table prevents two rates of one group from overlapping in time, so the reading code has
// to choose one. The index on group and valid_from supports finding the rates of a group that have
// started by a given date.
extern const std::string_view kGroupCommissionRates = R"SQL(
SELECT pg_advisory_xact_lock(7432076);
CREATE TABLE IF NOT EXISTS group_commission_rates (
  id TEXT PRIMARY KEY,
  product_group_id TEXT NOT NULL REFERENCES product_groups(id) ON DELETE CASCADE,
  pct DOUBLE PRECISION NOT NULL,
  valid_from BIGINT NOT NULL,
  valid_to BIGINT,
  created_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_group_commission_rates_grp ON group_commission_rates (product_group_id, valid_from);
)SQL";

// The column has three states on purpose of its definition: TRUE, FALSE, and NULL for orders that
// hold no choice, which includes those older than the column. A DEFAULT FALSE, as on
// cost_includes_vat, would make those orders look as if the fees had been kept out of cost. A
// plain WHERE NOT fee_in_cost skips the NULL rows, so readers must handle them explicitly. The
// text is one bare statement without a lock line or closing semicolon, like kOpeningStockUnit.
extern const std::string_view kFeeInCostColumn = R"SQL(ALTER TABLE purchase_orders ADD COLUMN IF NOT EXISTS fee_in_cost BOOLEAN)SQL";

// the columns that lists, reports and stock replays filter or join by
extern const std::string_view kQueryIndexes = R"SQL(
SELECT pg_advisory_xact_lock(7432076);
CREATE INDEX IF NOT EXISTS idx_inventory_movements_product_wh ON inventory_movements (product_id, warehouse_id);
CREATE INDEX IF NOT EXISTS idx_inventory_movements_ref ON inventory_movements (ref_id, ref_type);
CREATE INDEX IF NOT EXISTS idx_inventory_movements_position ON inventory_movements (product_id, warehouse_id, (COALESCE(lot_serial, '')));
CREATE INDEX IF NOT EXISTS idx_period_inv_snapshot_position ON period_inventory_snapshot (product_id, warehouse_id, (COALESCE(lot_serial, '')));
CREATE INDEX IF NOT EXISTS idx_inventory_warehouse ON inventory (warehouse_id);
CREATE INDEX IF NOT EXISTS idx_opening_stocks_warehouse ON opening_stocks (warehouse_id);
CREATE INDEX IF NOT EXISTS idx_products_group ON products (product_group_id);
CREATE INDEX IF NOT EXISTS idx_product_units_product ON product_units (product_id);
CREATE INDEX IF NOT EXISTS idx_suppliers_group ON suppliers (supplier_group_id);
CREATE INDEX IF NOT EXISTS idx_sale_orders_date ON sale_orders (order_date);
CREATE INDEX IF NOT EXISTS idx_sale_orders_customer ON sale_orders (customer_id, order_date);
CREATE INDEX IF NOT EXISTS idx_sale_order_items_order ON sale_order_items (sale_order_id);
CREATE INDEX IF NOT EXISTS idx_sale_order_items_product ON sale_order_items (product_id);
CREATE INDEX IF NOT EXISTS idx_sale_order_fees_order ON sale_order_fees (sale_order_id);
CREATE INDEX IF NOT EXISTS idx_sale_deposit_apps_order ON sale_deposit_apps (sale_order_id);
CREATE INDEX IF NOT EXISTS idx_sale_deposit_apps_deposit ON sale_deposit_apps (deposit_id);
CREATE INDEX IF NOT EXISTS idx_purchase_orders_date ON purchase_orders (order_date);
CREATE INDEX IF NOT EXISTS idx_purchase_orders_supplier ON purchase_orders (supplier_id, order_date);
CREATE INDEX IF NOT EXISTS idx_purchase_order_items_order ON purchase_order_items (purchase_order_id);
CREATE INDEX IF NOT EXISTS idx_purchase_order_items_product ON purchase_order_items (product_id);
CREATE INDEX IF NOT EXISTS idx_quotations_date ON quotations (quote_date);
CREATE INDEX IF NOT EXISTS idx_quotations_customer ON quotations (customer_id, quote_date);
CREATE INDEX IF NOT EXISTS idx_quotation_items_quotation ON quotation_items (quotation_id);
CREATE INDEX IF NOT EXISTS idx_deposits_entity ON deposits (entity_id, deposit_date);
CREATE INDEX IF NOT EXISTS idx_deposits_date ON deposits (deposit_date);
CREATE INDEX IF NOT EXISTS idx_deposit_items_deposit ON deposit_items (deposit_id);
CREATE INDEX IF NOT EXISTS idx_sale_returns_date ON sale_returns (return_date);
CREATE INDEX IF NOT EXISTS idx_sale_returns_customer ON sale_returns (customer_id, return_date);
CREATE INDEX IF NOT EXISTS idx_sale_returns_order ON sale_returns (sale_order_id);
CREATE INDEX IF NOT EXISTS idx_sale_return_items_return ON sale_return_items (sale_return_id);
CREATE INDEX IF NOT EXISTS idx_purchase_returns_date ON purchase_returns (return_date);
CREATE INDEX IF NOT EXISTS idx_purchase_returns_supplier ON purchase_returns (supplier_id, return_date);
CREATE INDEX IF NOT EXISTS idx_purchase_returns_order ON purchase_returns (purchase_order_id);
CREATE INDEX IF NOT EXISTS idx_purchase_return_items_return ON purchase_return_items (purchase_return_id);
CREATE INDEX IF NOT EXISTS idx_receipts_date ON receipts (receipt_date);
CREATE INDEX IF NOT EXISTS idx_receipts_entity ON receipts (entity_id, receipt_date);
CREATE INDEX IF NOT EXISTS idx_receipts_order ON receipts (sale_order_id);
CREATE INDEX IF NOT EXISTS idx_receipts_account ON receipts (account_id);
CREATE INDEX IF NOT EXISTS idx_payments_date ON payments (payment_date);
CREATE INDEX IF NOT EXISTS idx_payments_entity ON payments (entity_id, payment_date);
CREATE INDEX IF NOT EXISTS idx_payments_order ON payments (purchase_order_id);
CREATE INDEX IF NOT EXISTS idx_payments_account ON payments (account_id);
CREATE INDEX IF NOT EXISTS idx_receipt_allocations_receipt ON receipt_allocations (receipt_id);
CREATE INDEX IF NOT EXISTS idx_receipt_allocations_order ON receipt_allocations (sale_order_id);
CREATE INDEX IF NOT EXISTS idx_payment_allocations_payment ON payment_allocations (payment_id);
CREATE INDEX IF NOT EXISTS idx_payment_allocations_order ON payment_allocations (purchase_order_id);
CREATE INDEX IF NOT EXISTS idx_internal_transfers_date ON internal_transfers (transfer_date);
CREATE INDEX IF NOT EXISTS idx_debt_nettings_date ON debt_nettings (netting_date);
CREATE INDEX IF NOT EXISTS idx_debt_nettings_entity ON debt_nettings (entity_id);
CREATE INDEX IF NOT EXISTS idx_netting_allocations_netting ON netting_allocations (netting_id);
CREATE INDEX IF NOT EXISTS idx_netting_allocations_order ON netting_allocations (order_id);
CREATE INDEX IF NOT EXISTS idx_stock_transfers_date ON stock_transfers (transfer_date);
CREATE INDEX IF NOT EXISTS idx_stock_transfer_items_transfer ON stock_transfer_items (transfer_id);
CREATE INDEX IF NOT EXISTS idx_stock_disposals_date ON stock_disposals (disposal_date);
CREATE INDEX IF NOT EXISTS idx_stock_disposal_items_disposal ON stock_disposal_items (disposal_id);
CREATE INDEX IF NOT EXISTS idx_stock_adjustments_date ON stock_adjustments (adjust_date);
CREATE INDEX IF NOT EXISTS idx_stock_adjustment_items_adjust ON stock_adjustment_items (adjust_id);
CREATE INDEX IF NOT EXISTS idx_sale_commissions_order ON sale_commissions (sale_order_id);
CREATE INDEX IF NOT EXISTS idx_consignment_out_items_consign ON consignment_out_items (consign_id);
CREATE INDEX IF NOT EXISTS idx_consignment_sale_items_sale ON consignment_sale_items (consign_sale_id);
CREATE INDEX IF NOT EXISTS idx_consignment_return_items_return ON consignment_return_items (consign_return_id);
)SQL";
}  // namespace korvani::db::schema

namespace korvani::db::schema {

// Codes for groups that have none, numbered on from the highest all-digit code of their prefix
// (read as NUMERIC, so no length overflows) and padded to three digits, never cut.
std::string group_code_fill_sql(std::string_view table, std::string_view prefix) {
  // SQL substring counts from 1, so the digits start one place after the prefix: NKH has 3 letters
  // and gives 4, NNCC has 4 and gives 5. The size is counted in bytes, which equals the number of
  // characters only for plain ASCII prefixes. Table and prefix are pasted into the SQL without
  // quoting, and the prefix also into a pattern, so both must be fixed names from the code, with
  // no quotes or pattern signs.
  const std::string t(table), p(prefix), from = std::to_string(prefix.size() + 1);
  // If the highest code is NKH007 and two groups have none, n is 7 and rn is 1 and 2, giving
  // NKH008 and NKH009 in order of creation. With no numbered code COALESCE makes n 0 and the first
  // is NKH001. After 999 comes 1000; the CASE is needed because lpad to 3 would shorten it to 100.
  // The match ignores case, so nkh012 counts as 12, in line with the LOWER(code) index, while a
  // code such as VIP is ignored. top has exactly one row, so each group is joined once.
  return "WITH top AS (\n"
         "  SELECT COALESCE(MAX(substring(code FROM " + from + ")::numeric), 0) AS n\n"
         "  FROM " + t + " WHERE code ~* '^" + p + "[0-9]+$'\n"
         "), todo AS (\n"
         "  SELECT id, ROW_NUMBER() OVER (ORDER BY created_at, id) AS rn\n"
         "  FROM " + t + " WHERE code IS NULL OR code = ''\n"
         ")\n"
         "UPDATE " + t + " t\n"
         "SET code = '" + p + "' || CASE WHEN length((top.n + todo.rn)::text) >= 3\n"
         "                       THEN (top.n + todo.rn)::text\n"
         "                       ELSE lpad((top.n + todo.rn)::text, 3, '0') END\n"
         "FROM top, todo\n"
         "WHERE t.id = todo.id;\n";
}

// Joins the group code work into one text, so the lock taken in the head covers all of it and a
// failure undoes all of it. The order is fixed: the head adds the code columns, the fills give
// codes to rows with a NULL or empty one, and the tail then builds the unique indexes. A repeat
// changes no existing code; it only numbers groups added without one since, such as those from
// kStarterData.
std::string group_codes_script() {
  // Each table has its own prefix and its own count, so customer, supplier and product groups each
  // start at 001 when no code with their prefix exists. Changing a prefix leaves the codes already
  // given as they are and starts a new count for later groups. The pieces can be joined directly
  // because each ends with a semicolon and a line break; the string_view constants are turned into
  // std::string first so that + can be used.
  return std::string(kGroupCodesHead) + group_code_fill_sql("customer_groups", "NKH") +
         group_code_fill_sql("supplier_groups", "NNCC") + group_code_fill_sql("product_groups", "NSP") +
         std::string(kGroupCodesTail);
}

}  // namespace korvani::db::schema
