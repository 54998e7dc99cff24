#include "broker/membership.h"

#include <vector>

#include "broker/resp.h"
#include "broker/slots.h"
#include "broker/topology.h"

namespace nr::broker {

Membership::Membership(std::string prefix, std::string nodeId, Actions& actions, std::string key)
    : prefix_(prefix + "u:"),
      nodeId_(nodeId),
      nodeChannel_(prefix + "nodes"),
      reportPrefix_(prefix + "r:"),
      ownReportChannel_(reportPrefix_ + nodeId),
      key_(std::move(key)),
      actions_(actions) {}

std::string Membership::reportChannel(std::string_view nodeId) const {
  std::string c(reportPrefix_);
  c.append(nodeId);
  return c;
}

bool Membership::subscribed(std::string_view userId) const {
  auto it = users_.find(userId);
  return it != users_.end() && it->second.sent;
}

void Membership::Heard::tick() {
  ++ticks_;
  std::erase_if(nodes_, [&](const auto& node) { return ticks_ - node.second > kAliveTicks; });
}

bool Membership::Heard::heard(std::string_view nodeId) {
  if (auto it = nodes_.find(nodeId); it != nodes_.end()) {
    it->second = ticks_;
    return false;
  }
  if (nodes_.size() >= kMaxNodes) return false;
  nodes_.emplace(std::string(nodeId), ticks_);
  return true;
}

void Membership::tick() {
  if (heard_ == &ownHeard_) ownHeard_.tick();
}

std::string Membership::userChannel(std::string_view userId) const {
  std::string c;
  c.reserve(prefix_.size() + userId.size());
  c.append(prefix_).append(userId);
  return c;
}

void Membership::queue(Users::iterator it) {
  if (it->second.queued) return;
  it->second.queued = true;
  changes_.push_back(it->first);
}

void Membership::held(std::string_view userId, uint64_t entry) {
  auto it = users_.find(userId);
  if (it == users_.end()) it = users_.emplace(std::string(userId), User{}).first;
  User& u = it->second;
  u.held = true;
  u.entry = entry;
  u.announceDue = true;
  queue(it);
}

void Membership::released(std::string_view userId) {
  auto it = users_.find(userId);
  if (it == users_.end() || !it->second.held) return;
  it->second.held = false;
  it->second.announceDue = false;
  queue(it);
}

void Membership::linkUp() {
  up_ = true;
  unconfirmed_.clear();
  subscriptions_ = 0;
  changes_.clear();
  nodeChannelDue_ = true;
  nodeChannelConfirmed_ = false;
  reportChannelConfirmed_ = false;
  for (auto it = users_.begin(); it != users_.end();) {
    User& u = it->second;
    if (!u.held) {
      it = users_.erase(it);
      continue;
    }
    u = User{.entry = u.entry, .held = true, .announceDue = true};
    queue(it);
    ++it;
  }
  resubscribeReported_ = false;
}

void Membership::linkDown() { up_ = false; }

void Membership::announceIfDue(Users::iterator it) {
  User& u = it->second;
  if (!u.held || !u.sent || u.inFlight != 0 || !u.announceDue) return;
  u.announceDue = false;
  u.announced = true;
  ++u.ownAnnounces;
  actions_.announce(it->first);
}

void Membership::takeCommands(std::string& out) {
  if (!up_ || (changes_.empty() && !nodeChannelDue_)) return;
  const std::string_view subscribe = sharded_ ? "SSUBSCRIBE" : "SUBSCRIBE";
  const std::string_view unsubscribe = sharded_ ? "SUNSUBSCRIBE" : "UNSUBSCRIBE";
  // Commands being filled: one of each kind, or (sharded) one of each kind
  // per slot, by kind and slot.
  std::vector<Pending> filling;
  std::unordered_map<uint32_t, size_t> fillingAt;
  // Sharded, the bound is on channels: those unconfirmed and those added now.
  size_t filled = 0, channelsOpen = sharded_ ? unconfirmedChannels() : 0;
  auto send = [&](Pending& p) {
    if (p.channels.empty()) return;
    std::vector<std::string_view> cmd{p.subscribe ? subscribe : unsubscribe};
    cmd.insert(cmd.end(), p.channels.begin(), p.channels.end());
    appendCommand(out, cmd);
    --filled;
    const Pending empty{.subscribe = p.subscribe, .slot = p.slot, .channels = {}};
    unconfirmed_.push_back(std::move(p));
    p = empty;
  };
  // The command a channel goes into, or none when no new command may open.
  auto commandFor = [&](bool sub, uint16_t slot) -> Pending* {
    const uint32_t key = (static_cast<uint32_t>(slot) << 1) | (sub ? 1 : 0);
    auto at = fillingAt.find(key);
    if (at != fillingAt.end() && !filling[at->second].channels.empty()) return &filling[at->second];
    if (sharded_ ? channelsOpen >= kChunk * kCommands
                 : unconfirmed_.size() + filled >= kCommands)
      return nullptr;
    if (at == fillingAt.end()) {
      at = fillingAt.emplace(key, filling.size()).first;
      filling.push_back(Pending{.subscribe = sub, .slot = slot, .channels = {}});
    }
    ++filled;
    return &filling[at->second];
  };
  auto add = [&](Pending& p, std::string channel) {
    p.channels.push_back(std::move(channel));
    ++channelsOpen;
    if (p.channels.size() >= kChunk) send(p);
  };
  if (nodeChannelDue_) {
    nodeChannelDue_ = false;
    // Ahead of the users' channels, in a command of their own when sharded
    // (the report channel may be in another slot).
    if (!sharded_) {
      Pending* p = commandFor(true, 0);
      add(*p, nodeChannel_);
      if (reports_) add(*p, ownReportChannel_);
    } else {
      for (const std::string* ch : std::initializer_list<const std::string*>{&nodeChannel_, reports_ ? &ownReportChannel_ : nullptr}) {
        if (!ch) continue;
        Pending own{.subscribe = true, .slot = keySlot(*ch), .channels = {*ch}};
        ++filled, ++channelsOpen;
        send(own);
      }
    }
  }
  while (!changes_.empty()) {
    auto it = users_.find(changes_.front());
    if (it == users_.end()) {
      changes_.pop_front();
      continue;
    }
    User& u = it->second;
    if (u.held != u.sent) {
      // It needs a command: one being filled, or a new one if allowed.
      std::string channel = userChannel(it->first);
      Pending* cmd = commandFor(u.held, sharded_ ? keySlot(channel) : 0);
      if (!cmd) break;
      changes_.pop_front();
      u.queued = false;
      u.sent = u.held;
      ++u.inFlight;
      add(*cmd, std::move(channel));
      continue;
    }
    changes_.pop_front();
    u.queued = false;
    if (!u.held && u.inFlight == 0) users_.erase(it);
    else announceIfDue(it);  // a new entry while subscribed
  }
  // Subscribes first, as they were before commands were kept per slot.
  for (Pending& p : filling)
    if (p.subscribe) send(p);
  for (Pending& p : filling)
    if (!p.subscribe) send(p);
}

size_t Membership::unconfirmedChannels() const {
  size_t n = 0;
  for (const Pending& p : unconfirmed_) n += p.channels.size() - p.confirmed;
  return n;
}

void Membership::retry() {
  for (auto it = users_.begin(); it != users_.end(); ++it)
    if (it->second.held && !it->second.sent) queue(it);
}

bool Membership::onReply(const redisReply& r) {
  if (r.type != REDIS_REPLY_ARRAY || r.elements < 3) return false;
  const redisReply& kind = *r.element[0];
  const redisReply& channel = *r.element[1];
  if (kind.type != REDIS_REPLY_STRING || channel.type != REDIS_REPLY_STRING) return false;
  std::string_view k = replyText(kind);
  const std::string_view ch = replyText(channel);
  // Sharded, every kind has an 's' before it; nothing else does.
  if (sharded_) {
    if (k.empty() || k.front() != 's') return false;
    k.remove_prefix(1);
  }
  const redisReply& third = *r.element[2];
  if (k == "message") {
    if (third.type != REDIS_REPLY_STRING) return false;
    onMessage(ch, replyText(third));
    return true;
  }
  if (third.type != REDIS_REPLY_INTEGER) return false;
  if (k == "subscribe") return onConfirm(true, ch, third.integer);
  if (k == "unsubscribe") return onConfirm(false, ch, third.integer);
  return false;
}

bool Membership::onConfirm(bool subscribe, std::string_view ch, long long count) {
  if (unconfirmed_.empty() || unconfirmed_.front().subscribe != subscribe ||
      unconfirmed_.front().channels[unconfirmed_.front().confirmed] != ch) {
    // Not the next channel confirmed: an unsubscribe of Redis's own, or a
    // reply that does not fit.
    if (sharded_ && !subscribe && onDropped(ch)) {
      subscriptionsNow(count);
      return true;
    }
    return false;
  }
  if (++unconfirmed_.front().confirmed == unconfirmed_.front().channels.size()) unconfirmed_.pop_front();
  if (ch == nodeChannel_) {
    if (!subscribe || nodeChannelConfirmed_) return false;
    nodeChannelConfirmed_ = true;
  } else if (reports_ && ch == ownReportChannel_) {
    if (!subscribe || reportChannelConfirmed_) return false;
    reportChannelConfirmed_ = true;
  } else {
    if (ch.substr(0, prefix_.size()) != prefix_) return false;
    auto it = users_.find(ch.substr(prefix_.size()));
    if (it == users_.end() || it->second.inFlight == 0) return false;
    User& u = it->second;
    --u.inFlight;
    if (u.inFlight == 0) {
      if (!u.held && !u.sent && !u.queued) users_.erase(it);
      else announceIfDue(it);
    }
  }
  subscriptionsNow(count);
  if (!resubscribeReported_ && unconfirmed_.empty() && changes_.empty()) {
    resubscribeReported_ = true;
    actions_.resubscribed(subscriptions_);
  }
  return true;
}

void Membership::subscriptionsNow(long long count) {
  // Redis counts this connection's channels, the node's own among them.
  const long long own = (nodeChannelConfirmed_ ? 1 : 0) + (reportChannelConfirmed_ ? 1 : 0);
  subscriptions_ = count > own ? static_cast<size_t>(count - own) : 0;
}

bool Membership::onDropped(std::string_view ch) {
  if ((ch == nodeChannel_ && nodeChannelConfirmed_) || (reports_ && ch == ownReportChannel_ && reportChannelConfirmed_)) {
    (ch == nodeChannel_ ? nodeChannelConfirmed_ : reportChannelConfirmed_) = false;
    actions_.ownChannelLost();
    return true;
  }
  if (ch.substr(0, prefix_.size()) != prefix_) return false;
  auto it = users_.find(ch.substr(prefix_.size()));
  // A channel this connection no longer asks for: nothing lost.
  if (it == users_.end() || !it->second.sent) return true;
  User& u = it->second;
  // With commands on their way, their answers (redirections) tell.
  if (u.inFlight != 0) return true;
  u.sent = false;
  if (u.held) actions_.unplaced(it->first);
  return true;
}

bool Membership::onError(std::string_view error) {
  uint16_t slot = 0;
  RedisAddress to;
  if (!sharded_ || !parseRedirect(error, slot, to) || unconfirmed_.empty()) return false;
  // A redirection answers a whole command. Its slot may be an earlier
  // command's, one whose unsubscribe Redis made on its own before the
  // command came (and which was taken as its confirmation): nothing to do.
  Pending& p = unconfirmed_.front();
  if (p.slot != slot) return true;
  Pending failed = std::move(p);
  unconfirmed_.pop_front();
  for (size_t i = failed.confirmed; i < failed.channels.size(); ++i) {
    const std::string& ch = failed.channels[i];
    if (ch == nodeChannel_ || (reports_ && ch == ownReportChannel_)) {
      actions_.ownChannelLost();
      continue;
    }
    auto it = users_.find(std::string_view(ch).substr(prefix_.size()));
    if (it == users_.end() || it->second.inFlight == 0) continue;
    User& u = it->second;
    --u.inFlight;
    if (u.inFlight != 0) continue;
    if (failed.subscribe && u.held) {
      u.sent = false;
      actions_.unplaced(it->first);
    } else if (!u.held && !u.queued) {
      users_.erase(it);
    }
  }
  return true;
}

void Membership::onMessage(std::string_view ch, std::string_view payload) {
  Envelope e;
  const bool ok = parseEnvelope(payload, e);
  // With a secret, a message counts only with the right tag.
  auto untrusted = [&] {
    if (key_.empty() || tagMatches(payload, e, signing(ch))) return false;
    actions_.rejected(Actions::Rejection::BadTag);
    return true;
  };
  if (ch == nodeChannel_) {
    if (!ok) {
      actions_.malformed(ch);
    } else if (e.kind == Envelope::Kind::Heartbeat && !untrusted()) {
      if (e.node == nodeId_) actions_.heartbeat();
      else if (heard_->heard(e.node)) actions_.newNode();
    }
    return;
  }
  if (reports_ && ch == ownReportChannel_) {
    if (!ok) actions_.malformed(ch);
    else if (e.kind == Envelope::Kind::Report && !untrusted()) actions_.report(e);
    return;
  }
  if (ch.substr(0, prefix_.size()) != prefix_) return;
  const std::string_view userId = ch.substr(prefix_.size());
  auto it = users_.find(userId);
  if (it == users_.end()) return;
  const bool isRecord = ok && (e.kind == Envelope::Kind::Record || e.kind == Envelope::Kind::Unencodable);
  if (!it->second.held) {
    // On its way out; a publisher waiting for reports hears that none
    // was written here.
    if (isRecord && e.receipt != 0 && !untrusted()) actions_.passed(e);
    return;
  }
  if (!ok) {
    actions_.malformed(ch);
    return;
  }
  if (untrusted()) return;
  User& u = it->second;
  switch (e.kind) {
    case Envelope::Kind::Record:
    case Envelope::Kind::Unencodable:
      if (shared_ && e.node == nodeId_) {  // delivered here as it was published
        if (e.receipt != 0) actions_.passed(e);
        return;
      }
      actions_.deliver(userId, e);
      return;
    case Envelope::Kind::Report:
      return;
    case Envelope::Kind::Announce:
      if (e.node == nodeId_) {
        if (u.ownAnnounces > 0) --u.ownAnnounces;
      } else if (!alive(e.node)) {
        // Only a node that is heard alive may take a user from this one.
        actions_.rejected(Actions::Rejection::UnknownNode);
      } else if (!shared_ && u.announced && u.ownAnnounces == 0 && !u.announceDue) {
        // Another node registered the user after our latest announce.
        actions_.drop(userId, u.entry);
      }
      return;
    case Envelope::Kind::Heartbeat:
      return;
  }
}

}  // namespace nr::broker
