#include "jobs/printer_lines.h"

#include <algorithm>

namespace plovex::jobs {

void PrinterLines::Join(const std::string& address, uint64_t run, SystemTime since,
                        std::function<void()> wake) {
  MutexLock lock(&mu_);
  std::list<Member>& members = lines_[address].members;
  if (std::any_of(members.begin(), members.end(), [&](const Member& m) { return m.run == run; })) {
    return;
  }
  // Behind the head (which stays), before the first that began to wait later.
  auto at = members.begin();
  if (at != members.end()) ++at;
  while (at != members.end() && at->since <= since) ++at;
  members.insert(at, Member{run, since, std::move(wake)});
}

bool PrinterLines::Waiting(const std::string& address) const {
  MutexLock lock(&mu_);
  return lines_.count(address) != 0;
}

bool PrinterLines::BehindLocked(const std::string& address, uint64_t run) const {
  auto it = lines_.find(address);
  if (it == lines_.end() || it->second.members.front().run == run) return false;
  const std::list<Member>& members = it->second.members;
  return std::any_of(members.begin(), members.end(), [&](const Member& m) { return m.run == run; });
}

bool PrinterLines::Behind(const std::string& address, uint64_t run) const {
  MutexLock lock(&mu_);
  return BehindLocked(address, run);
}

bool PrinterLines::ParkBehind(const std::string& address, uint64_t run,
                              const std::function<void()>& park) {
  MutexLock lock(&mu_);
  if (!BehindLocked(address, run)) return false;
  park();
  return true;
}

void PrinterLines::Note(const std::string& address, Notes notes) {
  MutexLock lock(&mu_);
  auto it = lines_.find(address);
  if (it != lines_.end()) it->second.notes = std::move(notes);
}

std::optional<PrinterLines::Notes> PrinterLines::NotesOf(const std::string& address) const {
  MutexLock lock(&mu_);
  auto it = lines_.find(address);
  if (it == lines_.end()) return std::nullopt;
  return it->second.notes;
}

void PrinterLines::Leave(const std::string& address, uint64_t run) {
  MutexLock lock(&mu_);
  auto it = lines_.find(address);
  if (it == lines_.end()) return;
  std::list<Member>& members = it->second.members;
  auto member =
      std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.run == run; });
  if (member == members.end()) return;
  const bool was_head = member == members.begin();
  members.erase(member);
  if (members.empty()) {
    lines_.erase(it);
    return;
  }
  if (was_head && members.front().wake) members.front().wake();
}

std::vector<PrinterLines::Line> PrinterLines::Lines() const {
  MutexLock lock(&mu_);
  std::vector<Line> out;
  out.reserve(lines_.size());
  for (const auto& [address, queue] : lines_) {
    out.push_back(Line{address, queue.notes, static_cast<int64_t>(queue.members.size())});
  }
  return out;
}

}  // namespace plovex::jobs
