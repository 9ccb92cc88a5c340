/*
 * Supplies the secret used for access tokens, stored as hexadecimal text in app_config so that
 * tokens outlive a restart. A stored value that cannot be decoded is an error and is not replaced,
 * because a new secret would invalidate the tokens already issued.
 */
#include "server/auth_service.h"

#include <array>

#include "server/db/pool.h"
#include "server/error.h"
#include "server/ids.h"
#include "server/logging.h"
#include "server/time.h"

namespace korvani {
namespace {

// Why a stored secret is no hexadecimal text, for the log.
std::string hex_problem(std::string_view text) {
  if (text.empty()) return "Invalid string length";
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return "Invalid character at position " + std::to_string(i);
  }
  // Reached only when every character is a digit, so for text that failed to decode the odd length
  // remains as the reason.
  return "Odd number of digits";
}

}  // namespace

std::shared_ptr<const AuthService> AuthService::load_or_create(db::Pool& pool) {
  auto found = pool.query("SELECT value FROM app_config WHERE key = $1", {"jwt_secret"});
  if (auto row = found.first()) {
    auto text = row->view(0);
    auto bytes = from_hex(text);
    if (!bytes || bytes->empty())
      throw Error::with_cause("Failed to decode stored JWT secret", hex_problem(text));
    return std::make_shared<const AuthService>(std::move(*bytes));
  }
  // 32 random bytes, stored as 64 hexadecimal digits.
  std::vector<unsigned char> secret(32);
  random_bytes(secret);
  try {
    pool.query("INSERT INTO app_config (key, value, updated_at) VALUES ($1, $2, $3)",
               {"jwt_secret", to_hex_lower(secret), unix_now()});
  } catch (...) {
    // Going on with an unstored secret would make its tokens worthless after the next start.
    throw Error::with_current_cause("Failed to store JWT secret");
  }
  log::info(log::kAuthService, "Generated new JWT secret and stored in database");
  return std::make_shared<const AuthService>(std::move(secret));
}

}  // namespace korvani
