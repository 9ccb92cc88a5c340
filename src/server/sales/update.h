// The edit of a stored sale order (header only, or with its lines rewritten).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/sales/create.h"
#include "server/sales/records.h"

namespace korvani::sales {

// Gives what `answer` built inside the edit's transaction.
std::string update_sale_order(const AppState& app, const std::string& user, const std::string& id,
                              const api::sales::UpdateSaleOrderRequest& request,
                              std::optional<std::int64_t> expected_updated_at, const SaleConfirmFlags& flags,
                              const OrderAnswer& answer);

}  // namespace korvani::sales
