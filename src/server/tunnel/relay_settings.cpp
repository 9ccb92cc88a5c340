#include "server/tunnel/relay_settings.h"

#include <cstdlib>

#include "server/text.h"

#ifndef KORVANI_BUILTIN_RELAY_URL
#error "KORVANI_BUILTIN_RELAY_URL is set by the build"
#endif
#ifndef KORVANI_BUILTIN_RELAY_DOMAIN
#error "KORVANI_BUILTIN_RELAY_DOMAIN is set by the build"
#endif

namespace korvani::tunnel {
namespace {

// A variable that is unset or not UTF-8 text falls back to the built-in value.
std::string setting(const char* variable, const char* builtin) {
  const char* value = std::getenv(variable);
  if (value == nullptr || !is_valid_utf8(value)) return builtin;
  return value;
}

}  // namespace

std::string relay_url() { return setting("KORVANI_RELAY_URL", KORVANI_BUILTIN_RELAY_URL); }
std::string relay_domain() { return setting("KORVANI_RELAY_DOMAIN", KORVANI_BUILTIN_RELAY_DOMAIN); }

std::string public_url_for(std::string_view tunnel_id) {
  return "https://" + std::string(tunnel_id) + "." + relay_domain();
}

}  // namespace korvani::tunnel
