#include "fleet/cloud_url.h"

#include <boost/url/parse.hpp>

#include <optional>

#include "common/ip_address.h"
#include "common/strings.h"
#include "common/user_dirs.h"
#include "common/utf8.h"
#include "net/http_client.h"

namespace plovex::fleet {
namespace {

constexpr size_t kMaxErrorBytes = 200;

}  // namespace

bool IsDevelopment() {
  const char* value = std::getenv("PLOVEX_AGENT_DEV");
  if (value == nullptr) return false;
  std::string v = ToLowerAscii(TrimSpace(value));
  return v == "1" || v == "true" || v == "yes";
}

bool IsLoopback(std::string_view host) { return host.empty() || IsLoopbackHost(host); }

Status ValidateCloudURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) {
    return Status::Error("parse " + Quote(text) + ": " + parsed.error().message(),
                         Code::kInvalidArgument);
  }
  std::string scheme = ToLowerAscii(parsed->scheme());
  if (scheme == "https") return Status::OK();
  if (scheme != "http") {
    return Status::Error("cloud URL scheme must be https or http", Code::kInvalidArgument);
  }
  if (!IsDevelopment()) {
    return Status::Error("cloud URL must use https in non-development environments",
                         Code::kInvalidArgument);
  }
  // The host the HTTP client will dial, as it reads the URL ("http://127.0.0.1.x.example"
  // is another host to it, whatever another parser makes of the text).
  Result<net::UrlParts> parts = net::ParseUrl(text);
  if (!parts.ok() || !IsLoopback(parts->host)) {
    return Status::Error("http cloud URL is only permitted for loopback in development",
                         Code::kInvalidArgument);
  }
  return Status::OK();
}

std::string RedactBearer(std::string_view text) {
  static constexpr std::string_view kPrefix = "Bearer ";
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t at = text.find(kPrefix, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append("Bearer [redacted]");
    size_t end = text.find_first_of(" \t\n\r", at + kPrefix.size());
    // Resume at the delimiter itself, so the white space after the token is copied to the output
    // with the next piece.
    pos = end == std::string_view::npos ? text.size() : end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string SanitizeError(std::string_view text) {
  if (text.empty()) return {};
  std::string s(text);
  if (auto home = UserHomeDir(); home.ok() && !home->empty()) {
    std::string replaced;
    size_t pos = 0;
    for (size_t at; (at = s.find(*home, pos)) != std::string::npos; pos = at + home->size()) {
      replaced.append(s, pos, at - pos);
      replaced += "~";
    }
    replaced.append(s, pos);
    s = std::move(replaced);
  }
  s = RedactBearer(s);
  std::string joined;
  for (const std::string& word : Fields(s)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return std::string(utf8::Prefix(joined, kMaxErrorBytes));
}

}  // namespace plovex::fleet
