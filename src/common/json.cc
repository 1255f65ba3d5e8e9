#include "common/json.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include "common/large_buffer.h"
#include "common/strings.h"
#include "common/utf8.h"

namespace plovex::json {
namespace {

// nlohmann writes every string with its own escapes; the HTML-sensitive
// characters and the two line separators are escaped afterwards. Outside string
// literals a JSON text holds none of these bytes, so a byte-level pass is exact.
std::string EscapeHtml(const std::string& dumped) {
  std::string out;
  out.reserve(dumped.size() + dumped.size() / 16);
  for (size_t i = 0; i < dumped.size(); ++i) {
    char c = dumped[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        continue;
      case '>':
        out += "\\u003e";
        continue;
      case '&':
        out += "\\u0026";
        continue;
      default:
        break;
    }
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < dumped.size() &&
        static_cast<unsigned char>(dumped[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(dumped[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(dumped[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(dumped[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

std::string Dump(const Value& v, int indent) {
  try {
    return EscapeHtml(v.dump(indent, ' ', false, Value::error_handler_t::replace));
  } catch (const std::exception&) {
    // Only reachable through values nlohmann cannot write at all; keep the
    // encoder total.
    return "null";
  }
}

const char* TypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return "string";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::null:
      return "null";
    default:
      return "value";
  }
}

Status TypeError(const Value& v, std::string_view key, std::string_view want) {
  std::string text = "json: cannot unmarshal ";
  text += TypeName(v);
  if (v.is_number()) {
    text += " ";
    text += v.dump();
  }
  text += " into field ";
  text += Quote(key);
  text += " of type ";
  text += want;
  return Status::Error(std::move(text), Code::kInvalidArgument);
}

// The member `key` of `obj`, or null when absent / null / `obj` is no object.
const Value* Find(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Strips nlohmann's "[json.exception.parse_error.101] " tag.
std::string ParserText(const std::exception& e) {
  std::string text = e.what();
  if (HasPrefix(text, "[json.exception.")) {
    size_t close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  // The parser quotes the whole token it was reading, which can be the whole input:
  // keep its end only.
  constexpr size_t kMaxExcerpt = 40;
  constexpr std::string_view kLastRead = "; last read: '";
  size_t at = text.find(kLastRead);
  if (at != std::string::npos && text.back() == '\'') {
    size_t start = at + kLastRead.size();
    size_t len = text.size() - 1 - start;
    if (len > kMaxExcerpt) {
      size_t keep = text.size() - 1 - (kMaxExcerpt - 3);
      // Never start inside a UTF-8 sequence.
      while (keep < text.size() - 1 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) {
        ++keep;
      }
      text = text.substr(0, start) + "..." + text.substr(keep);
    }
  }
  return text;
}

// Builds the document from the parser's events.
class DomBuilder : public Sax {
 public:
  explicit DomBuilder(Value* root) : root_(root) {}

  bool null() override { return Put(nullptr) != nullptr; }
  bool boolean(bool v) override { return Put(v) != nullptr; }
  bool number_integer(number_integer_t v) override { return Put(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return Put(v) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override { return Put(v) != nullptr; }
  bool string(string_t& v) override { return Put(std::move(v)) != nullptr; }
  bool binary(binary_t& v) override { return Put(Value::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) override {
    stack_.push_back(Put(Value::object()));
    return true;
  }
  bool key(string_t& k) override {
    member_ = &(*stack_.back())[k];
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    stack_.push_back(Put(Value::array()));
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const Value::exception&) override {
    return false;  // reported by the Limiter in front of this builder
  }

 private:
  // Places `v` where the parser is and returns its address.
  Value* Put(Value&& v) {
    if (stack_.empty()) {
      *root_ = std::move(v);
      return root_;
    }
    Value* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    *member_ = std::move(v);
    return member_;
  }

  Value* root_;
  std::vector<Value*> stack_;
  Value* member_ = nullptr;
};

// A long plain string of the input (no escape, no control character): its content,
// and which string of the input it is (keys and values counted in textual order).
struct LongString {
  size_t index;
  std::string_view content;
};

// Strings at least this long are not run through the parser's lexer, which copies
// them one character at a time (a print job's payload is tens of MiB).
constexpr size_t kLongString = 4096;

// Finds the long plain strings of `text` and returns it with their contents left out
// ("" in their place), or nothing to elide. The parser then sees the same tokens in
// the same order, so it accepts or refuses the shortened text as it would the whole.
std::vector<LongString> ElideLongStrings(std::string_view text, std::string* shortened) {
  std::vector<LongString> found;
  const char* p = text.data();
  const size_t n = text.size();
  size_t index = 0;
  size_t copied = 0;  // text before this offset is in *shortened already
  size_t i = 0;
  while (i < n) {
    const void* quote = std::memchr(p + i, '"', n - i);
    if (quote == nullptr) break;
    const size_t start = static_cast<const char*>(quote) - p + 1;
    size_t j = start;
    bool plain = true;
    for (; j < n; ++j) {
      const auto c = static_cast<unsigned char>(p[j]);
      if (c == '"') break;
      if (c == '\\') {
        plain = false;
        ++j;
      } else if (c < 0x20) {
        plain = false;
      }
    }
    if (j >= n) break;  // not terminated: the parser reports it
    if (plain && j - start >= kLongString) {
      shortened->append(p + copied, start - copied);
      found.push_back(LongString{index, text.substr(start, j - start)});
      copied = j;
    }
    ++index;
    i = j + 1;
  }
  if (!found.empty()) shortened->append(p + copied, n - copied);
  return found;
}

// Accepts every event: a parse that only looks for the parser's error text.
class Ignore : public Sax {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const Value::exception&) override {
    return false;
  }
};

// Stands between the parser and a handler: enforces the depth limit, puts the long
// strings left out of the parser's text back (each copied once, for the handler to
// keep or move), and keeps the parser's error text instead of throwing.
class Limiter : public Sax {
 public:
  explicit Limiter(Sax* inner, const std::vector<LongString>* long_strings = nullptr)
      : inner_(inner), long_strings_(long_strings) {}

  bool null() override { return Pass(inner_->null()); }
  bool boolean(bool v) override { return Pass(inner_->boolean(v)); }
  bool number_integer(number_integer_t v) override { return Pass(inner_->number_integer(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Pass(inner_->number_unsigned(v)); }
  bool number_float(number_float_t v, const string_t& s) override {
    return Pass(inner_->number_float(v, s));
  }
  bool string(string_t& v) override { return Pass(inner_->string(Restore(v, true))); }
  bool binary(binary_t& v) override { return Pass(inner_->binary(v)); }
  bool start_object(std::size_t n) override { return Enter() && Pass(inner_->start_object(n)); }
  bool key(string_t& k) override { return Pass(inner_->key(Restore(k, false))); }
  bool end_object() override {
    --depth_;
    return Pass(inner_->end_object());
  }
  bool start_array(std::size_t n) override { return Enter() && Pass(inner_->start_array(n)); }
  bool end_array() override {
    --depth_;
    return Pass(inner_->end_array());
  }
  bool parse_error(std::size_t, const std::string&, const Value::exception& e) override {
    error_ = ParserText(e);
    parser_failed_ = true;
    return false;
  }

  const std::string& error() const { return error_; }
  // True when the parse failed on the text, not by the depth limit or the handler.
  bool parser_failed() const { return parser_failed_; }

 private:
  // `value`: a string value, which the handler may decline (keys are always made).
  string_t& Restore(string_t& v, bool value) {
    if (long_strings_ != nullptr && next_long_ < long_strings_->size() &&
        (*long_strings_)[next_long_].index == strings_seen_) {
      const std::string_view content = (*long_strings_)[next_long_].content;
      v.clear();
      if (!value || inner_->TakeLongString(content.size())) {
        ReserveLarge(&v, content.size());
        v.assign(content);
      }
      ++next_long_;
    }
    ++strings_seen_;
    return v;
  }
  bool Enter() {
    if (++depth_ <= kMaxDepth) return true;
    error_ = "json: exceeded max depth";
    return false;
  }
  bool Pass(bool go_on) {
    if (!go_on && error_.empty()) error_ = "json: stopped by the reader";
    return go_on;
  }

  Sax* inner_;
  const std::vector<LongString>* long_strings_;
  size_t next_long_ = 0;
  size_t strings_seen_ = 0;
  int depth_ = 0;
  bool parser_failed_ = false;
  std::string error_;
};

enum class Rest { kMustBeBlank, kIgnored };

// The one parser call. Invalid UTF-8 is replaced first; print jobs carry bodies of
// tens of MiB, so the text is copied only when it must change.
Status ParseWith(std::string_view input, Rest rest, Sax* handler) {
  std::string cleaned;
  std::string_view text = input;
  if (!utf8::IsValid(input)) {
    cleaned = utf8::ToValid(input);
    text = cleaned;
  }
  std::string shortened;
  const std::vector<LongString> long_strings = ElideLongStrings(text, &shortened);
  const std::string_view parsed = long_strings.empty() ? text : std::string_view(shortened);
  const bool strict = rest == Rest::kMustBeBlank;
  Limiter limiter(handler, &long_strings);
  bool ok = false;
  try {
    ok = Value::sax_parse(parsed.begin(), parsed.end(), &limiter, Value::input_format_t::json,
                          strict);
  } catch (const std::exception& e) {
    return Status::Error(ParserText(e), Code::kInvalidArgument);
  }
  if (ok) return Status::OK();
  if (limiter.parser_failed() && !long_strings.empty()) {
    // The parser's text names positions and excerpts of what it read: take it from
    // the whole input.
    Ignore ignore;
    Limiter whole(&ignore);
    try {
      Value::sax_parse(text.begin(), text.end(), &whole, Value::input_format_t::json, strict);
    } catch (const std::exception& e) {
      return Status::Error(ParserText(e), Code::kInvalidArgument);
    }
    if (!whole.error().empty()) return Status::Error(whole.error(), Code::kInvalidArgument);
  }
  return Status::Error(limiter.error(), Code::kInvalidArgument);
}

// Builds the document like DomBuilder, except for the elements of the top-level array
// member `key`, which are built one at a time and handed over (or only counted).
class MemberStreamer : public Sax {
 public:
  MemberStreamer(Value* root, std::string_view key, const ElementFn& each, const KeepStringFn& keep)
      : root_builder_(root), key_(key), each_(each), keep_(keep) {}

  bool TakeLongString(std::size_t bytes) override {
    if (!in_array_ || depth_ < 2) return true;
    // An element that is only counted needs none of its texts.
    if (!element_builder_) return false;
    // Inside an element its members are at depth 3 (the document, the array, the element).
    return !keep_ || depth_ < 3 || keep_(depth_ - 2, member_key_, bytes);
  }

  int64_t skipped() const { return skipped_; }

  bool null() override {
    return Scalar([](Sax* s) { return s->null(); });
  }
  bool boolean(bool v) override {
    return Scalar([v](Sax* s) { return s->boolean(v); });
  }
  bool number_integer(number_integer_t v) override {
    return Scalar([v](Sax* s) { return s->number_integer(v); });
  }
  bool number_unsigned(number_unsigned_t v) override {
    return Scalar([v](Sax* s) { return s->number_unsigned(v); });
  }
  bool number_float(number_float_t v, const string_t& text) override {
    return Scalar([v, &text](Sax* s) { return s->number_float(v, text); });
  }
  bool string(string_t& v) override {
    return Scalar([&v](Sax* s) { return s->string(v); });
  }
  bool binary(binary_t& v) override {
    return Scalar([&v](Sax* s) { return s->binary(v); });
  }
  bool key(string_t& k) override {
    if (depth_ == 1) at_key_ = k == key_;
    if (in_array_ && depth_ >= 3) member_key_ = k;
    Sax* to = Target();
    return to == nullptr || to->key(k);
  }
  bool start_object(std::size_t n) override {
    return Open([n](Sax* s) { return s->start_object(n); });
  }
  bool start_array(std::size_t n) override {
    if (depth_ == 1 && at_key_ && !in_array_) {
      in_array_ = true;
      ++depth_;
      return root_builder_.start_array(n);  // the member, left empty
    }
    return Open([n](Sax* s) { return s->start_array(n); });
  }
  bool end_object() override {
    return Close([](Sax* s) { return s->end_object(); });
  }
  bool end_array() override {
    if (in_array_ && depth_ == 2) {
      in_array_ = false;
      --depth_;
      return root_builder_.end_array();
    }
    return Close([](Sax* s) { return s->end_array(); });
  }
  bool parse_error(std::size_t, const std::string&, const Value::exception&) override {
    return false;  // reported by the Limiter in front
  }

 private:
  // Where the next event goes: the root's builder, the element's, or nowhere (an
  // element being skipped).
  Sax* Target() {
    if (!in_array_ || depth_ < 2) return &root_builder_;
    if (depth_ == 2) return nullptr;  // between elements: only their starts come here
    return element_builder_ ? &*element_builder_ : nullptr;
  }

  // An element starts at depth 2 of the streamed array.
  void BeginElement() {
    if (done_) {
      ++skipped_;
      return;
    }
    element_ = Value();
    element_builder_.emplace(&element_);
  }

  bool EndElement() {
    if (element_builder_) {
      element_builder_.reset();
      if (!each_(element_)) done_ = true;
      element_ = Value();
    }
    return true;
  }

  template <typename Fn>
  bool Scalar(Fn event) {
    if (in_array_ && depth_ == 2) {
      BeginElement();
      bool ok = !element_builder_ || event(&*element_builder_);
      return ok && EndElement();
    }
    Sax* to = Target();
    return to == nullptr || event(to);
  }

  template <typename Fn>
  bool Open(Fn event) {
    if (in_array_ && depth_ == 2) BeginElement();
    Sax* to = Target();
    ++depth_;
    if (in_array_ && depth_ == 3) to = element_builder_ ? &*element_builder_ : nullptr;
    return to == nullptr || event(to);
  }

  template <typename Fn>
  bool Close(Fn event) {
    --depth_;
    Sax* to = depth_ >= 2 && in_array_ ? (element_builder_ ? &*element_builder_ : nullptr)
                                       : &root_builder_;
    if (to != nullptr && !event(to)) return false;
    return in_array_ && depth_ == 2 ? EndElement() : true;
  }

  DomBuilder root_builder_;
  const std::string_view key_;
  const ElementFn& each_;
  const KeepStringFn& keep_;
  std::string member_key_;  // the last key inside the element being built
  int depth_ = 0;           // containers open around the next event
  bool at_key_ = false;     // the last key of the top-level object was `key_`
  bool in_array_ = false;   // inside the streamed array (its elements are at depth 2)
  bool done_ = false;       // `each_` asked for no more elements
  int64_t skipped_ = 0;
  Value element_;
  std::optional<DomBuilder> element_builder_;
};

Result<Value> ParseText(std::string_view input, Rest rest) {
  Value v;
  DomBuilder builder(&v);
  if (Status s = ParseWith(input, rest, &builder); !s.ok()) return s;
  return v;
}

bool Blank(std::string_view body) {
  return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

Status EndOfInput() {
  return Status::Error("unexpected end of JSON input", Code::kInvalidArgument);
}

}  // namespace

std::string EncodeBody(const Value& v) { return Dump(v, -1) + "\n"; }

std::string EncodeFile(const Value& v) { return Dump(v, 2); }

Value SortKeys(const Value& v) {
  if (v.is_object()) {
    std::vector<std::string> keys;
    keys.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    Value out = Value::object();
    for (const auto& k : keys) out[k] = SortKeys(v.at(k));
    return out;
  }
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& item : v) out.push_back(SortKeys(item));
    return out;
  }
  return v;
}

Result<Value> Parse(std::string_view text) { return ParseText(text, Rest::kMustBeBlank); }

Result<Value> ParseStreamingMember(std::string_view text, std::string_view key,
                                   const ElementFn& each, int64_t* skipped,
                                   const KeepStringFn& keep) {
  Value v;
  MemberStreamer streamer(&v, key, each, keep);
  if (Status s = ParseWith(text, Rest::kMustBeBlank, &streamer); !s.ok()) return s;
  if (skipped != nullptr) *skipped = streamer.skipped();
  return v;
}

Result<Value> DecodeBody(std::string_view body) {
  if (Blank(body)) return EndOfInput();
  return ParseText(body, Rest::kIgnored);
}

Status ParseEvents(std::string_view body, Sax* handler) {
  if (Blank(body)) return EndOfInput();
  return ParseWith(body, Rest::kIgnored, handler);
}

Status ParseDocumentEvents(std::string_view text, Sax* handler) {
  return ParseWith(text, Rest::kMustBeBlank, handler);
}

Result<Value> DecodeObject(std::string_view body) {
  Result<Value> v = DecodeBody(body);
  if (v.ok() && !v->is_object()) {
    return Status::Error(std::string("json: cannot unmarshal ") + TypeName(*v) + " into an object",
                         Code::kInvalidArgument);
  }
  return v;
}

Status ReadString(const Value& v, std::string_view key, std::string* out) {
  if (v.is_null()) return Status::OK();
  if (!v.is_string()) return TypeError(v, key, "string");
  *out = v.get<std::string>();
  return Status::OK();
}

Status ReadInt(const Value& v, std::string_view key, int64_t* out) {
  switch (v.type()) {
    case Value::value_t::null:
      return Status::OK();
    case Value::value_t::number_integer:
      *out = v.get<int64_t>();
      return Status::OK();
    case Value::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) break;
      *out = static_cast<int64_t>(u);
      return Status::OK();
    }
    case Value::value_t::number_float: {
      double d = v.get<double>();
      // [-2^63, 2^63): both bounds are exact doubles.
      if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 ||
          d >= 9223372036854775808.0) {
        break;
      }
      *out = static_cast<int64_t>(d);
      return Status::OK();
    }
    default:
      break;
  }
  return TypeError(v, key, "int64");
}

Status ReadBool(const Value& v, std::string_view key, bool* out) {
  if (v.is_null()) return Status::OK();
  if (!v.is_boolean()) return TypeError(v, key, "bool");
  *out = v.get<bool>();
  return Status::OK();
}

Status ReadStringList(const Value& v, std::string_view key, std::vector<std::string>* out) {
  if (v.is_null()) return Status::OK();
  if (!v.is_array()) return TypeError(v, key, "[]string");
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const auto& item : v) {
    list.emplace_back();  // null leaves the element at its zero value
    if (Status s = ReadString(item, key, &list.back()); !s.ok()) return s;
  }
  *out = std::move(list);
  return Status::OK();
}

Status GetString(const Value& obj, std::string_view key, std::string* out) {
  const Value* v = Find(obj, key);
  return v == nullptr ? Status::OK() : ReadString(*v, key, out);
}

Status GetInt(const Value& obj, std::string_view key, int64_t* out) {
  const Value* v = Find(obj, key);
  return v == nullptr ? Status::OK() : ReadInt(*v, key, out);
}

Status GetBool(const Value& obj, std::string_view key, bool* out) {
  const Value* v = Find(obj, key);
  return v == nullptr ? Status::OK() : ReadBool(*v, key, out);
}

Status GetObject(const Value& obj, std::string_view key, Value* out) {
  const Value* v = Find(obj, key);
  if (v == nullptr) return Status::OK();
  if (!v->is_object()) return TypeError(*v, key, "map[string]interface {}");
  *out = *v;
  return Status::OK();
}

Status GetObjectList(const Value& obj, std::string_view key, Value* out) {
  const Value* v = Find(obj, key);
  if (v == nullptr) return Status::OK();
  if (!v->is_array()) return TypeError(*v, key, "[]map[string]interface {}");
  for (const auto& item : *v) {
    if (!item.is_null() && !item.is_object()) {
      return TypeError(item, key, "map[string]interface {}");
    }
  }
  *out = *v;
  return Status::OK();
}

Status GetStringList(const Value& obj, std::string_view key, std::vector<std::string>* out) {
  const Value* v = Find(obj, key);
  return v == nullptr ? Status::OK() : ReadStringList(*v, key, out);
}

bool Has(const Value& obj, std::string_view key) { return Find(obj, key) != nullptr; }

}  // namespace plovex::json
