#include "server/restore/dump_check.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "server/db/voucher_lines.h"
#include "server/restore/engine.h"
#include "server/text.h"

namespace korvani::restore {

bool is_restrict_line(std::string_view line) {
  return line.starts_with("\\restrict ") || line == "\\restrict" || line.starts_with("\\unrestrict ") ||
         line == "\\unrestrict";
}

// Its own namespace: the engine beside it, built in one unit with it, has helpers of the same
// names.
namespace dump_scan {
namespace {

constexpr std::string_view kHeadMarker = "-- PostgreSQL database dump";
constexpr std::string_view kEndMarker = "-- PostgreSQL database dump complete";
constexpr std::size_t kMarkerWindow = 4096;
// The part of a line that the line rules look at; a COPY line of pg_dump is far shorter.
constexpr std::size_t kLineCap = 64 * 1024;
// Of a line of COPY data: enough for the end mark with a carriage return.
constexpr std::size_t kCopyLineCap = 3;
// The words and signs of a statement kept for its judgement: enough for every form judged.
constexpr std::size_t kTokenCap = 48;
constexpr std::size_t kQuotedNameCap = 256;
constexpr std::size_t kListedObjects = 5;

bool all_of(std::string_view s, bool (*ok)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}
bool table_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '"'; }
bool column_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '"' || c == ',' || c == ' ';
}

// "COPY <table> (<columns>) FROM stdin;" and nothing else: the form pg_dump writes, which
// reads from the file itself and never from a program or a server file.
bool plain_copy_from_stdin(std::string_view line) {
  constexpr std::string_view kTail = ") FROM stdin;";
  if (!line.starts_with("COPY ") || !line.ends_with(kTail)) return false;
  auto body = line.substr(5, line.size() - 5 - kTail.size());
  auto open = body.find(" (");
  if (open == std::string_view::npos) return false;
  return all_of(body.substr(0, open), table_char) && all_of(body.substr(open + 2), column_char);
}

bool word_start(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool word_char(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }
bool tag_char(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

// A quoted identifier is kept with a leading '"', so that it never equals a key word.
std::string name_of(const std::string& token) { return !token.empty() && token[0] == '"' ? token.substr(1) : token; }

const std::vector<db::SchemaTrigger>& own_triggers() {
  static const auto list = db::voucher_line_triggers();
  return list;
}

bool own_function(std::string_view name) {
  for (const auto& t : own_triggers())
    if (t.function == name) return true;
  return false;
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto space = text.find(' ', at);
    out.push_back(ascii_lower(text.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at)));
    if (space == std::string_view::npos) break;
    at = space + 1;
  }
  return out;
}

// The bits of pg_trigger.tgtype of a row trigger fired at `timing` ("AFTER INSERT OR UPDATE").
int trigger_type(std::string_view timing) {
  int type = 1;
  for (const auto& w : words_of(timing)) {
    if (w == "before") type |= 2;
    if (w == "insert") type |= 4;
    if (w == "delete") type |= 8;
    if (w == "update") type |= 16;
  }
  return type;
}

std::string sql_text(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

}  // namespace

struct Reader {
  enum class Lex { Normal, LineComment, BlockComment, Single, Double, DollarOpen, Dollar };
  enum class Held : char { None = 0, Dash, Slash, Star, Quote };

  std::string head, tail;
  std::uint64_t size = 0;
  bool not_a_dump = false;
  std::array<bool, std::size(kRequiredTables)> tables{};
  bool bad_command = false;
  std::vector<std::string> foreign;

  // Lines.
  std::string line;
  bool line_overflow = false;
  bool in_copy_data = false;
  bool copy_pending = false;  // a COPY FROM stdin statement ended on this line

  // The lexer.
  Lex lex = Lex::Normal;
  Held held = Held::None;
  int comment_depth = 0;
  bool e_string = false, escape_next = false;
  std::string word;  // the word being read
  bool quoted_word = false;
  std::string tag;   // of the dollar quote being opened or read
  std::size_t tag_match = 0;

  // The statement being read.
  std::vector<std::string> tokens;
  std::size_t token_total = 0;
  std::string prev_token, last_token;
  bool from_stdin = false;

  void push_token(std::string t) {
    if (last_token == "from" && t == "stdin") from_stdin = true;
    prev_token = std::move(last_token);
    last_token = t;
    ++token_total;
    if (tokens.size() < kTokenCap) tokens.push_back(std::move(t));
  }
  void end_word() {
    if (word.empty() && !quoted_word) return;
    push_token(quoted_word ? "\"" + word : ascii_lower(word));
    word.clear();
    quoted_word = false;
  }
  void end_statement() {
    end_word();
    if (!tokens.empty()) judge();
    if (!tokens.empty() && tokens[0] == "copy" && from_stdin) copy_pending = true;
    tokens.clear();
    token_total = 0;
    prev_token.clear();
    last_token.clear();
    from_stdin = false;
  }

  void found(std::string what) {
    if (std::find(foreign.begin(), foreign.end(), what) == foreign.end()) foreign.push_back(std::move(what));
  }
  const std::string& at(std::size_t i) const {
    static const std::string none;
    return i < tokens.size() ? tokens[i] : none;
  }
  // "schema.name" or "name" from position i; `next` is set past it.
  std::string qualified(std::size_t i, std::size_t* next = nullptr) const {
    std::string out = name_of(at(i));
    ++i;
    while (at(i) == "." && i + 1 < tokens.size()) {
      out += "." + name_of(at(i + 1));
      i += 2;
    }
    if (next) *next = i;
    return out;
  }
  static std::string unqualified_public(const std::string& name) {
    return name.starts_with("public.") ? name.substr(7) : name;
  }

  // CREATE [OR REPLACE] FUNCTION [public.]<own> () RETURNS trigger LANGUAGE plpgsql AS <body>
  bool own_function_statement(std::size_t i) const {
    std::size_t n = 0;
    auto name = unqualified_public(qualified(i, &n));
    if (!own_function(name)) return false;
    const std::string_view rest[] = {"(", ")", "returns", "trigger", "language", "plpgsql", "as", "'"};
    for (auto w : rest)
      if (at(n++) != w) return false;
    return n == tokens.size() && token_total == tokens.size();
  }
  // CREATE TRIGGER <own> <timing> ON [public.]<table> FOR EACH ROW EXECUTE FUNCTION [public.]<fn> ()
  bool own_trigger_statement(std::size_t i) const {
    for (const auto& t : own_triggers()) {
      if (name_of(at(i)) != t.name) continue;
      std::size_t n = i + 1;
      for (const auto& w : words_of(t.timing))
        if (at(n++) != w) return false;
      if (at(n++) != "on") return false;
      if (unqualified_public(qualified(n, &n)) != t.table) return false;
      for (std::string_view w : {"for", "each", "row", "execute"})
        if (at(n++) != w) return false;
      if (at(n) != "function" && at(n) != "procedure") return false;
      ++n;
      if (unqualified_public(qualified(n, &n)) != t.function) return false;
      if (at(n++) != "(" || at(n++) != ")") return false;
      return n == tokens.size() && token_total == tokens.size();
    }
    return false;
  }

  void judge() {
    const auto& first = at(0);
    if (first == "create") {
      std::size_t i = 1;
      if (at(i) == "or" && at(i + 1) == "replace") i += 2;
      while (at(i) == "temp" || at(i) == "temporary" || at(i) == "unlogged" || at(i) == "trusted" ||
             at(i) == "procedural" || at(i) == "default" || at(i) == "constraint")
        ++i;
      const auto& kind = at(i);
      if (kind == "schema") {
        std::size_t n = i + 1;
        if (at(n) == "if" && at(n + 1) == "not" && at(n + 2) == "exists") n += 3;
        auto name = name_of(at(n) == "authorization" ? at(n + 1) : at(n));
        if (name != "public") found("schema \"" + name + "\"");
      } else if (kind == "function" || kind == "procedure" || kind == "aggregate") {
        if (!(kind == "function" && own_function_statement(i + 1))) found("hàm \"" + qualified(i + 1) + "\"");
      } else if (kind == "trigger") {
        if (!own_trigger_statement(i + 1)) {
          std::string what = "trigger \"" + name_of(at(i + 1)) + "\"";
          auto on = std::find(tokens.begin() + static_cast<std::ptrdiff_t>(i), tokens.end(), "on");
          if (on != tokens.end()) what += " trên \"" + qualified(static_cast<std::size_t>(on - tokens.begin()) + 1) + "\"";
          found(std::move(what));
        }
      } else if (kind == "event" && at(i + 1) == "trigger") {
        found("event trigger \"" + name_of(at(i + 2)) + "\"");
      } else if (kind == "rule") {
        found("rule \"" + name_of(at(i + 1)) + "\"");
      } else if (kind == "policy") {
        found("policy \"" + name_of(at(i + 1)) + "\"");
      } else if (kind == "operator") {
        found("toán tử (operator)");
      } else if (kind == "cast") {
        found("phép chuyển kiểu (cast)");
      } else if (kind == "extension" || kind == "language") {
        std::size_t n = i + 1;
        if (at(n) == "if" && at(n + 1) == "not" && at(n + 2) == "exists") n += 3;
        auto name = name_of(at(n));
        const bool own = kind == "extension" &&
                         std::find(std::begin(kOwnExtensions), std::end(kOwnExtensions), name) != std::end(kOwnExtensions);
        if (!own) found(std::string(kind == "extension" ? "extension" : "ngôn ngữ") + " \"" + name + "\"");
      }
      return;
    }
    if (first == "alter") {
      const auto& kind = at(1);
      if (kind == "schema") {
        auto rename = std::find(tokens.begin(), tokens.end(), "rename");
        if (rename != tokens.end()) found("schema \"" + name_of(tokens.back()) + "\"");
      } else if (kind == "function" || kind == "procedure" || kind == "routine" || kind == "aggregate") {
        // Only the owner of a function may change; a new name, schema or body would outlive the
        // load under a name the schema does not have.
        const bool owner_only = tokens.size() >= 3 && at(tokens.size() - 3) == "owner" && at(tokens.size() - 2) == "to" &&
                                std::find(tokens.begin(), tokens.end(), "rename") == tokens.end();
        if (!owner_only) found("hàm \"" + qualified(2) + "\"");
      } else if (kind == "trigger") {
        found("trigger \"" + name_of(at(2)) + "\"");
      } else if (kind == "extension") {
        found("extension \"" + name_of(at(2)) + "\"");
      } else if (kind == "event" && at(2) == "trigger") {
        found("event trigger \"" + name_of(at(3)) + "\"");
      } else if (kind == "rule") {
        found("rule \"" + name_of(at(2)) + "\"");
      } else if (kind == "policy") {
        found("policy \"" + name_of(at(2)) + "\"");
      }
      return;
    }
    // The reader takes strings as pg_dump writes them, backslashes as plain characters; a dump
    // that turns that off would be read otherwise by the server than here.
    if (first == "set") {
      auto it = std::find(tokens.begin(), tokens.end(), "standard_conforming_strings");
      if (it != tokens.end()) {
        auto value = it + 1;
        if (value != tokens.end() && (*value == "=" || *value == "to")) ++value;
        if (value == tokens.end() || *value != "on" || value + 1 != tokens.end()) bad_command = true;
      }
    }
  }

  void end_line() {
    std::string_view l = line;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (in_copy_data) {
      if (!line_overflow && l == "\\.") in_copy_data = false;
    } else {
      if (!l.empty() && l.front() == '\\' && !is_restrict_line(l)) bad_command = true;
      if (l.starts_with("COPY ") && (line_overflow || !plain_copy_from_stdin(l))) bad_command = true;
      if (copy_pending) {
        // The data of a COPY begins on the next line: its statement must be the whole line.
        if (line_overflow || !plain_copy_from_stdin(l)) bad_command = true;
        copy_pending = false;
        in_copy_data = true;
      }
      if (l.starts_with("CREATE TABLE public."))
        for (std::size_t t = 0; t < std::size(kRequiredTables); ++t)
          if (!tables[t] && l.find("CREATE TABLE public." + std::string(kRequiredTables[t]) + " (") != std::string_view::npos)
            tables[t] = true;
    }
    line.clear();
    line_overflow = false;
  }

  // One character of SQL (outside COPY data).
  void sql_char(unsigned char c) {
    switch (lex) {
      case Lex::LineComment:
        if (c == '\n') lex = Lex::Normal;
        return;
      case Lex::BlockComment:
        if (held == Held::Star && c == '/') {
          held = Held::None;
          if (--comment_depth == 0) lex = Lex::Normal;
          return;
        }
        if (held == Held::Slash && c == '*') {
          held = Held::None;
          ++comment_depth;
          return;
        }
        held = c == '*' ? Held::Star : c == '/' ? Held::Slash : Held::None;
        return;
      case Lex::Single:
        if (held == Held::Quote) {
          held = Held::None;
          if (c == '\'') return;  // a doubled quote inside the string
          lex = Lex::Normal;
          push_token("'");
          break;  // the character after the string is read as SQL
        }
        if (escape_next) {
          escape_next = false;
          return;
        }
        if (e_string && c == '\\') {
          escape_next = true;
          return;
        }
        if (c == '\'') held = Held::Quote;
        return;
      case Lex::Double:
        if (held == Held::Quote) {
          held = Held::None;
          if (c == '"') {
            if (word.size() < kQuotedNameCap) word += '"';
            return;
          }
          lex = Lex::Normal;
          end_word();
          break;
        }
        if (c == '"') {
          held = Held::Quote;
          return;
        }
        if (word.size() < kQuotedNameCap) word += static_cast<char>(c);
        return;
      case Lex::DollarOpen:
        if (c == '$') {
          lex = Lex::Dollar;
          tag_match = 0;
          return;
        }
        if (tag_char(c) && !(tag.empty() && std::isdigit(c))) {
          tag += static_cast<char>(c);
          return;
        }
        // Not a dollar quote ($1, a lone $): the sign, then the rest read again.
        lex = Lex::Normal;
        push_token("$");
        if (!tag.empty()) {
          word = tag;
          tag.clear();
        }
        break;
      case Lex::Dollar: {
        // Looking for "$tag$"; the tag holds no '$', so a '$' always may begin the end.
        const std::size_t len = tag.size() + 2;
        auto want = [&](std::size_t k) { return k == 0 || k == len - 1 ? '$' : tag[k - 1]; };
        if (static_cast<char>(c) == want(tag_match)) {
          if (++tag_match == len) {
            lex = Lex::Normal;
            tag.clear();
            push_token("'");
          }
        } else {
          tag_match = c == '$' ? 1 : 0;
        }
        return;
      }
      case Lex::Normal: break;
    }
    // Normal.
    if (held == Held::Dash) {
      held = Held::None;
      if (c == '-') {
        end_word();
        lex = Lex::LineComment;
        return;
      }
      push_token("-");
    } else if (held == Held::Slash) {
      held = Held::None;
      if (c == '*') {
        end_word();
        lex = Lex::BlockComment;
        comment_depth = 1;
        return;
      }
      push_token("/");
    }
    if (!word.empty() && word_char(c)) {
      word += static_cast<char>(c);
      return;
    }
    if (c == '\'') {
      e_string = word.size() == 1 && (word[0] == 'e' || word[0] == 'E');
      if (e_string) word.clear();
      end_word();
      lex = Lex::Single;
      escape_next = false;
      return;
    }
    end_word();
    if (word_start(c) || std::isdigit(c)) {
      word += static_cast<char>(c);
    } else if (c == '"') {
      quoted_word = true;
      lex = Lex::Double;
    } else if (c == '$') {
      tag.clear();
      lex = Lex::DollarOpen;
    } else if (c == '-') {
      held = Held::Dash;
    } else if (c == '/') {
      held = Held::Slash;
    } else if (c == ';') {
      end_statement();
    } else if (!std::isspace(c)) {
      push_token(std::string(1, static_cast<char>(c)));
    }
  }

  void feed(std::string_view piece) {
    if (head.size() < kMarkerWindow) {
      head.append(piece.substr(0, kMarkerWindow - head.size()));
      // Without its head mark the file is no dump at all: the rest is not worth reading.
      if (head.size() == kMarkerWindow && head.find(kHeadMarker) == std::string::npos) not_a_dump = true;
    }
    if (not_a_dump) {
      size += piece.size();
      return;
    }
    tail.append(piece.size() > kMarkerWindow ? piece.substr(piece.size() - kMarkerWindow) : piece);
    if (tail.size() > 2 * kMarkerWindow) tail.erase(0, tail.size() - kMarkerWindow);
    size += piece.size();
    for (std::size_t at = 0; at < piece.size();) {
      if (in_copy_data) {
        // COPY data, most of a dump: only whether a line is the end mark "\." matters, so a
        // line is looked at no further than its first bytes.
        const auto lf = piece.find('\n', at);
        const std::size_t end = lf == std::string_view::npos ? piece.size() : lf;
        const std::size_t take = std::min(end - at, line.size() < kCopyLineCap ? kCopyLineCap - line.size() : 0);
        line.append(piece.substr(at, take));
        if (end - at > take) line_overflow = true;
        if (lf == std::string_view::npos) break;
        end_line();
        at = lf + 1;
        continue;
      }
      const char ch = piece[at++];
      const auto c = static_cast<unsigned char>(ch);
      sql_char(c);
      if (c == '\n') {
        end_line();
        continue;
      }
      if (line.size() < kLineCap) line += ch;
      else line_overflow = true;
    }
  }
};

}  // namespace dump_scan

using dump_scan::Reader;

DumpCheck::DumpCheck() : s_(std::make_unique<Reader>()) {}
DumpCheck::~DumpCheck() = default;

void DumpCheck::feed(std::string_view piece) { s_->feed(piece); }

const std::vector<std::string>& DumpCheck::foreign_objects() const { return s_->foreign; }

std::optional<std::string> DumpCheck::finish() {
  auto& s = *s_;
  if (s.not_a_dump) return std::string(kNotABackupText);
  if (!s.line.empty()) s.end_line();
  if (!s.in_copy_data && s.lex == Reader::Lex::Normal) s.end_statement();
  using namespace dump_scan;
  if (s.size <= 199) return std::string(kNotABackupText);
  if (s.head.find(kHeadMarker) == std::string::npos) return std::string(kNotABackupText);
  std::string_view tail = s.tail;
  if (tail.size() > kMarkerWindow) tail = tail.substr(tail.size() - kMarkerWindow);
  if (tail.find(kEndMarker) == std::string_view::npos) return std::string(kTruncatedText);
  for (bool seen : s.tables)
    if (!seen) return std::string(kNotABackupText);
  if (s.bad_command) return std::string(kNotABackupText);
  return std::nullopt;
}

std::optional<std::string> DumpCheck::check(std::string_view dump, std::vector<std::string>* objects) {
  using dump_scan::kEndMarker;
  using dump_scan::kHeadMarker;
  using dump_scan::kMarkerWindow;
  if (dump.size() <= 199 || dump.substr(0, kMarkerWindow).find(kHeadMarker) == std::string_view::npos)
    return std::string(kNotABackupText);
  const auto tail = dump.size() > kMarkerWindow ? dump.substr(dump.size() - kMarkerWindow) : dump;
  if (tail.find(kEndMarker) == std::string_view::npos) return std::string(kTruncatedText);
  DumpCheck whole;
  whole.feed(dump);
  auto refusal = whole.finish();
  if (objects) *objects = whole.foreign_objects();
  return refusal;
}

std::string foreign_objects_text(const std::vector<std::string>& found) {
  std::string list;
  for (std::size_t i = 0; i < found.size() && i < dump_scan::kListedObjects; ++i) list += (i ? ", " : "") + found[i];
  if (found.size() > dump_scan::kListedObjects) list += ", …";
  return "File sao lưu có đối tượng mà CSDL của Korvani không có (" + list +
         ") nên KHÔNG khôi phục. Dữ liệu hiện tại được giữ nguyên.";
}

std::string foreign_objects_check_sql() {
  std::string own_functions, own_triggers_sql;
  for (const auto& t : dump_scan::own_triggers()) {
    own_functions += (own_functions.empty() ? "" : ", ") + dump_scan::sql_text(t.function);
    own_triggers_sql += std::string(own_triggers_sql.empty() ? "" : " OR ") + "(t.tgname = " + dump_scan::sql_text(t.name) +
                        " AND c.relname = " + dump_scan::sql_text(t.table) + " AND p.proname = " + dump_scan::sql_text(t.function) +
                        " AND t.tgtype = " + std::to_string(dump_scan::trigger_type(t.timing)) + ")";
  }
  std::string own_extensions = "'plpgsql'";
  for (auto e : kOwnExtensions) own_extensions += ", " + dump_scan::sql_text(e);
  auto not_member = [](std::string_view catalog, std::string_view alias) {
    return "NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend d WHERE d.classid = 'pg_catalog." + std::string(catalog) +
           "'::pg_catalog.regclass AND d.objid = " + std::string(alias) + ".oid AND d.deptype = 'e')";
  };
  // The check names the catalog's own objects alone, with pg_catalog the only schema searched,
  // so nothing the dump made (a temporary view of a catalog's name included) can stand in for
  // one. It judges the program's own trigger functions as the dump left them (a security
  // definer among them is found), and only then are they written again: whatever body the dump
  // gave them is gone before anything can fire it outside this load. The functions go to
  // public; the session's own path is back at the end.
  std::string sql =
      "SET search_path = pg_catalog;\n"
      "DO $korvani_check$\n"
      "DECLARE found TEXT;\n"
      "BEGIN\n"
      "  SELECT pg_catalog.string_agg(x, ', ') INTO found FROM (\n"
      "    SELECT 'schema \"' || n.nspname || '\"' AS x FROM pg_catalog.pg_namespace n\n"
      "     WHERE n.nspname <> 'public' AND n.nspname <> 'information_schema' AND pg_catalog.left(n.nspname, 3) <> 'pg_'\n"
      "    UNION ALL\n"
      "    SELECT 'hàm \"' || n.nspname || '.' || f.proname || '\"' FROM pg_catalog.pg_proc f JOIN pg_catalog.pg_namespace n ON n.oid = "
      "f.pronamespace\n"
      "     WHERE f.oid >= 16384 AND " + not_member("pg_proc", "f") + "\n"
      "       AND NOT (n.nspname = 'public' AND f.proname IN (" + own_functions + ") AND f.pronargs = 0\n"
      "                AND f.prorettype = 'pg_catalog.trigger'::pg_catalog.regtype AND NOT f.prosecdef AND f.proconfig IS NULL)\n"
      "    UNION ALL\n"
      "    SELECT 'trigger \"' || t.tgname || '\" trên \"' || cn.nspname || '.' || c.relname || '\"' FROM pg_catalog.pg_trigger t\n"
      "      JOIN pg_catalog.pg_class c ON c.oid = t.tgrelid JOIN pg_catalog.pg_namespace cn ON cn.oid = c.relnamespace\n"
      "      JOIN pg_catalog.pg_proc p ON p.oid = t.tgfoid JOIN pg_catalog.pg_namespace pn ON pn.oid = p.pronamespace\n"
      "     WHERE NOT t.tgisinternal AND NOT (cn.nspname = 'public' AND pn.nspname = 'public' AND t.tgqual IS NULL\n"
      "           AND pg_catalog.cardinality(t.tgattr::pg_catalog.int2[]) = 0 AND (" + own_triggers_sql + "))\n"
      "    UNION ALL\n"
      "    SELECT 'event trigger \"' || e.evtname || '\"' FROM pg_catalog.pg_event_trigger e\n"
      "    UNION ALL\n"
      "    SELECT 'rule \"' || r.rulename || '\"' FROM pg_catalog.pg_rewrite r WHERE r.oid >= 16384 AND r.rulename <> '_RETURN'\n"
      "    UNION ALL\n"
      "    SELECT 'policy \"' || p.polname || '\"' FROM pg_catalog.pg_policy p\n"
      "    UNION ALL\n"
      "    SELECT 'toán tử (operator)' FROM pg_catalog.pg_operator o WHERE o.oid >= 16384 AND " + not_member("pg_operator", "o") + "\n"
      "    UNION ALL\n"
      "    SELECT 'phép chuyển kiểu (cast)' FROM pg_catalog.pg_cast k WHERE k.oid >= 16384 AND " + not_member("pg_cast", "k") + "\n"
      "    UNION ALL\n"
      "    SELECT 'ngôn ngữ \"' || l.lanname || '\"' FROM pg_catalog.pg_language l WHERE l.oid >= 16384 AND " +
      not_member("pg_language", "l") + "\n"
      "    UNION ALL\n"
      "    SELECT 'extension \"' || x.extname || '\"' FROM pg_catalog.pg_extension x WHERE x.extname NOT IN (" + own_extensions + ")\n"
      "  ) f;\n"
      "  IF found IS NOT NULL THEN RAISE EXCEPTION '" + std::string(kForeignObjectsMark) + "%', found; END IF;\n"
      "END $korvani_check$;\n"
      "SET search_path = public;\n" + db::voucher_line_functions_ddl() +
      "RESET search_path;\n";
  return sql;
}

}  // namespace korvani::restore
