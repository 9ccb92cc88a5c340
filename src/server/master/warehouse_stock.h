// What a warehouse still holds, in one Vietnamese sentence, before it is taken out of use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvani::db {
class Executor;
}

namespace korvani::master {

// Nothing when no product's summed stock there differs from 0 by more than 1e-7; otherwise
// "Kho 'A' vẫn còn tồn 12,5 thùng Sữa và 2 mặt hàng khác". NotFound "Không tìm thấy kho".
std::optional<std::string> describe_warehouse_stock(db::Executor& db, std::string_view warehouse_id);

// A quantity at three decimals: "1.234,05", "-0,25", "3".
std::string stock_quantity_text(double quantity);

}  // namespace korvani::master
