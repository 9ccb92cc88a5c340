// The address of the visitor behind a relayed request, as the relay states it in the request's
// headers. Both the server (which believes it only on requests its own tunnel marked) and the
// tunnel's forwarder (which gives each visitor a share of its own) read it the same way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvani {

// cf-connecting-ip when it holds an address an outside visitor can have (not loopback,
// unspecified, private, link-local or unique-local, which a visitor may have written himself;
// IPv4-mapped IPv6 judged as its IPv4), in its standard text form; else the last entry of the
// last x-forwarded-for line (the hop the relay itself saw: the entries before it are what the
// visitor wrote). A value counts only when it is visible ASCII and tabs and not blank once
// trimmed. Nothing when neither gives an address.
std::optional<std::string> relayed_visitor_address(std::optional<std::string_view> cf_connecting_ip,
                                                   std::optional<std::string_view> last_forwarded_for);

}  // namespace korvani
