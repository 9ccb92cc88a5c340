// The body frame: content type, size limit, the four rejection kinds with their texts,
// positions and paths, nesting, and optional bodies.
#include <gtest/gtest.h>

#include <string>

#include "json/support.h"
#include "server/json/records.h"

namespace korvani::json::testing::body_frame_test {
namespace {

using api::LoginRequest;
using api::RefreshRequest;

// The smallest body that reads as a RefreshRequest. Tests that vary the header, the limit or the
// flag use it, so a rejection there cannot come from the JSON.
const char kValidRefresh[] = R"({"refresh_token":"t"})";

TEST(BodyContentType, AcceptsJsonMediaTypesOnly) {
  struct Case {
    const char* content_type;
    bool accepted;
  };
  // The subtype counts as JSON when it is json itself, when the part after its last + is json, or
  // when the part before that + is. So json+x passes, but a+json+x splits into a+json and x, and
  // neither is json. Case does not matter, and a bare semicolon with nothing after it is allowed.
  const Case cases[] = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"application/json;charset=UTF-8", true},
      {"application/json; charset=\"utf-8\"", true},
      {"application/json; ", true},
      {"application/vnd.api+json", true},
      {"application/json+x", true},  // the part before the last + is json
      {"application/a+json+x", false},
      {"application/jsonx", false},
      {"text/json", false},
      {"text/plain", false},
      {"application/json;charset", false},  // a parameter without '='
      {"application/json charset=utf-8", false},
      {"application/", false},
      {"/json", false},
      {"application", false},
      {"", false},
      {"*/*", false},
      {"application/json\x01", false},
      {"application/j\xC3\xA9son", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    Outcome o = read_outcome<RefreshRequest>(json_request(kValidRefresh, c.content_type));
    if (c.accepted) {
      EXPECT_EQ(o.status, 200) << o.text;
    } else {
      EXPECT_EQ(o.status, 415);
      EXPECT_EQ(o.text, "Expected request with `Content-Type: application/json`");
    }
  }
}

TEST(BodyContentType, MissingHeaderAndOnlyTheFirstHeaderCounts) {
  EXPECT_EQ(read_outcome<RefreshRequest>(json_request(kValidRefresh, std::nullopt)).status, 415);

  // The JSON header is added second, behind text/plain, and must not rescue the request.
  http::Request two = json_request(kValidRefresh, "text/plain");
  two.headers.emplace_back("Content-Type", "application/json");
  EXPECT_EQ(read_outcome<RefreshRequest>(two).status, 415);

  // Header names match in any letter case.
  http::Request lower = json_request(kValidRefresh, std::nullopt);
  lower.headers.emplace_back("content-TYPE", "application/json");
  EXPECT_EQ(read_outcome<RefreshRequest>(lower).status, 200);
}

// The opening part is 18 bytes and the closing part 2, so size must be at least 20; below that the
// unsigned subtraction wraps to a huge count. For 2,097,152 the token is 2,097,132 letters long.
std::string refresh_body_of_size(std::size_t size) {
  std::string body = R"({"refresh_token":")";
  body.append(size - body.size() - 2, 'a');
  body += "\"}";
  return body;
}

// The limit is inclusive: 2 * 1024 * 1024 = 2,097,152 bytes still pass, and one byte more is
// refused.
TEST(BodyLimit, DefaultLimitIsTwoMebibytes) {
  EXPECT_EQ(read_outcome<RefreshRequest>(refresh_body_of_size(2'097'152)).status, 200);
  Outcome over = read_outcome<RefreshRequest>(refresh_body_of_size(2'097'153));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.text, "Failed to buffer the request body: length limit exceeded");
}

TEST(BodyLimit, RouteLimitAndOverLimitFlag) {
  // 3,000,000 bytes are over the default limit, so only the request's own limit of 20 MiB can let
  // them through.
  http::Request big = json_request(refresh_body_of_size(3'000'000));
  big.body_limit = 20'971'520;
  EXPECT_EQ(read_outcome<RefreshRequest>(big).status, 200);

  http::Request flagged = json_request(kValidRefresh);
  // The body itself is tiny, which shows that the flag alone is enough for a 413.
  flagged.body_over_limit = true;
  EXPECT_EQ(read_outcome<RefreshRequest>(flagged).status, 413);

  // the content type is judged before the body
  http::Request both = json_request(kValidRefresh, "text/plain");
  both.body_over_limit = true;
  EXPECT_EQ(read_outcome<RefreshRequest>(both).status, 415);
}

// The body is a C string and ends at its first zero byte, so a case for U+0000 has to spell it as
// a JSON escape.
struct BodyCase {
  const char* body;
  int status;
  std::string text;  // whole rejection text; empty when read
};

// Runs the half-open range from begin to end. The reader is a plain function pointer, so the loop
// does not depend on a record type, and the trace names the body of a case that fails.
void run_cases(const BodyCase* begin, const BodyCase* end, Outcome (*read)(std::string)) {
  for (const BodyCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->body);
    Outcome o = read(c->body);
    EXPECT_EQ(o.status, c->status);
    EXPECT_EQ(o.text, c->text);
  }
}

// Gives the template the plain signature that run_cases takes.
Outcome read_refresh(std::string body) { return read_outcome<RefreshRequest>(std::move(body)); }

// Broken JSON gives 400, and sound JSON of the wrong shape gives 422. Columns count the bytes read
// so far on the line, starting again after a newline. In the duplicate case the first pair and its
// comma end at byte 21 and the second key takes 15 more, so the error stands at column 36, before
// the second value is read. An array is taken as the fields in order; a surplus element is
// reported as trailing characters, with 400 and not 422.
TEST(BodyRecord, RefreshRequestShapesAndRejections) {
  const BodyCase cases[] = {
      {R"({"refresh_token":"t"})", 200, ""},
      {"", 400, kMalformed + "EOF while parsing a value at line 1 column 0"},
      {" \n\t", 400, kMalformed + "EOF while parsing a value at line 2 column 1"},
      {"{}", 422, kMismatch + "missing field `refresh_token` at line 1 column 2"},
      {R"({"refresh_token": 5})", 422,
       kMismatch + "refresh_token: invalid type: integer `5`, expected a string at line 1 column 19"},
      {R"({"refresh_token": null})", 422,
       kMismatch + "refresh_token: invalid type: null, expected a string at line 1 column 22"},
      {"{\n  \"refresh_token\": 5\n}", 422,
       kMismatch + "refresh_token: invalid type: integer `5`, expected a string at line 2 column 20"},
      {R"({"refresh_token":"a","refresh_token":"b"})", 422,
       kMismatch + "duplicate field `refresh_token` at line 1 column 36"},
      {R"({"REFRESH_TOKEN":"a"})", 422, kMismatch + "missing field `refresh_token` at line 1 column 21"},
      {R"({"refresh_token":"t","x":{"a":[1,2.5,{"b":[]}],"c":null}})", 200, ""},
      {R"({"refresh\u005ftoken":"t"})", 200, ""},
      {R"(["t"])", 200, ""},
      {"[]", 422, kMismatch + "invalid length 0, expected struct RefreshRequest with 1 element at line 1 column 2"},
      {R"(["a","b"])", 400, kMalformed + "trailing characters at line 1 column 6"},
      {R"(["a",])", 400, kMalformed + "trailing comma at line 1 column 6"},
      {"[5]", 422, kMismatch + "[0]: invalid type: integer `5`, expected a string at line 1 column 2"},
      {"null", 422, kMismatch + "invalid type: null, expected struct RefreshRequest at line 1 column 4"},
      {R"("x")", 422, kMismatch + "invalid type: string \"x\", expected struct RefreshRequest at line 1 column 3"},
      {"12", 422, kMismatch + "invalid type: integer `12`, expected struct RefreshRequest at line 1 column 2"},
      {"-1.5", 422,
       kMismatch + "invalid type: floating point `-1.5`, expected struct RefreshRequest at line 1 column 4"},
      {"true", 422, kMismatch + "invalid type: boolean `true`, expected struct RefreshRequest at line 1 column 4"},
      {"\xEF\xBB\xBF{}", 400, kMalformed + "expected value at line 1 column 1"},
      {"x", 400, kMalformed + "expected value at line 1 column 1"},
      // only white space may follow the record
      {"{\"refresh_token\":\"t\"} \n\t", 200, ""},
      {R"({"refresh_token":"t"}{"second":)", 400, kMalformed + "trailing characters at line 1 column 22"},
      {R"(["t"] garbage)", 400, kMalformed + "trailing characters at line 1 column 7"},
      // U+0000 cannot be stored: refused wherever it stands, before any handler runs
      {R"({"refresh_token":"a\u0000b"})", 400,
       kMalformed + "refresh_token: U+0000 (NUL) is not allowed in text at line 1 column 25"},
      {R"({"x":"\u0000","refresh_token":"t"})", 400, kMalformed + "x: U+0000 (NUL) is not allowed in text at line 1 column 12"},
  };
  run_cases(std::begin(cases), std::end(cases), read_refresh);
}

TEST(BodyRecord, ReadsTheTokenText) {
  RefreshRequest rec;
  ASSERT_EQ(read_outcome<RefreshRequest>(R"({"refresh_token": "a\"b\u00e9"})", &rec).status, 200);
  EXPECT_EQ(rec.refresh_token, "a\"b\xC3\xA9");
  // The same record is read into again, so the array form has to replace the earlier token.
  ASSERT_EQ(read_outcome<RefreshRequest>(R"(["only"])", &rec).status, 200);
  EXPECT_EQ(rec.refresh_token, "only");
}

// With both fields absent, username is named because it is declared first. An object lacking a
// field is reported by that field's name, an array that is too short by its length. Both positions
// are those of the closing bracket, such as column 5 for the one-element array.
TEST(BodyRecord, MissingFieldNamesTheFirstInDeclarationOrder) {
  EXPECT_EQ(read_outcome<LoginRequest>("{}").text, kMismatch + "missing field `username` at line 1 column 2");
  EXPECT_EQ(read_outcome<LoginRequest>(R"({"password":"p"})").text,
            kMismatch + "missing field `username` at line 1 column 16");
  EXPECT_EQ(read_outcome<LoginRequest>(R"(["u"])").text,
            kMismatch + "invalid length 1, expected struct LoginRequest with 2 elements at line 1 column 5");
  LoginRequest rec;
  ASSERT_EQ(read_outcome<LoginRequest>(R"(["u","p"])", &rec).status, 200);
  EXPECT_EQ(rec.username, "u");
  EXPECT_EQ(rec.password, "p");
}

// Each message of the JSON reader, with where it stops and the path in front of it.
TEST(BodySyntax, MessagesPositionsAndPaths) {
  // A key is put in front of the message only while its value is being read: a body that ends
  // after the colon names refresh_token, one that ends after the complete value does not. Inside
  // an unknown key's value the path stops at that key, with no index or inner key added. A wrong
  // character is reported at its own column, as with the closing brace after nul at 21. A bad
  // UTF-8 byte is different: it stands at column 19 but is reported at the closing quote, column
  // 20.
  const BodyCase cases[] = {
      {R"({"refresh_token":)", 400, kMalformed + "refresh_token: EOF while parsing a value at line 1 column 17"},
      {R"({"refresh_token":"a")", 400, kMalformed + "EOF while parsing an object at line 1 column 20"},
      {"{", 400, kMalformed + "EOF while parsing an object at line 1 column 1"},
      {R"({"refresh_token")", 400, kMalformed + "EOF while parsing an object at line 1 column 16"},
      {R"({"x":[1)", 400, kMalformed + "x: EOF while parsing a list at line 1 column 7"},
      {"[", 400, kMalformed + "EOF while parsing a list at line 1 column 1"},
      {R"({"refresh_token":"ab)", 400, kMalformed + "refresh_token: EOF while parsing a string at line 1 column 20"},
      {R"({"refr)", 400, kMalformed + "EOF while parsing a string at line 1 column 6"},
      {R"({"refresh_token":})", 400, kMalformed + "refresh_token: expected value at line 1 column 18"},
      {R"({"refresh_token" "a"})", 400, kMalformed + "expected `:` at line 1 column 18"},
      {R"({"refresh_token":"a" "b"})", 400, kMalformed + "expected `,` or `}` at line 1 column 22"},
      {R"({"x":[1 2],"refresh_token":"a"})", 400, kMalformed + "x: expected `,` or `]` at line 1 column 9"},
      {R"({"refresh_token":nul})", 400, kMalformed + "refresh_token: expected ident at line 1 column 21"},
      {R"({"x":tru})", 400, kMalformed + "x: expected ident at line 1 column 9"},
      {"{5:1}", 400, kMalformed + "key must be a string at line 1 column 2"},
      {R"({"refresh_token":"a",})", 400, kMalformed + "trailing comma at line 1 column 22"},
      {R"({"refresh_token":"\q"})", 400, kMalformed + "refresh_token: invalid escape at line 1 column 20"},
      {R"({"refresh_token":"\u12x4"})", 400, kMalformed + "refresh_token: invalid escape at line 1 column 23"},
      {R"({"refresh_token":"\u12)", 400, kMalformed + "refresh_token: EOF while parsing a string at line 1 column 22"},
      {R"({"x":01})", 400, kMalformed + "x: invalid number at line 1 column 7"},
      {R"({"x":-})", 400, kMalformed + "x: invalid number at line 1 column 7"},
      {R"({"x":1.})", 400, kMalformed + "x: invalid number at line 1 column 8"},
      {R"({"x":1e})", 400, kMalformed + "x: invalid number at line 1 column 8"},
      {"{\"refresh_token\":\"\xFF\"}", 400, kMalformed + "refresh_token: invalid unicode code point at line 1 column 20"},
      {"{\"refresh_token\":\"a\tb\"}", 400,
       kMalformed + "refresh_token: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 20"},
      {R"({"refresh_token":"\uDC00"})", 400,
       kMalformed + "refresh_token: lone leading surrogate in hex escape at line 1 column 24"},
      {R"({"refresh_token":"\uD800\u0041"})", 400,
       kMalformed + "refresh_token: lone leading surrogate in hex escape at line 1 column 30"},
      {R"({"refresh_token":"\uD800x"})", 400,
       kMalformed + "refresh_token: unexpected end of hex escape at line 1 column 25"},
      // a malformed key still fails inside an unknown key's value, with that key as path
      {R"({"x":{"a" 1}})", 400, kMalformed + "x: expected `:` at line 1 column 11"},
      {R"({"x":{1:2}})", 400, kMalformed + "x: key must be a string at line 1 column 7"},
  };
  run_cases(std::begin(cases), std::end(cases), read_refresh);
}

// 1e400 is larger than a double can hold. The position is the last digit of the number: 45 bytes
// lead up to it and it has 5, which gives column 50.
TEST(BodySyntax, NumberOutOfRangeOnlyWhereANumberIsRead) {
  Outcome o = read_outcome<api::CreateEmployeeBody>(R"({"password":"p","full_name":"f","kpi_target":1e400})");
  EXPECT_EQ(o.status, 400);
  EXPECT_EQ(o.text, kMalformed + "kpi_target: number out of range at line 1 column 50");
  // a skipped value is only checked for its form
  EXPECT_EQ(read_refresh(R"({"refresh_token":"t","x":1e400})").status, 200);
}

// Skipping an unknown value must not use a stack frame for each bracket, or a million levels could
// exhaust the stack. The depth limit that read_body_value keeps does not apply here.
TEST(BodyNesting, UnknownValuesAreSkippedAtAnyDepth) {
  const std::size_t depth = 1'000'000;
  std::string body = R"({"refresh_token":"t","x":)";
  body.append(depth, '[');
  body.append(depth, ']');
  body += '}';
  EXPECT_EQ(read_refresh(body).status, 200);

  std::string unclosed = R"({"x":)";
  unclosed.append(depth, '[');
  Outcome o = read_refresh(unclosed);
  EXPECT_EQ(o.status, 400);
  // The 5 is the length of the text before the first bracket, so the column is the last byte of
  // the body.
  EXPECT_EQ(o.text, kMalformed + "x: EOF while parsing a list at line 1 column " + std::to_string(depth + 5));
}

TEST(BodyNesting, ValuesNest127LevelsDeep) {
  auto nested = [](std::size_t levels) {
    std::string s(levels, '[');
    s.append(levels, ']');
    return s;
  };
  // 127 levels are the deepest that may be read; the next test body is one level deeper.
  EXPECT_NO_THROW(read_body_value(json_request(nested(127))));
  std::string path;  // the 128th bracket is element 0 of the 127th array
  for (int i = 0; i < 127; ++i) path += "[0]";
  // The reader stops at the bracket that goes too deep, so the column equals the level, 128, and
  // what follows that bracket has no effect on the message.
  const std::string refused = kMalformed + path + ": recursion limit exceeded at line 1 column 128";
  try {
    read_body_value(json_request(nested(128)));
    // Reached only when nothing was thrown; FAIL also leaves the test at once.
    FAIL() << "128 levels were read";
  } catch (const http::Rejection& r) {
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.text, refused);
  }
  // a million open brackets end the same way, without exhausting the stack
  try {
    read_body_value(json_request(std::string(1'000'000, '[')));
    FAIL();
  } catch (const http::Rejection& r) {
    EXPECT_EQ(r.text, refused);
  }
}

// A repeated key is no error here, unlike in a record, where it gives 422. The later -2 replaces
// 1, and the text written back has a before b although b came first in the input. A bare number is
// a complete body too.
TEST(BodyValue, ReadsAnyValueWithTheLastOfRepeatedKeys) {
  Value v = read_body_value(json_request(R"({"b":1,"a":[true,null],"b":-2} )"));
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(write(v), R"({"a":[true,null],"b":-2})");
  EXPECT_EQ(write(read_body_value(json_request("5"))), "5");

  try {
    read_body_value(json_request(R"({"a":1} trailing)"));
    FAIL();
  } catch (const http::Rejection& r) {
    // The object ends at column 7 and a space follows, so the first stray letter is at 9.
    EXPECT_EQ(r.text, kMalformed + "trailing characters at line 1 column 9");
  }
  try {
    read_body_value(json_request(R"({"a":[1,2,x]})"));
    FAIL();
  } catch (const http::Rejection& r) {
    // Unlike in a skipped value, the path includes the index: x is the third element, hence a[2],
    // and the eleventh byte.
    EXPECT_EQ(r.text, kMalformed + "a[2]: expected value at line 1 column 11");
  }
  // The body is valid here, so the 415 can come only from the header: this reader checks the
  // content type as well.
  try {
    read_body_value(json_request("{}", "text/plain"));
    FAIL();
  } catch (const http::Rejection& r) {
    EXPECT_EQ(r.status, 415);
  }
}

// The rejections that would otherwise be 415, 422, 400 and 413 all turn into an empty result and
// none is thrown, so a caller cannot tell a missing body from a broken one.
TEST(BodyOptional, AnyRejectionGivesNoRecord) {
  EXPECT_FALSE(read_optional_body<RefreshRequest>(json_request("", std::nullopt)));
  EXPECT_FALSE(read_optional_body<RefreshRequest>(json_request("token", "text/plain")));
  // Sound JSON without the required token also counts as no record.
  EXPECT_FALSE(read_optional_body<RefreshRequest>(json_request("{}")));
  EXPECT_FALSE(read_optional_body<RefreshRequest>(json_request("{")));
  http::Request over = json_request(kValidRefresh);
  over.body_over_limit = true;
  EXPECT_FALSE(read_optional_body<RefreshRequest>(over));

  auto rec = read_optional_body<RefreshRequest>(json_request(kValidRefresh));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->refresh_token, "t");
  // An empty object is enough for this type, so the result holds a record. That differs from no
  // record, and callers can tell the two apart.
  EXPECT_TRUE(read_optional_body<api::ResetPasswordBody>(json_request("{}")));
}

}  // namespace
}  // namespace korvani::json::testing::body_frame_test
