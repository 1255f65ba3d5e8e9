#pragma once
// Settings of the process's memory allocator, applied once by the entry point before
// any thread starts.
//
// The agent handles a few buffers of tens of megabytes (a 16 MiB job arrives as 22 MB
// of Base64) among many small allocations made on many threads. Left to itself,
// glibc's malloc serves such buffers from per-thread arenas once the first one was
// freed (its mmap threshold then rises to the freed size) and keeps them resident
// after they are freed: each thread that ever held one keeps one, and the resident
// size grows with every large job until each arena holds one. Here large buffers are
// always mapped on their own and go back to the system when freed.
// Where the allocator needs nothing of this (macOS), it does nothing.

namespace plovex::platform {

void TuneAllocator();

}  // namespace plovex::platform
