// Files attached to documents and master records: list, upload, delete and download under
// /api/attachments.
#pragma once

#include <cstddef>
#include <vector>

#include "server/router.h"

namespace korvani::handlers {

// An upload of 25 MiB with its form around it fits; anything larger is refused unread.
inline constexpr std::size_t kAttachmentBodyLimit = 26 * 1024 * 1024;
inline constexpr std::size_t kMaxAttachmentBytes = 25 * 1024 * 1024;

std::vector<Route> attachment_routes();

}  // namespace korvani::handlers
