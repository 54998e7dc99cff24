#include "broker/membership.h"

#include <vector>

#include "broker/resp.h"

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

void Membership::tick() {
  ++ticks_;
  std::erase_if(heard_, [&](const auto& node) { return ticks_ - node.second > kAliveTicks; });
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
  if (!up_) return;
  std::vector<std::string_view> sub{"SUBSCRIBE"}, unsub{"UNSUBSCRIBE"};
  // Channel names live here until the commands are formatted (a deque:
  // the views stay valid as it grows).
  std::deque<std::string> names;
  auto send = [&](std::vector<std::string_view>& cmd) {
    if (cmd.size() == 1) return;
    appendCommand(out, cmd);
    unconfirmed_.push_back(cmd.size() - 1);
    cmd.resize(1);
  };
  // Commands waiting for confirmation, those being filled included.
  auto open = [&] { return unconfirmed_.size() + (sub.size() > 1) + (unsub.size() > 1); };
  if (nodeChannelDue_) {
    nodeChannelDue_ = false;
    sub.push_back(nodeChannel_);
    if (reports_) sub.push_back(ownReportChannel_);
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
      auto& cmd = u.held ? sub : unsub;
      if (cmd.size() == 1 && open() >= kCommands) break;
      changes_.pop_front();
      u.queued = false;
      u.sent = u.held;
      ++u.inFlight;
      names.push_back(userChannel(it->first));
      cmd.push_back(names.back());
      if (cmd.size() > kChunk) send(cmd);
      continue;
    }
    changes_.pop_front();
    u.queued = false;
    if (!u.held && u.inFlight == 0) users_.erase(it);
    else announceIfDue(it);  // a new entry while subscribed
  }
  send(sub);
  send(unsub);
}

bool Membership::onReply(const redisReply& r) {
  if (r.type != REDIS_REPLY_ARRAY || r.elements < 3) return false;
  const redisReply& kind = *r.element[0];
  const redisReply& channel = *r.element[1];
  if (kind.type != REDIS_REPLY_STRING || channel.type != REDIS_REPLY_STRING) return false;
  const std::string_view k = replyText(kind), ch = replyText(channel);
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
  if (unconfirmed_.empty()) return false;
  if (--unconfirmed_.front() == 0) unconfirmed_.pop_front();
  if (ch == nodeChannel_) {
    if (!subscribe || nodeChannelConfirmed_) return false;
    nodeChannelConfirmed_ = true;
  } else if (ch == ownReportChannel_) {
    if (!subscribe || reportChannelConfirmed_) return false;
    reportChannelConfirmed_ = true;
  } else {
    if (ch.substr(0, prefix_.size()) != prefix_) return false;
    auto it = users_.find(ch.substr(prefix_.size()));
    if (it == users_.end() || it->second.inFlight == 0) return false;
    User& u = it->second;
    --u.inFlight;
    if (u.inFlight == 0) {
      if (!u.held && !u.sent) users_.erase(it);
      else announceIfDue(it);
    }
  }
  // Redis counts this connection's channels, the node's own among them.
  const long long own = (nodeChannelConfirmed_ ? 1 : 0) + (reportChannelConfirmed_ ? 1 : 0);
  subscriptions_ = count > own ? static_cast<size_t>(count - own) : 0;
  if (!resubscribeReported_ && unconfirmed_.empty() && changes_.empty()) {
    resubscribeReported_ = true;
    actions_.resubscribed(subscriptions_);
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
      if (e.node == nodeId_) {
        actions_.heartbeat();
      } else if (auto it = heard_.find(e.node); it != heard_.end()) {
        it->second = ticks_;
      } else if (heard_.size() < kMaxNodes) {
        heard_.emplace(std::string(e.node), ticks_);
        actions_.newNode();
      }
    }
    return;
  }
  if (ch == ownReportChannel_) {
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
