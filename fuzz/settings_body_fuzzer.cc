// The body of POST /v1/settings as the endpoint reads it: the JSON body, then the
// boolean "lanShareEnabled".

#include <cstddef>
#include <cstdint>

#include "agent/respond.h"
#include "common/json.h"
#include "fuzz/body_request.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plovex::http::Request req = PostWithBody("/v1/settings", data, size);
  auto body = plovex::agent::ReadJsonBody(req);
  if (!body.ok()) return 0;
  bool enabled = false;
  (void)plovex::json::GetBool(*body, "lanShareEnabled", &enabled);
  (void)plovex::json::Has(*body, "lanShareEnabled");
  return 0;
}
