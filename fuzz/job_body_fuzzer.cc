// The body of POST /v1/jobs as the endpoint decodes it (ReadJsonBody, then the Job
// record); a decoded job writes and reads back unchanged, and its payload goes
// through the Base64 check processing uses.

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/respond.h"
#include "common/base64.h"
#include "fuzz/body_request.h"
#include "fuzz/fuzz_check.h"
#include "jobs/job.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plovex::http::Request req = PostWithBody("/v1/jobs", data, size);
  auto body = plovex::agent::ReadJsonBody(req);
  if (!body.ok()) return 0;
  plovex::jobs::Job job;
  if (!plovex::jobs::FromJson(*body, &job).ok()) return 0;
  plovex::jobs::Job again;
  FUZZ_CHECK(plovex::jobs::FromJson(plovex::jobs::ToJson(job), &again).ok());
  FUZZ_CHECK(again == job);
  (void)plovex::DecodedBase64Size(job.payload_base64);
  return 0;
}
