/*
 * Checks how access and refresh tokens are made and refused and how passwords are hashed, against
 * values built independently here. Tokens come from the program's own signing functions or are put
 * together by hand with b64url and OpenSSL's HMAC, so that a chosen part can be wrong, and then go
 * through verify_access_token. Password hashes are compared with what the Argon2 library itself
 * writes and accepts. A refused token throws, while a wrong password is a plain false.
 */
#include <argon2.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "server/access/passwords.h"
#include "server/access/tokens.h"
#include "server/error.h"
#include "server/time.h"
#include "support/pattern.h"
#include "support/server_process.h"

namespace korvani::access::tokens_test {
namespace {

using test::base64url_decode;

const std::vector<unsigned char> kSecret(32, 0x42);
const std::vector<unsigned char> kOtherSecret(32, 0x43);

// Encodes as base64url without padding, as compact tokens need. acc collects bits and every six
// become a character; leftover bits are shifted up to fill a last one. For "a", 0x61, the bits
// 011000 give Y, and 01 followed by four zeros gives Q.
std::string b64url(std::string_view s) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : s) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += a[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += a[(acc << (6 - bits)) & 63];
  return out;
}


// Puts iat 900 s before exp, the lifetime of an access token, so a test chooses only when the
// token ends.
Claims claims_expiring_at(std::int64_t exp, std::string type = "access") {
  return Claims{"01HUSER", "a@b.vn", "sales", exp, exp - 900, type, "00112233445566778899aabbccddeeff"};
}

TEST(Tokens, AreCompactHs256WithTheClaimsInOrder) {
  auto token = create_access_token(kSecret, "01HUSER", "owner@shop.vn", "owner");
  auto dot1 = token.find('.');
  auto dot2 = token.find('.', dot1 + 1);
  EXPECT_EQ(base64url_decode(token.substr(0, dot1)), R"({"typ":"JWT","alg":"HS256"})");
  auto payload = base64url_decode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  EXPECT_TRUE(test::matches(
      payload, R"(\{"sub":"01HUSER","email":"owner@shop\.vn","role":"owner","exp":(\d+),"iat":(\d+),"token_type":"access","jti":"[0-9a-f]{32}"\})"))
      << payload;
  auto c = verify_access_token(kSecret, token);
  EXPECT_EQ(c.exp - c.iat, 900);
  EXPECT_EQ(c.sub, "01HUSER");
  // Two tokens for the same user made within one second would be identical without a fresh jti in
  // each.
  EXPECT_NE(verify_access_token(kSecret, create_access_token(kSecret, "u", "e", "r")).jti,
            verify_access_token(kSecret, create_access_token(kSecret, "u", "e", "r")).jti);

  // Read with decode_claims, since verify_access_token turns a refresh token away. Its lifetime of
  // 2,592,000 s is 30 days.
  auto refresh = decode_claims(kSecret, create_refresh_token(kSecret, "u", "e", "r"));
  EXPECT_EQ(refresh.token_type, "refresh");
  EXPECT_EQ(refresh.exp - refresh.iat, 2'592'000);
}

TEST(Tokens, VerificationRefusesEverythingButAValidAccessToken) {
  const auto now = unix_now();
  const auto good = sign_claims(kSecret, claims_expiring_at(now + 100));
  const auto header_payload = good.substr(0, good.rfind('.'));
  const auto payload = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
  struct Case {
    std::string name, token, error;
  };
  // The error text tells which check caught a row. The HS512 row is refused for its algorithm
  // although its signature does not fit either, so the header is judged first. The tampered row
  // has an exp far ahead, which leaves the signature to fail. An age of 61 s is one second beyond
  // the leeway.
  const Case cases[] = {
      {"refresh token", sign_claims(kSecret, claims_expiring_at(now + 100, "refresh")), "Not an access token"},
      {"foreign secret", sign_claims(kOtherSecret, claims_expiring_at(now + 100)), "InvalidSignature"},
      {"expired 61 s ago", sign_claims(kSecret, claims_expiring_at(now - 61)), "ExpiredSignature"},
      {"HS512 header", b64url(R"({"typ":"JWT","alg":"HS512"})") + "." + payload + "." + good.substr(good.rfind('.') + 1),
       "InvalidAlgorithm"},
      {"alg none", b64url(R"({"alg":"none"})") + "." + payload + ".", "InvalidAlgorithm"},
      {"tampered payload",
       good.substr(0, good.find('.') + 1) + b64url(R"({"sub":"x","email":"e","role":"owner","exp":99999999999,"iat":1,"token_type":"access","jti":"j"})") +
           good.substr(good.rfind('.')),
       "InvalidSignature"},
      {"two parts", header_payload, "InvalidToken"},
      {"garbage", "not-a-token", "InvalidToken"},
      {"empty", "", "InvalidToken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      verify_access_token(kSecret, c.token);
      // FAIL returns from the whole test, so once a token is accepted the later rows are not
      // tried.
      FAIL() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.error);
    }
  }
  // Within the leeway the token still counts.
  EXPECT_NO_THROW(verify_access_token(kSecret, sign_claims(kSecret, claims_expiring_at(unix_now() - 60))));
}

// A token over any payload, signed correctly, so that only the claims can be at fault.
std::string signed_token(const std::string& payload) {
  std::string input = b64url(R"({"typ":"JWT","alg":"HS256"})") + "." + b64url(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The MAC covers the encoded header and payload with the dot between them, not the raw JSON.
  HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + b64url(std::string(reinterpret_cast<char*>(mac), len));
}

TEST(Tokens, AClaimMissingOrMistypedIsRefused) {
  const auto exp = std::to_string(unix_now() + 100);
  const std::string full = R"({"sub":"u","email":"e","role":"r","exp":)" + exp +
                           R"(,"iat":1,"token_type":"access","jti":"j","extra":true})";
  EXPECT_EQ(verify_access_token(kSecret, signed_token(full)).sub, "u");  // unknown claims are ignored
  // In turn: jti missing, exp as a string, exp missing, sub as a number, an array instead of an
  // object, and no JSON at all. Only the exception's type is checked, not its message.
  for (const std::string& payload : std::vector<std::string>{
           R"({"sub":"u","email":"e","role":"r","exp":)" + exp + R"(,"iat":1,"token_type":"access"})",
        R"({"sub":"u","email":"e","role":"r","exp":")" + exp + R"(","iat":1,"token_type":"access","jti":"j"})",
        std::string(R"({"sub":"u","email":"e","role":"r","iat":1,"token_type":"access","jti":"j"})"),
        R"({"sub":5,"email":"e","role":"r","exp":)" + exp + R"(,"iat":1,"token_type":"access","jti":"j"})",
        std::string("[]"), std::string("not json")}) {
    SCOPED_TRACE(payload);
    EXPECT_THROW(verify_access_token(kSecret, signed_token(payload)), Error);
  }
}

TEST(Tokens, RefreshDigestIsLowerHexSha256) {
  EXPECT_EQ(hash_refresh_token("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // No salt goes in, unlike the password hashes below, so a token can be recognised by its digest.
  EXPECT_EQ(hash_refresh_token("abc"), hash_refresh_token("abc"));
}

TEST(Passwords, HashesAreArgon2idWithTheFixedCost) {
  auto a = hash_password("mật khẩu");
  auto b = hash_password("mật khẩu");
  // m is in KiB: 19456 is 19 MiB, worked through in two passes with one lane.
  EXPECT_EQ(a.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << a;
  // Each call uses its own salt, so equal passwords give different texts, and both must still
  // verify.
  EXPECT_NE(a, b);
  EXPECT_TRUE(verify_password("mật khẩu", a));
  EXPECT_TRUE(verify_password("mật khẩu", b));
  EXPECT_FALSE(verify_password("mat khau", a));
  EXPECT_FALSE(verify_password("", a));
}

// The stored hashes are read and written here rather than by the library, so that Argon2's
// block can be mapped in huge pages: both must agree with the library's own PHC form.
TEST(Passwords, HashesReadAndWriteAsTheLibraryDoes) {
  auto library_hash = [](argon2_type type, std::uint32_t t, std::uint32_t m, std::uint32_t p, std::string_view salt,
                         std::string_view password) {
    std::vector<char> out(argon2_encodedlen(t, m, p, static_cast<std::uint32_t>(salt.size()), 32, type));
    EXPECT_EQ(argon2_hash(t, m, p, password.data(), password.size(), salt.data(), salt.size(), nullptr, 32, out.data(),
                          out.size(), type, ARGON2_VERSION_13),
              ARGON2_OK);
    // argon2_encodedlen counts the closing zero byte, so the string is read up to it, not built
    // from the whole buffer.
    return std::string(out.data());
  };
  auto salt_of = [](const std::string& stored) {  // the salt of "$id$v$params$salt$hash", decoded
    auto end = stored.rfind('$');
    auto begin = stored.rfind('$', end - 1) + 1;
    std::string text = stored.substr(begin, end - begin), bytes;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
      acc = (acc << 6) | static_cast<std::uint32_t>(std::string_view(
                             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/").find(c));
      // A byte comes out whenever eight bits are ready, and a rest below eight is dropped as
      // filling. "YQ" gives 12 bits: the byte 0x61 and four bits left over.
      if ((bits += 6) >= 8) bytes += static_cast<char>((acc >> (bits -= 8)) & 0xFF);
    }
    return bytes;
  };
  // What this program writes is what the library writes for the same salt.
  const std::string ours = hash_password("mật khẩu");
  // The salt differs on each run, so it is taken from our own output and handed to the library.
  // Equal texts then show that the cost, the encoding and the 32-byte hash all agree.
  EXPECT_EQ(ours, library_hash(Argon2_id, 2, 19456, 1, salt_of(ours), "mật khẩu"));

  // Hashes of other kinds and costs, and spellings the library's reader may judge on its own:
  // every one verifies exactly as the library verifies it.
  const std::string id = library_hash(Argon2_id, 1, 64, 1, "saltsaltsalt", "pw");
  // Costs are small to keep the many runs quick. Several rows are id with one piece altered, such
  // as a leading zero in m=064, or t=4294967296, which is 2^32 and one more than 32 bits can hold.
  std::vector<std::string> stored = {
      id,
      library_hash(Argon2_i, 1, 64, 1, "saltsaltsalt", "pw"),
      library_hash(Argon2_d, 3, 128, 2, "another salt!", "pw"),
      library_hash(Argon2_id, 1, 64, 1, std::string(9, '\0'), ""),
      "$argon2id$m=64,t=1,p=1" + id.substr(id.find("$", 16)),  // no version: the old algorithm
      std::string(id).replace(id.find("m=64"), 4, "m=064"),
      std::string(id).replace(id.find("v=19"), 4, "v=16"),
      id + "=",
      id.substr(0, id.size() - 1) + (id.back() == 'A' ? "B" : "A"),
      id.substr(0, id.size() - 2),
      std::string(id).replace(id.find("p=1"), 3, "p=0"),
      std::string(id).replace(id.find("t=1"), 3, "t=4294967296"),
      std::string(id).replace(id.find(",t="), 1, ";"),
  };
  for (const auto& s : stored) {
    for (std::string_view password : {"pw", "", "PW"}) {
      SCOPED_TRACE(s + " / " + std::string(password));
      // The closing dollar sign keeps $argon2id$ from being taken for $argon2i$.
      const argon2_type type = s.rfind("$argon2id$", 0) == 0 ? Argon2_id : s.rfind("$argon2i$", 0) == 0 ? Argon2_i : Argon2_d;
      // No answers are written down: the library's verdict is the expected one, for refusals as
      // well as matches.
      EXPECT_EQ(verify_password(password, s), argon2_verify(s.c_str(), password.data(), password.size(), type) == ARGON2_OK);
    }
  }
  // Without this the loop would also pass if both sides refused everything.
  EXPECT_TRUE(verify_password("pw", id));
}

TEST(Passwords, StoredTextsThatAreNoArgon2Hash) {
  // Another algorithm in the PHC form: no match, no error.
  EXPECT_FALSE(verify_password("x", "$pbkdf2-sha256$i=1000$c2FsdHNhbHQ$aGFzaGhhc2g"));
  // Argon2 with broken parameters: no match.
  EXPECT_FALSE(verify_password("x", "$argon2id$v=19$m=1,t=0,p=0$c2FsdHNhbHQ$aGFzaGhhc2g"));
  // Not a PHC string at all: an error the caller must handle.
  for (const char* stored : {"plainword", "", "$", "$argon2id$$$", "!disabled!"}) {
    SCOPED_TRACE(stored);
    // $argon2id$$$ begins like the broken Argon2 hash above but has no parameters to read, so it
    // throws where that one returns false.
    EXPECT_THROW(verify_password("x", stored), Error);
  }
}

TEST(Passwords, LengthCountsCharactersNotBytes) {
  struct Case {
    std::string password;
    bool ok;
  };
  // Five of these accented letters take fifteen bytes in precomposed UTF-8 and are still too
  // short, while six pass. Spaces count as characters, so six of them are enough.
  const Case cases[] = {{"abcde", false}, {"abcdef", true}, {"      ", true},
                        {"ắằẳẵặ", false}, {"ắằẳẵặạ", true}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    if (c.ok) {
      EXPECT_NO_THROW(validate_password_length(c.password));
    } else {
      try {
        validate_password_length(c.password);
        FAIL();
      } catch (const AppError& e) {
        EXPECT_EQ(e.message(), "Mật khẩu phải có ít nhất 6 ký tự");
      }
    }
  }
}

}  // namespace
}  // namespace korvani::access::tokens_test
