/*
 * Plain rules on text for attachments, with no state beyond one constant table. One function maps
 * a record type to the feature key that guards it, another turns a client's file name into a
 * stored extension, and two more judge a stored name and a stored MIME type. The functions do not
 * call each other, so a caller combines their answers itself.
 */
#include "server/handlers/attachments/rules.h"

#include <cstddef>

#include "server/text.h"

namespace korvani::handlers {
namespace {

struct EntityFeature {
  std::string_view entity_type;
  std::string_view feature;
};

// Several record types can share one feature: "transfer" and "stock_transfer" both give
// "ops.transfers". The lookup takes the first match, so a second row for the same entity type
// would have no effect.
constexpr EntityFeature kEntityFeatures[] = {
    {"sale", "ops.sales"},
    {"quotation", "ops.quotations"},
    {"purchase", "ops.purchases"},
    {"sale_return", "ops.sale_returns"},
    {"purchase_return", "ops.purchase_returns"},
    {"transfer", "ops.transfers"},
    {"stock_transfer", "ops.transfers"},
    {"disposal", "ops.disposals"},
    {"stock_disposal", "ops.disposals"},
    {"adjustment", "ops.adjustments"},
    {"stock_adjustment", "ops.adjustments"},
    {"receipt", "fin.receipts"},
    {"payment", "fin.payments"},
    {"internal_transfer", "fin.internal_transfers"},
    {"deposit", "fin.deposits"},
    {"debt_netting", "fin.debt_netting"},
    {"product", "master.products"},
    {"customer", "master.customers"},
    {"supplier", "master.suppliers"},
};

// Longer extensions are no file type anyone names; they would only make odd stored names.
constexpr std::size_t kMaxExtensionChars = 16;

}  // namespace

std::optional<std::string_view> attachment_entity_feature(std::string_view entity_type) {
  for (const auto& e : kEntityFeatures)
    if (e.entity_type == entity_type) return e.feature;
  return std::nullopt;
}

std::string attachment_extension(std::string_view file_name) {
  // The last component that counts: empty ones and "." do not.
  std::string_view last;
  bool found = false;
  // The bound is <= so that an empty name still makes one pass. With no slash left, start becomes
  // size + 1 and the loop ends. "a/Photo.JPG/" yields "a", "Photo.JPG" and an empty part, leaving
  // "Photo.JPG".
  for (std::size_t start = 0; start <= file_name.size();) {
    auto slash = file_name.find('/', start);
    if (slash == std::string_view::npos) slash = file_name.size();
    auto part = file_name.substr(start, slash - start);
    if (!part.empty() && part != ".") {
      last = part;
      found = true;
    }
    start = slash + 1;
  }
  if (!found || last == "..") return "bin";
  auto dot = last.rfind('.');
  // A leading dot marks a hidden name, not an extension, so ".profile" gives "bin" while
  // "a.tar.gz" gives "gz".
  if (dot == std::string_view::npos || dot == 0) return "bin";
  const auto ext = last.substr(dot + 1);
  std::size_t chars = 0;
  // The limit counts code points, not bytes; next_code_point moves i forward, which is why the
  // loop header does not.
  for (std::size_t i = 0; i < ext.size(); ++chars) {
    const char32_t c = next_code_point(ext, i);
    if (c == U'\\' || is_control_character(c)) return "bin";
  }
  if (chars > kMaxExtensionChars) return "bin";
  return to_lower_unicode(ext);
}

bool unsafe_stored_name(std::string_view stored_name) {
  return stored_name.find('/') != std::string_view::npos || stored_name.find('\\') != std::string_view::npos ||
         stored_name.find("..") != std::string_view::npos;
}

std::optional<std::string> usable_mime(const std::optional<std::string>& mime) {
  if (!mime) return std::nullopt;
  for (char c : *mime)
    if (c < 0x20 || c > 0x7E) return std::nullopt;
  return mime;
}

}  // namespace korvani::handlers
