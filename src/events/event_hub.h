#pragma once
// EventHub: the agent's push events, as server-sent event streams (http::Stream).
//
// Publish(type, data) gives the event the next id of this run, "<run>-<sequence>"
// (run: random hex made when the hub is made, so a new start of the agent has a new
// run; sequence: 1, 2, ...), keeps it in a history of the last `history` events and
// queues it on every open stream, as
//   "id: <run>-<sequence>\nevent: <type>\ndata: <data as one line of JSON>\n\n".
//
// Readers: an event may name its owner (Publish's `owner`); a stream may be opened
// for one reader (Open's `reader`). A stream opened for a reader gets the events that
// name no owner and those whose owner is that reader (an owner "" names no reader:
// its events go only to streams opened for everyone); a stream opened without a
// reader gets every event. The rule holds for the history a reconnecting stream
// gets too: it is the events after its id that it may read.
//
// Open(last_event_id) opens a stream. A stream opened with the id of an event of
// this run that the history still follows (every event after it is held) first gets
// the events after it, in order; an id of another run, one no longer followed, or
// anything else that is not empty first gets one "reset" event (id: the last id of
// this run, data {}): the reader has missed events and reads the state afresh. Then
// live events follow. Failures (Result errors, code kFailedPrecondition): "too many
// event streams" when `max_streams` are open, or when the stream's `peer` has its share
// (below); "agent is stopping" after Stop.
//
// Fair slots: Open's `peer` names who opens the stream, empty for this computer's own
// user, else the device or account as the HTTP server counts it (agent::PeerKey). Of
// the `max_streams` slots, `reserved_for_local` are kept for this computer's own user:
// other peers together hold at most the rest, and each at most `max_streams_per_peer`
// (over every listener), so that no device keeps the user's own page from its stream.
//
// Each stream holds at most `stream_queue_bytes` queued and unwritten: a reader that
// does not keep up is cut (http::Stream) and its slot freed. While at least one stream
// is open, each gets a comment line ": keep-alive" every `keep_alive_interval`, and
// `poll` (the agent refreshes its printer cache, so that printer events flow) is
// called when the first stream opens and then every `poll_interval`. With no stream
// open no timer is set and nothing is called. The timers run on the hub's own
// executor (one thread at most, while a stream is open); no thread per stream.
//
// EndStreamsOf(reader) ends the streams opened for that reader (its pairing ended):
// from then on they get no event, and each closes once what it holds queued is
// written. Streams opened for everyone are never ended this way. EndPeerStreams()
// ends, the same way, every stream opened by a peer that is not this computer's own
// user (a non-empty `peer`): LAN sharing was switched off.
//
// When the HTTP server stops while a stream is open, the stream gets one "shutdown"
// event (the same id for every stream) before it ends.
//
// Ownership: the hub must outlive the HTTP servers whose streams it opened (their
// end and shutdown callbacks call it). Stop() ends the timers (waiting for one that
// runs), after which `poll` is never called again; the owner calls it before what
// `poll` uses goes. The destructor stops and closes every stream.
// Thread safety: every member may be called from any thread; Publish and Open never
// block on I/O (they queue on the streams).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/executor.h"
#include "common/json.h"
#include "common/mutex.h"
#include "common/status.h"
#include "common/thread_annotations.h"
#include "http/stream.h"

namespace plovex::events {

inline constexpr char kTooManyStreams[] = "too many event streams";
inline constexpr char kStopping[] = "agent is stopping";

struct EventHubOptions {
  std::size_t max_streams = 64;
  std::size_t reserved_for_local = 16;
  std::size_t max_streams_per_peer = 4;
  std::size_t history = 1000;
  std::size_t stream_queue_bytes = http::kDefaultStreamQueueBytes;
  std::chrono::steady_clock::duration keep_alive_interval = std::chrono::seconds(15);
  std::chrono::steady_clock::duration poll_interval = std::chrono::seconds(10);
  std::function<void()> poll;  // may be empty; must not block
  std::string run;             // empty: 8 random bytes in hex (tests may fix it)
};

class EventHub {
 public:
  explicit EventHub(EventHubOptions options = {});
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // `owner`: nullopt for an event every stream gets.
  void Publish(std::string_view type, const json::Value& data,
               std::optional<std::string> owner = std::nullopt) LOCKS_EXCLUDED(mu_);
  // `reader`: nullopt for a stream that gets every event. `peer`: empty for this
  // computer's own user (see "Fair slots").
  Result<std::shared_ptr<http::Stream>> Open(std::string_view last_event_id,
                                             std::optional<std::string> reader = std::nullopt,
                                             std::string peer = {}) LOCKS_EXCLUDED(mu_);
  void EndStreamsOf(std::string_view reader) LOCKS_EXCLUDED(mu_);
  void EndPeerStreams() LOCKS_EXCLUDED(mu_);
  void Stop() LOCKS_EXCLUDED(mu_);

  const std::string& run() const { return run_; }
  std::size_t open_streams() const LOCKS_EXCLUDED(mu_);

 private:
  struct Event {
    uint64_t sequence = 0;
    std::string text;
    std::optional<std::string> owner;
  };
  struct Reader {
    std::shared_ptr<http::Stream> stream;
    std::optional<std::string> reader;
    std::string peer;  // Open's `peer`
  };
  // Ends (as EndStreamsOf) the streams for which `ends` is true.
  void EndStreamsWhere(const std::function<bool(const Reader&)>& ends) LOCKS_EXCLUDED(mu_);
  // True when a stream of `peer` finds its share of the slots taken.
  bool ShareTakenLocked(const std::string& peer) const EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // True when a stream opened for `reader` gets an event of `owner`.
  static bool Reads(const std::optional<std::string>& reader,
                    const std::optional<std::string>& owner);
  // The text of an event with this run's id `sequence`.
  std::string EventText(uint64_t sequence, std::string_view type, const std::string& data) const;
  // Queues `event` on every open stream that reads it; drops those that have ended or
  // were cut.
  void SendAllLocked(const Event& event) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Gives the next event its id and keeps it in the bounded history.
  const Event& RecordLocked(std::string_view type, const std::string& data,
                            std::optional<std::string> owner) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // A stream has ended: its slot is free.
  void Remove(const http::Stream* stream) LOCKS_EXCLUDED(mu_);
  // The "shutdown" event, made (and kept in the history) by its first use.
  std::string ShutdownText() LOCKS_EXCLUDED(mu_);
  // What a stream opened after `last_event_id` gets first: the missed events, or a
  // "reset" event; nothing for an empty id.
  std::string CatchUpLocked(std::string_view last_event_id,
                            const std::optional<std::string>& reader) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Arms the timers when they are not armed.
  void ArmLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void KeepAliveTick() LOCKS_EXCLUDED(mu_);
  void PollTick() LOCKS_EXCLUDED(mu_);

  const EventHubOptions options_;
  const std::string run_;

  mutable Mutex mu_;
  uint64_t last_sequence_ GUARDED_BY(mu_) = 0;
  std::deque<Event> history_ GUARDED_BY(mu_);
  std::map<const http::Stream*, Reader> streams_ GUARDED_BY(mu_);
  std::string shutdown_text_ GUARDED_BY(mu_);
  bool keep_alive_armed_ GUARDED_BY(mu_) = false;
  bool poll_armed_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  // The timers' executor; reset by Stop (which waits for a tick that runs).
  std::unique_ptr<Executor> executor_ GUARDED_BY(mu_);
};

}  // namespace plovex::events
