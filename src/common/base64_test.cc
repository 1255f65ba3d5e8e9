/*
 * Runs the encoder's output and a table of hand-written texts through both decoding functions.
 * DecodeBase64 and DecodedBase64Size share one walk over the input, so every text goes to both,
 * and they must agree on success, length and error message.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace plovex {
namespace {

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // Lengths 0 to 256 cover each remainder modulo 3, so endings with no, one and two padding
  // characters all occur.
  for (size_t len = 0; len <= bytes.size(); ++len) {
    std::string in = bytes.substr(0, len);
    std::string text = EncodeBase64(in);
    EXPECT_EQ(text.size() % 4, 0u);
    auto out = DecodeBase64(text);
    // Stops the test here on failure, because the next check reads the decoded value.
    ASSERT_TRUE(out.ok()) << len << ": " << out.status().message();
    EXPECT_EQ(*out, in);
    auto size = DecodedBase64Size(text);
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(*size, len);
  }
  EXPECT_EQ(EncodeBase64("Plovex"), "UGxvdmV4");
  EXPECT_EQ(EncodeBase64("Plove"), "UGxvdmU=");
  EXPECT_EQ(EncodeBase64("Plov"), "UGxvdg==");
}

TEST(Base64, Forms) {
  // Errors name the first offending byte, or the text's length when a group is left incomplete:
  // "UGxvdg" gives 6. In "UGxvdh==" the h is 33 where g is 32; only the top two of its six bits
  // are kept, so both end in "v".
  struct Case {
    std::string text;
    bool ok;
    std::string decoded;  // when ok
    std::string error;    // when not
  } cases[] = {
      {"", true, "", ""},
      {"UGxvdmV4", true, "Plovex", ""},
      {"UGxv\r\ndmV4\n", true, "Plovex", ""},  // line breaks anywhere are skipped
      {"\nU\nGxvdg=\r\n=", true, "Plov", ""},
      {"UGxvdg==", true, "Plov", ""},
      {"UGxvdh==", true, "Plov", ""},                                 // leftover bits are ignored
      {"UGxvdg", false, "", "illegal base64 data at input byte 6"},   // padding required
      {"UGxvdg=", false, "", "illegal base64 data at input byte 7"},  // incomplete group
      {"UGxv dmV4", false, "", "illegal base64 data at input byte 4"},
      {"UGxv\tdmV4", false, "", "illegal base64 data at input byte 4"},
      {"UGx-dmV4", false, "", "illegal base64 data at input byte 3"},  // URL-safe alphabet
      {"UGx_dmV4", false, "", "illegal base64 data at input byte 3"},
      {"UG=vdmV4", false, "", "illegal base64 data at input byte 2"},      // padding inside
      {"UGxvdg==UGxv", false, "", "illegal base64 data at input byte 8"},  // data after the end
      {"====", false, "", "illegal base64 data at input byte 0"},
      {"U===", false, "", "illegal base64 data at input byte 1"},
      {"UGxvdg==\r\n", true, "Plov", ""},
  };
  for (const auto& c : cases) {
    auto out = DecodeBase64(c.text);
    auto size = DecodedBase64Size(c.text);
    EXPECT_EQ(out.ok(), c.ok) << c.text;
    EXPECT_EQ(size.ok(), c.ok) << c.text;
    // Results are read only when the outcome was the expected one; a mismatch has already been
    // reported above.
    if (c.ok && out.ok()) {
      EXPECT_EQ(*out, c.decoded) << c.text;
      EXPECT_EQ(*size, c.decoded.size()) << c.text;
    }
    if (!c.ok && !out.ok()) {
      EXPECT_EQ(out.status().message(), c.error) << c.text;
      EXPECT_EQ(size.status().message(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace plovex
