#pragma once
// Random texts from the operating system's secure source (getrandom / OpenSSL).
//
// Thread safety: safe from any thread.

#include <string>

#include "common/status.h"

namespace plovex {

// n decimal digits: the i-th digit is (random byte i) mod 10. Leading zeros possible.
Result<std::string> RandomDigits(int n);
// 2n lowercase hexadecimal characters from n random bytes, high half first.
Result<std::string> RandomHex(int n);

}  // namespace plovex
