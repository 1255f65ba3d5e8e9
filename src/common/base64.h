#pragma once
// Standard Base64 (RFC 4648 alphabet "A-Za-z0-9+/" with "=" padding).
//
// Decoding is strict about the form: after skipping line breaks ("\r" and "\n"
// anywhere), the text must be whole groups of four characters of the alphabet, with
// "=" only as the last one or two characters of the last group. Anything else (other
// white space, the URL-safe alphabet, missing or misplaced padding) is the error
// "illegal base64 data at input byte N" (N counts from 0 in the text as given). Bits
// left over in the last group beside the padding are ignored, as most decoders do.
//
// Thread safety: pure functions.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/status.h"

namespace plovex {

std::string EncodeBase64(std::string_view bytes);

// The decoded bytes of `text`.
Result<std::string> DecodeBase64(std::string_view text);

// Checks `text` like DecodeBase64 without producing the bytes; returns their number.
Result<size_t> DecodedBase64Size(std::string_view text);

}  // namespace plovex
