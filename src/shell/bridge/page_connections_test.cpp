#include "shell/bridge/page_connections.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::shell {
namespace {

// A page whose writer never writes: what is pushed stays queued.
struct StalledPage {
  explicit StalledPage(std::shared_ptr<QueueBudget> budget) {
    auto [sender, queue] = make_unbounded_queue<std::optional<std::string>>();
    receiver.emplace(std::move(queue));
    outbox = std::make_shared<Outbox>(std::move(sender), [this] { ++drops; }, std::move(budget));
  }
  std::optional<UnboundedReceiver<std::optional<std::string>>> receiver;
  std::shared_ptr<Outbox> outbox;
  int drops = 0;
};

TEST(PageConnectionsTest, TheConnectionsOfOneSessionShareOneQueueBudget) {
  auto budget = std::make_shared<QueueBudget>(100);
  StalledPage first(budget), second(budget);
  first.outbox->push(std::string(60, 'a'));
  EXPECT_EQ(first.drops, 0);
  // A second connection does not bring a budget of its own.
  second.outbox->push(std::string(60, 'b'));
  EXPECT_EQ(second.drops, 1);
  second.outbox->push(std::string(40, 'b'));
  EXPECT_EQ(second.drops, 1);
  EXPECT_EQ(budget->used(), 100u);

  first.outbox->written(60);
  EXPECT_EQ(budget->used(), 40u);
  // A writer that ends gives back what it left unwritten, and takes no more.
  second.outbox->abandon();
  EXPECT_EQ(budget->used(), 0u);
  second.outbox->push(std::string(10, 'b'));
  EXPECT_EQ(budget->used(), 0u);
  first.outbox->push(std::string(100, 'a'));
  EXPECT_EQ(first.drops, 0);
  EXPECT_EQ(budget->used(), 100u);
}

TEST(PageConnectionsTest, EventsReachEveryPageWithinTheBudget) {
  auto budget = std::make_shared<QueueBudget>(1024);
  PageConnections pages;
  StalledPage first(budget), second(budget);
  const auto first_id = pages.add(first.outbox);
  pages.add(second.outbox);
  pages.emit("quorvane://typing", "{}");
  for (auto* page : {&first, &second}) {
    auto message = page->receiver->try_receive();
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(**message, R"({"event":"quorvane://typing","payload":{}})");
  }
  pages.remove(first_id);
  EXPECT_EQ(pages.count(), 1u);
}

}  // namespace
}  // namespace quorvane::shell
