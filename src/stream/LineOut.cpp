/*
 * Keeps a queue of lines and pushes it into a non-blocking descriptor, remembering how far the
 * front line has got. Writing starts as soon as a line is queued; when the descriptor is full, a
 * wait on the loop resumes it. A failed write closes the output for good and drops what was
 * queued.
 */
#include "stream/LineOut.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

namespace carwatch::stream {

LineOut::LineOut(boost::asio::any_io_executor executor, int fd, std::size_t bound, Log log)
    : _out(executor), _bound(bound), _log(std::move(log)) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  boost::system::error_code ec;
  _out.assign(fd, ec);
  if (ec) {
    _closed = true;
    _log("standard output cannot be written: " + ec.message());
  }
}

bool LineOut::write(std::string line, std::function<void()> written, bool mayRefuse) {
  // With a bound of 1000 and 900 bytes pending, a 200-byte record is refused. An empty queue takes
  // a record of whatever size, so one larger than the bound can still get through.
  if (mayRefuse && (_closed || (!_queue.empty() && _pending + line.size() > _bound))) {
    if (!_refusing) {
      _refusing = true;
      _log(_closed ? "the service's pipe is closed: records are not acked"
                   : "the service is not taking records (" + std::to_string(_pending) +
                         " bytes waiting): records are not acked until it does");
    }
    return false;
  }
  if (_closed) return false;
  if (mayRefuse && _refusing) {
    _refusing = false;
    _log("the service takes records again");
  }
  _pending += line.size();
  _queue.push_back({std::move(line), std::move(written)});
  // While a wait is outstanding its handler will pump, so a second wait is never started here.
  if (!_waiting) pump();
  return true;
}

void LineOut::pump() {
  while (!_queue.empty()) {
    Item& front = _queue.front();
    const ssize_t n = ::write(_out.native_handle(), front.bytes.data() + _offset,
                              front.bytes.size() - _offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      _waiting = true;
      _out.async_wait(boost::asio::posix::descriptor_base::wait_write,
                      [this](const boost::system::error_code& ec) {
                        _waiting = false;
                        if (ec == boost::asio::error::operation_aborted) return;
                        pump();
                      });
      return;
    }
    if (n <= 0) {
      _log(std::string("standard output is closed: ") + std::strerror(errno));
      // The queued callbacks are dropped uncalled.
      _closed = true;
      _queue.clear();
      _pending = 0;
      _offset = 0;
      return;
    }
    // A write may take part of a line: 60 of 100 bytes leaves 40 for the next turn.
    _offset += static_cast<std::size_t>(n);
    if (_offset < front.bytes.size()) continue;
    _pending -= front.bytes.size();
    _offset = 0;
    // Posted, not called, so a callback that calls write() cannot re-enter this loop.
    if (front.written) boost::asio::post(_out.get_executor(), std::move(front.written));
    _queue.pop_front();
  }
}

}  // namespace carwatch::stream
