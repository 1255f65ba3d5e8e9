#include "common/web_origin.h"

#include <gtest/gtest.h>

#include <string>

namespace plovex {
namespace {

TEST(WebOrigin, OriginTupleIsTheStrictFormBrowsersSend) {
  struct Case {
    std::string origin;
    bool tuple;
  } cases[] = {
      {"http://localhost:5173", true},
      {"https://shop.example", true},
      {"http://[::1]:3000", true},
      {"chrome-extension://abcdef", true},
      {"http://localhost:65535", true},
      {"null", false},
      {"", false},
      {"lan:kiosk", false},
      {"localhost:5173", false},
      {"file://", false},
      {"http://evil.com@localhost", false},
      {"http://user:pw@127.0.0.1", false},
      {"http://localhost/", false},
      {"http://localhost/path", false},
      {"http://localhost?x", false},
      {"http://localhost#x", false},
      {"http://localhost:", false},
      {"http://localhost:99999", false},
      {"http://localhost:0", false},
      {"http:localhost", false},
      {"//localhost", false},
      {"http://%6cocalhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOriginTuple(c.origin), c.tuple) << c.origin;
}

}  // namespace
}  // namespace plovex
