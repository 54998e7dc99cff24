#pragma once
// The seam between this node and the other relay nodes. The registry tells
// the broker which users this node holds; the delivery path hands it the
// records for users this node does not hold; the broker hands records for
// users held here back to the delivery path (Delivery::deliverFromBroker).
// An engine (Redis pub/sub today) implements it; without one, the node is a
// single relay and none of this runs.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "core/receipt.h"

namespace nr {

class Broker {
 public:
  virtual ~Broker() = default;

  // Called with the registry lock held, in the registry's order: the
  // registry now holds the user under entry `entry` (a new entry or one
  // replacing an older connection), or no longer holds it. Must not wait.
  virtual void held(std::string_view userId, uint64_t entry) = 0;
  virtual void released(std::string_view userId) = 0;

  // A record for a user not held here, for whichever node holds it: the
  // encoded record (payload), or, when it did not encode, encodeErr and the
  // details for the holder's console line. Called with the registry lock
  // held, so that one node's records keep their order; must not wait.
  // done() runs on ex once the broker has taken the record, or at once
  // (also on ex) when the broker cannot be reached and the record is
  // dropped. No done: a copy for the other nodes of a record delivered
  // here too (users with several connections), whose fate is not counted
  // but when it is dropped. With a receipt, the broker calls its
  // handedOn() (before done), and when it awaits nodes, asks the nodes that
  // take the record to report their writes into it.
  virtual void publish(std::string_view userId, std::string_view details, std::string_view payload,
                       const Error& encodeErr, const boost::asio::any_io_executor& ex,
                       std::function<void()> done, const ReceiptPtr& receipt = nullptr) = 0;
};

}  // namespace nr
