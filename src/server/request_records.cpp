/*
 * Builds a constant table with one entry per request record, so that code which knows none of the
 * record types can walk them all. Each entry reduces its type to three function pointers: one
 * returns the record's description, the other two parse input into a temporary record and discard
 * it. request_records hands the table out as a span, and a parse tells its outcome only by
 * returning or throwing.
 */
#include "server/request_records.h"

#include "server/deposits/records.h"
#include "server/inventory/records.h"
#include "server/json/cash_records.h"
#include "server/json/debt_records.h"
#include "server/json/import_records.h"
#include "server/json/master_records.h"
#include "server/json/partner_records.h"
#include "server/json/records.h"
#include "server/json/voucher_records.h"
#include "server/purchases/records.h"
#include "server/reports/records.h"
#include "server/returns/records.h"
#include "server/sales/quotation_records.h"
#include "server/sales/records.h"

namespace korvani::api {
namespace {

// Instantiated for each record type in the table. The lambdas capture nothing, which lets them
// convert to the plain function pointers of RequestRecordEntry and the table be constexpr. R must
// be default-constructible, since read_body starts from a value-initialised record.
template <class R>
constexpr RequestRecordEntry entry() {
  // Stores the address of record_info<R>, not its result, so that function does not run while the
  // table is built. The record from from_value is dropped because the call is made for the
  // exceptions it raises.
  return {&json::detail::record_info<R>, [](const json::Value& v) { (void)json::from_value<R>(v); },
          [](std::string_view body) {
            // Created anew on each call, so fields set by an earlier body cannot carry over into
            // the next.
            R rec{};
            json::detail::read_body_record(body, json::detail::record_info<R>(), &rec);
          }};
}

// Unqualified names are looked up from korvani::api outward, and the qualifiers tell the three
// UpsertRequest types apart. The array's length follows from its list, so a further record needs
// only its line here and its header included above.
constexpr RequestRecordEntry kRecords[] = {
    // sign-in, users, employees, roles and rights
    entry<LoginRequest>(),
    entry<RefreshRequest>(),
    entry<RegisterRequest>(),
    entry<ChangePasswordRequest>(),
    entry<ResetPasswordBody>(),
    entry<CreateEmployeeBody>(),
    entry<UpdateEmployeeBody>(),
    entry<CreateRoleBody>(),
    entry<UpdateRoleBody>(),
    entry<PermissionEntry>(),
    entry<UpdatePermissionsBody>(),
    // settings, the active toggle, the daily lock and document numbers
    entry<UpdateSettingsRequest>(),
    entry<ToggleActiveRequest>(),
    entry<UnlockRequestBody>(),
    entry<RenameDocBody>(),
    // commissions and KPI tiers
    entry<product_commissions::UpsertRequest>(),
    entry<RateInput>(),
    entry<SaveRequest>(),
    entry<kpi_tiers::UpsertRequest>(),
    // master data
    entry<master::ProductUnitInput>(),
    entry<master::CreateProductRequest>(),
    entry<master::UpdateProductRequest>(),
    entry<master::CreateProductUnitRequest>(),
    entry<master::UnitRequest>(),
    entry<master::CreateGroupRequest>(),
    entry<master::CreateWarehouseRequest>(),
    entry<master::UpdateWarehouseRequest>(),
    entry<master::RenameCodeBody>(),
    entry<partners::CreateCustomerRequest>(),
    entry<partners::UpdateCustomerRequest>(),
    entry<partners::CreateSupplierRequest>(),
    entry<partners::UpdateSupplierRequest>(),
    // money accounts, expense codes, vouchers, internal transfers
    entry<cash::CreateAccountRequest>(),
    entry<cash::UpdateAccountRequest>(),
    entry<cash::CreateExpenseCodeRequest>(),
    entry<cash::UpdateExpenseCodeRequest>(),
    entry<cash::CreateInternalTransferRequest>(),
    entry<cash::VoucherLineInput>(),
    entry<cash::CreateReceiptRequest>(),
    entry<cash::CreatePaymentRequest>(),
    // debts
    entry<debt::CreateDebtNettingRequest>(),
    entry<debt::AdjustmentAmount>(),
    // imports
    entry<imports::PartnerRow>(),
    entry<imports::ProductRow>(),
    entry<imports::PartnerImportRequest>(),
    entry<imports::ProductImportRequest>(),
    // sales, quotations, deposits
    entry<sales::CreateSaleItemRequest>(),
    entry<sales::CreateSaleFeeRequest>(),
    entry<sales::CreateSaleOrderRequest>(),
    entry<sales::UpdateSaleOrderRequest>(),
    entry<quotations::QuotationItemDto>(),
    entry<quotations::CreateQuotationRequest>(),
    entry<quotations::UpdateQuotationRequest>(),
    entry<deposits::CreateDepositItemRequest>(),
    entry<deposits::CreateDepositRequest>(),
    // purchases and returns
    entry<purchases::CreatePurchaseItemRequest>(),
    entry<purchases::CreatePurchaseOrderRequest>(),
    entry<purchases::UpdatePurchaseOrderRequest>(),
    entry<returns::CreateSaleReturnItemRequest>(),
    entry<returns::CreatePurchaseReturnItemRequest>(),
    entry<returns::CreateSaleReturnRequest>(),
    entry<returns::CreatePurchaseReturnRequest>(),
    // stock documents
    entry<inventory::UpsertRequest>(),
    entry<inventory::DisposalItemDto>(),
    entry<inventory::CreateDisposalRequest>(),
    entry<inventory::CreateTransferItemRequest>(),
    entry<inventory::CreateStockTransferRequest>(),
    entry<inventory::UpsertOpeningStockRequest>(),
    entry<inventory::AdjustmentItemDto>(),
    entry<inventory::CreateAdjustmentRequest>(),
    entry<inventory::RenameLotBody>(),
    // reports
    entry<::korvani::reports::PeriodBody>(),
};

}  // namespace

// The span refers to static constant storage, so it stays valid for the whole run and can be read
// from several threads at once.
std::span<const RequestRecordEntry> request_records() { return kRecords; }

}  // namespace korvani::api
