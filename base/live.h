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

  // On the connection's own thread: the server is draining; end when what
  // is in progress has finished (a WebSocket: close frame 1001; gRPC:
  // GOAWAY). By default the same as requestShutdown().
  virtual void requestDrain() { requestShutdown(); }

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
    if (draining_) graceful_ ? c.requestDrain() : c.requestShutdown();
  }

  // Takes a connection that is on this list off it.
  void remove(Live& c) {
    (c.prev_ ? c.prev_->next_ : head_) = c.next_;
    if (c.next_) c.next_->prev_ = c.prev_;
    c.prev_ = c.next_ = nullptr;
    if (--size_ == 0 && draining_ && emptied_) emptied_(context_);
  }

  // Asks every connection on the list, and every one that joins it from
  // now on, to end (graceful: requestDrain(), else requestShutdown());
  // emptied(context) runs when the list is (or becomes) empty. Returns how
  // many connections were on the list.
  size_t drain(Emptied emptied, void* context, bool graceful = false) {
    draining_ = true;
    graceful_ = graceful;
    emptied_ = emptied;
    context_ = context;
    const size_t asked = size_;
    for (Live* c = head_; c;) {
      Live* next = c->next_;  // asking may take c off the list
      graceful ? c->requestDrain() : c->requestShutdown();
      c = next;
    }
    if (size_ == 0 && emptied_) emptied_(context_);
    return asked;
  }

  // Stops calling back when the list empties (its caller is gone).
  void forget() { emptied_ = nullptr; }

  size_t size() const { return size_; }

 private:
  Live* head_ = nullptr;
  size_t size_ = 0;
  bool draining_ = false;
  bool graceful_ = false;
  Emptied emptied_ = nullptr;
  void* context_ = nullptr;
};

}  // namespace nr
