// Allocators that return large freed blocks to the system by themselves (macOS).

#include "platform/allocator.h"

namespace plovex::platform {

void TuneAllocator() {}

}  // namespace plovex::platform
