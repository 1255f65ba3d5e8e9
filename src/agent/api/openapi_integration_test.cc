// The API description (docs/openapi.yaml) and the agent agree: every route of the route
// table is documented with its method, and every documented operation, called on the
// running agent, answers with one of its documented status codes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "agent/api/api.h"
#include "agent/api/routes.h"
#include "testing/agent_process.h"
#include "testing/http_client.h"

namespace plovex::testing {
namespace {

constexpr char kToken[] = "openapi-check";

// "GET /v1/jobs/{id}" -> documented status codes.
using Operations = std::map<std::string, std::set<int>>;

// The test's environment names the source tree.
std::string DescriptionFile() {
  const char* dir = std::getenv("PLOVEX_SOURCE_DIR");
  return std::string(dir ? dir : ".") + "/docs/openapi.yaml";
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The operations under "paths:", read by indentation (paths at two spaces, methods at
// four, response codes at eight), which is how the description is written.
Operations ReadDescription(const std::string& file) {
  std::ifstream in(file);
  EXPECT_TRUE(in) << file;
  static const std::regex kPath(R"(^  (/[^:]*):\s*$)");
  static const std::regex kMethod(R"(^    (get|post|delete|put|patch):\s*$)");
  static const std::regex kCode(R"(^        '(\d{3})':)");
  static const std::regex kTopLevel(R"(^[a-zA-Z])");
  Operations ops;
  bool in_paths = false;
  std::string path, op;
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (line == "paths:") {
      in_paths = true;
    } else if (std::regex_search(line, kTopLevel)) {
      in_paths = false;
    } else if (!in_paths) {
      continue;
    } else if (std::regex_match(line, m, kPath)) {
      path = m[1];
      op.clear();
    } else if (std::regex_match(line, m, kMethod)) {
      op = Upper(m[1]) + " " + path;
      ops[op];
    } else if (!op.empty() && std::regex_search(line, m, kCode)) {
      ops[op].insert(std::stoi(m[1]));
    }
  }
  return ops;
}

TEST(OpenApi, EveryRouteIsDocumented) {
  const Operations documented = ReadDescription(DescriptionFile());
  ASSERT_FALSE(documented.empty());
  agent::api::RouteTable table([](const http::Request&) { return std::optional<Caller>(); });
  agent::api::AddAllRoutes(table, agent::api::Services{});
  using agent::api::Access;
  for (const agent::api::Route& route : table.routes()) {
    const std::string op = route.method + " " + route.pattern;
    auto it = documented.find(op);
    EXPECT_TRUE(it != documented.end()) << op << " is not in docs/openapi.yaml";
    if (it == documented.end()) continue;
    // The refusals the request chain gives for the route's access.
    const bool token = route.access == Access::kToken || route.access == Access::kTokenOrLoopback ||
                       route.access == Access::kTokenAndLoopback ||
                       route.access == Access::kTokenOrOwnPage;
    const bool here = route.access == Access::kOwnPage || route.access == Access::kLocalProgram ||
                      route.access == Access::kTokenAndLoopback;
    EXPECT_TRUE(!token || it->second.count(401)) << op << " does not document its 401";
    EXPECT_TRUE(!here || it->second.count(403)) << op << " does not document its 403";
  }
}

class OpenApiAgent : public AgentTest {};

TEST_F(OpenApiAgent, EveryDocumentedOperationAnswersAsDocumented) {
  const Operations documented = ReadDescription(DescriptionFile());
  ASSERT_FALSE(documented.empty());
  auto agent = StartAgent({{"PLOVEX_AGENT_TOKEN", kToken},
                           // No printing system: the printer routes answer what they do then.
                           {"CUPS_SERVER", "/nonexistent/cups.sock"}});
  const std::string auth = std::string("Authorization: Bearer ") + kToken + "\r\n";
  // Leaving pairing last: DELETE /v1/pair ends the caller's pairing.
  std::vector<std::string> order;
  for (const auto& [op, codes] : documented) {
    if (op != "DELETE /v1/pair") order.push_back(op);
  }
  if (documented.count("DELETE /v1/pair")) order.push_back("DELETE /v1/pair");
  for (const std::string& op : order) {
    const std::set<int>& codes = documented.at(op);
    EXPECT_FALSE(codes.empty()) << op << " documents no answer";
    const size_t space = op.find(' ');
    const std::string method = op.substr(0, space);
    // Path parameters name nothing that exists.
    const std::string path =
        std::regex_replace(op.substr(space + 1), std::regex(R"(\{[^}]*\})"), "openapi-none");
    std::string headers = auth;
    std::string body;
    if (method == "POST") {
      headers += "Content-Type: application/json\r\n";
      body = "{}";
    }
    auto reply = Request(agent->port(), method, path, headers, body);
    ASSERT_TRUE(reply) << op;
    EXPECT_TRUE(codes.count(reply->status))
        << op << " answered " << reply->status << " " << reply->body
        << ", which docs/openapi.yaml does not list";
  }
}

}  // namespace
}  // namespace plovex::testing
