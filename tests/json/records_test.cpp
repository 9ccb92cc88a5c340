// The request records of sign-in, accounts, roles and rights, the active toggle, the daily
// lock, document renaming, commissions and KPI tiers.
#include <gtest/gtest.h>

#include "json/support.h"
#include "server/json/records.h"

namespace korvani::json::testing::records_test {
namespace {

// Declarations rather than a using-directive: in a unity group a directive would reach the files
// compiled after this one.
using api::ChangePasswordRequest;
using api::CreateEmployeeBody;
using api::CreateRoleBody;
using api::PermissionEntry;
using api::RegisterRequest;
using api::RenameDocBody;
using api::SaveRequest;
using api::ToggleActiveRequest;
using api::UnlockRequestBody;
using api::UpdateEmployeeBody;
using api::UpdatePermissionsBody;
using api::UpdateRoleBody;
namespace kpi_tiers = api::kpi_tiers;
namespace product_commissions = api::product_commissions;

// One row of a rejection table: a request body and the text its reading must be refused with,
// where an empty error means the body must be read. The rows hold only the part after the shared
// prefix, and check puts the prefix back before it compares, so a row can describe a type mismatch
// but not malformed JSON.
struct Case {
  const char* body;
  std::string error;  // text after the 422/400 prefix; "" when read
};

// Runs a table against record type R. R appears in no parameter, so each call has to name it. The
// pointer pair is half-open, which lets tables of different lengths share one instantiation per
// record.
template <class R>
void check(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    // The rows share the same EXPECT lines, so the body in the trace is what tells which row
    // failed.
    SCOPED_TRACE(c->body);
    // Only http::Rejection is turned into an Outcome; another exception type leaves read_outcome
    // and fails the whole test. No output pointer is passed, so the record that was read is
    // dropped.
    Outcome o = read_outcome<R>(c->body);
    if (c->error.empty()) {
      EXPECT_EQ(o.status, 200) << o.text;
    } else {
      EXPECT_EQ(o.status, 422);
      // The whole text is compared, with line and column, so moving a character in a body means
      // counting its column again.
      EXPECT_EQ(o.text, kMismatch + c->error);
    }
  }
}

TEST(AccountRecords, Rejections) {
  // A missing field is reported at the closing brace: the second body is 31 characters long, hence
  // column 31. A record may also come as an array in field order, but then the optional places
  // must be filled with null, so three of five elements are refused although the same three fields
  // as an object are enough.
  const Case register_cases[] = {
      {R"({"username":"u","password":"p","full_name":"F"})", ""},
      {R"({"username":"u","password":"p"})", "missing field `full_name` at line 1 column 31"},
      {R"(["u","p","F",null,null])", ""},
      {R"(["u","p","F"])", "invalid length 3, expected struct RegisterRequest with 5 elements at line 1 column 13"},
  };
  check<RegisterRequest>(std::begin(register_cases), std::end(register_cases));

  // Here the username may be left out. The second body lacks both password and full_name, and only
  // password is named. A wrong type is reported at the end of the offending value: "100" ends at
  // column 50, one before the closing brace.
  const Case employee_cases[] = {
      {R"({"password":"p","full_name":"F"})", ""},
      {R"({"username":"u"})", "missing field `password` at line 1 column 16"},
      {R"({"password":"p","full_name":"F","kpi_target":"100"})",
       "kpi_target: invalid type: string \"100\", expected f64 at line 1 column 50"},
  };
  check<CreateEmployeeBody>(std::begin(employee_cases), std::end(employee_cases));

  // An update may be empty, and an explicit null reads as well as an absent key. Nothing is
  // converted to a boolean: both the string "true" and the number 1 are refused.
  const Case update_cases[] = {
      {"{}", ""},
      {R"({"is_active":null})", ""},
      {R"({"is_active":"true"})", "is_active: invalid type: string \"true\", expected a boolean at line 1 column 19"},
      {R"({"is_active":1})", "is_active: invalid type: integer `1`, expected a boolean at line 1 column 14"},
  };
  check<UpdateEmployeeBody>(std::begin(update_cases), std::end(update_cases));

  const Case role_cases[] = {
      {R"({"key":"k","label":"L"})", ""},
      {R"({"label":"L"})", "missing field `key` at line 1 column 13"},
  };
  check<CreateRoleBody>(std::begin(role_cases), std::end(role_cases));
  // Unlike the employee update above, a role update can't be empty, because label is required.
  EXPECT_EQ(read_outcome<UpdateRoleBody>("{}").text, kMismatch + "missing field `label` at line 1 column 2");
  EXPECT_EQ(read_outcome<ChangePasswordRequest>(R"({"new_password":"n"})").text,
            kMismatch + "missing field `old_password` at line 1 column 20");
}

TEST(AccountRecords, Values) {
  CreateEmployeeBody e;
  // ASSERT rather than EXPECT, since the field checks below mean nothing if the record was not
  // filled.
  ASSERT_EQ(read_outcome<CreateEmployeeBody>(R"({"password":"p","full_name":"F","kpi_target":5000000})", &e).status,
            200);
  // The body holds an integer literal, which a floating-point field accepts.
  EXPECT_EQ(e.kpi_target, 5000000.0);
  // Keys absent from the body must leave their fields empty rather than holding an empty string.
  EXPECT_FALSE(e.username || e.email || e.role);

  UpdateEmployeeBody u;
  ASSERT_EQ(read_outcome<UpdateEmployeeBody>(R"({"is_active":false,"password":""})", &u).status, 200);
  // false and "" are given values, distinct from a key left out. The check compares with false
  // instead of testing for truth, because an empty optional doesn't equal false and would fail
  // here.
  EXPECT_EQ(u.is_active, false);
  EXPECT_EQ(u.password, "");
  EXPECT_FALSE(u.full_name);
}

// The keys allowed and can_view fill the same field, and messages use can_view whichever key was
// sent. That is why giving both, or allowed twice, is a duplicate of can_view.
TEST(PermissionRecords, EntriesAndTheAllowedKey) {
  // A duplicate is reported at the end of the second key, before its value is read: column 63 for
  // can_view, and 62 for allowed, which is one letter shorter. The flags after can_view may be
  // left out but not sent as null. The path in front of the message names the element, and also
  // the field when the value has the wrong type.
  const Case cases[] = {
      {R"({"entries":[]})", ""},
      {"{}", "missing field `entries` at line 1 column 2"},
      {R"({"entries":{}})", "entries: invalid type: map, expected a sequence at line 1 column 11"},
      {R"({"entries":[5]})", "entries[0]: invalid type: integer `5`, expected struct PermissionEntry at line 1 column 13"},
      {R"({"entries":[{"role":"r","feature":"f"}]})", "entries[0]: missing field `can_view` at line 1 column 38"},
      {R"({"entries":[{"role":"r","feature":"f","allowed":true,"can_view":false}]})",
       "entries[0]: duplicate field `can_view` at line 1 column 63"},
      {R"({"entries":[{"role":"r","feature":"f","allowed":true,"allowed":true}]})",
       "entries[0]: duplicate field `can_view` at line 1 column 62"},
      {R"({"entries":[{"role":"r","feature":"f","can_view":true,"can_add":null}]})",
       "entries[0].can_add: invalid type: null, expected a boolean at line 1 column 68"},
      {R"({"entries":[{"role":"r","feature":"f","can_view":true},{"role":"r","feature":"g","allowed":true,"can_edit":1}]})",
       "entries[1].can_edit: invalid type: integer `1`, expected a boolean at line 1 column 108"},
      {R"({"entries":[["r","f"]]})",
       "entries[0]: invalid length 2, expected struct PermissionEntry with 6 elements at line 1 column 21"},
      {R"({"entries":[["r","f",true,false,false,false,true]]})", "__trailing__"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Outcome o = read_outcome<UpdatePermissionsBody>(c.body);
    // A seventh element is a syntax error, not a mismatch, so this row carries a marker and gets
    // the other prefix. Column 45 is the first character of the extra element. This second prefix
    // is why the table has its own loop instead of using check.
    if (c.error == "__trailing__") {
      EXPECT_EQ(o.text, kMalformed + "entries[0]: trailing characters at line 1 column 45");
    } else if (c.error.empty()) {
      EXPECT_EQ(o.status, 200) << o.text;
    } else {
      EXPECT_EQ(o.text, kMismatch + c.error);
    }
  }

  // Three spellings of one record: the allowed key, keys in another order, and an array. Three
  // array elements are enough, although the message for a shorter array speaks of 6, because the
  // last three flags have defaults.
  for (const char* body : {R"({"entries":[{"role":"r","feature":"f","allowed":true}]})",
                           R"({"entries":[{"feature":"f","can_view":true,"role":"r"}]})",
                           R"({"entries":[["r","f",true]]})"}) {
    SCOPED_TRACE(body);
    UpdatePermissionsBody b;
    ASSERT_EQ(read_outcome<UpdatePermissionsBody>(body, &b).status, 200);
    // Must stop the test when it fails, as the next line indexes the first entry.
    ASSERT_EQ(b.entries.size(), 1u);
    const PermissionEntry& e = b.entries[0];
    EXPECT_EQ(e.role, "r");
    EXPECT_EQ(e.feature, "f");
    EXPECT_TRUE(e.can_view);
    // The flags absent from all three bodies must come out as false, so a short entry grants
    // viewing and nothing more.
    EXPECT_FALSE(e.can_add || e.can_edit || e.can_delete);
  }
}

TEST(ToggleRecord, Rejections) {
  // With both entity and id missing, only entity is named. An id sent as a number is not turned
  // into text, and 0 does not stand for false.
  const Case cases[] = {
      {R"({"entity":"customer","id":"c1","is_active":false})", ""},
      {R"({"entity":"customer","id":"c1"})", "missing field `is_active` at line 1 column 31"},
      {R"({"is_active":true})", "missing field `entity` at line 1 column 18"},
      {R"({"entity":"w","id":"1","is_active":0})",
       "is_active: invalid type: integer `0`, expected a boolean at line 1 column 36"},
      {R"({"entity":"w","id":7,"is_active":true})", "id: invalid type: integer `7`, expected a string at line 1 column 20"},
      {R"(["w","1",true])", ""},
  };
  check<ToggleActiveRequest>(std::begin(cases), std::end(cases));
}

TEST(DailyLockRecords, Rejections) {
  // An i64 field refuses 5.0 even though its value is whole: the literal's form decides, not its
  // value. The array has three of four elements, and the missing last one is an error even though
  // an object may omit it.
  const Case unlock_cases[] = {
      {R"({"target_date":1717200000})", ""},
      {R"({"voucher_type":"sale","voucher_id":"v"})", "missing field `target_date` at line 1 column 40"},
      {R"({"target_date":5.0})", "target_date: invalid type: floating point `5.0`, expected i64 at line 1 column 18"},
      {R"({"target_date":"5"})", "target_date: invalid type: string \"5\", expected i64 at line 1 column 18"},
      {R"([1717200000,null,null])",
       "invalid length 3, expected struct UnlockRequestBody with 4 elements at line 1 column 22"},
  };
  check<UnlockRequestBody>(std::begin(unlock_cases), std::end(unlock_cases));

  // The second body lacks new_no as well, but the message stops at id.
  const Case rename_cases[] = {
      {R"({"doc_type":"sale","id":"1","new_no":"BH-1"})", ""},
      {R"({"doc_type":"sale"})", "missing field `id` at line 1 column 19"},
  };
  check<RenameDocBody>(std::begin(rename_cases), std::end(rename_cases));
}

TEST(CommissionRecords, Rejections) {
  const Case rule_cases[] = {
      {R"({"commission_type":"pct","value":5,"valid_from":0})", ""},
      {R"({"commission_type":"pct","value":"5","valid_from":0})",
       "value: invalid type: string \"5\", expected f64 at line 1 column 36"},
      {R"({"commission_type":"pct","valid_from":0})", "missing field `value` at line 1 column 40"},
  };
  check<product_commissions::UpsertRequest>(std::begin(rule_cases), std::end(rule_cases));

  // A missing or duplicate field is reported on the element, rates[0], while a value of the wrong
  // type is reported on the field, rates[0].pct. The array ["g"] is refused for its length,
  // although an object holding only group_id is read.
  const Case save_cases[] = {
      {R"({"rates":[]})", ""},
      {R"({"rates":null})", "rates: invalid type: null, expected a sequence at line 1 column 13"},
      {"{}", "missing field `rates` at line 1 column 2"},
      {R"({"rates":[{"pct":5}]})", "rates[0]: missing field `group_id` at line 1 column 19"},
      {R"({"rates":[{"group_id":"g","pct":"5"}]})", "rates[0].pct: invalid type: string \"5\", expected f64 at line 1 column 35"},
      {R"({"rates":[["g"]]})", "rates[0]: invalid length 1, expected struct RateInput with 2 elements at line 1 column 15"},
      {R"({"rates":[{"group_id":"g","pct":1,"pct":2}]})", "rates[0]: duplicate field `pct` at line 1 column 39"},
  };
  check<SaveRequest>(std::begin(save_cases), std::end(save_cases));

  // In the array form the null keeps the place of valid_to. Without it 1000000 moves into that
  // place and 2.5 into revenue_from, nothing is left for pct, and the length of 4 is refused.
  const Case tier_cases[] = {
      {R"({"employee_id":"e","valid_from":1,"revenue_from":1000000,"pct":2.5})", ""},
      {R"(["e",1,null,1000000,2.5])", ""},
      {R"(["e",1,1000000,2.5])", "invalid length 4, expected struct UpsertRequest with 5 elements at line 1 column 19"},
      {R"({"employee_id":"e","valid_from":1,"revenue_from":1})", "missing field `pct` at line 1 column 51"},
  };
  check<kpi_tiers::UpsertRequest>(std::begin(tier_cases), std::end(tier_cases));
}

TEST(CommissionRecords, Values) {
  product_commissions::UpsertRequest r;
  ASSERT_EQ(read_outcome<product_commissions::UpsertRequest>(R"({"commission_type":"fixed","value":5,"valid_from":9})", &r)
                .status,
            200);
  EXPECT_EQ(r.value, 5.0);
  EXPECT_EQ(r.valid_from, 9);
  // All four are left out of the body and must stay empty, so code using the rule can tell them
  // from given values.
  EXPECT_FALSE(r.target_type || r.target_id || r.product_id || r.valid_to);

  SaveRequest s;
  // One list mixes three forms of a rate: an object without pct, an object with it, and an array
  // with null in its place.
  ASSERT_EQ(read_outcome<SaveRequest>(R"({"rates":[{"group_id":"g"},{"group_id":"h","pct":150},["i",null]]})", &s)
                .status,
            200);
  ASSERT_EQ(s.rates.size(), 3u);
  EXPECT_FALSE(s.rates[0].pct);
  // Reading sets no upper limit on the percentage: 150 comes through unchanged.
  EXPECT_EQ(s.rates[1].pct, 150.0);
  EXPECT_EQ(s.rates[2].group_id, "i");
  // A null in the array gives the same empty pct as the absent key of the first element.
  EXPECT_FALSE(s.rates[2].pct);

  kpi_tiers::UpsertRequest t;
  ASSERT_EQ(read_outcome<kpi_tiers::UpsertRequest>(R"(["e",1,null,1000000,2.5])", &t).status, 200);
  EXPECT_FALSE(t.valid_to);
  EXPECT_EQ(t.revenue_from, 1000000.0);
  EXPECT_EQ(t.pct, 2.5);
}

}  // namespace
}  // namespace korvani::json::testing::records_test
