/*
 * Drives a pool with a set number of threads and a bounded queue from the test thread, using
 * promises and futures to hold tasks back and to see them run. The order of events decides each
 * case, and Stop is expected to finish what is already queued before it returns.
 */
#include "sip_server/method_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace k2v::sip_server {
namespace {

TEST(MethodPool, RunsEveryTaskWithBoundedThreads) {
  MethodPool pool(4, 10000);
  std::atomic<int> done{0};
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(pool.Submit([&] { done++; }));
  pool.Stop();
  EXPECT_EQ(done, 5000);
  EXPECT_LE(pool.ThreadCount(), 4u);
}

TEST(MethodPool, SlowTaskDoesNotBlockOthers) {
  MethodPool pool(2, 16);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> fast_done;
  ASSERT_TRUE(pool.Submit([released] { released.wait(); }));
  ASSERT_TRUE(pool.Submit([&] { fast_done.set_value(); }));
  EXPECT_EQ(fast_done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  release.set_value();
}

TEST(MethodPool, RefusesWhenFullOrStopped) {
  MethodPool pool(1, 2);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> started;
  ASSERT_TRUE(pool.Submit([&, released] {
    started.set_value();
    released.wait();
  }));
  // Wait until the single worker has taken the blocking task. If it were still queued, it would
  // use one of the two places and the second submit below would be refused.
  started.get_future().wait();
  EXPECT_TRUE(pool.Submit([] {}));
  EXPECT_TRUE(pool.Submit([] {}));
  EXPECT_FALSE(pool.Submit([] {}));  // queue of 2 is full
  release.set_value();
  pool.Stop();
  EXPECT_FALSE(pool.Submit([] {}));
}

}  // namespace
}  // namespace k2v::sip_server
