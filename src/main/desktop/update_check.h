// What the updater decides on its own: whether an offered version is newer than ours, and
// whether a downloaded package carries a valid signature of the build's update key.
#pragma once

#include <string>
#include <string_view>

namespace korvani::desktop {

// The refusal of a package whose signature does not verify.
inline constexpr std::string_view kBadSignatureText = "Chữ ký của gói cập nhật không hợp lệ";

// True when `offered` ("1.2.3", an optional leading "v") is a higher version than `current`.
// A text that is no version is never newer.
bool is_newer_version(std::string_view offered, std::string_view current);

// The package against an Ed25519 signature, both key (32 bytes) and signature (64 bytes) in
// Base64; false for anything that does not verify, including malformed input.
bool verify_update_package(std::string_view package, std::string_view signature_base64,
                           std::string_view public_key_base64);

}  // namespace korvani::desktop
