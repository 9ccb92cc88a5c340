// The demo dataset: a small trading business written at every start in demo mode. Every step is
// one script (one implicit transaction), so a failing step keeps none of its rows and the next
// start writes it whole. Inserts never overwrite: a row a user edited keeps the edit, a deleted
// one comes back. Documents are written with their lines in one statement, so a header and its
// totals always match the lines stored with it.
#include "server/db/demo_seed.h"

#include <string>
#include <string_view>

#include "server/db/pool.h"
#include "server/db/schema_steps.h"
#include "server/error.h"
#include "server/logging.h"

namespace korvani::db {
namespace {

// The fixed price and cost of demo product n; every inbound demo movement is booked at the cost,
// so the moving average of each demo position is that cost.
constexpr std::string_view kPrice = "(substr(%s, 10)::INT * 15000)";
// The number comes from the id itself: 'seed_prd_' is nine characters, so substr from the tenth
// turns 'seed_prd_07' into 7, for a cost of 70000 against a price of 105000. A tail that is not a
// number fails the cast and with it the script, so both patterns are put on demo product ids only.
constexpr std::string_view kCost = "(substr(%s, 10)::INT * 10000)";

// Puts the column name in place of the pattern's %s: kCost with i.product_id becomes
// (substr(i.product_id, 10)::INT * 10000). The name enters the SQL as it stands, so callers pass
// fixed column names, not values.
std::string with(std::string_view pattern, std::string_view column) {
  std::string out(pattern);
  // Only the first %s is replaced. A pattern without one makes replace throw std::out_of_range,
  // for the scripts below during static initialization, before main could catch it.
  out.replace(out.find("%s"), 2, column);
  return out;
}

// The priced lines `l` of a demo document (src, with the product's unit and the fixed price)
// and their sum per header (totals.s), as CTEs that follow a WITH.
std::string priced_lines(std::string_view price, std::string_view header) {
  // The text ends with a comma: it needs a CTE l before it and another CTE after it. src joins
  // products, so a line whose product is not stored drops out of src and totals alike, and a
  // header left without lines has no totals row to join and is not inserted.
  const std::string h(header);
  // The sum runs over src, the rows the lines are later inserted from: 10 of product 1 and 24 of
  // product 2 at kPrice give 150000 + 720000 = 870000.
  return " src AS (SELECT l.*, p.unit, " + with(price, "l.product_id") +
         " AS price FROM l JOIN products p ON p.id = l.product_id),\n totals AS (SELECT " + h +
         ", SUM(quantity * price) AS s FROM src GROUP BY " + h + "),\n";
}

// Sets every demo on-hand row to what the movements of its position add up to.
constexpr std::string_view kInventorySync = R"SQL(
UPDATE inventory i SET quantity = COALESCE((
  SELECT SUM(CASE WHEN m.movement_type = 'in' THEN m.quantity ELSE -m.quantity END) FROM inventory_movements m
   WHERE m.product_id = i.product_id AND m.warehouse_id = i.warehouse_id
     AND COALESCE(m.lot_serial, '') = COALESCE(i.lot_serial, '')), 0)
 WHERE i.id LIKE 'seed\_%';
)SQL";

// Sale orders with their lines, sale movements and receipts. headers: (id, order_no, days back,
// customer_id, employee_id, status); lines: (id, sale_order_id, product_id, quantity, sort_order);
// receipts: (id, receipt_no, sale_order_id, link) where link 'order' names the order on the
// receipt and 'alloc' allocates the receipt to it.
std::string sales_sql(std::string_view movement_prefix, std::string_view headers, std::string_view lines,
                      std::string_view receipts) {
  // Kept as a text of its own because a CTE lives for one statement, and both the orders and the
  // stock movements after them need the list of headers.
  const std::string h = "h(id, order_no, days, customer_id, employee_id, status) AS (VALUES " + std::string(headers) + ")";
  // RETURNING gives just the ids inserted now, and lines follow for those alone, so an order
  // already there does not get back a line a user removed. The lines have to ask ins, since within
  // one statement a read of sale_orders would not see its new rows. 'paid' covers the full sum,
  // 'partial' half, other statuses nothing: order 14, with lines of 180000 and 720000, has a total
  // of 900000, with 450000 paid and 450000 remaining.
  std::string sql = "WITH " + h + ",\n l(id, sale_order_id, product_id, quantity, sort_order) AS (VALUES " +
                    std::string(lines) + "),\n" + priced_lines(kPrice, "sale_order_id") +
                    " ins AS (INSERT INTO sale_orders (id, order_no, order_date, customer_id, employee_id, warehouse_id, "
                    "subtotal, revenue, total, paid, remaining, status, created_at, updated_at)\n"
                    "  SELECT h.id, h.order_no, @now - h.days * 86400, h.customer_id, h.employee_id, 'seed_wh_main', "
                    "t.s, t.s, t.s, pd.paid, t.s - pd.paid, h.status, @now, @now\n"
                    "    FROM h JOIN totals t ON t.sale_order_id = h.id\n"
                    "   CROSS JOIN LATERAL (SELECT CASE h.status WHEN 'paid' THEN t.s WHEN 'partial' THEN ROUND(t.s / 2) "
                    "ELSE 0 END AS paid) pd\n"
                    "  ON CONFLICT DO NOTHING RETURNING id)\n"
                    "INSERT INTO sale_order_items (id, sale_order_id, product_id, unit, quantity, unit_price, "
                    "line_total, cost_price, sort_order, warehouse_id)\n"
                    "SELECT id, sale_order_id, product_id, unit, quantity, price, quantity * price, " +
                    with(kCost, "product_id") + ", sort_order, "
                    "'seed_wh_main' FROM src WHERE sale_order_id IN (SELECT id FROM ins);\n";
  // A second statement, so that the lines just stored can be read. It works from the stored lines
  // of the listed orders, new or old: a deleted movement comes back with the line's present
  // quantity, an existing one is left alone. 'seed_soi_' is nine characters, so line 'seed_soi_1a'
  // under the prefix 'seed_smo_' books 'seed_smo_1a', the same id at every start. The LIKE filter
  // leaves out lines without the seed prefix.
  sql += "WITH " + h +
         "\nINSERT INTO inventory_movements (id, product_id, warehouse_id, movement_type, quantity, unit_cost, "
         "ref_type, ref_id, created_at)\n"
         "SELECT '" + std::string(movement_prefix) +
         "' || substr(i.id, 10), i.product_id, o.warehouse_id, 'out', i.quantity, i.cost_price, 'sale', o.id, "
         "o.order_date\n"
         "  FROM sale_order_items i JOIN sale_orders o ON o.id = i.sale_order_id JOIN h ON h.id = o.id\n"
         " WHERE i.id LIKE 'seed\\_%' ON CONFLICT DO NOTHING;\n";
  // The amount is the order's stored paid field, and an order with nothing paid gets no receipt.
  // With link 'order' the receipt names the order itself; with 'alloc' that column stays NULL and
  // a receipt_allocations row carries the link. Allocation ids come from the receipt's: 'seed_rc_'
  // is eight characters, so 'seed_rc_12' gives 'seed_ra_12'. They are read from receipts, so a
  // receipt that was not stored gets none.
  sql += "WITH r(id, receipt_no, sale_order_id, link) AS (VALUES " + std::string(receipts) +
         "),\n ins AS (INSERT INTO receipts (id, receipt_no, receipt_date, receipt_type, entity_id, account_id, amount, "
         "description, sale_order_id, created_at, payment_classification)\n"
         "  SELECT r.id, r.receipt_no, o.order_date, 'customer', o.customer_id, 'seed_acc_tm', o.paid, "
         "'Thu tiền ' || o.order_no, CASE WHEN r.link = 'order' THEN o.id END, @now, 'invoice'\n"
         "    FROM r JOIN sale_orders o ON o.id = r.sale_order_id WHERE o.paid > 0\n"
         "  ON CONFLICT DO NOTHING RETURNING id)\n"
         "SELECT COUNT(*) FROM ins;\n"
         // A statement of its own, so that the receipts' lines exist when the allocations name them.
         "INSERT INTO receipt_allocations (id, receipt_id, sale_order_id, amount)\n"
         "SELECT 'seed_ra_' || substr(rc.id, 9), rc.id, r.sale_order_id, rc.amount FROM receipts rc\n"
         "  JOIN (VALUES " + std::string(receipts) + ") AS r(id, receipt_no, sale_order_id, link) ON r.id = rc.id\n"
         " WHERE r.link = 'alloc' ON CONFLICT DO NOTHING;\n";
  // Last, because the on-hand quantities are summed from the movements written above. The sum also
  // takes in movements of a user's own documents at the same position, and is 0 where there are
  // none.
  return sql + std::string(kInventorySync);
}

// First, because later documents name these customers and suppliers. The group ids (seed_kh_…,
// seed_ncc_…) are made by no demo step; they belong to the starter tables and have to be there
// before. ON CONFLICT without a target lets a clash on any unique key skip that one row while the
// rest go in, so a later step may find a demo customer absent.
const std::string kCustomers = R"SQL(
INSERT INTO customers (id, code, name, address, phone, email, customer_group_id, credit_limit, credit_days, is_active,
                       created_at, updated_at) VALUES
  ('seed_cus_01', 'KHM001', 'Công ty TNHH Minh Phát', '12 Lê Lợi, Q.1, TP.HCM', '0901000001', 'minhphat@example.vn', 'seed_kh_si', 50000000, 30, TRUE, @now, @now),
  ('seed_cus_02', 'KHM002', 'Cửa hàng Thu Hà', '45 Trần Phú, Hà Đông, Hà Nội', '0901000002', NULL, 'seed_kh_le', 0, 0, TRUE, @now, @now),
  ('seed_cus_03', 'KHM003', 'Đại lý Phương Nam', '8 Nguyễn Trãi, Cần Thơ', '0901000003', 'phuongnam@example.vn', 'seed_kh_dl', 100000000, 45, TRUE, @now, @now),
  ('seed_cus_04', 'KHM004', 'Anh Tuấn', NULL, '0901000004', NULL, 'seed_kh_le', 0, 0, TRUE, @now, @now),
  ('seed_cus_05', 'KHM005', 'Công ty CP Hoàng Long', '21 Hai Bà Trưng, Đà Nẵng', '0901000005', 'hoanglong@example.vn', 'seed_kh_vip', 200000000, 60, TRUE, @now, @now),
  ('seed_cus_06', 'KHM006', 'Siêu thị mini An Khang', '3 Võ Văn Tần, Q.3, TP.HCM', '0901000006', NULL, 'seed_kh_si', 30000000, 15, TRUE, @now, @now),
  ('seed_cus_07', 'KHM007', 'Chị Lan', NULL, '0901000007', NULL, 'seed_kh_le', 0, 0, TRUE, @now, @now),
  ('seed_cus_08', 'KHM008', 'Đại lý Bắc Hải', '90 Lạch Tray, Hải Phòng', '0901000008', NULL, 'seed_kh_dl', 80000000, 30, TRUE, @now, @now),
  ('seed_cus_09', 'KHM009', 'Tạp hoá Cô Ba', NULL, '0901000009', NULL, 'seed_kh_le', 0, 0, TRUE, @now, @now),
  ('seed_cus_10', 'KHM010', 'Công ty TNHH Sao Việt', '5 Lý Thường Kiệt, Huế', '0901000010', 'saoviet@example.vn', 'seed_kh_vip', 150000000, 45, TRUE, @now, @now)
ON CONFLICT DO NOTHING;
INSERT INTO suppliers (id, code, name, address, phone, supplier_group_id, credit_days, is_active, created_at, updated_at) VALUES
  ('seed_sup_01', 'NCCM001', 'Công ty CP Thực phẩm Sài Gòn', 'KCN Tân Bình, TP.HCM', '0281000001', 'seed_ncc_tn', 30, TRUE, @now, @now),
  ('seed_sup_02', 'NCCM002', 'Công ty TNHH Bao bì Việt', 'KCN Sóng Thần, Bình Dương', '0274100002', 'seed_ncc_tn', 15, TRUE, @now, @now),
  ('seed_sup_03', 'NCCM003', 'Thai Trading Co., Ltd', 'Bangkok', '0066100003', 'seed_ncc_nn', 45, TRUE, @now, @now),
  ('seed_sup_04', 'NCCM004', 'Công ty Vận tải Nhanh', '2 Phạm Hùng, Hà Nội', '0241000004', 'seed_ncc_dv', 7, TRUE, @now, @now),
  ('seed_sup_05', 'NCCM005', 'Nhà phân phối Đông Á', 'Q.7, TP.HCM', '0281000005', 'seed_ncc_tn', 30, TRUE, @now, @now),
  ('seed_sup_06', 'NCCM006', 'Shenzhen Goods Ltd', 'Shenzhen', '0086100006', 'seed_ncc_nn', 60, TRUE, @now, @now)
ON CONFLICT DO NOTHING;
)SQL";

// default_price is n * 15000, the figure kPrice works out of the padded id: n = 7 gives
// 'seed_prd_07', code 'HHM007' and 105000. SQL arrays count from 1, and both lists need an entry
// for each n up to 20, as an index past the end gives NULL. The first five products get two units
// each, the base one and a 'Thùng'. For n = 2 the base unit costs 30000 and the 'Thùng' of 24
// costs 24 * 2 * 14000 = 672000, less than 24 single ones at 720000.
const std::string kProducts = R"SQL(
INSERT INTO products (id, code, name, unit, default_price, product_group_id, cost_method, track_lot_serial, is_active,
                      created_at, updated_at)
SELECT 'seed_prd_' || lpad(n::TEXT, 2, '0'), 'HHM' || lpad(n::TEXT, 3, '0'), (ARRAY['Nước suối 500ml', 'Bia lon 330ml',
         'Mì gói tôm chua cay', 'Sữa hộp 180ml', 'Dầu ăn 1 lít', 'Gạo thơm 5kg', 'Đường trắng 1kg', 'Nước mắm 500ml',
         'Bột giặt 3kg', 'Nước rửa chén 750ml', 'Giấy vệ sinh 10 cuộn', 'Khăn giấy hộp', 'Cà phê hoà tan', 'Trà túi lọc',
         'Bánh quy hộp', 'Kẹo dẻo gói', 'Xà phòng cục', 'Dầu gội 650ml', 'Kem đánh răng', 'Bàn chải đánh răng'])[n],
       (ARRAY['Chai', 'Lon', 'Gói', 'Hộp', 'Chai', 'Bao', 'Kg', 'Chai', 'Túi', 'Chai', 'Bộ', 'Hộp', 'Hộp', 'Hộp',
              'Hộp', 'Gói', 'Cái', 'Chai', 'Cái', 'Cái'])[n],
       n * 15000, CASE WHEN n <= 16 THEN 'seed_pg_hh' ELSE 'seed_pg_khac' END, 'average', FALSE, TRUE, @now, @now
  FROM generate_series(1, 20) AS n
ON CONFLICT DO NOTHING;
INSERT INTO product_units (id, product_id, unit_name, conversion_factor, is_base, unit_price)
SELECT 'seed_pu_' || lpad(n::TEXT, 2, '0') || u.k, 'seed_prd_' || lpad(n::TEXT, 2, '0'), CASE u.k WHEN 'a' THEN p.unit ELSE 'Thùng' END,
       CASE u.k WHEN 'a' THEN 1 ELSE (ARRAY[24, 24, 30, 48, 12])[n] END, u.k = 'a',
       CASE u.k WHEN 'a' THEN n * 15000 ELSE (ARRAY[24, 24, 30, 48, 12])[n] * n * 14000 END
  FROM generate_series(1, 5) AS n CROSS JOIN (VALUES ('a'), ('b')) AS u(k)
  JOIN products p ON p.id = 'seed_prd_' || lpad(n::TEXT, 2, '0')
ON CONFLICT DO NOTHING;
)SQL";

// Products 1 to 15 start with 200 + n * 10 pieces at n * 10000, so product 7 has 270 at 70000. The
// opening entry is turned into an 'in' movement ('seed_os_07' gives 'seed_im_07'). The on-hand row
// goes in with quantity 0 and is filled by the sync at the end, so movements stay the one source
// of the quantity. The joins pass over a product that is not stored, so the products step has to
// come first.
const std::string kOpeningStock = std::string(R"SQL(
INSERT INTO opening_stocks (id, product_id, warehouse_id, quantity, unit_cost, created_at, unit)
SELECT 'seed_os_' || lpad(n::TEXT, 2, '0'), 'seed_prd_' || lpad(n::TEXT, 2, '0'), 'seed_wh_main', 200 + n * 10, n * 10000,
       @now, p.unit
  FROM generate_series(1, 15) AS n JOIN products p ON p.id = 'seed_prd_' || lpad(n::TEXT, 2, '0')
ON CONFLICT DO NOTHING;
INSERT INTO inventory_movements (id, product_id, warehouse_id, movement_type, quantity, unit_cost, ref_type, ref_id, created_at)
SELECT 'seed_im_' || substr(o.id, 9), o.product_id, o.warehouse_id, 'in', o.quantity, o.unit_cost, 'opening', o.id, o.created_at
  FROM opening_stocks o WHERE o.id LIKE 'seed\_os\_%'
ON CONFLICT DO NOTHING;
INSERT INTO inventory (id, product_id, warehouse_id, quantity, avg_cost)
SELECT 'seed_inv_' || lpad(n::TEXT, 2, '0'), 'seed_prd_' || lpad(n::TEXT, 2, '0'), 'seed_wh_main', 0, n * 10000
  FROM generate_series(1, 15) AS n JOIN products p ON p.id = 'seed_prd_' || lpad(n::TEXT, 2, '0')
ON CONFLICT DO NOTHING;
)SQL") + std::string(kInventorySync);

// Orders 1 to 4 are paid in full and have a receipt each; 5 and 6 are pending, so no receipt is
// listed. Order 1 sells 10, 24 and 5 of products 1, 2 and 3 for 150000 + 720000 + 225000 =
// 1095000, the amount of 'seed_rc_1'. No order names an employee, as those are written one step
// later. The lines keep to products 1 to 15, the ones with opening stock.
const std::string kSampleSales = sales_sql("seed_smo_",
    "('seed_so_1', 'BH-DEMO-0001', 1, 'seed_cus_01', NULL::TEXT, 'paid'), ('seed_so_2', 'BH-DEMO-0002', 2, 'seed_cus_02', NULL, 'paid'), "
    "('seed_so_3', 'BH-DEMO-0003', 3, 'seed_cus_03', NULL, 'paid'), ('seed_so_4', 'BH-DEMO-0004', 4, 'seed_cus_04', NULL, 'paid'), "
    "('seed_so_5', 'BH-DEMO-0005', 5, 'seed_cus_05', NULL, 'pending'), ('seed_so_6', 'BH-DEMO-0006', 6, 'seed_cus_06', NULL, 'pending')",
    "('seed_soi_1a', 'seed_so_1', 'seed_prd_01', 10, 0), ('seed_soi_1b', 'seed_so_1', 'seed_prd_02', 24, 1), "
    "('seed_soi_1c', 'seed_so_1', 'seed_prd_03', 5, 2), ('seed_soi_2a', 'seed_so_2', 'seed_prd_04', 6, 0), "
    "('seed_soi_2b', 'seed_so_2', 'seed_prd_05', 2, 1), ('seed_soi_2c', 'seed_so_2', 'seed_prd_06', 1, 2), "
    "('seed_soi_3a', 'seed_so_3', 'seed_prd_07', 10, 0), ('seed_soi_3b', 'seed_so_3', 'seed_prd_08', 12, 1), "
    "('seed_soi_3c', 'seed_so_3', 'seed_prd_09', 4, 2), ('seed_soi_4a', 'seed_so_4', 'seed_prd_10', 3, 0), "
    "('seed_soi_4b', 'seed_so_4', 'seed_prd_11', 2, 1), ('seed_soi_4c', 'seed_so_4', 'seed_prd_12', 5, 2), "
    "('seed_soi_5a', 'seed_so_5', 'seed_prd_13', 8, 0), ('seed_soi_5b', 'seed_so_5', 'seed_prd_14', 6, 1), "
    "('seed_soi_6a', 'seed_so_6', 'seed_prd_15', 4, 0), ('seed_soi_6b', 'seed_so_6', 'seed_prd_01', 20, 1)",
    "('seed_rc_1', 'PT-DEMO-0001', 'seed_so_1', 'order'), ('seed_rc_2', 'PT-DEMO-0002', 'seed_so_2', 'order'), "
    "('seed_rc_3', 'PT-DEMO-0003', 'seed_so_3', 'order'), ('seed_rc_4', 'PT-DEMO-0004', 'seed_so_4', 'order')");

// Comes before the steps that name these rows: the extra sales name employees 1 to 3, and the
// stock transfer goes to seed_wh_2. Order matters within the script too, since customers 11 and 12
// name employees 1 and 2, which is why they are not with the first ten.
const std::string kEmployees = R"SQL(
INSERT INTO local_users (id, username, email, password_hash, full_name, role, is_active, kpi_target, created_at) VALUES
  ('seed_emp_01', 'nv.binh', 'binh@demo.korvani.vn', 'seed-no-login', 'Trần Văn Bình', 'sales', TRUE, 150000000, @now),
  ('seed_emp_02', 'nv.chi', 'chi@demo.korvani.vn', 'seed-no-login', 'Lê Thị Chi', 'sales', TRUE, 120000000, @now),
  ('seed_emp_03', 'nv.dung', 'dung@demo.korvani.vn', 'seed-no-login', 'Phạm Minh Dũng', 'sales', TRUE, 100000000, @now),
  ('seed_emp_04', 'nv.em', 'em@demo.korvani.vn', 'seed-no-login', 'Nguyễn Thị Em', 'accountant', TRUE, 0, @now),
  ('seed_emp_05', 'nv.giang', 'giang@demo.korvani.vn', 'seed-no-login', 'Võ Văn Giang', 'warehouse', TRUE, 0, @now)
ON CONFLICT DO NOTHING;
INSERT INTO warehouses (id, code, name, address, is_active, created_at, updated_at)
VALUES ('seed_wh_2', 'KHO000002', 'Kho phụ Bình Dương', 'KCN Sóng Thần, Bình Dương', TRUE, @now, @now)
ON CONFLICT DO NOTHING;
INSERT INTO customers (id, code, name, phone, customer_group_id, sales_employee_id, credit_limit, credit_days, is_active,
                       created_at, updated_at) VALUES
  ('seed_cus_11', 'KHM011', 'Nhà hàng Biển Xanh', '0901000011', 'seed_kh_si', 'seed_emp_01', 40000000, 30, TRUE, @now, @now),
  ('seed_cus_12', 'KHM012', 'Quán cà phê Mộc', '0901000012', 'seed_kh_le', 'seed_emp_02', 0, 0, TRUE, @now, @now)
ON CONFLICT DO NOTHING;
)SQL";

// Goods are bought at kCost, so a position's average cost stays what it was. Order 1 comes to 100
// * 10000 + 120 * 20000 + 60 * 30000 = 5200000 and is paid in full; order 4 leaves its 14800000
// open. Products 16 and 17 have no opening stock, so their on-hand rows are made here at 0, and
// the sync raises them to 50 and 40. A supplier payment names no order itself: 'seed_pa_1' in
// payment_allocations ties 'seed_pay_1' to its order.
const std::string kPurchases = std::string(R"SQL(
WITH h(id, order_no, days, supplier_id, status, invoice_no) AS (VALUES
  ('seed_po_1', 'MH-DEMO-0001', 75, 'seed_sup_01', 'paid', 'HD0001201'), ('seed_po_2', 'MH-DEMO-0002', 60, 'seed_sup_02', 'paid', 'HD0002302'),
  ('seed_po_3', 'MH-DEMO-0003', 45, 'seed_sup_05', 'paid', 'HD0003403'), ('seed_po_4', 'MH-DEMO-0004', 18, 'seed_sup_01', 'pending', 'HD0004504')),
 l(id, purchase_order_id, product_id, quantity, sort_order) AS (VALUES
  ('seed_poi_1a', 'seed_po_1', 'seed_prd_01', 100, 0), ('seed_poi_1b', 'seed_po_1', 'seed_prd_02', 120, 1),
  ('seed_poi_1c', 'seed_po_1', 'seed_prd_03', 60, 2), ('seed_poi_2a', 'seed_po_2', 'seed_prd_10', 40, 0),
  ('seed_poi_2b', 'seed_po_2', 'seed_prd_11', 30, 1), ('seed_poi_3a', 'seed_po_3', 'seed_prd_04', 48, 0),
  ('seed_poi_3b', 'seed_po_3', 'seed_prd_05', 24, 1), ('seed_poi_4a', 'seed_po_4', 'seed_prd_16', 50, 0),
  ('seed_poi_4b', 'seed_po_4', 'seed_prd_17', 40, 1)),
)SQL") + priced_lines(kCost, "purchase_order_id") + R"SQL( ins AS (INSERT INTO purchase_orders (id, order_no, order_date, supplier_id, warehouse_id, subtotal, total, paid, remaining,
                                      status, supplier_invoice_no, supplier_invoice_date, cost_includes_vat, fee_in_cost,
                                      created_at, updated_at)
  SELECT h.id, h.order_no, @now - h.days * 86400, h.supplier_id, 'seed_wh_main', t.s, t.s,
         CASE WHEN h.status = 'paid' THEN t.s ELSE 0 END, CASE WHEN h.status = 'paid' THEN 0 ELSE t.s END, h.status,
         h.invoice_no, @now - h.days * 86400, FALSE, TRUE, @now, @now
    FROM h JOIN totals t ON t.purchase_order_id = h.id
  ON CONFLICT DO NOTHING RETURNING id)
INSERT INTO purchase_order_items (id, purchase_order_id, product_id, unit, quantity, unit_price, line_total, sort_order, warehouse_id)
SELECT id, purchase_order_id, product_id, unit, quantity, price, quantity * price, sort_order, 'seed_wh_main'
  FROM src WHERE purchase_order_id IN (SELECT id FROM ins);
INSERT INTO inventory_movements (id, product_id, warehouse_id, movement_type, quantity, unit_cost, ref_type, ref_id, created_at)
SELECT 'seed_pim_' || substr(i.id, 10), i.product_id, o.warehouse_id, 'in', i.quantity, i.unit_price, 'purchase', o.id, o.order_date
  FROM purchase_order_items i JOIN purchase_orders o ON o.id = i.purchase_order_id
 WHERE i.id LIKE 'seed\_poi\_%' AND o.id LIKE 'seed\_po\_%'
ON CONFLICT DO NOTHING;
INSERT INTO inventory (id, product_id, warehouse_id, quantity, avg_cost) VALUES
  ('seed_inv_16', 'seed_prd_16', 'seed_wh_main', 0, 160000), ('seed_inv_17', 'seed_prd_17', 'seed_wh_main', 0, 170000)
ON CONFLICT DO NOTHING;
WITH v(id, payment_no, purchase_order_id) AS (VALUES
  ('seed_pay_1', 'PC-DEMO-0001', 'seed_po_1'), ('seed_pay_2', 'PC-DEMO-0002', 'seed_po_2'), ('seed_pay_3', 'PC-DEMO-0003', 'seed_po_3')),
 ins AS (INSERT INTO payments (id, payment_no, payment_date, payment_type, entity_id, account_id, amount, description,
                               created_at, payment_classification)
  SELECT v.id, v.payment_no, o.order_date, 'supplier', o.supplier_id, 'seed_acc_nh', o.paid, 'Trả tiền ' || o.order_no, @now, 'invoice'
    FROM v JOIN purchase_orders o ON o.id = v.purchase_order_id WHERE o.paid > 0
  ON CONFLICT DO NOTHING RETURNING id)
SELECT COUNT(*) FROM ins;
INSERT INTO payment_allocations (id, payment_id, purchase_order_id, amount)
SELECT 'seed_pa_' || substr(p.id, 10), p.id, v.purchase_order_id, p.amount FROM payments p
  JOIN (VALUES ('seed_pay_1', 'seed_po_1'), ('seed_pay_2', 'seed_po_2'), ('seed_pay_3', 'seed_po_3')) AS v(id, purchase_order_id) ON v.id = p.id
ON CONFLICT DO NOTHING;
INSERT INTO payments (id, payment_no, payment_date, payment_type, entity_id, account_id, expense_code_id, amount, description,
                      payee, created_at, payment_classification) VALUES
  ('seed_pay_4', 'PC-DEMO-0004', @now - 20 * 86400, 'expense', NULL, 'seed_acc_tm', 'seed_exp_mb', 15000000, 'Tiền thuê mặt bằng tháng này', 'Chủ nhà', @now, 'expense'),
  ('seed_pay_5', 'PC-DEMO-0005', @now - 15 * 86400, 'expense', NULL, 'seed_acc_tm', 'seed_exp_dien', 2300000, 'Tiền điện', 'EVN', @now, 'expense'),
  ('seed_pay_6', 'PC-DEMO-0006', @now - 10 * 86400, 'expense', NULL, 'seed_acc_nh', 'seed_exp_luong', 42000000, 'Lương nhân viên', 'Nhân viên', @now, 'expense')
ON CONFLICT DO NOTHING;
)SQL" + std::string(kInventorySync);

// Receipt 12 belongs to order 14, the half-paid one: the numbers need not match. The statements
// added after sales_sql read the lines it stored, so they have to stay behind it. A commission is
// 2 percent of its line, 7200 on the 360000 of 'seed_soi_7a', and goes to the order's employee.
// The purchase prices in price_history come from lines of the purchases step, which has to run
// earlier; the join leaves out a line that is missing.
const std::string kExtraSales = sales_sql("seed_imo_",
    "('seed_so_7', 'BH-DEMO-0007', 70, 'seed_cus_01', 'seed_emp_01'::TEXT, 'paid'), ('seed_so_8', 'BH-DEMO-0008', 60, 'seed_cus_03', 'seed_emp_01', 'paid'), "
    "('seed_so_9', 'BH-DEMO-0009', 50, 'seed_cus_05', 'seed_emp_02', 'paid'), ('seed_so_10', 'BH-DEMO-0010', 40, 'seed_cus_11', 'seed_emp_01', 'paid'), "
    "('seed_so_11', 'BH-DEMO-0011', 30, 'seed_cus_12', 'seed_emp_02', 'paid'), ('seed_so_12', 'BH-DEMO-0012', 20, 'seed_cus_07', 'seed_emp_03', 'pending'), "
    "('seed_so_13', 'BH-DEMO-0013', 10, 'seed_cus_08', 'seed_emp_03', 'pending'), ('seed_so_14', 'BH-DEMO-0014', 2, 'seed_cus_06', 'seed_emp_02', 'partial')",
    "('seed_soi_7a', 'seed_so_7', 'seed_prd_01', 24, 0), ('seed_soi_7b', 'seed_so_7', 'seed_prd_04', 12, 1), "
    "('seed_soi_7c', 'seed_so_7', 'seed_prd_06', 2, 2), ('seed_soi_8a', 'seed_so_8', 'seed_prd_02', 48, 0), "
    "('seed_soi_8b', 'seed_so_8', 'seed_prd_07', 20, 1), ('seed_soi_9a', 'seed_so_9', 'seed_prd_08', 10, 0), "
    "('seed_soi_9b', 'seed_so_9', 'seed_prd_09', 6, 1), ('seed_soi_9c', 'seed_so_9', 'seed_prd_13', 4, 2), "
    "('seed_soi_10a', 'seed_so_10', 'seed_prd_03', 30, 0), ('seed_soi_10b', 'seed_so_10', 'seed_prd_05', 6, 1), "
    "('seed_soi_11a', 'seed_so_11', 'seed_prd_13', 5, 0), ('seed_soi_11b', 'seed_so_11', 'seed_prd_14', 10, 1), "
    "('seed_soi_12a', 'seed_so_12', 'seed_prd_10', 2, 0), ('seed_soi_12b', 'seed_so_12', 'seed_prd_12', 3, 1), "
    "('seed_soi_13a', 'seed_so_13', 'seed_prd_11', 4, 0), ('seed_soi_13b', 'seed_so_13', 'seed_prd_15', 6, 1), "
    "('seed_soi_14a', 'seed_so_14', 'seed_prd_01', 12, 0), ('seed_soi_14b', 'seed_so_14', 'seed_prd_02', 24, 1)",
    "('seed_rc_7', 'PT-DEMO-0007', 'seed_so_7', 'order'), ('seed_rc_8', 'PT-DEMO-0008', 'seed_so_8', 'order'), "
    "('seed_rc_9', 'PT-DEMO-0009', 'seed_so_9', 'order'), ('seed_rc_10', 'PT-DEMO-0010', 'seed_so_10', 'alloc'), "
    "('seed_rc_11', 'PT-DEMO-0011', 'seed_so_11', 'alloc'), ('seed_rc_12', 'PT-DEMO-0012', 'seed_so_14', 'alloc')") + R"SQL(
INSERT INTO sale_commissions (id, sale_order_id, sale_order_item_id, employee_id, product_id, amount, created_at)
SELECT c.id, i.sale_order_id, i.id, o.employee_id, i.product_id, ROUND(i.line_total * 0.02), @now
  FROM (VALUES ('seed_scm_1', 'seed_soi_7a'), ('seed_scm_2', 'seed_soi_8a'), ('seed_scm_3', 'seed_soi_9a'),
               ('seed_scm_4', 'seed_soi_10a')) AS c(id, item_id)
  JOIN sale_order_items i ON i.id = c.item_id JOIN sale_orders o ON o.id = i.sale_order_id
ON CONFLICT DO NOTHING;
INSERT INTO price_history (id, product_id, customer_id, supplier_id, txn_type, unit, unit_price, txn_date, sale_order_id,
                           purchase_order_id, created_at)
SELECT v.id, i.product_id, o.customer_id, NULL, 'sale', i.unit, i.unit_price, o.order_date, o.id, NULL, @now
  FROM (VALUES ('seed_ph_1', 'seed_soi_7a'), ('seed_ph_2', 'seed_soi_8a'), ('seed_ph_3', 'seed_soi_9a')) AS v(id, item_id)
  JOIN sale_order_items i ON i.id = v.item_id JOIN sale_orders o ON o.id = i.sale_order_id
ON CONFLICT DO NOTHING;
INSERT INTO price_history (id, product_id, customer_id, supplier_id, txn_type, unit, unit_price, txn_date, sale_order_id,
                           purchase_order_id, created_at)
SELECT v.id, i.product_id, NULL, o.supplier_id, 'purchase', i.unit, i.unit_price, o.order_date, NULL, o.id, @now
  FROM (VALUES ('seed_ph_4', 'seed_poi_1a'), ('seed_ph_5', 'seed_poi_2a')) AS v(id, item_id)
  JOIN purchase_order_items i ON i.id = v.item_id JOIN purchase_orders o ON o.id = i.purchase_order_id
ON CONFLICT DO NOTHING;
)SQL";

// Reads orders of the sample sales and the purchases, so it runs after both. The returned piece of
// product 4 comes in at its cost of 40000, not its price of 60000, so the average cost holds. Each
// transfer line books two movements, 'seed_trm_1ao' out of the main warehouse and 'seed_trm_1ai'
// into the second. A negative valid_days puts valid_until in the past. The deposit's total_value
// is written out and has to match its items: 2 * 720000 + 10 * 90000 = 2340000.
const std::string kQuotationsReturnsTransfers = std::string(R"SQL(
WITH h(id, quote_no, days, valid_days, customer_id, status, converted) AS (VALUES
  ('seed_qt_1', 'BG-DEMO-0001', 3, 20, 'seed_cus_03', 'open', NULL::TEXT),
  ('seed_qt_2', 'BG-DEMO-0002', 72, 10, 'seed_cus_01', 'converted', 'seed_so_7'),
  ('seed_qt_3', 'BG-DEMO-0003', 40, -25, 'seed_cus_08', 'expired', NULL)),
 l(id, quotation_id, product_id, quantity, sort_order) AS (VALUES
  ('seed_qti_1a', 'seed_qt_1', 'seed_prd_07', 30, 0), ('seed_qti_1b', 'seed_qt_1', 'seed_prd_08', 24, 1),
  ('seed_qti_2a', 'seed_qt_2', 'seed_prd_01', 24, 0), ('seed_qti_2b', 'seed_qt_2', 'seed_prd_04', 12, 1),
  ('seed_qti_3a', 'seed_qt_3', 'seed_prd_12', 10, 0)),
)SQL") + priced_lines(kPrice, "quotation_id") + R"SQL( ins AS (INSERT INTO quotations (id, quote_no, quote_date, customer_id, warehouse_id, valid_until, subtotal, total, status,
                                 converted_sale_id, created_at, updated_at)
  SELECT h.id, h.quote_no, @now - h.days * 86400, h.customer_id, 'seed_wh_main', @now + h.valid_days * 86400, t.s, t.s,
         h.status, h.converted, @now, @now
    FROM h JOIN totals t ON t.quotation_id = h.id
  ON CONFLICT DO NOTHING RETURNING id)
INSERT INTO quotation_items (id, quotation_id, product_id, unit, quantity, unit_price, line_total, sort_order)
SELECT id, quotation_id, product_id, unit, quantity, price, quantity * price, sort_order FROM src
 WHERE quotation_id IN (SELECT id FROM ins);
WITH ins AS (INSERT INTO sale_returns (id, return_no, return_date, sale_order_id, customer_id, warehouse_id, total, note,
                                       created_at, updated_at)
  SELECT 'seed_sr_1', 'TH-DEMO-0001', o.order_date + 86400, o.id, o.customer_id, o.warehouse_id, i.unit_price,
         'Khách trả 1 hộp móp', @now, @now
    FROM sale_orders o JOIN sale_order_items i ON i.id = 'seed_soi_2a' WHERE o.id = 'seed_so_2'
  ON CONFLICT DO NOTHING RETURNING id)
INSERT INTO sale_return_items (id, sale_return_id, product_id, quantity, unit_price, line_total, unit)
SELECT 'seed_sri_1a', ins.id, i.product_id, 1, i.unit_price, i.unit_price, i.unit
  FROM ins JOIN sale_order_items i ON i.id = 'seed_soi_2a';
INSERT INTO inventory_movements (id, product_id, warehouse_id, movement_type, quantity, unit_cost, ref_type, ref_id, created_at)
SELECT 'seed_srm_1a', i.product_id, r.warehouse_id, 'in', i.quantity, )SQL" + with(kCost, "i.product_id") + R"SQL(, 'sale_return', r.id, r.return_date
  FROM sale_return_items i JOIN sale_returns r ON r.id = i.sale_return_id WHERE i.id = 'seed_sri_1a' AND r.id = 'seed_sr_1'
ON CONFLICT DO NOTHING;
WITH ins AS (INSERT INTO purchase_returns (id, return_no, return_date, purchase_order_id, supplier_id, warehouse_id, total,
                                           note, created_at, updated_at)
  SELECT 'seed_prt_1', 'TP-DEMO-0001', o.order_date + 2 * 86400, o.id, o.supplier_id, o.warehouse_id, 2 * i.unit_price,
         'Trả 2 cái lỗi', @now, @now
    FROM purchase_orders o JOIN purchase_order_items i ON i.id = 'seed_poi_2a' WHERE o.id = 'seed_po_2'
  ON CONFLICT DO NOTHING RETURNING id)
INSERT INTO purchase_return_items (id, purchase_return_id, product_id, quantity, cost_price, line_total, unit)
SELECT 'seed_prti_1a', ins.id, i.product_id, 2, i.unit_price, 2 * i.unit_price, i.unit
  FROM ins JOIN purchase_order_items i ON i.id = 'seed_poi_2a';
INSERT INTO inventory_movements (id, product_id, warehouse_id, movement_type, quantity, unit_cost, ref_type, ref_id, created_at)
SELECT 'seed_prm_1a', i.product_id, r.warehouse_id, 'out', i.quantity, i.cost_price, 'purchase_return', r.id, r.return_date
  FROM purchase_return_items i JOIN purchase_returns r ON r.id = i.purchase_return_id WHERE i.id = 'seed_prti_1a' AND r.id = 'seed_prt_1'
ON CONFLICT DO NOTHING;
WITH ins AS (INSERT INTO stock_transfers (id, transfer_no, transfer_date, from_warehouse_id, to_warehouse_id, note, created_at)
  VALUES ('seed_tr_1', 'DC-DEMO-0001', @now - 8 * 86400, 'seed_wh_main', 'seed_wh_2', 'Chuyển hàng sang kho phụ', @now)
  ON CONFLICT DO NOTHING RETURNING id)
INSERT INTO stock_transfer_items (id, transfer_id, product_id, unit, quantity, from_warehouse_id, to_warehouse_id)
SELECT l.id, ins.id, l.product_id, p.unit, l.quantity, 'seed_wh_main', 'seed_wh_2'
  FROM ins CROSS JOIN (VALUES ('seed_tri_1a', 'seed_prd_01', 48), ('seed_tri_1b', 'seed_prd_05', 10)) AS l(id, product_id, quantity)
  JOIN products p ON p.id = l.product_id;
INSERT INTO inventory_movements (id, product_id, warehouse_id, movement_type, quantity, unit_cost, ref_type, ref_id, created_at)
SELECT 'seed_trm_' || substr(i.id, 10) || d.k, i.product_id, CASE d.k WHEN 'o' THEN i.from_warehouse_id ELSE i.to_warehouse_id END,
       CASE d.k WHEN 'o' THEN 'out' ELSE 'in' END, i.quantity, )SQL" + with(kCost, "i.product_id") + R"SQL(, 'transfer', t.id, t.transfer_date
  FROM stock_transfer_items i JOIN stock_transfers t ON t.id = i.transfer_id CROSS JOIN (VALUES ('o'), ('i')) AS d(k)
 WHERE t.id = 'seed_tr_1' AND i.id LIKE 'seed\_tri\_%'
ON CONFLICT DO NOTHING;
INSERT INTO inventory (id, product_id, warehouse_id, quantity, avg_cost) VALUES
  ('seed_inv_w2_01', 'seed_prd_01', 'seed_wh_2', 0, 10000), ('seed_inv_w2_05', 'seed_prd_05', 'seed_wh_2', 0, 50000)
ON CONFLICT DO NOTHING;
WITH ins AS (INSERT INTO deposits (id, deposit_no, deposit_date, direction, entity_id, account_id, total_value, paid_amount,
                                   used_amount, remaining, status, note, created_at, price_hold_until)
  VALUES ('seed_dep_1', 'COC-DEMO-0001', @now - 5 * 86400, 'received', 'seed_cus_05', 'seed_acc_tm', 2340000, 1000000, 0,
          1000000, 'active', 'Khách đặt cọc giữ giá', @now, @now + 55 * 86400)
  ON CONFLICT DO NOTHING RETURNING id)
INSERT INTO deposit_items (id, deposit_id, product_id, quantity, unit_price, amount, unit)
SELECT l.id, ins.id, l.product_id, l.quantity, l.price, l.quantity * l.price, l.unit
  FROM ins CROSS JOIN (VALUES ('seed_depi_1a', 'seed_prd_02', 2, 720000, 'Thùng'),
                              ('seed_depi_1b', 'seed_prd_06', 10, 90000, NULL)) AS l(id, product_id, quantity, price, unit);
INSERT INTO receipts (id, receipt_no, receipt_date, receipt_type, entity_id, account_id, amount, description, created_at,
                      payment_classification)
SELECT 'seed_rc_13', 'PT-DEMO-0013', d.deposit_date, 'customer', d.entity_id, d.account_id, d.paid_amount,
       'Thu cọc ' || d.deposit_no, @now, 'other'
  FROM deposits d WHERE d.id = 'seed_dep_1'
ON CONFLICT DO NOTHING;
INSERT INTO internal_transfers (id, transfer_no, transfer_date, from_account_id, to_account_id, amount, description, created_at)
VALUES ('seed_it_1', 'CKN-DEMO-0001', @now - 7 * 86400, 'seed_acc_tm', 'seed_acc_nh', 20000000, 'Nộp tiền mặt vào ngân hàng', @now)
ON CONFLICT DO NOTHING;
WITH ins AS (INSERT INTO debt_nettings (id, netting_no, netting_date, entity_id, receivable_amount, payable_amount,
                                        netted_amount, note, created_at, customer_id, supplier_id, updated_at)
  VALUES ('seed_dn_1', 'DTR-DEMO-0001', @now - 4 * 86400, 'seed_cus_05', 5000000, 5000000, 500000,
          'Cấn trừ công nợ hai chiều', @now, 'seed_cus_05', 'seed_sup_05', @now)
  ON CONFLICT DO NOTHING RETURNING id)
INSERT INTO netting_allocations (id, netting_id, ref_type, order_id, amount)
SELECT 'seed_dna_1', ins.id, 'sale', 'seed_so_5', 500000 FROM ins;
)SQL" + std::string(kInventorySync);

// Goods are valued at cost: 3 * 30000 + 2 * 40000 = 170000. The products and quantities stand
// twice, once to sum the header and once for the lines, so a change to one has to be made to the
// other or total_cost no longer matches. 'seed_disi_' is ten characters, hence substr from 11. The
// closing sync also serves the stocktake appended below, which reads the on-hand quantities.
const std::string kDisposalsAdjustments = std::string(R"SQL(
WITH ins AS (INSERT INTO stock_disposals (id, disposal_no, disposal_date, warehouse_id, reason, total_cost, created_at, updated_at)
  SELECT 'seed_dis_1', 'XH-DEMO-0001', @now - 12 * 86400, 'seed_wh_main', 'Hàng hỏng, hết hạn',
         SUM(l.quantity * )SQL") + with(kCost, "l.product_id") + R"SQL(), @now, @now
    FROM (VALUES ('seed_prd_03', 3), ('seed_prd_04', 2)) AS l(product_id, quantity)
  ON CONFLICT DO NOTHING RETURNING id)
INSERT INTO stock_disposal_items (id, disposal_id, product_id, quantity, unit_cost, line_cost, warehouse_id, unit)
SELECT l.id, ins.id, l.product_id, l.quantity, )SQL" + with(kCost, "l.product_id") + ", l.quantity * " +
    with(kCost, "l.product_id") + R"SQL(, 'seed_wh_main', p.unit
  FROM ins CROSS JOIN (VALUES ('seed_disi_1a', 'seed_prd_03', 3), ('seed_disi_1b', 'seed_prd_04', 2)) AS l(id, product_id, quantity)
  JOIN products p ON p.id = l.product_id;
INSERT INTO inventory_movements (id, product_id, warehouse_id, movement_type, quantity, unit_cost, ref_type, ref_id, created_at)
SELECT 'seed_dism_' || substr(i.id, 11), i.product_id, d.warehouse_id, 'out', i.quantity, i.unit_cost, 'disposal', d.id, d.disposal_date
  FROM stock_disposal_items i JOIN stock_disposals d ON d.id = i.disposal_id WHERE d.id = 'seed_dis_1' AND i.id LIKE 'seed\_disi\_%'
ON CONFLICT DO NOTHING;
)SQL" + std::string(kInventorySync);

// A stocktake of demo lines (id, product_id, counted difference) against the current demo stock;
// a line without a difference books no movement.
std::string stocktake_sql(std::string_view id, std::string_view number, int days, std::string_view lines) {
  // The counted quantity is the on-hand one plus diff, and the movement books diff, so the sync
  // brings the stock to the count: on a new database product 7 stands at 240 when stocktake 1
  // runs, and diff -2 gives 238 and an 'out' of 2. Both quantities are fixed when the header goes
  // in; on later starts ins is empty and the cross join adds no line. A product without an on-hand
  // row counts from 0, and only the row without a lot is read.
  return "WITH l(id, product_id, diff) AS (VALUES " + std::string(lines) +
         "),\n ins AS (INSERT INTO stock_adjustments (id, adjust_no, adjust_date, warehouse_id, note, created_at, "
         "updated_at)\n  VALUES ('" + std::string(id) + "', '" + std::string(number) + "', @now - " +
         std::to_string(days) +
         " * 86400, 'seed_wh_main', 'Kiểm kê định kỳ', @now, @now) ON CONFLICT DO NOTHING RETURNING id)\n"
         "INSERT INTO stock_adjustment_items (id, adjust_id, product_id, system_qty, actual_qty, diff_qty, unit_cost, "
         "warehouse_id, unit)\n"
         "SELECT l.id, ins.id, l.product_id, COALESCE(inv.quantity, 0), COALESCE(inv.quantity, 0) + l.diff, l.diff, " +
         with(kCost, "l.product_id") +
         ", 'seed_wh_main', p.unit\n"
         "  FROM ins CROSS JOIN l JOIN products p ON p.id = l.product_id\n"
         "  LEFT JOIN inventory inv ON inv.product_id = l.product_id AND inv.warehouse_id = 'seed_wh_main' AND "
         "inv.lot_serial IS NULL;\n"
         "INSERT INTO inventory_movements (id, product_id, warehouse_id, movement_type, quantity, unit_cost, ref_type, "
         "ref_id, created_at)\n"
         "SELECT 'seed_adjm_' || substr(i.id, 11), i.product_id, a.warehouse_id, CASE WHEN i.diff_qty > 0 THEN 'in' "
         "ELSE 'out' END, ABS(i.diff_qty), i.unit_cost, 'adjustment', a.id, a.adjust_date\n"
         "  FROM stock_adjustment_items i JOIN stock_adjustments a ON a.id = i.adjust_id\n"
         " WHERE a.id = '" + std::string(id) + "' AND i.id LIKE 'seed\\_%' AND i.diff_qty <> 0\n"
         "ON CONFLICT DO NOTHING;\n" + std::string(kInventorySync);
}

// Has to stay below kDisposalsAdjustments: strings of one source file are built in the order they
// stand. Disposal, stocktake and rules share one script, so if one fails none is kept. The
// commission amounts in kExtraSales do not read these rules; they use a factor of their own.
const std::string kDisposalsAdjustmentsCommissions =
    kDisposalsAdjustments +
    stocktake_sql("seed_adj_1", "KK-DEMO-0001", 9, "('seed_adji_1a', 'seed_prd_07', -2), ('seed_adji_1b', 'seed_prd_09', 3)") +
    R"SQL(
INSERT INTO product_commissions (id, product_id, commission_type, value, valid_from, valid_to, created_at, target_type, target_id) VALUES
  ('seed_pcm_1', 'seed_prd_01', 'fixed', 500, @now - 120 * 86400, NULL, @now, 'product', 'seed_prd_01'),
  ('seed_pcm_2', NULL, 'pct', 2, @now - 120 * 86400, NULL, @now, 'group', 'seed_pg_hh')
ON CONFLICT DO NOTHING;
INSERT INTO kpi_tiers (id, employee_id, valid_from, valid_to, revenue_from, pct, created_at) VALUES
  ('seed_kpi_1', 'seed_emp_01', @now - 180 * 86400, NULL, 0, 1, @now),
  ('seed_kpi_2', 'seed_emp_01', @now - 180 * 86400, NULL, 100000000, 2, @now),
  ('seed_kpi_3', 'seed_emp_02', @now - 180 * 86400, NULL, 0, 1.5, @now),
  ('seed_kpi_4', 'seed_emp_02', @now - 180 * 86400, NULL, 80000000, 2.5, @now)
ON CONFLICT DO NOTHING;
)SQL";

// Each request names a document of an earlier step, and its target_date is that document's day:
// one day back for 'seed_so_1', 20 for 'seed_pay_4'. The approved one was open for 3600 seconds,
// 19 days back; the pending one leaves the approval fields NULL. The locked months are fixed,
// while the requests' dates are reckoned from @now.
const std::string kRoundingUnlocksLocks = R"SQL(
INSERT INTO units_must_round (id, unit_name, note, created_at) VALUES
  ('seed_umr_1', 'Cái', 'Bán theo cái nguyên', @now), ('seed_umr_2', 'Thùng', 'Không bán lẻ thùng', @now),
  ('seed_umr_3', 'Bộ', 'Bộ không tách', @now)
ON CONFLICT DO NOTHING;
INSERT INTO daily_unlock_requests (id, requested_by, target_date, reason, status, approved_by, approved_at, unlock_until,
                                   created_at, voucher_type, voucher_id) VALUES
  ('seed_unl_1', 'seed_emp_01', @now - 1 * 86400, 'Sửa số lượng đơn bán hôm qua', 'pending', NULL, NULL, NULL, @now,
   'sale_order', 'seed_so_1'),
  ('seed_unl_2', 'seed_emp_04', @now - 20 * 86400, 'Điều chỉnh phiếu chi thuê mặt bằng', 'approved', 'seed_emp_04',
   @now - 19 * 86400, @now - 19 * 86400 + 3600, @now, 'payment', 'seed_pay_4')
ON CONFLICT DO NOTHING;
INSERT INTO period_locks (id, period_year, period_month, locked_at, locked_by) VALUES
  ('seed_pl_2023_01', 2023, 1, @now, 'seed_emp_04'), ('seed_pl_2023_02', 2023, 2, @now, 'seed_emp_04')
ON CONFLICT DO NOTHING;
)SQL";

// Customers 9 and 10 have no other demo order, so their latest sales lie 120 and 150 days back.
// The movement prefix is the one kExtraSales uses; the ids stay apart because the line ids do, as
// in 'seed_imo_9001a' and 'seed_imo_7a'.
const std::string kInactiveCustomers = sales_sql("seed_imo_",
    "('seed_so_9001', 'BH-DEMO-9001', 120, 'seed_cus_09', NULL::TEXT, 'paid'), ('seed_so_9002', 'BH-DEMO-9002', 150, 'seed_cus_10', NULL, 'paid')",
    "('seed_soi_9001a', 'seed_so_9001', 'seed_prd_06', 3, 0), ('seed_soi_9002a', 'seed_so_9002', 'seed_prd_09', 5, 0)",
    "('seed_rc_9001', 'PT-DEMO-9001', 'seed_so_9001', 'order'), ('seed_rc_9002', 'PT-DEMO-9002', 'seed_so_9002', 'order')");

// Unlike the inserts, these updates set their values again at every start, over an edit to the
// same fields, so the expiry dates move along with @now. A min_stock of 100000 lies far above the
// seeded quantities, 350 being the largest opening stock. The on-hand rows named are those of the
// opening stock step. Stocktake 2 has a line with difference 0, which is stored as an item and
// books no movement.
const std::string kLowStockExpiry = R"SQL(
UPDATE products SET min_stock = 100000 WHERE id IN ('seed_prd_12', 'seed_prd_13', 'seed_prd_14', 'seed_prd_15');
UPDATE products SET has_expiry = TRUE WHERE id IN ('seed_prd_04', 'seed_prd_08', 'seed_prd_13', 'seed_prd_15');
UPDATE inventory SET expires_at = @now + 6 * 86400 WHERE id = 'seed_inv_04';
UPDATE inventory SET expires_at = @now + 12 * 86400 WHERE id = 'seed_inv_08';
UPDATE inventory SET expires_at = @now + 28 * 86400 WHERE id = 'seed_inv_13';
UPDATE inventory SET expires_at = @now + 55 * 86400 WHERE id = 'seed_inv_15';
)SQL" + stocktake_sql("seed_adj_2", "KK-DEMO-0002", 6, "('seed_adji_2a', 'seed_prd_10', -1), ('seed_adji_2b', 'seed_prd_11', 0)") +
    stocktake_sql("seed_adj_3", "KK-DEMO-0003", 3, "('seed_adji_3a', 'seed_prd_14', 2), ('seed_adji_3b', 'seed_prd_15', -3)");

// The label only names the step in the log. The script is pointed at, not copied, and the strings
// above live as long as the program.
struct DemoStep {
  const char* label;
  const std::string* script;
};

// Run from top to bottom, as later steps build on earlier rows: sales need products and on-hand
// rows, extra sales need employees and purchase lines, returns need the orders they send back, and
// the last step counts stock that earlier movements made up. A step placed too early may raise no
// error: its joins find nothing and the rows are left out until a later start.
const DemoStep kSteps[] = {
    {"customers/suppliers", &kCustomers},
    {"products", &kProducts},
    {"opening stock", &kOpeningStock},
    {"sample sales", &kSampleSales},
    {"employees/warehouse", &kEmployees},
    {"purchases", &kPurchases},
    {"extra sales/commissions", &kExtraSales},
    {"quotations/returns/transfers/deposits", &kQuotationsReturnsTransfers},
    {"disposals/adjustments/commissions", &kDisposalsAdjustmentsCommissions},
    {"units-round/daily-unlock/period-locks", &kRoundingUnlocksLocks},
    {"inactive-customers old orders", &kInactiveCustomers},
    {"low-stock/expiry/stock-adjust", &kLowStockExpiry},
};

// Writes the time into a script as a plain number: with now = 1700000000, "@now - 2 * 86400"
// becomes "1700000000 - 2 * 86400". now is in Unix seconds, as the day steps of 86400 require. The
// replacement is textual, so an @now inside a quoted text would change too.
std::string at_time(const std::string& script, std::int64_t now) {
  const std::string when = std::to_string(now);
  std::string out;
  // Room for growth: a ten-digit time makes each @now six characters longer, so 256 covers 42 of
  // them; beyond that the string grows by itself.
  out.reserve(script.size() + 256);
  std::size_t from = 0;
  // Searches the original script, not the output, and steps over the four characters of each @now
  // found.
  for (std::size_t at; (at = script.find("@now", from)) != std::string::npos; from = at + 4)
    out.append(script, from, at - from).append(when);
  return out.append(script, from);
}


}  // namespace

// Joins the texts of an error and its causes into one log line, parted by colons, in the order
// error_chain gives them. The demo cleanup uses it too.
std::string error_chain_text(const std::exception_ptr& e) {
  std::string out;
  for (const auto& link : error_chain(e)) out += (out.empty() ? "" : ": ") + link.text;
  return out;
}

// The view points at a string literal, so it stays valid for the whole run. The script has no @now
// in it, so clean_demo_data can run it as it is once its deletes have taken movements away.
std::string_view demo_inventory_sync_sql() { return kInventorySync; }

// An exception leaving a noexcept function ends the program, so each step's failure is caught and
// logged here. All steps get the same now. Running it again skips rows that exist, apart from the
// low-stock updates and the inventory sync, which set their fields anew.
void seed_demo_data(Pool& pool, std::int64_t now) noexcept {
  log::info(log::kDb, "Demo seed: ensuring demo dataset (idempotent, self-healing)");
  for (const auto& step : kSteps) {
    // Inside the loop, so that a failed step leaves the later ones to run. Lock and script go in
    // one call, which puts the lock in the step's own transaction, ahead of its first insert.
    try {
      // Under the schema lock: a restore's run beside another writes the demo rows one after the other.
      pool.execute_script(std::string(kSchemaLockSql) + at_time(*step.script, now));
    } catch (...) {
      log::warn(log::kDb, std::string("Demo seed non-fatal [") + step.label + "]: " + error_chain_text(std::current_exception()));
    }
  }
  log::info(log::kDb, "Demo business data seeded (idempotent)");
}

}  // namespace korvani::db
