/*
 * Keeps std::regex inside this source file: a Pattern compiles its expression once, on
 * construction, and each match or search reuses it.
 */
#include "support/pattern.h"

#include <regex>

namespace korvani::test {

struct Pattern::Compiled {
  std::regex re;
};

// A malformed expression throws std::regex_error here, not at the first match.
Pattern::Pattern(const std::string& expression) : compiled_(std::make_unique<Compiled>(Compiled{std::regex(expression)})) {}
// Defined where Compiled is complete, as unique_ptr needs that to delete it.
Pattern::~Pattern() = default;

bool Pattern::matches(const std::string& text) const { return std::regex_match(text, compiled_->re); }

std::vector<std::vector<std::string>> Pattern::find_all(const std::string& text) const {
  std::vector<std::vector<std::string>> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), compiled_->re); it != std::sregex_iterator(); ++it) {
    std::vector<std::string> groups;
    // "(a)|(b)" on "ab" gives {"a", "a", ""} and {"b", "", "b"}.
    for (const auto& group : *it) groups.push_back(group.str());
    out.push_back(std::move(groups));
  }
  return out;
}

bool matches(const std::string& text, const std::string& expression) { return Pattern(expression).matches(text); }

}  // namespace korvani::test
