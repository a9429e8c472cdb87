#include "common/io/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace quillon::io {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  Fd read, write;
  Pipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    read = Fd(p[0]);
    write = Fd(p[1]);
  }
};

void Nothing(int) {}

// A read that a signal interrupts (the handler is installed without SA_RESTART, so the system
// call does return EINTR) carries on and gets the data written afterwards.
TEST(Io, InterruptedReadsAndWritesCarryOn) {
  struct sigaction sa {};
  sa.sa_handler = Nothing;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  Pipe p;
  std::atomic<bool> reading = false;
  Result<std::size_t> got = 0;
  char buf[8] = {};
  std::thread reader([&] {
    reading = true;
    got = ReadFull(p.read.Get(), buf, 5);
  });
  while (!reading) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(5ms);
    ::pthread_kill(reader.native_handle(), SIGUSR1);
  }
  ASSERT_TRUE(WriteAll(p.write.Get(), "ab"));
  std::this_thread::sleep_for(5ms);
  ::pthread_kill(reader.native_handle(), SIGUSR1);
  ASSERT_TRUE(WriteAll(p.write.Get(), "cde"));
  reader.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, 5u);
  EXPECT_EQ(std::string(buf, 5), "abcde");
}

TEST(Io, WholeBufferFormsStopOnlyAtTheEnd) {
  // ReadFull gathers short reads and returns fewer bytes only at the end of input.
  Pipe p;
  ASSERT_TRUE(WriteAll(p.write.Get(), "xyz"));
  p.write.Close();
  char buf[8];
  auto n = ReadFull(p.read.Get(), buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "xyz");

  // WriteAt and ReadAt at offsets, and ReadAt past the end.
  char path[] = "/tmp/quillon-io-XXXXXX";
  Fd f(::mkstemp(path));
  ASSERT_TRUE(f.Valid());
  ::unlink(path);
  ASSERT_TRUE(WriteAt(f.Get(), "0123456789", 0));
  ASSERT_TRUE(WriteAt(f.Get(), "AB", 4));
  n = ReadAt(f.Get(), buf, 4, 3);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "3AB6");
  n = ReadAt(f.Get(), buf, sizeof buf, 8);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "89");

  // A descriptor that is not open gives the system's error number.
  const auto bad = Read(-1, buf, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(ErrnoOf(bad.error()), EBADF);
}

TEST(Io, WriteAllWaitsOnAFullNonBlockingPipeAndReportsAGoneReader) {
  Pipe p;
  ASSERT_EQ(::fcntl(p.write.Get(), F_SETFL, O_NONBLOCK), 0);
  const std::string big(1 << 20, 'q');  // far more than a pipe holds
  std::string seen;
  std::thread reader([&] {
    char buf[65536];
    while (auto n = Read(p.read.Get(), buf, sizeof buf)) {
      if (*n == 0) break;
      seen.append(buf, *n);
    }
  });
  ASSERT_TRUE(WriteAll(p.write.Get(), big));
  p.write.Close();
  reader.join();
  EXPECT_EQ(seen.size(), big.size());

  Pipe gone;
  gone.read.Close();
  ::signal(SIGPIPE, SIG_IGN);  // as in every program of this system
  const auto st = WriteAll(gone.write.Get(), "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(ErrnoOf(st.error()), EPIPE);
}

}  // namespace
}  // namespace quillon::io
