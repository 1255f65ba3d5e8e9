#pragma once
// The one JSON encoder and request-body reader of the program.
//
// Encoding rules (the same for API bodies and data files):
// - Records are built as json::Value (an insertion-ordered object) with members in
//   their declared order; objects built from maps must be filled in ascending byte
//   order of their keys (iterate a std::map<std::string, ...>, or call SortKeys).
// - "<", ">", "&", U+2028 and U+2029 are written as \u003c, \u003e, \u0026, \u2028
//   and \u2029; other text is written as UTF-8; invalid UTF-8 becomes U+FFFD.
// - EncodeBody: compact, followed by exactly one "\n" (every API answer).
// - EncodeFile: indented by two spaces, "{}" / "[]" when empty, no final newline
//   (config.json, jobs.json).
//
// Decoding request bodies: DecodeBody reads the first JSON value of the body and
// ignores what follows it; invalid UTF-8 inside strings is replaced by U+FFFD before
// parsing (see utf8::ToValid). An empty or all-blank body is the error "unexpected end
// of JSON input". The field readers treat a missing key and null alike (absent, `out`
// unchanged) and report a value of the wrong JSON type as an error. Unknown keys are
// simply never read.
//
// Nesting: no document may nest arrays and objects deeper than kMaxDepth levels; a
// deeper one is the error "json: exceeded max depth" as soon as the parser gets
// there, before anything of it is built. Every record this program reads is a few
// levels deep.
//
// Thread safety: pure functions.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/status.h"

namespace plovex::json {

using Value = nlohmann::ordered_json;

std::string EncodeBody(const Value& v);
std::string EncodeFile(const Value& v);

// Returns a copy of `v` whose objects (recursively) list keys in ascending byte order.
Value SortKeys(const Value& v);

// The one entry to the JSON parser; every error has code kInvalidArgument and the
// parser's own text (without nlohmann's "[json.exception...]" tag).
//
// Parse: `text` is one JSON document (data files); anything but blanks after it is an
// error. Invalid UTF-8 inside strings becomes U+FFFD.
Result<Value> Parse(std::string_view text);
// First JSON value of `body` (see above). An empty or all-blank body is the error
// "unexpected end of JSON input".
Result<Value> DecodeBody(std::string_view body);
// DecodeBody, and the value must be an object: an array, number, string, bool or null
// is the error "json: cannot unmarshal <type> into an object". Every decoder of a
// request record reads its body through this.
Result<Value> DecodeObject(std::string_view body);

// The deepest nesting of arrays and objects any document may have.
inline constexpr int kMaxDepth = 32;

// Reading a body as a stream of events, for bodies too large to build a document for
// (a print job's Base64 payload is tens of MiB): nlohmann's public SAX interface. A
// handler may move string values out of their argument. ParseEvents applies the rules
// of DecodeBody (first value, the rest ignored, invalid UTF-8 replaced first, an
// empty body an error) and the depth limit. A handler that returns false stops the
// parse; ParseEvents then returns the error "json: stopped by the reader" (handlers
// keep their own reason).
class Sax : public nlohmann::json_sax<Value> {
 public:
  // Asked before a string of `bytes` bytes (4 KiB or more) is made for string(): a
  // handler that answers false gets an empty text in its place and is spared the
  // copy. Shorter strings are always made.
  virtual bool TakeLongString(std::size_t bytes) {
    (void)bytes;
    return true;
  }
};
Status ParseEvents(std::string_view body, Sax* handler);
// ParseEvents by the rules of Parse instead: `text` is one JSON document, anything but
// blanks after it is an error, and the errors are Parse's.
Status ParseDocumentEvents(std::string_view text, Sax* handler);

// Parse, for a document with one top-level array member that may hold more elements
// than should be built at once (a tenant's claim of thousands of jobs): when the
// member `key` of the top-level object is an array, its elements are handed to `each`
// one at a time as they are parsed (objects and arrays built whole, `each` may move
// them) instead of being kept; once `each` returns false, the later elements are
// still read (a syntax error anywhere is still an error) but neither built nor handed
// over, and only counted in `*skipped` (when not null). In the returned document the
// member is an empty array. Any other document is parsed as by Parse.
// `keep` (when set) is asked before a string of 4 KiB or more inside an element is
// made, with the member's key, its depth in the element (1: the element's own members,
// 2: those of an object inside it, ...) and the string's length: false puts an empty
// text in its place (the caller refuses the element, having seen what it needed), so
// a huge text it would refuse is never copied.
using ElementFn = std::function<bool(Value& element)>;
using KeepStringFn = std::function<bool(int depth, std::string_view key, std::size_t bytes)>;
Result<Value> ParseStreamingMember(std::string_view text, std::string_view key,
                                   const ElementFn& each, int64_t* skipped = nullptr,
                                   const KeepStringFn& keep = {});

// Field readers for an object `obj`. If `obj` is not an object (including null), every
// key counts as absent. A wrong type gives "json: cannot unmarshal <json type> into
// field "<key>" of type <type>" with code kInvalidArgument. In GetStringList a null
// element becomes "". Numbers: GetInt accepts integral JSON numbers that fit int64
// (a float with no fractional part such as 2.0 is accepted, 2.5 is a type error).
Status GetString(const Value& obj, std::string_view key, std::string* out);
Status GetInt(const Value& obj, std::string_view key, int64_t* out);
Status GetBool(const Value& obj, std::string_view key, bool* out);
Status GetStringList(const Value& obj, std::string_view key, std::vector<std::string>* out);
// An object member, copied whole; any other type (but null) is an error.
Status GetObject(const Value& obj, std::string_view key, Value* out);
// An array whose elements are objects or null, copied whole.
Status GetObjectList(const Value& obj, std::string_view key, Value* out);
// Present and non-null.
bool Has(const Value& obj, std::string_view key);

// The same readers for a member's value `v` already found (a reader of events holds one
// value at a time): `key` names the member in errors; null counts as absent.
Status ReadString(const Value& v, std::string_view key, std::string* out);
Status ReadInt(const Value& v, std::string_view key, int64_t* out);
Status ReadBool(const Value& v, std::string_view key, bool* out);
Status ReadStringList(const Value& v, std::string_view key, std::vector<std::string>* out);

}  // namespace plovex::json
