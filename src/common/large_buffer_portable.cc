// Systems without huge-page advice: large buffers are only reserved.

#include "common/large_buffer.h"

namespace plovex {

void AdviseHugePages(void*, std::size_t) {}

void ReserveLarge(std::string* s, std::size_t n) { s->reserve(n); }

}  // namespace plovex
