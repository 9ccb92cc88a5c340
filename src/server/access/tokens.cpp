/*
 * Signs and checks JSON Web Tokens with HMAC-SHA256. Both create functions go through make_token,
 * which fills the claims, and sign_claims, which encodes and signs them. decode_claims takes the
 * same path backwards and reads the payload only once the signature matches; verify_access_token
 * then checks the token's type.
 */
#include "server/access/tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>

#include "server/error.h"
#include "server/ids.h"
#include "server/json/json.h"
#include "server/time.h"

namespace korvani::access {
namespace {

// sign_claims fills this by position, so member order must follow its initialiser; swapping two
// strings would still compile and put values under the wrong keys.
struct ClaimsRecord {
  std::string sub, email, role;
  std::int64_t exp = 0, iat = 0;
  std::string token_type, jti;
  static constexpr auto fields = json::fields(
      "Claims", json::req("sub", &ClaimsRecord::sub), json::req("email", &ClaimsRecord::email),
      json::req("role", &ClaimsRecord::role), json::req("exp", &ClaimsRecord::exp),
      json::req("iat", &ClaimsRecord::iat), json::req("token_type", &ClaimsRecord::token_type),
      json::req("jti", &ClaimsRecord::jti));
};

struct Header {
  std::string alg;
  static constexpr auto fields = json::fields("Header", json::req("alg", &Header::alg));
};

// The index is the 6-bit value; the decoder's ranges in from_base64url must agree with this order.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Writes no '=' padding: a last single byte gives two characters and a last pair gives three.
// "Man" becomes "TWFu", "M" becomes "TQ".
std::string base64url(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i + 1 == bytes.size()) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

// Appends to out, so pass an empty string; after a false return it may hold part of the data.
bool from_base64url(std::string_view text, std::string& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // One character left over carries 6 bits, too few for a byte, so no encoder produces this
  // length.
  if (text.size() % 4 == 1) return false;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return false;
    // Old high bits fall off the top unharmed, since at most 12 bits are still waiting here. For
    // "TQ" acc is 19 * 64 + 16 = 1232; shifted right by 4 it gives 77, 'M', and the four bits left
    // are zero. "TR" would leave a 1 and be refused.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Left-over bits must be zero, as a canonical encoder writes them.
  return (acc & ((1u << bits) - 1)) == 0;
}

// Returns the raw MAC bytes, not hex.
std::string hmac_sha256(Secret secret, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &len))
    throw Error::with_cause("Failed to sign JWT", "HMAC failed");
  return std::string(reinterpret_cast<const char*>(mac.data()), len);
}

std::string make_token(Secret secret, std::string_view sub, std::string_view email, std::string_view role,
                       std::string_view type, std::int64_t lifetime) {
  Claims c;
  c.iat = unix_now();
  c.exp = c.iat + lifetime;
  // The random jti makes tokens for the same user in the same second differ, and with them the
  // refresh digests.
  std::array<unsigned char, 16> jti{};
  random_bytes(jti);
  c.jti = to_hex_lower(jti);
  c.sub = std::string(sub);
  c.email = std::string(email);
  c.role = std::string(role);
  c.token_type = std::string(type);
  return sign_claims(secret, c);
}

}  // namespace

std::string sign_claims(Secret secret, const Claims& c) {
  ClaimsRecord r{c.sub, c.email, c.role, c.exp, c.iat, c.token_type, c.jti};
  std::string signing_input = base64url(R"({"typ":"JWT","alg":"HS256"})") + "." + base64url(json::write(r));
  // The signature covers the encoded text, dot included, not the JSON beneath it.
  return signing_input + "." + base64url(hmac_sha256(secret, signing_input));
}

std::string create_access_token(Secret secret, std::string_view sub, std::string_view email, std::string_view role) {
  return make_token(secret, sub, email, role, "access", kAccessTokenSeconds);
}

std::string create_refresh_token(Secret secret, std::string_view sub, std::string_view email, std::string_view role) {
  return make_token(secret, sub, email, role, "refresh", kRefreshTokenSeconds);
}

Claims decode_claims(Secret secret, std::string_view token) {
  auto first = token.find('.');
  // Exactly two dots are accepted; without a first one, second is npos too and the next test
  // throws.
  auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    throw Error("InvalidToken");
  auto header_part = token.substr(0, first);
  auto payload_part = token.substr(first + 1, second - first - 1);
  auto signature_part = token.substr(second + 1);

  std::string header_text, payload_text, signature;
  if (!from_base64url(header_part, header_text)) throw Error("InvalidToken");
  Header header;
  try {
    header = json::from_text<Header>(header_text);
  } catch (...) {
    throw Error("InvalidToken");
  }
  if (header.alg != "HS256") throw Error("InvalidAlgorithm");
  if (!from_base64url(signature_part, signature)) throw Error("InvalidSignature");
  // Computed over the text as received, so the JSON need not be written again byte for byte.
  auto expected = hmac_sha256(secret, token.substr(0, second));
  // Sizes are compared first because CRYPTO_memcmp reads the same length from both; its time does
  // not depend on where the bytes differ.
  if (signature.size() != expected.size() || CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) != 0)
    throw Error("InvalidSignature");

  if (!from_base64url(payload_part, payload_text)) throw Error("InvalidToken");
  ClaimsRecord r;
  try {
    r = json::from_text<ClaimsRecord>(payload_text);
  } catch (...) {
    throw Error("InvalidClaims");
  }
  // With exp = 1000 the token still passes at 1060 and is refused from 1061.
  if (r.exp < unix_now() - kExpiryLeewaySeconds) throw Error("ExpiredSignature");
  return Claims{r.sub, r.email, r.role, r.exp, r.iat, r.token_type, r.jti};
}

Claims verify_access_token(Secret secret, std::string_view token) {
  auto claims = decode_claims(secret, token);
  // Refresh tokens carry the same kind of signature and pass decode_claims, so only this test
  // keeps them from serving as access tokens.
  if (claims.token_type != "access") throw Error("Not an access token");
  return claims;
}

// Unsalted, so the same token gives the same digest each time and can be matched to its session
// row.
std::string hash_refresh_token(std::string_view token) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
  return to_hex_lower(digest);
}

}  // namespace korvani::access
