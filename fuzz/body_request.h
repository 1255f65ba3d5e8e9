#pragma once
// The request the body fuzzers hand to the agent's body reader.

#include <cstddef>
#include <cstdint>

#include "http/message.h"

// A POST request to `path` whose body is the fuzzer's input.
inline plovex::http::Request PostWithBody(const char* path, const uint8_t* data, size_t size) {
  plovex::http::Request req;
  req.method = "POST";
  req.target = req.path = path;
  req.body.assign(reinterpret_cast<const char*>(data), size);
  return req;
}
