/*
 * Compares version texts and checks Ed25519 signatures with OpenSSL, without touching files or the
 * network. Both public functions first parse their text into fixed shapes, three numbers or raw
 * key and signature bytes, and answer false when that parsing fails, so callers need no separate
 * error path.
 */
#include "desktop/update_check.h"

#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <optional>
#include <vector>

namespace korvani::desktop {
namespace {

std::optional<std::array<unsigned long, 3>> parse_version(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  std::array<unsigned long, 3> parts{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parts[i]);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (i < 2) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
  }
  if (!text.empty() && text.front() != '-' && text.front() != '+') return std::nullopt;
  return parts;
}

std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut here: a 64-byte
  // signature is 88 characters, decodes to 66 and loses 2 for its "==".
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace

bool is_newer_version(std::string_view offered, std::string_view current) {
  auto a = parse_version(offered);
  auto b = parse_version(current);
  // Arrays compare from the first number on, as numbers: 1.10.0 is higher than 1.9.9.
  return a && b && *a > *b;
}

bool verify_update_package(std::string_view package, std::string_view signature_base64,
                           std::string_view public_key_base64) {
  auto key = decode_base64(public_key_base64);
  auto signature = decode_base64(signature_base64);
  if (!key || key->size() != 32 || !signature || signature->size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so no digest is named and the package goes in as one piece. Only a
  // result of 1 means verified; 0 and negative values are both refusals.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, signature->data(), signature->size(),
                             reinterpret_cast<const unsigned char*>(package.data()), package.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace korvani::desktop
