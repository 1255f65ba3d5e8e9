// The body of POST /v1/settings as the endpoint reads it: the JSON body, then the
// boolean "lanShareEnabled".

#include <cstddef>
#include <cstdint>

#include "agent/respond.h"
#include "common/json.h"
#include "http/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plovex::http::Request req;
  req.method = "POST";
  req.target = req.path = "/v1/settings";
  req.body.assign(reinterpret_cast<const char*>(data), size);
  auto body = plovex::agent::readJSONBody(req);
  if (!body.ok()) return 0;
  bool enabled = false;
  (void)plovex::json::GetBool(*body, "lanShareEnabled", &enabled);
  (void)plovex::json::Has(*body, "lanShareEnabled");
  return 0;
}
