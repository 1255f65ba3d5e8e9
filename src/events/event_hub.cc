#include "events/event_hub.h"

#include <charconv>
#include <functional>
#include <utility>
#include <vector>

#include "common/random.h"

namespace plovex::events {
namespace {

constexpr char kKeepAlive[] = ": keep-alive\n\n";

std::string NewRun() {
  auto hex = RandomHex(8);
  if (hex.ok()) return *hex;
  // No secure random source: the start time still differs between runs.
  return std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
}

}  // namespace

EventHub::EventHub(EventHubOptions options)
    : options_(std::move(options)),
      run_(options_.run.empty() ? NewRun() : options_.run),
      executor_(std::make_unique<Executor>(1)) {}

EventHub::~EventHub() {
  Stop();
  std::map<const http::Stream*, Reader> streams;
  {
    MutexLock lock(&mu_);
    streams.swap(streams_);
  }
  for (auto& [key, open] : streams) {
    const std::shared_ptr<http::Stream>& stream = open.stream;
    stream->SetOnEnd(nullptr);
    stream->SetOnShutdown(nullptr);
    stream->Close();
  }
}

std::string EventHub::EventText(uint64_t sequence, std::string_view type,
                                const std::string& data) const {
  std::string text = "id: " + run_ + "-" + std::to_string(sequence) + "\nevent: ";
  text += type;
  text += "\ndata: ";
  text += data;  // one line, ending in "\n"
  text += "\n";
  return text;
}

bool EventHub::Reads(const std::optional<std::string>& reader,
                     const std::optional<std::string>& owner) {
  if (!reader || !owner) return true;
  return !owner->empty() && *owner == *reader;
}

void EventHub::Publish(std::string_view type, const json::Value& data,
                       std::optional<std::string> owner) {
  // Encoded before the lock; json::EncodeBody escapes line breaks, so it is one line.
  const std::string body = json::EncodeBody(data);
  MutexLock lock(&mu_);
  SendAllLocked(RecordLocked(type, body, std::move(owner)));
}

const EventHub::Event& EventHub::RecordLocked(std::string_view type, const std::string& data,
                                              std::optional<std::string> owner) {
  const uint64_t sequence = ++last_sequence_;
  history_.push_back(Event{sequence, EventText(sequence, type, data), std::move(owner)});
  while (history_.size() > options_.history) history_.pop_front();
  return history_.back();
}

void EventHub::SendAllLocked(const Event& event) {
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (!Reads(it->second.reader, event.owner) || it->second.stream->Send(event.text)) {
      ++it;
    } else {
      it = streams_.erase(it);
    }
  }
}

std::string EventHub::CatchUpLocked(std::string_view last_event_id,
                                    const std::optional<std::string>& reader) {
  if (last_event_id.empty()) return "";
  // "<run>-<sequence>" of this run, followed by the history: every event after it is
  // held (the history starts at most one event after it).
  bool follows = false;
  uint64_t sequence = 0;
  const size_t dash = last_event_id.rfind('-');
  if (dash != std::string_view::npos && last_event_id.substr(0, dash) == run_) {
    std::string_view digits = last_event_id.substr(dash + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), sequence);
    const uint64_t first_held = history_.empty() ? last_sequence_ + 1 : history_.front().sequence;
    follows = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
              sequence <= last_sequence_ && sequence + 1 >= first_held;
  }
  std::string out;
  if (follows) {
    for (const Event& event : history_) {
      if (event.sequence > sequence && Reads(reader, event.owner)) out += event.text;
    }
    // What the stream can hold with room to spare for live events; past that the
    // reader is better served by reading the state afresh.
    if (out.size() <= options_.stream_queue_bytes / 2) return out;
  }
  return EventText(last_sequence_, "reset", "{}\n");
}

bool EventHub::ShareTakenLocked(const std::string& peer) const {
  if (streams_.size() >= options_.max_streams) return true;
  if (peer.empty()) return false;
  std::size_t others = 0, own = 0;
  for (const auto& [key, open] : streams_) {
    if (open.peer.empty()) continue;
    ++others;
    if (open.peer == peer) ++own;
  }
  const std::size_t shared = options_.max_streams > options_.reserved_for_local
                                 ? options_.max_streams - options_.reserved_for_local
                                 : 0;
  return others >= shared || own >= options_.max_streams_per_peer;
}

Result<std::shared_ptr<http::Stream>> EventHub::Open(std::string_view last_event_id,
                                                     std::optional<std::string> reader,
                                                     std::string peer) {
  auto stream = std::make_shared<http::Stream>(options_.stream_queue_bytes);
  // Callbacks are set before the hub's lock is taken: they take it themselves.
  stream->SetOnEnd([this, key = stream.get()] { Remove(key); });
  stream->SetOnShutdown([this, weak = std::weak_ptr<http::Stream>(stream)] {
    if (auto s = weak.lock()) s->Send(ShutdownText());
  });
  bool first = false;
  {
    MutexLock lock(&mu_);
    if (stopped_) return Status::Error(kStopping, Code::kFailedPrecondition);
    if (ShareTakenLocked(peer)) return Status::Error(kTooManyStreams, Code::kFailedPrecondition);
    if (std::string first_text = CatchUpLocked(last_event_id, reader); !first_text.empty()) {
      stream->Send(std::move(first_text));
    }
    first = streams_.empty();
    streams_[stream.get()] = Reader{stream, std::move(reader), std::move(peer)};
    ArmLocked();
  }
  if (first && options_.poll) options_.poll();
  return stream;
}

void EventHub::EndStreamsOf(std::string_view reader) {
  EndStreamsWhere([reader](const Reader& r) { return r.reader && *r.reader == reader; });
}

void EventHub::EndPeerStreams() {
  EndStreamsWhere([](const Reader& r) { return !r.peer.empty(); });
}

void EventHub::EndStreamsWhere(const std::function<bool(const Reader&)>& ends) {
  std::vector<std::shared_ptr<http::Stream>> ending;
  {
    MutexLock lock(&mu_);
    for (auto it = streams_.begin(); it != streams_.end();) {
      if (ends(it->second)) {
        ending.push_back(std::move(it->second.stream));
        it = streams_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const std::shared_ptr<http::Stream>& stream : ending) stream->Close();
}

void EventHub::Remove(const http::Stream* stream) {
  MutexLock lock(&mu_);
  streams_.erase(stream);
}

std::string EventHub::ShutdownText() {
  MutexLock lock(&mu_);
  if (shutdown_text_.empty()) shutdown_text_ = RecordLocked("shutdown", "{}\n", std::nullopt).text;
  return shutdown_text_;
}

std::size_t EventHub::open_streams() const {
  MutexLock lock(&mu_);
  return streams_.size();
}

void EventHub::ArmLocked() {
  if (stopped_ || !executor_) return;
  if (!keep_alive_armed_) {
    keep_alive_armed_ = true;
    executor_->PostAfter(options_.keep_alive_interval, [this] { KeepAliveTick(); });
  }
  if (!poll_armed_ && options_.poll) {
    poll_armed_ = true;
    executor_->PostAfter(options_.poll_interval, [this] { PollTick(); });
  }
}

void EventHub::KeepAliveTick() {
  MutexLock lock(&mu_);
  keep_alive_armed_ = false;
  if (stopped_) return;
  SendAllLocked(Event{0, kKeepAlive, std::nullopt});
  if (!streams_.empty()) ArmLocked();
}

void EventHub::PollTick() {
  {
    MutexLock lock(&mu_);
    poll_armed_ = false;
    if (stopped_ || streams_.empty()) return;
    ArmLocked();
  }
  options_.poll();
}

void EventHub::Stop() {
  std::unique_ptr<Executor> executor;
  {
    MutexLock lock(&mu_);
    stopped_ = true;
    executor = std::move(executor_);
  }
  // Runs the waiting timers at once (they see stopped_) and waits for a running one.
  executor.reset();
}

}  // namespace plovex::events
