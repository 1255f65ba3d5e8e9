#include "common/json.h"

#include <gtest/gtest.h>

namespace plovex::json {
namespace {

TEST(JsonTest, EncodeEscapesHtmlAndSeparators) {
  Value v = Value::object();
  v["b"] = "<a href=\"x\">&</a>";
  // The literal is split because a hex escape takes in every hex digit that follows: without the
  // break, "\xA9" would run on into the "caf" of the next word.
  v["a"] =
      "line\xE2\x80\xA8para\xE2\x80\xA9"
      "caf\xC3\xA9 \xE2\x82\xAC";
  v["c"] = "tab\tnl\nctl\x01";
  // The members come out as b, a, c, the order of insertion. U+2028 and U+2029 are escaped, while
  // the accented letter and the euro sign stay as UTF-8 bytes.
  EXPECT_EQ(EncodeBody(v),
            "{\"b\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\","
            "\"a\":\"line\\u2028para\\u2029caf\xC3\xA9 \xE2\x82\xAC\","
            "\"c\":\"tab\\tnl\\nctl\\u0001\"}\n");
}

TEST(JsonTest, EncodeReplacesInvalidUtf8) {
  // 0xFF can't occur in UTF-8, so this one byte becomes the three bytes EF BF BD. "b" is a hex
  // digit, hence the separate literal.
  Value v = std::string(
      "a\xFF"
      "b");
  EXPECT_EQ(EncodeBody(v),
            "\"a\xEF\xBF\xBD"
            "b\"\n");
}

TEST(JsonTest, FileLayout) {
  EXPECT_EQ(EncodeFile(Value::object()), "{}");
  EXPECT_EQ(EncodeFile(Value::array()), "[]");
  Value v = Value::object();
  v["id"] = "j<1>";
  v["copies"] = 2;
  v["tags"] = Value::array({"x"});
  v["empty"] = Value::object();
  // Covers both layouts at once: the array with an element is spread over lines, while the empty
  // object stays "{}" even inside an indented document.
  EXPECT_EQ(EncodeFile(v),
            "{\n  \"id\": \"j\\u003c1\\u003e\",\n  \"copies\": 2,\n  \"tags\": [\n    \"x\"\n"
            "  ],\n  \"empty\": {}\n}");
  EXPECT_EQ(EncodeBody(Value::object()), "{}\n");
}

TEST(JsonTest, SortKeysIsByteOrderAndRecursive) {
  Value v = Value::object();
  v["b"] = Value::object({{"z", 1}, {"a", 2}});
  v["B"] = 1;
  v["a"] = Value::array({Value::object({{"y", 1}, {"x", 2}})});
  // Byte order puts "B" (0x42) before "a" (0x61). The object inside the array is sorted as well,
  // which shows that the recursion passes through arrays.
  EXPECT_EQ(EncodeBody(SortKeys(v)),
            "{\"B\":1,\"a\":[{\"x\":2,\"y\":1}],\"b\":{\"a\":2,\"z\":1}}\n");
}

TEST(JsonTest, DecodeErrorQuotesOnlyTheEndOfALongToken) {
  // A string cut short: the parser quotes what it read of it.
  Result<Value> r = DecodeBody("{\"a\":\"" + std::string(100000, 'x') + "yz");
  ASSERT_FALSE(r.ok());
  // The unfinished string has over 100000 characters, so a message that quoted it whole would fail
  // here.
  EXPECT_LT(r.status().message().size(), 200u) << r.status().message().substr(0, 300);
  // What is kept is the end of the token: 35 times "x" plus "yz" make 37 characters, and the three
  // dots bring the quote to 40.
  EXPECT_TRUE(r.status().message().ends_with("; last read: '..." + std::string(35, 'x') + "yz'"))
      << r.status().message();
  Result<Value> short_token = DecodeBody("{\"a\":tru");
  ASSERT_FALSE(short_token.ok());
  EXPECT_TRUE(short_token.status().message().ends_with("; last read: '\"a\":tru'"))
      << short_token.status().message();
}

// Long strings take a faster road past the lexer; what comes out must not change.
TEST(JsonTest, LongStringsDecodeAsAnyOther) {
  const std::string plain(5000, 'A');
  const std::string other(70000, 'b');
  const std::string utf8 =
      std::string(3000, 'c') + "caf\xC3\xA9 \xE2\x82\xAC" + std::string(3000, 'd');
  // With an escape: not elided, decoded by the lexer.
  const std::string escaped_text = std::string(5000, 'e') + "\\n\\u0041" + std::string(10, 'f');
  const std::string escaped = std::string(5000, 'e') + "\nA" + std::string(10, 'f');
  // Puts long strings in each position that matters: as a key, as an array element beside a number
  // and an empty string, inside a nested object, and in the trailing text that DecodeBody must
  // ignore.
  const std::string body = "{\"short\":\"s\",\"" + plain + "\":[\"" + other + "\",1,\"\",\"" +
                           escaped_text + "\"],\"u\":\"" + utf8 + "\",\"n\":{\"x\":\"" + plain +
                           "\"}} trailing \"" + other + "\"";
  Result<Value> r = DecodeBody(body);
  ASSERT_TRUE(r.ok()) << r.status().message();
  Value want = Value::object();
  want["short"] = "s";
  want[plain] = Value::array({other, 1, "", escaped});
  want["u"] = utf8;
  want["n"] = Value::object();
  want["n"]["x"] = plain;
  EXPECT_TRUE(*r == want);
  // Strict parsing refuses the trailing text, as it would with short strings.
  EXPECT_FALSE(Parse(body).ok());
}

TEST(JsonTest, LongStringErrorsNameTheirPlaceInTheWholeText) {
  // The opening {"a":" takes 6 columns, the run of x ends at 5006, the closing quote is 5007, the
  // blank 5008 and the stray "x" 5009, hence 5000 + 9. A count that left out the long string would
  // give a far smaller column.
  const std::string body = "{\"a\":\"" + std::string(5000, 'x') + "\" x}";
  Result<Value> r = DecodeBody(body);
  ASSERT_FALSE(r.ok());
  // The parser counts columns of the whole input: the "x" after the string.
  EXPECT_NE(r.status().message().find("column " + std::to_string(5000 + 9)), std::string::npos)
      << r.status().message();
  // A control character inside a long string is refused as before.
  std::string control = "{\"a\":\"" + std::string(5000, 'x') + "\x01\"}";
  EXPECT_FALSE(DecodeBody(control).ok());
}

TEST(JsonTest, DecodeBodyReadsFirstValue) {
  struct Case {
    std::string body;
    std::string want;  // compact encoding, or "" for an error
  } cases[] = {
      {R"({"a":1} trailing garbage)", "{\"a\":1}\n"},
      {"  [1,2]\n[3]", "[1,2]\n"},
      {"null", "null\n"},
      {"{\"s\":\"a\xFF\"}", "{\"s\":\"a\xEF\xBF\xBD\"}\n"},
      {"", ""},
      {"   \n", ""},
      {"{\"a\":", ""},
      {"nope", ""},
  };
  for (const auto& c : cases) {
    Result<Value> r = DecodeBody(c.body);
    if (c.want.empty()) {
      EXPECT_FALSE(r.ok()) << c.body;
      if (!r.ok()) {
        EXPECT_FALSE(r.status().message().empty());
        // Callers get the parser's text without the library's exception tag, so its absence is
        // checked on each failing body.
        EXPECT_EQ(r.status().message().find("[json.exception"), std::string::npos);
      }
    } else {
      ASSERT_TRUE(r.ok()) << c.body << ": " << r.status().message();
      EXPECT_EQ(EncodeBody(*r), c.want) << c.body;
    }
  }
}

TEST(JsonTest, FieldReaders) {
  // "big" is 2^64 - 1, one past what even the unsigned reading of int64 could hold without
  // wrapping; "f" and "h" differ only in having a fractional part.
  Value obj =
      *DecodeBody(R"({"s":"x","n":null,"i":3,"f":2.0,"h":2.5,"big":18446744073709551615,"neg":-4,)"
                  R"("b":true,"l":["a",null,"c"],"bad":[1]})");
  std::string s = "keep";
  EXPECT_TRUE(GetString(obj, "s", &s).ok());
  EXPECT_EQ(s, "x");
  s = "keep";
  EXPECT_TRUE(GetString(obj, "n", &s).ok());        // null: absent
  EXPECT_TRUE(GetString(obj, "missing", &s).ok());  // missing: absent
  EXPECT_EQ(s, "keep");
  Status wrong = GetString(obj, "i", &s);
  EXPECT_FALSE(wrong.ok());
  // The message names the offending value, the field and the wanted type, and the whole text is
  // compared, so a change of wording breaks this test.
  EXPECT_EQ(wrong.message(), "json: cannot unmarshal number 3 into field \"i\" of type string");

  struct IntCase {
    const char* key;
    bool ok;
    int64_t want;
  } ints[] = {{"i", true, 3},    {"f", true, 2},  {"neg", true, -4}, {"h", false, 0},
              {"big", false, 0}, {"s", false, 0}, {"b", false, 0},   {"n", true, 99}};
  for (const auto& c : ints) {
    // Preset to 99 so that the null member "n" shows it was left alone: its expected value is that
    // same 99. For failing keys the value isn't checked.
    int64_t v = 99;
    Status st = GetInt(obj, c.key, &v);
    EXPECT_EQ(st.ok(), c.ok) << c.key;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.key;
    }
  }

  bool b = false;
  EXPECT_TRUE(GetBool(obj, "b", &b).ok());
  EXPECT_TRUE(b);
  EXPECT_FALSE(GetBool(obj, "s", &b).ok());

  std::vector<std::string> list;
  EXPECT_TRUE(GetStringList(obj, "l", &list).ok());
  // The null between "a" and "c" becomes an empty string instead of being dropped, so positions in
  // the list are kept.
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_FALSE(GetStringList(obj, "bad", &list).ok());
  EXPECT_FALSE(GetStringList(obj, "s", &list).ok());

  EXPECT_TRUE(Has(obj, "s"));
  EXPECT_FALSE(Has(obj, "n"));
  EXPECT_FALSE(Has(obj, "missing"));
  // Not an object: every key is absent.
  for (const Value& v : {Value(), Value::array(), Value("x")}) {
    std::string out = "keep";
    EXPECT_TRUE(GetString(v, "s", &out).ok());
    EXPECT_EQ(out, "keep");
    EXPECT_FALSE(Has(v, "s"));
  }
}

}  // namespace
}  // namespace plovex::json

namespace plovex::json {
namespace {

TEST(JsonTest, NestingDeeperThanTheLimitIsRefusedEarly) {
  // Builds `depth` levels around `inner`. For '{' each level also needs a key: nested(2, '{', '}',
  // "1") gives {"k":{"k":1}}.
  auto nested = [](int depth, char open, char close, std::string_view inner) {
    std::string s;
    for (int i = 0; i < depth; ++i)
      s += open == '{' ? std::string("{\"k\":") : std::string(1, open);
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(kMaxDepth, '[', ']', "1"), true}, {nested(kMaxDepth + 1, '[', ']', "1"), false},
      {nested(kMaxDepth, '{', '}', "1"), true}, {nested(kMaxDepth + 1, '{', '}', "1"), false},
      {std::string(1'000'000, '['), false},  // the attack: refused at level 33
  };
  for (const auto& c : cases) {
    // Both entry points must stop at the same level with the same message, so that neither of them
    // gets round the limit.
    for (auto result : {DecodeBody(c.text), Parse(c.text)}) {
      EXPECT_EQ(result.ok(), c.ok) << c.text.substr(0, 40);
      if (!c.ok) {
        EXPECT_EQ(result.status().message(), "json: exceeded max depth");
      }
    }
  }
  // Siblings do not add up: depth is nesting, not count.
  std::string wide = "[" + std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']');
  // The first sibling already reaches level 32, the outer bracket plus 31 more. Each added one
  // reaches level 4, so a counter that wasn't lowered on closing would soon pass the limit.
  for (int i = 0; i < 100; ++i) wide += ",[[[]]]";
  EXPECT_TRUE(DecodeBody(wide + "]").ok());
}

// Records the events it sees; takes string values over by moving them.
class Recorder : public Sax {
 public:
  bool null() override { return Add("null"); }
  bool boolean(bool v) override { return Add(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return Add(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Add(std::to_string(v)); }
  // Records the number as it was spelled in the input, which avoids any rounding or formatting of
  // the double.
  bool number_float(number_float_t, const string_t& s) override { return Add(s); }
  // Moves the text into `taken` and puts a bare "s" in the event string, which proves that a
  // handler may empty its argument without upsetting the parse.
  bool string(string_t& v) override {
    taken.push_back(std::move(v));
    return Add("s");
  }
  bool binary(binary_t&) override { return Add("bin"); }
  bool start_object(std::size_t) override { return Add("{"); }
  bool key(string_t& k) override { return Add("k:" + k); }
  bool end_object() override { return Add("}"); }
  bool start_array(std::size_t) override { return Add("["); }
  bool end_array() override { return Add("]"); }
  // Returning false ends the parse; the tests read the error from the returned Status, not from
  // this handler.
  bool parse_error(std::size_t, const std::string&, const Value::exception&) override {
    return false;
  }
  // The event is appended before the comparison, so the one that stops the parse is also part of
  // `events`.
  bool Add(std::string e) {
    events += e + " ";
    return e != stop_at;
  }
  std::string events;
  std::vector<std::string> taken;
  std::string stop_at;
};

TEST(JsonTest, ParseEventsFollowsTheBodyRules) {
  Recorder r;
  ASSERT_TRUE(ParseEvents(R"({"a":"xyz","b":[1,null]} trailing)", &r).ok());
  // Nothing is recorded after the closing brace: the word "trailing" is never turned into an event
  // or an error.
  EXPECT_EQ(r.events, "{ k:a s k:b [ 1 null ] } ");
  EXPECT_EQ(r.taken, std::vector<std::string>{"xyz"});

  Recorder empty;
  EXPECT_EQ(ParseEvents("  ", &empty).message(), "unexpected end of JSON input");
  Recorder bad;
  EXPECT_FALSE(ParseEvents("{\"a\":", &bad).ok());
  Recorder deep;
  EXPECT_EQ(ParseEvents(std::string(100, '['), &deep).message(), "json: exceeded max depth");
  Recorder stopping;
  // The parse sees "{", "k:a" and "1", then the handler refuses "k:b" and the member's value is
  // never reached.
  stopping.stop_at = "k:b";
  EXPECT_EQ(ParseEvents(R"({"a":1,"b":2})", &stopping).message(), "json: stopped by the reader");
  // Invalid UTF-8 inside strings arrives replaced.
  Recorder utf;
  ASSERT_TRUE(ParseEvents("[\"a\xff\"]", &utf).ok());
  EXPECT_EQ(utf.taken, std::vector<std::string>{"a\xEF\xBF\xBD"});
}

// The document form: Parse's rules and errors, events as ParseEvents hands them.
TEST(JsonTest, ParseDocumentEventsFollowsTheDocumentRules) {
  Recorder r;
  ASSERT_TRUE(ParseDocumentEvents(" {\"a\":\"xyz\",\"b\":[1,null]}\n", &r).ok());
  EXPECT_EQ(r.events, "{ k:a s k:b [ 1 null ] } ");
  EXPECT_EQ(r.taken, std::vector<std::string>{"xyz"});
  // Covers a word, a second value and a glued letter after a complete document, then empty, blank
  // and truncated text. Parse must fail on each, and both messages must match.
  for (const char* text : {R"({"a":1} trailing)", R"({"a":1} {})", "nullx", "", "  ", "{\"a\":"}) {
    SCOPED_TRACE(text);
    Recorder events;
    Status s = ParseDocumentEvents(text, &events);
    Result<Value> parsed = Parse(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(s.message(), parsed.status().message());
  }
  Recorder deep;
  EXPECT_EQ(ParseDocumentEvents(std::string(100, '['), &deep).message(),
            "json: exceeded max depth");
}

// The streamed member's elements are exactly those Parse builds, handed over in order,
// and the rest of the document is Parse's with the member left empty.
TEST(ParseStreamingMember, SameValuesAsParse) {
  // The name "jobs" is streamed only as an array directly in the top-level object. The other
  // documents nest it deeper, give it an object as its value, use it inside an element, start with
  // an array, or are a plain string.
  const char* docs[] = {
      R"({"a":1,"jobs":[{"id":1,"x":[1,[2,{"y":null}]]},[],3,"s",null,{}],"b":{"jobs":[9]}})",
      R"({"jobs":[],"ok":true})",
      R"({"jobs":{"not":"an array"}})",
      R"({"jobs":[[[1]],{"jobs":[2]}],"jobs2":[1]})",
      R"([{"jobs":[1]}])",
      R"("jobs")",
      R"({})",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    Result<Value> whole = Parse(doc);
    ASSERT_TRUE(whole.ok());
    std::vector<Value> seen;
    // Starts at -1 so that the later check for 0 proves the function wrote the count even when
    // nothing was skipped.
    int64_t skipped = -1;
    Result<Value> rest = ParseStreamingMember(
        doc, "jobs",
        [&](Value& element) {
          seen.push_back(std::move(element));
          return true;
        },
        &skipped);
    ASSERT_TRUE(rest.ok()) << rest.status().message();
    EXPECT_EQ(skipped, 0);
    // Derives the expected result from Parse: the elements are lifted out into their own list and
    // the member is left as an empty array in its old place.
    Value expected = *whole;
    std::vector<Value> elements;
    if (expected.is_object() && expected.contains("jobs") && expected["jobs"].is_array()) {
      elements.assign(expected["jobs"].begin(), expected["jobs"].end());
      expected["jobs"] = Value::array();
    }
    EXPECT_EQ(*rest, expected);
    EXPECT_EQ(seen, elements);
  }
}

TEST(ParseStreamingMember, StopsBuildingButKeepsReading) {
  int calls = 0;
  int64_t skipped = 0;
  // Returns true for the first element and false for the second, so two are handed over and the
  // other three of the five are counted as skipped.
  auto first_two = [&](Value&) { return ++calls < 2; };
  Result<Value> rest = ParseStreamingMember(R"({"jobs":[{"a":1},2,[3],{"b":[4]},5],"ok":true})",
                                            "jobs", first_two, &skipped);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(skipped, 3);
  // A member that follows the streamed array must still be built after the callback has refused
  // more elements.
  EXPECT_EQ((*rest)["ok"], true);
  // A syntax error after the last element taken is still an error, and so is text
  // after the document.
  EXPECT_FALSE(ParseStreamingMember(R"({"jobs":[1,2,{"x":]})", "jobs", first_two).ok());
  // The array is empty, so the callback plays no part here: the error comes from the text after
  // the document.
  EXPECT_FALSE(ParseStreamingMember(R"({"jobs":[]} x)", "jobs", first_two).ok());
}

// A long text the caller declines is never made: the element holds an empty text in
// its place; the caller is asked with the member's key and depth, and only inside
// elements it builds.
TEST(ParseStreamingMember, DeclinedLongTextsAreLeftEmpty) {
  const std::string big(8192, 'x');
  const std::string text = R"({"top":")" + big + R"(","jobs":[{"id":")" + big +
                           R"(","payload":{"id":")" + big + R"(","keep":")" + big +
                           R"("}},{"id":")" + big + R"("}]})";
  std::vector<std::string> asked;
  auto keep = [&](int depth, std::string_view key, size_t bytes) {
    asked.push_back(std::to_string(depth) + " " + std::string(key) + " " + std::to_string(bytes));
    return key != "id" || depth != 2;
  };
  std::vector<Value> built;
  auto first = [&](Value& element) {
    built.push_back(std::move(element));
    return false;  // the second element is only counted
  };
  int64_t skipped = 0;
  Result<Value> rest = ParseStreamingMember(text, "jobs", first, &skipped, keep);
  ASSERT_TRUE(rest.ok()) << rest.status().message();
  EXPECT_EQ(skipped, 1);
  EXPECT_EQ((*rest)["top"], big);  // outside the elements nothing is asked
  EXPECT_EQ(asked, (std::vector<std::string>{"1 id 8192", "2 id 8192", "2 keep 8192"}));
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0]["id"], big);
  EXPECT_EQ(built[0]["payload"]["id"], "");
  EXPECT_EQ(built[0]["payload"]["keep"], big);
}

}  // namespace
}  // namespace plovex::json
