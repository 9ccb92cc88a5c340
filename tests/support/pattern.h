// Test support: regular expressions (ECMAScript, as std::regex reads them) behind a small
// interface. <regex> costs each file that instantiates it about two seconds of compile time;
// here it is compiled once for every test that checks a text's shape.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace korvani::test {

class Pattern {
 public:
  explicit Pattern(const std::string& expression);
  ~Pattern();

  // Whether the whole of `text` matches (std::regex_match).
  bool matches(const std::string& text) const;
  // Every match in `text`, left to right and not overlapping (std::sregex_iterator): for each, the
  // whole match first, then each group ("" for a group that took no part).
  std::vector<std::vector<std::string>> find_all(const std::string& text) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

// Pattern(expression).matches(text).
bool matches(const std::string& text, const std::string& expression);

}  // namespace korvani::test
