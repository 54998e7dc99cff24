// Any bytes as a client message: reading never fails to answer, and a record
// that was read, written and read again is the same record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/notification.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  nr::Notification first;
  if (nr::Error e = nr::decodeNotification(in, first)) {
    if (e.text().empty()) std::abort();
    return 0;
  }
  std::string out;
  if (nr::encodeNotification(first, out)) std::abort();  // whatever is read can be written back
  nr::Notification second;
  if (nr::decodeNotification(out, second) || !(first == second)) std::abort();
  return 0;
}
