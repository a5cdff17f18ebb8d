#pragma once
// Standard output, the pipe to the service: lines written whole, in order, without ever blocking
// the loop. A record's line may be refused (the pipe full beyond a bounded buffer, or closed):
// then the record is not taken and its ack is never sent, so the car sends it again later.

#include <cstddef>
#include <deque>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace carwatch::stream {

class LineOut {
 public:
  using Log = std::function<void(const std::string&)>;

  // Writes to `fd` (made non-blocking), holding at most about `bound` bytes not yet written.
  LineOut(boost::asio::any_io_executor executor, int fd, std::size_t bound, Log log);

  // Queues `line`; `written` runs on the loop once every byte of it is in the pipe. A record
  // (`mayRefuse`) is refused when the buffer already holds `bound` bytes or the output is closed;
  // the other lines (connections) always join the queue. Returns whether the line was queued.
  bool write(std::string line, std::function<void()> written, bool mayRefuse);

  std::size_t pendingBytes() const { return _pending; }

 private:
  struct Item {
    std::string bytes;
    std::function<void()> written;
  };
  void pump();

  boost::asio::posix::stream_descriptor _out;
  std::size_t _bound;
  Log _log;
  std::deque<Item> _queue;
  std::size_t _pending = 0;  // bytes queued and not yet written
  std::size_t _offset = 0;   // of the front line, already written
  bool _waiting = false;     // for the pipe to take more
  bool _closed = false;
  bool _refusing = false;    // in a stretch of refused records (logged once)
};

}  // namespace carwatch::stream
