#pragma once
// Caller: who makes a request, as the request chain decides it once (agent/api/routes.h)
// and hands it to the services that keep each app's things apart.
//
// - The owner of the computer: the user at this computer and the programs of that user
//   (the agent's own page, local programs, the fixed token, the development switch).
//   Sees and controls everything.
// - A paired app: named by the client id of its pairing. Sees and controls only what is
//   its own.
//
// The default Caller is an app without a name: it owns nothing, so whatever forgets to
// say who calls is shown nothing.
//
// Thread safety: a plain value.

#include <cstddef>
#include <string>
#include <utility>

namespace plovex {

// The longest client id, in bytes, of a pairing and of a job's "clientId" label: an
// app's client id is recorded with each of its jobs and events.
inline constexpr std::size_t kMaxClientIdBytes = 128;

struct Caller {
  bool computer_owner = false;
  std::string client_id;  // the app's pairing client id; empty for the owner of the computer

  static Caller ComputerOwner() { return Caller{true, ""}; }
  static Caller App(std::string client_id) { return Caller{false, std::move(client_id)}; }

  friend bool operator==(const Caller&, const Caller&) = default;
};

}  // namespace plovex
