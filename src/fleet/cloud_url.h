#pragma once
// Which cloud base URLs the agent accepts, and the cleaning of error texts before
// they leave the computer in a heartbeat.
//
// - ValidateCloudURL: "https" URLs pass; "http" only in development mode and only to
//   a loopback host; errors "cloud URL scheme must be https or http", "cloud URL must
//   use https in non-development environments", "http cloud URL is only permitted
//   for loopback in development", or the URL parser's error.
// - isDevelopment: PLOVEX_AGENT_DEV, trimmed and lower-cased, is "1", "true" or "yes"
//   (read at each call).
// - IsLoopback: empty, exactly "localhost", or a loopback IP address (127.0.0.0/8,
//   ::1, and IPv4-mapped loopback).
// - redactBearer: every "Bearer " (this exact case) followed by a token has the token
//   replaced by "[redacted]"; the token ends at a space, tab, CR or LF.
// - sanitizeError: the home directory shown as "~", bearer tokens redacted, white
//   space runs folded to one space, at most 200 bytes (never cutting a UTF-8
//   character in two).
//
// Thread safety: pure functions (they read the environment).

#include <string>
#include <string_view>

#include "common/status.h"

namespace plovex::fleet {

Status ValidateCloudURL(std::string_view text);
bool IsDevelopment();
bool IsLoopback(std::string_view host);
std::string SanitizeError(std::string_view text);
std::string RedactBearer(std::string_view text);

}  // namespace plovex::fleet
