// Giving a document another number: owner and admin only, never in a closed month, and the
// month counter raised so that automatic numbering stays above a standard-form new number.
#pragma once

#include <string>
#include <string_view>

namespace korvani::db {
class Pool;
}

namespace korvani::rules {

// Renames document `id` of kind `doc_type` to the trimmed `new_no` and gives that number.
// Refusals are AppError values; nothing is written on any of them.
std::string rename_document_number(db::Pool& pool, std::string_view caller_id, std::string_view doc_type,
                                   const std::string& id, std::string_view new_no);

}  // namespace korvani::rules
