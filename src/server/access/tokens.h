// Access and refresh tokens: HS256 JSON Web Tokens under the server's one secret.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvani::access {

inline constexpr std::int64_t kAccessTokenSeconds = 900;
inline constexpr std::int64_t kRefreshTokenSeconds = 2'592'000;
// Expiry is judged with this much slack for clocks that differ a little.
inline constexpr std::int64_t kExpiryLeewaySeconds = 60;

struct Claims {
  std::string sub;
  std::string email;
  std::string role;
  std::int64_t exp = 0;
  std::int64_t iat = 0;
  std::string token_type;
  std::string jti;
};

using Secret = std::span<const unsigned char>;

std::string sign_claims(Secret secret, const Claims& claims);
std::string create_access_token(Secret secret, std::string_view sub, std::string_view email, std::string_view role);
std::string create_refresh_token(Secret secret, std::string_view sub, std::string_view email, std::string_view role);
// Checks form, algorithm (HS256 only), signature and expiry; throws korvani::Error otherwise.
Claims decode_claims(Secret secret, std::string_view token);
// decode_claims, and the token must be an access token ("Not an access token").
Claims verify_access_token(Secret secret, std::string_view token);
// SHA-256 of the token text, 64 lower-case hex digits: what the session row keeps.
std::string hash_refresh_token(std::string_view token);

}  // namespace korvani::access
