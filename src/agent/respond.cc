/*
 * Turns values into JSON responses and request bodies into JSON objects; errors go through
 * WriteJson too, so they share its header and encoding.
 */
#include "agent/respond.h"

namespace plovex::agent {

void WriteJson(http::Response& res, int status, const json::Value& value) {
  res.headers.Set("Content-Type", "application/json");
  res.status = status;
  res.body = json::EncodeBody(value);
}

void WriteError(http::Response& res, int status, std::string_view message) {
  json::Value body = json::Value::object();
  body["message"] = std::string(message);
  WriteJson(res, status, body);
}

Result<json::Value> ReadJsonBody(const http::Request& req) {
  // Tested before decoding, so an oversized body fails even when it starts with a valid object.
  if (req.body_too_large) return Status::Error("http: request body too large");
  return json::DecodeObject(req.body);
}

}  // namespace plovex::agent
