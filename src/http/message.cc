/*
 * Implements header lookup and editing over one ordered list of fields, the lookups of route and
 * query values, and the plain-text answer. Absent names give an empty string, so Has is needed to
 * tell an empty header from a missing one.
 */
#include "http/message.h"

#include <strings.h>

#include <algorithm>

#include "http/url.h"

namespace plovex::http {
namespace {

// Sizes are compared first because a string_view need not end in a zero byte; the length then
// bounds strncasecmp.
bool NameEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (NameEquals(n, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return NameEquals(f.first, name); });
}

// Removes every field of that name, whatever its case, so one remains, now at the end of the list.
void Headers::Set(std::string_view name, std::string_view value) {
  Remove(name);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return NameEquals(f.first, name); });
}

std::string Request::PathValue(const std::string& name) const {
  auto it = path_values.find(name);
  return it == path_values.end() ? std::string() : it->second;
}

// Keys are decoded before comparing, and one that cannot be decoded is skipped. The first match
// decides: "a=1&a=2" gives "1" for "a", and a match whose value is missing or cannot be decoded
// gives an empty string without looking further.
std::string Request::QueryValue(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto decoded_key = QueryUnescape(key);
    if (!decoded_key || *decoded_key != name) continue;
    return QueryUnescape(value).value_or(std::string());
  }
  return {};
}

void Response::SetText(int code, std::string_view text) {
  status = code;
  headers.Set("Content-Type", "text/plain; charset=utf-8");
  headers.Set("X-Content-Type-Options", "nosniff");
  body.assign(text);
  body += '\n';
}

}  // namespace plovex::http
