#pragma once
// Which users this node holds, as the broker must know it: the subscriber
// connection's state, socket-free. Registry changes, link changes and the
// subscriber connection's replies go in; commands for the subscriber
// connection and actions (announce, deliver, drop) come out.
//
// Each held user's channel is subscribed; once Redis has confirmed the
// subscription the node announces the user on it. The announces of one
// channel reach every subscriber in one order, and the last one wins: a node
// that has seen its own latest announce and then hears another node's drops
// its entry. Nodes that have not yet seen their own announce ignore others',
// so two nodes registering at once end with exactly one holder.
//
// Shared (users with several connections, on several nodes): every node that
// holds a connection of the user stays subscribed and nobody drops anyone
// on an announce; a node delivers its own records to its connections as it
// publishes them, so its own records coming back are left out.
//
// Subscribe and unsubscribe commands carry up to kChunk channels each, and
// at most kCommands of them wait for Redis's confirmation at any time;
// changes that come meanwhile wait and go out together in the next
// commands. A burst of registrations (or a whole node resubscribing after
// an outage) thus becomes a few large commands, one round trip's worth at a
// time, without piling up replies in Redis.
//
// Sharded (a Redis Cluster, one Membership per primary): SSUBSCRIBE and
// SUNSUBSCRIBE, every command holding channels of one slot only, and at
// most kChunk * kCommands channels unconfirmed in any number of commands.
// Redis may unsubscribe a channel itself (its slot moved to another
// primary) or refuse a command with a redirection: the user stays held
// here, unsubscribed, and the link is told (unplaced) so that it can place
// the user on the slot's new owner (moveOut) or try again (retry).

#include <hiredis/hiredis.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/strings.h"
#include "broker/envelope.h"

namespace nr::broker {

class Membership {
 public:
  static constexpr size_t kChunk = 512;
  static constexpr size_t kCommands = 2;

  struct Actions {
    virtual ~Actions() = default;
    // PUBLISH an announce of this node on the user's channel.
    virtual void announce(std::string_view userId) = 0;
    // A record (or an unencodable one) for a user held here.
    virtual void deliver(std::string_view userId, const Envelope& message) = 0;
    // Another node took the user after this node's entry `entry`.
    virtual void drop(std::string_view userId, uint64_t entry) = 0;
    // A record whose publisher waits for reports, that this node does not
    // deliver: the user is on its way out here, or it is this node's own
    // copy (users shared by several nodes). Its report says none.
    virtual void passed(const Envelope& /*message*/) {}
    // A holder's report, on this node's report channel.
    virtual void report(const Envelope& /*message*/) {}
    // This node's own heartbeat came back.
    virtual void heartbeat() = 0;
    // A message on a channel of ours that is not a message of this version.
    virtual void malformed(std::string_view channel) = 0;
    // Every held user subscribed again after the link came up.
    virtual void resubscribed(size_t users) = 0;
    // A node message ignored: its tag is missing or wrong (with a secret),
    // or an announce came from a node not heard alive.
    enum class Rejection { BadTag, UnknownNode };
    virtual void rejected(Rejection why) = 0;
    // A node not known so far was heard: this node's heartbeat should go
    // out now, so that the newcomer knows it alive before any announce of
    // this node reaches it.
    virtual void newNode() {}
    // Sharded: Redis unsubscribed the user's channel, or refused to
    // subscribe it with a redirection; the user waits, unsubscribed.
    virtual void unplaced(std::string_view /*userId*/) {}
    // Sharded: the same for the node's own channel or report channel.
    virtual void ownChannelLost() {}
  };

  // Other nodes heard on their heartbeats. One per Membership, or one
  // shared by the Memberships of a cluster's primaries (shareHeard).
  class Heard {
   public:
    // One second has passed: nodes not heard for kAliveTicks are forgotten.
    void tick();
    bool alive(std::string_view nodeId) const { return nodes_.count(nodeId) != 0; }
    // A heartbeat of the node: true when it was not known so far (and
    // there was room for it).
    bool heard(std::string_view nodeId);

   private:
    std::unordered_map<std::string, uint64_t, StringHash, std::equal_to<>> nodes_;
    uint64_t ticks_ = 0;
  };

  // Other nodes count as alive for this many ticks (seconds) after their
  // last heartbeat; at most kMaxNodes of them are remembered.
  static constexpr uint32_t kAliveTicks = 3;
  static constexpr size_t kMaxNodes = 4096;

  // key: the nodes' shared secret, or empty (messages untagged).
  Membership(std::string prefix, std::string nodeId, Actions& actions, std::string key = {});

  // Before the link first comes up.
  void setShared(bool shared) { shared_ = shared; }
  // Whether this node subscribes its report channel (publishers here may
  // wait for holders' reports).
  void setReports(bool reports) { reports_ = reports; }
  // Before linkUp (each time): the channel of the nodes' heartbeats.
  void setNodeChannel(std::string channel) { nodeChannel_ = std::move(channel); }
  void setSharded(bool sharded) { sharded_ = sharded; }
  void shareHeard(Heard& heard) { heard_ = &heard; }
  const std::string& ownReportChannel() const { return ownReportChannel_; }

  std::string userChannel(std::string_view userId) const;
  // The channel every node's heartbeat goes to, and every node listens on.
  const std::string& nodeChannel() const { return nodeChannel_; }
  // The channel on which a node hears the reports for its publishes.
  std::string reportChannel(std::string_view nodeId) const;
  // Whether the user's channel is subscribed (or being subscribed) here.
  bool subscribed(std::string_view userId) const;
  // Tags for messages sent on a channel (no key: none).
  Signing signing(std::string_view channel) const { return {key_, channel}; }

  // One second has passed: nodes not heard for kAliveTicks are forgotten
  // (by a Heard of its own; a shared one is ticked by its owner).
  void tick();
  bool alive(std::string_view nodeId) const { return heard_->alive(nodeId); }

  // Registry changes, in the registry's order.
  void held(std::string_view userId, uint64_t entry);
  void released(std::string_view userId);

  // The subscriber connection is ready (and empty): everything held is
  // subscribed again, from the node's own channel on. Or it is gone.
  void linkUp();
  void linkDown();
  bool up() const { return up_; }

  // One reply read from the subscriber connection. False for a reply that
  // does not fit what was sent: the connection must be dropped.
  bool onReply(const redisReply& reply);
  // Sharded: an error reply. True for a redirection (the command it
  // answers subscribed nothing); false for any other error, or one that
  // answers nothing sent: the connection must be dropped.
  bool onError(std::string_view error);

  // Sharded: takes out every held user for whom `leaves(userId)` is true,
  // handing each with its entry to `to`, without a command (the channel's
  // slot is no longer this primary's: Redis unsubscribes it, or refuses
  // it, itself).
  template <typename Leaves, typename To>
  void moveOut(Leaves leaves, To to) {
    for (auto it = users_.begin(); it != users_.end();) {
      User& u = it->second;
      if (!u.held || !leaves(std::string_view(it->first))) {
        ++it;
        continue;
      }
      to(std::string_view(it->first), u.entry);
      if (u.inFlight == 0 && !u.queued) {
        it = users_.erase(it);
        continue;
      }
      // Replies for it may still come: kept, neither held nor subscribed.
      u.held = u.sent = u.announceDue = false;
      ++it;
    }
  }
  // Sharded: every held user whose channel is not subscribed is subscribed
  // again.
  void retry();

  // Appends the commands that may go out now.
  void takeCommands(std::string& out);

  // User channels Redis has confirmed for this connection.
  size_t subscriptions() const { return subscriptions_; }

 private:
  struct User {
    uint64_t entry = 0;
    uint32_t inFlight = 0;      // commands sent for its channel, not yet confirmed
    uint32_t ownAnnounces = 0;  // own announces published, not yet heard back
    bool held = false;          // the registry holds the user
    bool sent = false;          // the last command sent was a subscribe
    bool queued = false;        // in changes_
    bool announceDue = false;   // an announce goes out once subscribed
    bool announced = false;     // an announce went out on this link
  };
  using Users = std::unordered_map<std::string, User, StringHash, std::equal_to<>>;

  void queue(Users::iterator it);
  void announceIfDue(Users::iterator it);
  bool onConfirm(bool subscribe, std::string_view channel, long long count);
  // Sharded: Redis unsubscribed a channel on its own.
  bool onDropped(std::string_view channel);
  void subscriptionsNow(long long count);
  // A command sent and not yet wholly confirmed: Redis confirms channel by
  // channel, in order.
  struct Pending {
    bool subscribe = true;
    uint16_t slot = 0;  // sharded
    std::vector<std::string> channels;
    size_t confirmed = 0;
  };
  size_t unconfirmedChannels() const;
  void onMessage(std::string_view channel, std::string_view payload);

  const std::string prefix_;  // "<prefix>u:"
  const std::string nodeId_;
  std::string nodeChannel_;
  const std::string reportPrefix_;  // "<prefix>r:"
  const std::string ownReportChannel_;
  const std::string key_;
  Heard ownHeard_;
  Heard* heard_ = &ownHeard_;
  Actions& actions_;
  Users users_;
  std::deque<std::string> changes_;
  // Commands sent and not yet wholly confirmed, oldest first.
  std::deque<Pending> unconfirmed_;
  size_t subscriptions_ = 0;
  bool up_ = false;
  bool shared_ = false;
  bool reports_ = false;
  bool sharded_ = false;
  bool nodeChannelDue_ = false;
  bool nodeChannelConfirmed_ = false;
  bool reportChannelConfirmed_ = false;
  // Whether the resubscription after the link came up has been reported.
  bool resubscribeReported_ = true;
};

}  // namespace nr::broker
