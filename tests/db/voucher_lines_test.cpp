// Voucher lines in the database: the mirror line of a voucher written without lines, the line
// of an allocation, and the fill of vouchers and allocations older than the line tables.
#include <gtest/gtest.h>

#include "db/db_support.h"
#include "server/db/migrations.h"
#include "server/db/voucher_lines.h"

namespace korvani {
namespace {

using test::ScratchDb;

// Renders the lines of one voucher as a single string so that a test can compare them all at once.
// Columns come in the order of the SELECT, each followed by a space, and each row ends in ";": one
// mirror line reads "rm-L1 1 income seed_exp_nuoc e2 300 false true ;". A voucher without lines
// gives an empty string, so a missing line fails the comparison just as an extra one does.
std::string line_of(test::Sql& sql, bool payment, const std::string& voucher) {
  auto rows = sql.rows(std::string("SELECT id, line_no, line_kind, COALESCE(expense_code_id, '-'), COALESCE(entity_id, '-'), "
                                   "amount::text, affects_debt::text, mirror::text FROM ") +
                           (payment ? "payment_lines" : "receipt_lines") + " WHERE voucher_id = $1 ORDER BY line_no",
                       {voucher});
  std::string out;
  for (const auto& r : rows) {
    // A missing expense code or entity arrives as "-" through COALESCE, so those two columns have
    // a value to dereference here.
    for (const auto& c : r) out += *c + " ";
    out += ";";
  }
  return out;
}

// All tests of this suite share one database, and rows are not rolled back between them. A new
// test therefore needs ids of its own, and must restore any trigger or setting it changes.
class VoucherLines : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new ScratchDb();
    // Runs before the inserts below, which need the tables; the seed_... ids used throughout are
    // not inserted by this suite and must exist once this returns.
    db::run_migrations(db_->pool());
    auto sql = db_->sql();
    sql.exec("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ('c1', 'C1', 'c', 1, 1)");
    sql.exec("INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, created_at, updated_at) "
             "VALUES ('so1', 'BH1', 1, 'c1', 'seed_wh_main', 1, 1)");
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  static ScratchDb* db_;
};
ScratchDb* VoucherLines::db_ = nullptr;

// Inserts only voucher headers, then expects exactly one line whose id is the voucher id plus
// "-L1" and which copies the header's amount, entity and expense code.
TEST_F(VoucherLines, AVoucherWithoutLinesGetsItsMirrorLine) {
  struct Case {
    const char* name;
    bool payment;
    const char* type;
    const char* expense_code;  // nullptr: none
    bool fee_affects_debt;
    const char* description;
    const char* kind;
    bool affects;
  };
  // The rows pin how kind is chosen. An expense code makes a receipt "income" and a payment
  // "expense", neither touching debt, unless the fee counts on debt or the description has the tag
  // (#tangno on the receipt, #giamno on the payment, in either case): then the line is "debt" and
  // keeps its code. Without a code, the customer receipt is "debt" and the "other" payment is
  // "other", both affecting debt.
  const Case cases[] = {
      {"customer receipt", false, "customer", nullptr, false, nullptr, "debt", true},
      {"receipt with an expense code", false, "customer", "seed_exp_dien", false, "thu", "income", false},
      {"expense code whose fee counts on debt", false, "customer", "seed_exp_dien", true, nullptr, "debt", true},
      {"debt tag in lower case", false, "supplier", "seed_exp_dien", false, "ghi #tangno ok", "debt", true},
      {"other payment without code", true, "other", nullptr, false, nullptr, "other", true},
      {"other payment with code", true, "other", "seed_exp_dien", false, nullptr, "expense", false},
      {"supplier payment with code, giam no tag", true, "supplier", "seed_exp_dien", false, "#GIAMNO", "debt", true},
  };
  auto sql = db_->sql();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs across both tables, so the second case is "rc1" and the fifth "pay4". The
    // id also serves as the voucher number, since $1 is bound to both columns.
    auto id = std::string(c.payment ? "pay" : "rc") + std::to_string(n++);
    std::vector<std::string> params = {id, c.type, c.fee_affects_debt ? "true" : "false"};
    // The string parameters cannot express NULL, so the two nullable columns are spliced in as SQL
    // text. The values in a new case must not contain a single quote.
    std::string code = c.expense_code ? "'" + std::string(c.expense_code) + "'" : "NULL";
    std::string desc = c.description ? "'" + std::string(c.description) + "'" : "NULL";
    if (c.payment)
      sql.exec("INSERT INTO payments (id, payment_no, payment_date, payment_type, entity_id, account_id, amount, "
               "created_at, fee_affects_debt, expense_code_id, description) VALUES ($1, $1, 1, $2, 'e1', 'seed_acc_tm', "
               "250, 1, $3, " + code + ", " + desc + ")",
               params);
    else
      sql.exec("INSERT INTO receipts (id, receipt_no, receipt_date, receipt_type, entity_id, account_id, amount, "
               "created_at, fee_affects_debt, expense_code_id, description) VALUES ($1, $1, 1, $2, 'e1', 'seed_acc_tm', "
               "250, 1, $3, " + code + ", " + desc + ")",
               params);
    std::string want_code = c.expense_code ? c.expense_code : "-";
    // For the second case this expects "rc1-L1 1 income seed_exp_dien e1 250 false true ;".
    EXPECT_EQ(line_of(sql, c.payment, id), id + "-L1 1 " + c.kind + " " + want_code + " e1 250 " +
                                               (c.affects ? "true" : "false") + " true ;");
  }
}

TEST_F(VoucherLines, AHeaderUpdateMovesOnlyMirrorLines) {
  auto sql = db_->sql();
  sql.exec("INSERT INTO receipts (id, receipt_no, receipt_date, entity_id, account_id, amount, created_at) "
           "VALUES ('rm', 'RM', 1, 'e1', 'seed_acc_tm', 100, 1), ('rx', 'RX', 1, 'e1', 'seed_acc_tm', 100, 1)");
  // Changes the amount, the entity and the code together: the line must follow all three, and its
  // kind must be worked out again, since the new code turns it into income that leaves debt alone.
  sql.exec("UPDATE receipts SET amount = 300, entity_id = 'e2', expense_code_id = 'seed_exp_nuoc' WHERE id = 'rm'");
  EXPECT_EQ(line_of(sql, false, "rm"), "rm-L1 1 income seed_exp_nuoc e2 300 false true ;");

  // Lines saved explicitly replace the mirror row and no longer follow the header.
  sql.exec("DELETE FROM receipt_lines WHERE voucher_id = 'rx'");
  // The insert leaves out mirror, which then reads false. That flag is what keeps the later change
  // of the header to 999 from reaching the 40 and the 60.
  sql.exec("INSERT INTO receipt_lines (id, voucher_id, line_no, line_kind, amount, affects_debt) VALUES "
           "('rx-a', 'rx', 1, 'income', 40, FALSE), ('rx-b', 'rx', 2, 'debt', 60, TRUE)");
  sql.exec("UPDATE receipts SET amount = 999 WHERE id = 'rx'");
  EXPECT_EQ(line_of(sql, false, "rx"), "rx-a 1 income - - 40 false false ;rx-b 2 debt - - 60 true false ;");

  // An allocation without a line takes the voucher's first debt line; a given line stays.
  sql.exec("INSERT INTO receipt_allocations (id, receipt_id, sale_order_id, amount) VALUES ('al1', 'rx', 'so1', 10)");
  sql.exec("INSERT INTO receipt_allocations (id, receipt_id, sale_order_id, amount, line_id) "
           "VALUES ('al2', 'rx', 'so1', 10, 'rx-a')");
  EXPECT_EQ(sql.scalar("SELECT string_agg(id || '=' || line_id, ',' ORDER BY id) FROM receipt_allocations "
                       "WHERE receipt_id = 'rx'"),
            "al1=rx-b,al2=rx-a");
}

TEST_F(VoucherLines, OldVouchersAndAllocationsAreFilledOnceAtTheNextRun) {
  auto sql = db_->sql();
  // Rows written as an older version wrote them: no line tables behind them.
  sql.exec("ALTER TABLE payments DISABLE TRIGGER trg_payment_lines_mirror");
  // With this trigger off as well, pa1 is stored without a line_id, which the migration then has
  // to fill.
  sql.exec("ALTER TABLE payment_allocations DISABLE TRIGGER trg_payment_allocations_line");
  sql.exec("INSERT INTO suppliers (id, code, name, created_at, updated_at) VALUES ('s1', 'S1', 's', 1, 1)");
  sql.exec("INSERT INTO purchase_orders (id, order_no, order_date, supplier_id, warehouse_id, created_at, updated_at) "
           "VALUES ('po1', 'MH1', 1, 's1', 'seed_wh_main', 1, 1)");
  // One voucher of each shape: old1 has an entity and an order but no code, old2 a code but
  // neither of the others.
  sql.exec("INSERT INTO payments (id, payment_no, payment_date, payment_type, entity_id, account_id, amount, "
           "purchase_order_id, expense_code_id, created_at) VALUES "
           "('old1', 'OLD1', 1, 'supplier', 's1', 'seed_acc_tm', 70, 'po1', NULL, 1), "
           "('old2', 'OLD2', 1, 'expense', NULL, 'seed_acc_tm', 30, NULL, 'seed_exp_vc', 1)");
  sql.exec("INSERT INTO payment_allocations (id, payment_id, purchase_order_id, amount) VALUES ('pa1', 'old1', 'po1', 70)");
  // Both triggers go back on before the migration runs, and because later tests in the suite use
  // the same tables.
  sql.exec("ALTER TABLE payments ENABLE TRIGGER trg_payment_lines_mirror");
  sql.exec("ALTER TABLE payment_allocations ENABLE TRIGGER trg_payment_allocations_line");
  // Proves the starting state: without it, lines written by the trigger could pass for the work of
  // the migration.
  ASSERT_EQ(sql.scalar("SELECT COUNT(*) FROM payment_lines WHERE voucher_id IN ('old1', 'old2')"), "0");

  db::run_migrations(db_->pool());
  EXPECT_EQ(line_of(sql, true, "old1"), "old1-L1 1 debt - s1 70 true true ;");
  EXPECT_EQ(line_of(sql, true, "old2"), "old2-L1 1 expense seed_exp_vc - 30 false true ;");
  EXPECT_EQ(sql.scalar("SELECT purchase_order_id FROM payment_lines WHERE id = 'old1-L1'"), "po1");
  EXPECT_EQ(sql.scalar("SELECT line_id FROM payment_allocations WHERE id = 'pa1'"), "old1-L1");

  // Whole rows are compared, so a second fill may neither add a line nor rewrite a column of an
  // existing one.
  auto before = sql.rows("SELECT * FROM payment_lines ORDER BY id");
  db::backfill_voucher_lines(db_->pool());
  EXPECT_EQ(sql.rows("SELECT * FROM payment_lines ORDER BY id"), before);
}

TEST_F(VoucherLines, DepositRefundsOlderThanTheirColumnAreMarkedOnce) {
  struct Case {
    const char* id;
    const char* type;
    const char* description;
    const char* expense_code;  // nullptr: none
    bool with_order;
    bool marked;
  };
  // A payment is marked when it is a customer's, has no expense code and no purchase order, and
  // its description carries the #hoancoc tag or the words "Hoàn cọc", whatever the case or leading
  // spaces. r_code, r_order and r_supplier keep the tag and break one condition each.
  const Case cases[] = {
      {"r_tag", "customer", "trả lại #hoancoc", nullptr, false, true},
      {"r_word", "customer", "  Hoàn cọc đơn 5", nullptr, false, true},
      {"r_code", "customer", "#HOANCOC", "seed_exp_dien", false, false},
      {"r_order", "customer", "#HOANCOC", nullptr, true, false},
      {"r_supplier", "supplier", "#HOANCOC", nullptr, false, false},
      {"r_plain", "customer", "tiền hàng", nullptr, false, false},
  };
  auto sql = db_->sql();
  sql.exec("INSERT INTO suppliers (id, code, name, created_at, updated_at) VALUES ('s9', 'S9', 's', 1, 1) ON CONFLICT DO NOTHING");
  sql.exec("INSERT INTO purchase_orders (id, order_no, order_date, supplier_id, warehouse_id, created_at, updated_at) "
           "VALUES ('po9', 'MH9', 1, 's9', 'seed_wh_main', 1, 1)");
  for (const auto& c : cases)
    sql.exec("INSERT INTO payments (id, payment_no, payment_date, payment_type, entity_id, account_id, amount, "
             "description, expense_code_id, purchase_order_id, created_at) VALUES ($1, $1, 1, $2, 'c1', 'seed_acc_tm', 5, "
             "$3, " + std::string(c.expense_code ? "'" + std::string(c.expense_code) + "'" : "NULL") + ", " +
                 (c.with_order ? "'po9'" : "NULL") + ", 10)",
             {c.id, c.type, c.description});
  // A refunded deposit of the customer, older than the payment.
  sql.exec("INSERT INTO deposits (id, deposit_no, deposit_date, direction, entity_id, status, created_at) "
           "VALUES ('d1', 'COC1', 1, 'received', 'c2', 'refunded', 5)");
  // Has no description, so only the refunded deposit of c2, created at 5 against the payment's 10,
  // can get it marked. The cases above use c1, so this deposit cannot account for their marks.
  sql.exec("INSERT INTO payments (id, payment_no, payment_date, payment_type, entity_id, account_id, amount, created_at) "
           "VALUES ('r_deposit', 'r_deposit', 1, 'customer', 'c2', 'seed_acc_tm', 5, 10)");
  // The migrations already ran in the suite's setup and left this key behind; the step runs over
  // the new payments only once it is gone.
  sql.exec("DELETE FROM app_config WHERE key = 'mig_refund_deposit_v1'");
  db::run_migrations(db_->pool());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(sql.scalar("SELECT refund_deposit_id FROM payments WHERE id = $1", {c.id}),
              c.marked ? std::optional<std::string>("legacy") : std::nullopt);
  }
  EXPECT_EQ(sql.scalar("SELECT refund_deposit_id FROM payments WHERE id = 'r_deposit'"), "legacy");
  EXPECT_EQ(sql.scalar("SELECT value FROM app_config WHERE key = 'mig_refund_deposit_v1'"), "1");

  // Once marked, the step does not run again.
  sql.exec("UPDATE payments SET refund_deposit_id = NULL WHERE id = 'r_tag'");
  // r_tag still matches the rule, so its mark would return if the step ran again; staying NULL
  // shows that the key stops it.
  db::run_migrations(db_->pool());
  EXPECT_FALSE(sql.scalar("SELECT refund_deposit_id FROM payments WHERE id = 'r_tag'"));
}

}  // namespace
}  // namespace korvani
