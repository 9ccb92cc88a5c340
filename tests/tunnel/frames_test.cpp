/*
 * Checks the text formats of the relay tunnel: base64, the request, response and welcome frames,
 * the mapping of relayed methods, and the relay's address. Many of the tests walk a table in which
 * each case carries its expected result. The two request readers are tied together:
 * read_ws_request() is checked against frame_cases(), and WsRequestReader, which takes the text in
 * parts, is then checked against read_ws_request() on the same cases and more. A change to what
 * makes a request readable therefore starts in that table.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/tunnel/forward.h"
#include "server/tunnel/frames.h"
#include "server/tunnel/relay_address.h"

namespace korvani::tunnel {
namespace {

TEST(Base64, EncodesWithPaddingAndDecodesBack) {
  struct Case {
    std::string bytes, text;
  };
  // The cases cover each remainder of a length divided by three: "a" ends in two padding signs,
  // "ab" in one, "abc" in none. The length given with "\x00\xff\xfe" keeps the zero byte, which
  // would otherwise end the string.
  const Case cases[] = {
      {"", ""},         {"a", "YQ=="},       {"ab", "YWI="},  {"abc", "YWJj"},
      {"abcd", "YWJjZA=="}, {std::string("\x00\xff\xfe", 3), "AP/+"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  }
  std::string all;
  for (int i = 0; i < 256 * 3; ++i) all += static_cast<char>(i * 7);
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Base64, StrictReadingRefusesEveryLooseForm) {
  // Decoding is strict, so that a value has one text only. In "YR==" the R is 17, binary 010001,
  // and its last four bits belong to no byte; in "YWJ=" the J is 9, 001001, with two such bits.
  // Dropping them would give "a" and "ab" a second spelling.
  for (const char* text : {"YQ", "YQ=", "YWI", "YQ===", "YWJj=", "Y===", "====", "YQ==YQ==", "YW=j", "YWJ\nj",
                           "YWJj\n", " YWJj", "YW Jj", "YWJ-", "YWJ_", "YR==", "YWJ=", "YWK=", "Y\0Jj", "YWJj===="}) {
    EXPECT_FALSE(base64_decode(text).has_value()) << text;
  }
  // The bits after the last byte must be zero: "YR==" and "YWJ=" carry stray bits.
  EXPECT_EQ(base64_decode("YQ=="), "a");
  EXPECT_EQ(base64_decode("YWI="), "ab");
}

struct FrameCase {
  const char* name;
  std::string text;
  bool readable;
};

// Relayed request texts and whether they are readable.
const std::vector<FrameCase>& frame_cases() {
  // Built on the first call and shared by the tests below. The cases pin down that a known key
  // which is missing, repeated or of the wrong type spoils the text, while key order is free and
  // unknown keys may come, even twice. Names repeated inside a nested value do not matter, and
  // only whitespace may surround the object.
  static const std::vector<FrameCase> cases = {
      {"empty body", R"({"id":"a","method":"GET","uri":"/","headers":[],"body":""})", true},
      {"keys in another order, whitespace around",
       " \n{\"body\":\"\",\"headers\":[],\"uri\":\"/\",\"method\":\"GET\",\"id\":\"a\"}\t ", true},
      {"an extra key", R"({"id":"a","method":"GET","uri":"/","headers":[],"body":"","v":2})", true},
      {"an unknown key twice", R"({"id":"a","method":"GET","uri":"/","headers":[],"body":"","v":1,"v":2})", true},
      {"id twice", R"({"id":"a","id":"b","method":"GET","uri":"/","headers":[],"body":""})", false},
      {"body twice", R"({"id":"a","method":"GET","uri":"/","headers":[],"body":"","body":""})", false},
      {"no headers", R"({"id":"a","method":"GET","uri":"/","body":""})", false},
      {"no id", R"({"method":"GET","uri":"/","headers":[],"body":""})", false},
      {"id a number", R"({"id":1,"method":"GET","uri":"/","headers":[],"body":""})", false},
      {"header of three strings", R"({"id":"a","method":"GET","uri":"/","headers":[["a","b","c"]],"body":""})", false},
      {"header of one string", R"({"id":"a","method":"GET","uri":"/","headers":[["a"]],"body":""})", false},
      {"header value a number", R"({"id":"a","method":"GET","uri":"/","headers":[["a",1]],"body":""})", false},
      {"headers an object", R"({"id":"a","method":"GET","uri":"/","headers":{},"body":""})", false},
      {"body without padding", R"({"id":"a","method":"GET","uri":"/","headers":[],"body":"YQ"})", false},
      {"body with a line break", R"({"id":"a","method":"GET","uri":"/","headers":[],"body":"YW\nJj"})", false},
      {"text after the object", R"({"id":"a","method":"GET","uri":"/","headers":[],"body":""} x)", false},
      {"two objects", R"({"id":"a","method":"GET","uri":"/","headers":[],"body":""}{})", false},
      {"an array", R"([1,2])", false},
      {"not JSON", "hello", false},
      {"a nested id twice is fine",
       R"({"id":"a","method":"GET","uri":"/","headers":[],"body":"","x":{"id":1,"id":2}})", true},
  };
  return cases;
}

TEST(WsRequestReading, AcceptsTheFrameAndRefusesMalformedOnes) {
  const std::string good =
      R"({"id":"r1","method":"GET","uri":"/api/health","headers":[["Host","t1.relay.test"],["Cookie","a=1"],["cookie","b=2"]],"body":"YWJj"})";
  auto request = read_ws_request(good);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->id, "r1");
  EXPECT_EQ(request->method, "GET");
  EXPECT_EQ(request->uri, "/api/health");
  ASSERT_EQ(request->headers.size(), 3u);
  EXPECT_EQ(request->headers[2], (std::pair<std::string, std::string>{"cookie", "b=2"}));
  EXPECT_EQ(request->body, "abc");

  for (const auto& c : frame_cases()) EXPECT_EQ(read_ws_request(c.text).has_value(), c.readable) << c.name;
}

// A request read as its text arrives, in parts of any size, is exactly the one read_ws_request
// reads from the whole text, body and all; the text around the body is what it keeps.
TEST(WsRequestReader, ReadsInPartsWhatTheWholeTextReads) {
  auto with_body = [](const std::string& body) {
    return R"({"id":"a","method":"POST","uri":"/u","headers":[["Content-Length","3"]],"body":")" + body + R"("})";
  };
  std::vector<std::string> texts;
  for (const auto& c : frame_cases()) texts.push_back(c.text);
  for (const char* body : {"YQ", "YQ=", "YQ===", "YWJj=", "Y===", "====", "YQ==YQ==", "YW=j", "YR==", "YWJ=", "YWK=",
                           "YWJj====", "YQ==", "YWI=", "YWJj", "AP/+", "+/8=", ""})
    texts.push_back(with_body(body));
  const std::string escapes[] = {
      R"(AP\/+)",          // an escaped solidus is a solidus
      R"(\u0059WJj)",      // an escaped letter of the alphabet is that letter
      R"(\u00e9WJj)",      // no character beyond ASCII is in the alphabet
      R"(YW\nJj)", R"(YWJj\")", R"(YW\\Jj)", R"(\u005)", R"(\uZZZZYWJj)",
  };
  for (const auto& body : escapes) texts.push_back(with_body(body));
  texts.push_back(R"({"id":"a","method":"GET","uri":"/","headers":[],"b\u006fdy":"YWJj"})");
  texts.push_back(R"({"id":"a","method":"GET","uri":"/","headers":[],"body":5})");
  // Only the outermost body counts: here another lies inside a nested value, and in the next text
  // its name stands inside a header string.
  texts.push_back(R"({"id":"a","method":"GET","uri":"/","headers":[],"x":{"body":"zz"},"body":"YWJj"})");
  texts.push_back(R"({"id":"a","method":"GET","uri":"/","headers":[["body","\"body\":\""]],"body":"YWJj"})");
  texts.push_back(R"({"id":"a","method":"GET","uri":"/","headers":[],"n":-1.5e3,"t":true,"body":"YWJj","z":null})");
  texts.push_back(R"({"id":"a","method":"GET","uri":"/","headers":[],"body":"YWJj","body":"YWJj"})");
  texts.push_back("{\"body\":\"YWJj\" , \"headers\" : [ ] ,\n\"uri\":\"/\",\"method\":\"GET\",\"id\":\"a\"}");
  const std::string minimal = R"({"id":"a","method":"GET","uri":"/","headers":[],"body":"YWJj"})";
  // A whole byte order mark, its first two bytes alone, and a whole one with a space before or
  // after it. What the readers make of these is not fixed here, only that they agree.
  for (const char* start : {"\xEF\xBB\xBF", "\xEF\xBB", " \xEF\xBB\xBF", "\xEF\xBB\xBF "}) texts.push_back(start + minimal);

  for (const auto& text : texts) {
    const auto whole = read_ws_request(text);
    // Parts of 1, 2, 3 and 7 characters cut through escapes, keys and groups of four base64
    // letters; the last size gives the text in one piece.
    for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, text.size()}) {
      SCOPED_TRACE(text + " in parts of " + std::to_string(size));
      WsRequestReader reader;
      std::string body;
      bool readable = true;
      // A refusal ends the feeding. It may come from feed() or only from finish(), and both count
      // as unreadable, since an error such as a missing key shows only at the end.
      for (std::size_t at = 0; readable && at < text.size(); at += size)
        readable = reader.feed(std::string_view(text).substr(at, size), body);
      auto request = readable ? reader.finish() : std::nullopt;
      // Has to end the test on a mismatch, since `whole` is dereferenced below.
      ASSERT_EQ(request.has_value(), whole.has_value());
      if (!request) continue;
      EXPECT_EQ(body, whole->body);
      EXPECT_EQ(request->id, whole->id);
      EXPECT_EQ(request->method, whole->method);
      EXPECT_EQ(request->uri, whole->uri);
      EXPECT_EQ(request->headers, whole->headers);
    }
  }
}

// Once the body began, the keys before it make the request, when they hold every key but the
// body; the text kept around the body is bounded.
TEST(WsRequestReader, TheHeadIsKnownBeforeTheBodyEnds) {
  std::string body;
  WsRequestReader in_order;
  ASSERT_TRUE(in_order.feed(R"({"id":"r","method":"POST","uri":"/x","headers":[["a","b"]],"body":"YWJjZGVm)", body));
  EXPECT_TRUE(in_order.in_body());
  // Two full groups of four have arrived, so all six bytes are out although the closing quote has
  // not come.
  EXPECT_EQ(body, "abcdef");
  auto head = in_order.head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->id, "r");
  EXPECT_EQ(head->uri, "/x");
  EXPECT_EQ(head->headers.size(), 1u);
  EXPECT_EQ(head->body, "");

  WsRequestReader body_first;
  ASSERT_TRUE(body_first.feed(R"({"body":"YWJj)", body));
  EXPECT_TRUE(body_first.in_body());
  EXPECT_FALSE(body_first.head());

  WsRequestReader long_head;
  EXPECT_TRUE(long_head.feed(R"({"id":")", body));
  // Seven characters went in before, so this run takes the text past the limit, and feed() refuses
  // it before any body has begun.
  const std::string run(WsRequestReader::kMaxKeptText, 'i');
  EXPECT_FALSE(long_head.feed(run, body));
  EXPECT_FALSE(long_head.in_body());
}

// The type may be any string, even an empty one, but not a number, and a repeated tunnel_id is
// refused like a missing one. Extra keys do no harm.
TEST(WelcomeReading, AnyTypeIsAcceptedButTheTunnelIdIsRequired) {
  auto welcome = read_welcome(R"({"type":"","tunnel_id":"t1"})");
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->tunnel_id, "t1");
  EXPECT_TRUE(read_welcome(R"({"tunnel_id":"t9","type":"hello","extra":[1]})"));
  EXPECT_FALSE(read_welcome(R"({"type":"welcome"})"));
  EXPECT_FALSE(read_welcome(R"({"type":"welcome","tunnel_id":"a","tunnel_id":"b"})"));
  EXPECT_FALSE(read_welcome(R"({"type":1,"tunnel_id":"a"})"));
}

TEST(WsResponseWriting, IsCompactInItsKeyOrder) {
  WsResponse response{"r\"1", 204, {{"content-type", "text/plain"}, {"x-tab", "a\tb"}}, std::string("\x00\x01", 2)};
  // Compared as exact text, so an added space or another key order fails. The bytes 0x00 and 0x01
  // give the groups 000000, 000000 and 000100, hence "AAE=".
  EXPECT_EQ(write_ws_response(response),
            R"({"id":"r\"1","status":204,"headers":[["content-type","text/plain"],["x-tab","a\tb"]],"body":"AAE="})");
  EXPECT_EQ(write_ws_response({"x", 200, {}, ""}), R"({"id":"x","status":200,"headers":[],"body":""})");
}

TEST(LocalMethod, OnlyTheSevenKnownNamesPassAsThemselves) {
  struct Case {
    const char* relayed;
    const char* sent;
  };
  // Names are matched with their case: "get" gives GET only because GET is the fallback, as "post"
  // shows by giving GET too.
  const Case cases[] = {{"GET", "GET"},       {"POST", "POST"},   {"PUT", "PUT"},         {"DELETE", "DELETE"},
                        {"PATCH", "PATCH"},   {"HEAD", "HEAD"},   {"OPTIONS", "OPTIONS"}, {"get", "GET"},
                        {"post", "GET"},      {"TRACE", "GET"},   {"CONNECT", "GET"},     {"", "GET"}};
  for (const auto& c : cases) EXPECT_EQ(local_method(c.relayed), c.sent) << c.relayed;
}

TEST(RelayUrl, TakesWsAndWssOnly) {
  struct Case {
    const char* url;
    bool ok;
    bool tls = false;
    const char* host = "";
    const char* port = "";
    const char* host_field = "";
    const char* target = "";
  };
  // A port left out becomes 80 for ws and 443 for wss and stays out of host_field. IPv6 brackets
  // are taken off for host but kept in host_field. The query stays in the target, the fragment
  // goes, and no path means "/". Port 0, a port above 65535 and a user name are refused.
  const Case cases[] = {
      {"ws://127.0.0.1:9000/ws/tunnel", true, false, "127.0.0.1", "9000", "127.0.0.1:9000", "/ws/tunnel"},
      {"wss://relay.example/ws/tunnel?x=1#frag", true, true, "relay.example", "443", "relay.example", "/ws/tunnel?x=1"},
      {"WS://h", true, false, "h", "80", "h", "/"},
      {"ws://[::1]:81/a", true, false, "::1", "81", "[::1]:81", "/a"},
      {"", false},
      {"http://127.0.0.1:9000/ws/tunnel", false},
      {"https://relay.example/ws/tunnel", false},
      {"ws://", false},
      {"ws://:80/x", false},
      {"ws://h:0/x", false},
      {"ws://h:99999/x", false},
      {"ws://h:8a/x", false},
      {"ws://user:pw@h/x", false},
      {"relay.example/ws/tunnel", false},
  };
  for (const auto& c : cases) {
    std::string why;
    auto address = parse_relay_url(c.url, why);
    ASSERT_EQ(address.has_value(), c.ok) << c.url;
    if (!address) {
      // A refusal has to come with a reason.
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(address->tls, c.tls) << c.url;
    EXPECT_EQ(address->host, c.host) << c.url;
    EXPECT_EQ(address->port, c.port) << c.url;
    EXPECT_EQ(address->host_field, c.host_field) << c.url;
    EXPECT_EQ(address->target, c.target) << c.url;
  }
}

}  // namespace
}  // namespace korvani::tunnel
