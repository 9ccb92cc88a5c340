// Password hashes (Argon2id, PHC string form) and the rule a new password must meet.
#pragma once

#include <string>
#include <string_view>

namespace korvani::access {

inline constexpr std::size_t kMinPasswordLength = 6;

// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>" with a fresh 16-byte salt.
std::string hash_password(std::string_view password);
// True on a match; false for a different password or a hash of another algorithm.
// Throws korvani::Error when the stored text is no PHC string at all.
bool verify_password(std::string_view password, std::string_view stored);
// BadRequest "Mật khẩu phải có ít nhất 6 ký tự" when shorter (counted in characters).
void validate_password_length(std::string_view password);

}  // namespace korvani::access
