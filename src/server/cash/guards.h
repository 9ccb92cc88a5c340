// Money must not leave an account that does not hold it. Documents run these inside their
// own transaction, before they write the change that is judged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvani::db {
class Tx;
}

namespace korvani::cash {

inline constexpr double kUncheckedAmount = 0.01;  // amounts up to this pass unchecked
inline constexpr double kCashFloor = -0.5;        // a balance may not fall below this unasked
inline constexpr double kDeltaThreshold = -0.01;  // an edit's net change checked below this

// Serialises every document that touches the account until the transaction ends.
void lock_money_account(db::Tx& tx, std::string_view account_id);
// Trimmed, distinct, in byte order, so that two documents never lock in opposite orders.
void lock_money_accounts(db::Tx& tx, std::vector<std::string> account_ids);

// `amount` leaves the account: a cash fund may not go below zero; another account, or one
// already below zero, only with `confirmed` (NeedsConfirm "negative_balance").
void check_negative_cash(db::Tx& tx, std::string_view account_id, double amount, bool confirmed);
// An edit: the net change per account (negative: money leaves), checked in byte order.
void check_negative_cash_deltas(db::Tx& tx, const std::vector<std::pair<std::optional<std::string>, double>>& changes,
                                bool confirmed);

// The account for the paid part of an order: the given active one, or (when the setting
// allows) the oldest active cash fund, else the oldest active account.
std::string resolve_payment_account(db::Tx& tx, const std::optional<std::string>& account_id);

}  // namespace korvani::cash
