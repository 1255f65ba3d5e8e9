#pragma once
// Router: method-and-path routing with the semantics clients of the agent see.
//
// - Patterns are literal paths whose segments may be "{name}" (exactly one segment;
//   the handler gets it percent-decoded in Request::path_values). A trailing slash is
//   part of the path ("/v1/jobs/" is not "/v1/jobs").
// - A GET route answers HEAD too (the server drops the body).
// - No route for the path: 404 "404 page not found" (plain text).
// - Routes for the path but not this method: 405 "Method Not Allowed" with an
//   "Allow" header listing the path's methods (HEAD where GET is), sorted.
// - A path not in clean form (empty, "//", "." or ".." segments): 301 to the clean
//   form, query kept.
// - When several patterns match, a literal segment wins over a wildcard.
// - Each route declares its body limit where it is registered; the default is
//   kSmallBodyLimit (64 KiB), so only a route that takes large bodies names a larger
//   one. The server enforces it before reading the body (handler.h).
//
// Registration happens before serving; afterwards the router is only read, so any
// number of threads may use it at once.

#include <map>
#include <string>
#include <vector>

#include "http/handler.h"
#include "http/message.h"

namespace plovex::http {

class Router {
 public:
  using Fn = std::function<void(Request&, Response&)>;

  // `exec` says where the handler runs (see handler.h): kInline only for handlers
  // that never block (memory only). `body_limit`: the most body bytes the route
  // accepts.
  void Handle(const std::string& method, const std::string& pattern, Fn fn,
              Exec exec = Exec::kWorker, std::size_t body_limit = kSmallBodyLimit);

  // Routes the request: fills path_values and returns the route's handler with its
  // Exec and body limit, or answers 404/405/301 (400 for a path that does not decode) itself and
  // returns an empty Next. Never blocks. `index`, when given, receives the matched
  // route's place in registration order (the first Handle call is 0), so that a
  // caller can keep more about each route beside the router.
  Next Route(Request& req, Response& res, std::size_t* index = nullptr) const;

  // The clean form of `path` (Go's path.Clean with a leading "/", keeping a
  // trailing slash).
  static std::string CleanPath(const std::string& path);

 private:
  struct Entry {
    std::string method;
    std::vector<std::string> segments;
    Fn fn;
    Exec exec;
    std::size_t body_limit;
  };
  // Best route for the path and method; nullptr when none. `path_methods` collects
  // the methods of all routes that match the path.
  const Entry* Find(const std::string& method, const std::vector<std::string>& segments,
                    std::vector<std::string>* path_methods,
                    std::map<std::string, std::string>* values) const;

  std::vector<Entry> routes_;
};

}  // namespace plovex::http
