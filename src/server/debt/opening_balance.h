// The date on which a partner's opening debt was confirmed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvani::db {
class Executor;
}

namespace korvani::debt {

// The documents of a partner that freeze its opening debt: once one exists, the opening
// balance no longer changes. Customers: sale orders, receipts, deposits, debt nettings and
// sale returns; suppliers: purchase orders, payments, purchase returns and debt nettings.
std::int64_t customer_document_count(db::Executor& db, std::string_view customer_id);
std::int64_t supplier_document_count(db::Executor& db, std::string_view supplier_id);

// No value, or one not above 0, stores no date. A date from 00:00 of tomorrow at UTC+07:00
// on is refused with BadRequest; any moment of today passes.
std::optional<std::int64_t> validate_opening_balance_date(std::optional<std::int64_t> value, std::int64_t now);

}  // namespace korvani::debt
