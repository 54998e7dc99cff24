#pragma once
// The live connections of one I/O thread, so that the server can ask each of
// them to end. A list belongs to one thread: connections join it, leave it
// and are asked to end only on that thread, so it needs no lock.

#include <cstddef>

namespace nr {

class LiveList;

// A connection that can be asked to end. It joins its thread's list when it
// starts and leaves it when it has ended.
class Live {
 public:
  Live() = default;
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;
  virtual ~Live() = default;

  // On the connection's own thread: end soon, as if the peer had gone. The
  // connection leaves its list once it has ended.
  virtual void requestShutdown() = 0;

 private:
  friend class LiveList;
  Live* prev_ = nullptr;
  Live* next_ = nullptr;
};

class LiveList {
 public:
  // Called when the list becomes empty while it is being drained.
  using Emptied = void (*)(void* context);

  LiveList() = default;
  LiveList(const LiveList&) = delete;
  LiveList& operator=(const LiveList&) = delete;

  // A connection is on at most one list, and only its owner takes it off
  // (it knows which list).
  void add(Live& c) {
    c.prev_ = nullptr;
    c.next_ = head_;
    if (head_) head_->prev_ = &c;
    head_ = &c;
    ++size_;
    if (draining_) c.requestShutdown();
  }

  // Takes a connection that is on this list off it.
  void remove(Live& c) {
    (c.prev_ ? c.prev_->next_ : head_) = c.next_;
    if (c.next_) c.next_->prev_ = c.prev_;
    c.prev_ = c.next_ = nullptr;
    if (--size_ == 0 && draining_ && emptied_) emptied_(context_);
  }

  // Asks every connection on the list, and every one that joins it from
  // now on, to end; emptied(context) runs when the list is (or becomes)
  // empty.
  void drain(Emptied emptied, void* context) {
    draining_ = true;
    emptied_ = emptied;
    context_ = context;
    for (Live* c = head_; c;) {
      Live* next = c->next_;  // asking may take c off the list
      c->requestShutdown();
      c = next;
    }
    if (size_ == 0 && emptied_) emptied_(context_);
  }

  // Stops calling back when the list empties (its caller is gone).
  void forget() { emptied_ = nullptr; }

  size_t size() const { return size_; }

 private:
  Live* head_ = nullptr;
  size_t size_ = 0;
  bool draining_ = false;
  Emptied emptied_ = nullptr;
  void* context_ = nullptr;
};

// Keeps a connection on a list for as long as it lives in a scope.
class LiveScope {
 public:
  LiveScope(LiveList& list, Live& c) : list_(list), c_(c) { list.add(c); }
  LiveScope(const LiveScope&) = delete;
  LiveScope& operator=(const LiveScope&) = delete;
  ~LiveScope() { list_.remove(c_); }

 private:
  LiveList& list_;
  Live& c_;
};

}  // namespace nr
