// The request layer that records every successful write under /api in the audit log.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/router.h"

namespace korvani::audit {

struct AuditEntity {
  std::string_view key;
  std::string_view label;
  std::string_view doc_expr;
  std::string_view amount_expr;
  std::string_view table;  // empty: no record is ever looked up
};

const AuditEntity* find_audit_entity(std::string_view key);
std::optional<std::string_view> audit_action_label(std::string_view rest);
bool is_json_content_type(std::string_view value);
std::string entity_text(std::string_view label, const std::optional<std::string>& detail);
std::string with_amount_suffix(std::string text, std::optional<double> amount);

http::Response audit_middleware(http::Request& req, const AppState& app, const Next& next);

}  // namespace korvani::audit
