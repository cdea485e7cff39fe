/*
 * Checks that a Stream carries items from several threads to one consumer without loss and in each
 * producer's order. The consumer reads through next or nextBlocking until it gets an empty
 * optional. finish may only follow produce, which joins its threads, because a push after the end
 * is refused.
 */
#include "Platform/Runtime/Stream.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

#include "Platform/Runtime/RunLoop.h"
#include "Platform/Runtime/SerialQueue.h"
#include "Platform/Runtime/Task.h"

namespace brimlow::rt {
namespace {

using Item = std::pair<int, int>;  // producer, sequence
constexpr int kProducers = 4;
constexpr int kPerProducer = 1000;

void produce(const Stream<Item>& stream) {
  std::vector<std::thread> producers;
  for (int producer = 0; producer < kProducers; ++producer) {
    producers.emplace_back([stream, producer] {
      for (int i = 0; i < kPerProducer; ++i) stream.push({producer, i});
    });
  }
  for (auto& thread : producers) thread.join();
}

Task<std::vector<Item>> drain(Stream<Item> stream, Executor& home) {
  std::vector<Item> items;
  // The loop tests the optional and not the item, so the pair {0, 0} is still delivered and only
  // the end of the stream stops it.
  while (auto item = co_await stream.next()) {
    if (!home.isCurrent()) throw std::logic_error("resumed off its executor");
    items.push_back(*item);
  }
  co_return items;
}

void expectEveryItemInProducerOrder(const std::vector<Item>& items) {
  ASSERT_EQ(items.size(), size_t(kProducers * kPerProducer));
  std::vector<int> next(kProducers, 0);
  // Catches duplicates as well as disorder: a repeated item no longer matches the number due from
  // its producer.
  for (auto [producer, i] : items) ASSERT_EQ(i, next[producer]++);
}

TEST(RuntimeStream, FinishDeliversEverythingBufferedFirst) {
  Stream<Item> stream;
  produce(stream);
  stream.finish();
  EXPECT_FALSE(stream.push({0, kPerProducer}));  // refused after the end

  RunLoop loop;
  expectEveryItemInProducerOrder(blockingWait(loop, drain(stream, loop)));
}

TEST(RuntimeStream, AwaitingConsumerGetsEveryItemFromConcurrentProducers) {
  Stream<Item> stream;
  SerialQueue consumer("test-consumer");
  OneShot<std::vector<Item>> result;
  // Starts before anything is produced, so the consumer can find the stream empty and suspend. The
  // shot carries the items back to the test's thread.
  std::thread consuming([&] { result.settle(blockingWait(consumer, drain(stream, consumer))); });
  produce(stream);
  stream.finish();
  consuming.join();
  expectEveryItemInProducerOrder(result.wait());
}

TEST(RuntimeStream, BlockingConsumerGetsEveryItemThenTheEnd) {
  Stream<Item> stream;
  std::vector<Item> items;
  std::thread consuming([&] {
    while (auto item = stream.nextBlocking()) items.push_back(*item);
  });
  produce(stream);
  stream.finish();
  consuming.join();
  expectEveryItemInProducerOrder(items);
  EXPECT_EQ(stream.nextBlocking(), std::nullopt);
}

}  // namespace
}  // namespace brimlow::rt
