#include "fleet/cloud_client.h"

#include <fmt/format.h>

#include "fleet/cloud_url.h"

namespace plovex::fleet {
namespace {

constexpr char kEnrollPath[] = "/api/print-agent-connect/enroll";
constexpr char kHeartbeatPath[] = "/api/print-agent-connect/heartbeat";
constexpr char kConfigurationPath[] = "/api/print-agent-connect/configuration";

std::string TrimTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// The compact encoding without the final newline of API answers.
std::string Compact(const json::Value& v) {
  // At most one newline is dropped, and an empty text stays as it is.
  std::string text = json::EncodeBody(v);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

net::HttpClientOptions FleetRedirects(net::HttpClientOptions options) {
  // The enrollment code and the heartbeat are meant for the cloud's origin only.
  options.same_origin_redirects = true;
  options.allow_http = IsDevelopment();
  return options;
}

}  // namespace

CloudClient::CloudClient(std::string_view base_url, std::string device_token,
                         net::HttpClientOptions http)
    : base_url_(TrimTrailingSlashes(base_url)),
      client_(FleetRedirects(std::move(http))),
      device_token_(std::move(device_token)) {}

std::shared_ptr<CloudClient> NewCloudClient(std::string_view base_url, std::string device_token,
                                            net::HttpClientOptions http) {
  return std::make_shared<CloudClient>(base_url, std::move(device_token), std::move(http));
}

// The token is const after construction, so concurrent callers can copy it without a lock.
std::string CloudClient::DeviceToken() const { return device_token_; }

Result<std::string> CloudClient::send(const Context& ctx, net::HttpRequest request) {
  Result<net::HttpResponse> answer = client_.Do(ctx, request);
  if (!answer.ok()) return answer.status();
  // 201 passes; 304 is an error like any other redirect status, since no call here can use an
  // answer without a body of its own.
  if (answer->status >= 300) {
    return Status::Error(fmt::format("cloud request failed: {} {}", answer->status,
                                     net::ReasonPhrase(answer->status)));
  }
  return std::move(answer->body);
}

Result<Enrollment> CloudClient::Enroll(const Context& ctx, const CloudEnrollRequest& request) {
  net::HttpRequest http;
  http.method = "POST";
  http.url = base_url_ + kEnrollPath;
  http.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  http.body = Compact(ToJson(request));
  Result<std::string> body = send(ctx, std::move(http));
  if (!body.ok()) return body.status();
  Result<EnrollAnswer> answer = DecodeEnrollAnswer(*body);
  if (!answer.ok()) return answer.status();
  // The decoder lets an absent field through as an empty string, so absent and empty values are
  // both caught here.
  if (answer->agent_id.empty() || answer->token.empty()) {
    return Status::Error("enroll response missing agentId or deviceToken");
  }
  return Enrollment{answer->agent_id, answer->token};
}

Status CloudClient::Heartbeat(const Context& ctx, const HeartbeatRequest& request) {
  net::HttpRequest http;
  http.method = "POST";
  http.url = base_url_ + kHeartbeatPath;
  http.headers = {{"Content-Type", "application/json"},
                  {"Accept", "application/json"},
                  {"Authorization", "Bearer " + DeviceToken()}};
  http.body = Compact(ToJson(request));
  Result<std::string> body = send(ctx, std::move(http));
  return body.ok() ? Status::OK() : body.status();
}

Result<CloudConfiguration> CloudClient::GetConfiguration(const Context& ctx) {
  net::HttpRequest http;
  http.method = "GET";
  http.url = base_url_ + kConfigurationPath;
  http.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer " + DeviceToken()}};
  Result<std::string> body = send(ctx, std::move(http));
  if (!body.ok()) return body.status();
  return DecodeConfigurationAnswer(*body);
}

}  // namespace plovex::fleet
