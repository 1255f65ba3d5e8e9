/*
 * Matches a request's method and path against registered patterns and yields the step to run, or
 * fills in the answer itself. Route first redirects an unclean path, then splits and decodes it,
 * and lets Find choose the entry; the methods that Find collects on the way decide between 404 and
 * 405.
 */
#include "http/router.h"

#include <algorithm>

#include "common/strings.h"
#include "http/url.h"

namespace plovex::http {
namespace {

// Splits "/a/b/" into {"a", "b", ""}; "/" gives {""}.
std::vector<std::string> Segments(std::string_view path) {
  // The part after the last slash is always added, even when empty, so "/a" and "/a/" differ in
  // segment count and need separate patterns.
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool IsWildcard(const std::string& segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

// Drops empty and "." segments and lets ".." remove the one before it, or nothing at the root. A
// final slash is kept: "/a/./b/../c/" gives "/a/c/", while "/a/.." gives "/".
std::string Router::CleanPath(const std::string& path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

// Register routes before requests are routed: growing routes_ can move the entries that Find's
// result points into.
void Router::Handle(const std::string& method, const std::string& pattern, Fn fn, Exec exec,
                    std::size_t body_limit) {
  routes_.push_back(Entry{method, Segments(pattern), std::move(fn), exec, body_limit});
}

// The pattern with more literal segments wins, whatever the order of registration: "/jobs/stats"
// beats "/jobs/{id}" by 2 to 1 for that path. On a full tie the earlier entry stays. `values` is
// left untouched when no route fits.
const Router::Entry* Router::Find(const std::string& method,
                                  const std::vector<std::string>& segments,
                                  std::vector<std::string>* path_methods,
                                  std::map<std::string, std::string>* values) const {
  const Entry* best = nullptr;
  int best_literals = -1;
  for (const Entry& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    int literals = 0;
    bool match = true;
    for (size_t i = 0; i < segments.size() && match; ++i) {
      if (IsWildcard(route.segments[i])) {
        match = !segments[i].empty();  // a wildcard takes one non-empty segment
        continue;
      }
      match = route.segments[i] == segments[i];
      ++literals;
    }
    if (!match) continue;
    // Noted before the method is checked, so a path that exists under other methods can be told
    // from an unknown one.
    if (path_methods) path_methods->push_back(route.method);
    bool method_ok = route.method == method || (method == "HEAD" && route.method == "GET");
    // An exact method match beats the HEAD-for-GET fallback; more literals beat fewer.
    if (method_ok &&
        (best == nullptr || literals > best_literals ||
         (literals == best_literals && route.method == method && best->method != method))) {
      best = &route;
      best_literals = literals;
    }
  }
  if (best && values) {
    values->clear();
    for (size_t i = 0; i < segments.size(); ++i) {
      if (IsWildcard(best->segments[i])) {
        (*values)[best->segments[i].substr(1, best->segments[i].size() - 2)] = segments[i];
      }
    }
  }
  return best;
}

Next Router::Route(Request& req, Response& res, std::size_t* index) const {
  std::string clean = CleanPath(req.path);
  // The redirect keeps the query and comes before decoding, so the Location holds the path's
  // escapes as they were sent.
  if (clean != req.path) {
    std::string location = clean;
    if (!req.query.empty()) location += "?" + req.query;
    res.status = 301;
    res.headers.Set("Location", location);
    if (req.method == "GET" || req.method == "HEAD") {
      res.headers.Set("Content-Type", "text/html; charset=utf-8");
      // The location comes from the request and is escaped before it goes into HTML.
      res.body = "<a href=\"" + XmlEscape(location) + "\">Moved Permanently</a>.\n\n";
    }
    return {};
  }

  std::vector<std::string> segments;
  // Splitting comes before decoding, so an escaped slash stays inside its segment: "/a%2Fb" is the
  // one segment "a/b", not two.
  for (const std::string& raw : Segments(req.path)) {
    auto decoded = PathUnescape(raw);
    if (!decoded) {
      res.SetText(400, "400 Bad Request");
      res.close = true;
      return {};
    }
    segments.push_back(std::move(*decoded));
  }

  std::vector<std::string> methods;
  const Entry* route = Find(req.method, segments, &methods, &req.path_values);
  if (route) {
    // The entry's position in order of registration; it is not written when no route was found.
    if (index) *index = static_cast<std::size_t>(route - routes_.data());
    return Next{route->fn, route->exec, route->body_limit};
  }
  if (methods.empty()) {
    res.SetText(404, "404 page not found");
    return {};
  }
  // GET routes also answer HEAD, so Allow must name it. Several patterns can match one path, hence
  // the sort and the removal of duplicates: POST, GET, GET becomes "GET, HEAD, POST".
  if (std::find(methods.begin(), methods.end(), "GET") != methods.end()) methods.push_back("HEAD");
  std::sort(methods.begin(), methods.end());
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  std::string allow;
  for (const auto& m : methods) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  res.headers.Set("Allow", allow);
  res.SetText(405, "Method Not Allowed");
  return {};
}

}  // namespace plovex::http
