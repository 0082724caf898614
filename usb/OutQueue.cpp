/*
 * Keeps a pipe's OUT writes as shared groups in submission order. AddFrame and AddZlp append
 * writes, Next hands out one write while Busy is below Slots, and Completed frees its slot and
 * drops delivered groups. When a device leaves, TakeUndelivered empties the queue once it is
 * settled. Carry then puts the kept groups at the front of the next device's queue, reset to be
 * sent again.
 */
#include "OutQueue.h"

#include <algorithm>

namespace usbdrv {

// For example, a frame whose only write has been submitted and is still pending may still take its
// zero-length packet while the slot is busy. That makes the group waiting again, so a second
// packet is refused.
bool OutQueue::TakesZlp() const {
  if (Awaiting) return false;
  // Behind its own frame a zero-length packet may wait for a slot, one a group.
  if (last_ && last_->Where == WriteGroup::Place::Queued && last_->Submitted == last_->Count()) return true;
  return TakesFrames();
}

WriteGroup* OutQueue::AddFrame(const std::uint8_t* data, std::uint32_t length, const void* owner) {
  Trim(false);  // a frame ends what the one before it may still get
  auto g = std::make_shared<WriteGroup>();
  g->Bytes.assign(data, data + length);
  g->HasData = true;
  g->Owner = owner;
  groups_.push_back(g);
  last_ = g;
  return g.get();
}

// A packet joins the last group while that group is still queued. After teardown, or with no group
// at all, it starts a group of zero-length packets only.
WriteGroup* OutQueue::AddZlp(const void* owner) {
  if (!last_ || last_->Where != WriteGroup::Place::Queued) {
    last_ = std::make_shared<WriteGroup>();
    last_->Owner = owner;
    groups_.push_back(last_);
  }
  ++last_->Zlps;
  return last_.get();
}

void OutQueue::Undo(WriteGroup* frame) {
  if (groups_.empty() || groups_.back().get() != frame) return;
  groups_.pop_back();
  last_ = groups_.empty() ? nullptr : groups_.back();
}

// Takes the first group with writes not yet handed out, so groups go in order and write 0 of a
// data group is its frame. Nothing is handed out while Busy has reached Slots.
GroupPtr OutQueue::Next(std::uint32_t& write) {
  for (const GroupPtr& g : groups_) {
    if (g->Submitted == g->Count()) continue;
    if (Busy >= Slots) return nullptr;
    write = g->Submitted++;
    ++g->Pending;
    ++Busy;
    return g;
  }
  return nullptr;
}

// The counters never go below zero. Trim keeps last_ so that a later zero-length packet still
// joins its frame's group.
void OutQueue::Completed(WriteGroup& group, bool lost) {
  if (Busy) --Busy;
  if (group.Pending) --group.Pending;
  if (lost) group.Lost = true;
  Trim(true);
}

bool OutQueue::Settled() const {
  return std::none_of(groups_.begin(), groups_.end(), [](const GroupPtr& g) { return g->Pending != 0; });
}

std::deque<GroupPtr> OutQueue::TakeUndelivered() {
  std::deque<GroupPtr> kept;
  for (GroupPtr& g : groups_) {
    if (g->Delivered()) {
      g->Where = WriteGroup::Place::Dropped;
      continue;
    }
    g->Where = WriteGroup::Place::Kept;
    kept.push_back(std::move(g));
  }
  groups_.clear();
  return kept;
}

void OutQueue::Carry(std::deque<GroupPtr> groups, const void* owner) {
  for (const GroupPtr& g : groups) {
    g->Where = WriteGroup::Place::Queued;
    g->Owner = owner;
    g->Submitted = g->Pending = 0;
    g->Lost = false;
  }
  groups_.insert(groups_.begin(), groups.begin(), groups.end());
  Awaiting = false;
}

bool OutQueue::Waiting() const {
  return std::any_of(groups_.begin(), groups_.end(), [](const GroupPtr& g) { return g->Submitted != g->Count(); });
}

void OutQueue::Trim(bool keepLast) {
  std::erase_if(groups_, [&](const GroupPtr& g) {
    if (!g->Delivered() || (keepLast && g == last_)) return false;
    g->Where = WriteGroup::Place::Dropped;
    return true;
  });
}

}  // namespace usbdrv
