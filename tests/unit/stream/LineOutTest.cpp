// The pipe to the service: a line's callback (the record's ack) runs only once all of it is in
// the pipe; records are refused while the service does not read beyond the bound, or once the
// pipe is closed; each stretch of refusals is one log line.

#include <gtest/gtest.h>

#include <csignal>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "stream/LineOut.h"

namespace carwatch::testing {
namespace {

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    read = fds[0];
    write = fds[1];
    fcntl(read, F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    if (read >= 0) close(read);
  }
  std::size_t drain() {
    std::size_t total = 0;
    char chunk[65536];
    for (ssize_t n; (n = ::read(read, chunk, sizeof chunk)) > 0;) total += static_cast<std::size_t>(n);
    return total;
  }
};

TEST(LineOutTest, AcksOnlyWhatThePipeTook) {
  boost::asio::io_context io;
  const auto keep = boost::asio::make_work_guard(io);  // the loop runs on between the steps
  Pipe pipe;
  const int capacity = fcntl(pipe.write, F_GETPIPE_SZ);
  std::vector<std::string> log;
  stream::LineOut out(io.get_executor(), pipe.write, 100 * 1024,
                      [&log](const std::string& line) { log.push_back(line); });
  int written = 0;
  const std::string line(40 * 1024, 'x');
  // The pipe takes `capacity` bytes; beyond them lines wait, up to the bound.
  int queued = 0;
  while (out.write(line + "\n", [&written] { ++written; }, true)) ++queued;
  io.poll();
  EXPECT_EQ(written, capacity / static_cast<int>(line.size() + 1));
  EXPECT_GT(queued, written);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("not taking records"), std::string::npos);
  // A further refusal in the same stretch is not logged again; a connection's line still queues.
  EXPECT_FALSE(out.write(line, [] { FAIL(); }, true));
  EXPECT_TRUE(out.write("{\"type\":\"connected\"}\n", {}, false));
  EXPECT_EQ(log.size(), 1u);

  // The service reads: every queued line is written whole and acked, then records are taken again.
  std::size_t read = 0;
  for (int i = 0; i < 100 && written < queued; ++i) {
    read += pipe.drain();
    io.run_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(written, queued);
  EXPECT_TRUE(out.write("{}\n", [&written] { ++written; }, true));
  for (int i = 0; i < 100 && written < queued + 1; ++i) {
    read += pipe.drain();
    io.run_for(std::chrono::milliseconds(10));
  }
  read += pipe.drain();
  EXPECT_EQ(written, queued + 1);
  EXPECT_EQ(read, static_cast<std::size_t>(queued) * (line.size() + 1) + 21 + 3);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], "the service takes records again");
}

TEST(LineOutTest, AClosedPipeTakesNothing) {
  std::signal(SIGPIPE, SIG_IGN);  // as the receiver has it
  boost::asio::io_context io;
  auto* pipe = new Pipe;
  std::vector<std::string> log;
  stream::LineOut out(io.get_executor(), pipe->write, 1024,
                      [&log](const std::string& line) { log.push_back(line); });
  delete pipe;  // the service's end
  bool acked = false;
  EXPECT_TRUE(out.write("{}\n", [&acked] { acked = true; }, true));  // found out on writing
  io.poll();
  EXPECT_FALSE(acked);
  EXPECT_FALSE(out.write("{}\n", [&acked] { acked = true; }, true));
  io.poll();
  EXPECT_FALSE(acked);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("standard output is closed"), std::string::npos);
  EXPECT_NE(log[1].find("pipe is closed"), std::string::npos);
}

}  // namespace
}  // namespace carwatch::testing
