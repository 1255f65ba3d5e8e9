#pragma once
// The one way endpoints answer: JSON bodies and the {"message": text} error body.

#include <string_view>

#include "common/json.h"
#include "common/status.h"
#include "http/message.h"

namespace plovex::agent {

// Content-Type "application/json", `status`, the value encoded by json::EncodeBody
// (one trailing newline).
void WriteJson(http::Response& res, int status, const json::Value& value);
// {"message": text}.
void WriteError(http::Response& res, int status, std::string_view message);

// The request body as JSON the way every endpoint that decodes a record reads it:
// the first JSON value of the body, which must be an object; a body over the limit,
// an empty body, a syntax error or a value that is not an object (array, number,
// string, bool, null) is an error (answered by callers with their decode-failure
// text, "invalid JSON").
Result<json::Value> ReadJsonBody(const http::Request& req);

}  // namespace plovex::agent
