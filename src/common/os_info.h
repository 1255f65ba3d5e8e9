#pragma once
// The operating system and processor this build runs on, under the names the agent
// reports to its peers (health, the cloud fleet, the tenant server): "darwin" on
// macOS and "linux" on Linux; "amd64" on x86-64 and "arm64" on 64-bit ARM.

namespace plovex {

#if defined(__APPLE__)
inline constexpr char kOSName[] = "darwin";
#elif defined(__linux__)
inline constexpr char kOSName[] = "linux";
#else
inline constexpr char kOSName[] = "unknown";
#endif

#if defined(__x86_64__)
inline constexpr char kArchName[] = "amd64";
#elif defined(__aarch64__)
inline constexpr char kArchName[] = "arm64";
#elif defined(__i386__)
inline constexpr char kArchName[] = "386";
#else
inline constexpr char kArchName[] = "unknown";
#endif

}  // namespace plovex
