// The rules of attached files that need no database: the kind of record an attachment
// belongs to and the feature whose rights guard it, and the extension of the stored file.
// How a download presents itself to the browser is the data folders' (data_folder.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvani::handlers {

// The feature key of an attachment's entity type ("sale" → "ops.sales"); nothing for a type
// outside the list (the match is exact and case-sensitive).
std::optional<std::string_view> attachment_entity_feature(std::string_view entity_type);

// The extension of the stored file for a client's file name: that of the last "/"-separated
// component, lower-cased; "bin" when there is none, or when it holds a backslash or a
// control character or is longer than 16 characters. "" for a name ending in a dot.
std::string attachment_extension(std::string_view file_name);

// Whether the stored name could reach outside the folder ("/", "\\" or "..").
bool unsafe_stored_name(std::string_view stored_name);

// The stored type when it can stand in a header (visible ASCII), else nothing.
std::optional<std::string> usable_mime(const std::optional<std::string>& mime);

}  // namespace korvani::handlers
