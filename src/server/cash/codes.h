// Automatic codes of money accounts (TK000001) and expense codes (CP001), and the trimming
// that names and typed codes of the cash catalogues get.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvani::db {
class Tx;
}

namespace korvani::cash {

// Both take the advisory lock of their code series first (see master::lock_code_series).
// The next free number after the highest stored "TK" + 1..18 digits, at least six digits.
std::string next_account_code(db::Tx& tx);
// The same for "CP" + 1..18 digits, at least three digits.
std::string next_expense_code(db::Tx& tx);

// The text without Unicode white space at either end; none when absent or nothing is left.
std::optional<std::string> trimmed_text(std::optional<std::string_view> text);

}  // namespace korvani::cash
