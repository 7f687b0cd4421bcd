// Task records, the stored block layout and the transfer interfaces' base
// behaviour: defaults, observers in order, the first-error rule.

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/transfer/ITransmit.h"
#include "common/transfer/ITransmitNotify.h"
#include "common/transfer/TransTask.h"
#include "common/transfer/TransTaskRecords.h"

namespace {

TEST(TaskRecords, NewRecordsHoldTheirDefaults) {
  st_AsyncTransRootNode root;
  EXPECT_EQ(0, root.status);
  EXPECT_EQ(0, root.statusEx);
  EXPECT_EQ(4, root.priority);
  EXPECT_EQ(0, root.transedSize);
  EXPECT_EQ(0, root.errorCode);
  EXPECT_EQ(-1, root.userId);
  EXPECT_TRUE(root.groupId.empty() && root.source.empty() && root.userName.empty());

  st_AsyncTransDataNode data;
  EXPECT_EQ(0, data.blockNum);
  EXPECT_EQ(nullptr, data.blocks);
  EXPECT_EQ(2, data.fingerprint.algorithm);

  st_AsyncTransCompleteNode complete;
  EXPECT_EQ(0, complete.completeTime);
  EXPECT_EQ(-1, complete.userId);
}

// Three blocks take 96 bytes, little-endian, with the padding zeroed whatever
// memory holds; reading back gives the same blocks.
TEST(TaskRecords, BlocksAreStoredAs32BytesWithZeroPadding) {
  st_AsyncTransDataNode node;
  node.allocBlocks(3);
  for (int i = 0; i < 3; ++i) {
    node.blocks[i].start = 0x0102030405060708LL * (i + 1);
    node.blocks[i].length = 4096 + i;
    node.blocks[i].position = node.blocks[i].start + i;
    node.blocks[i].done = i == 1;
    std::memset(node.blocks[i].padding, 0xAB, sizeof(node.blocks[i].padding));
  }
  std::vector<unsigned char> bytes(3 * kTransBlockBytes, 0xFF);
  encodeTransBlocks(node.blocks.get(), 3, bytes.data());
  ASSERT_EQ(96u, bytes.size());
  for (int i = 0; i < 3; ++i) {
    const unsigned char* slot = bytes.data() + i * 32;
    EXPECT_EQ(static_cast<unsigned char>((4096 + i) & 0xFF), slot[0]);  // length, low byte first
    EXPECT_EQ(8 * (i + 1), slot[16]);                                   // start, low byte first
    EXPECT_EQ(i == 1 ? 1 : 0, slot[24]);
    for (int p = 25; p < 32; ++p) {
      EXPECT_EQ(0, slot[p]) << "block " << i << " byte " << p;
    }
  }

  // Only two and a half blocks of bytes: the third block stays zero.
  st_AsyncTransBlock back[3];
  decodeTransBlocks(bytes.data(), 80, back, 3);
  EXPECT_EQ(node.blocks[0].start, back[0].start);
  EXPECT_EQ(node.blocks[1].position, back[1].position);
  EXPECT_EQ(1, back[1].done);
  EXPECT_EQ(0, back[2].start);
  EXPECT_EQ(0, back[2].length);
}

TEST(TaskRecords, CopiesOfAStateOwnTheirBlocks) {
  st_AsyncTransDataNode node;
  node.groupId = L"g";
  node.allocBlocks(2);
  node.blocks[1].length = 99;
  st_AsyncTransDataNode copy(node);
  copy.blocks[1].length = 5;
  EXPECT_EQ(99, node.blocks[1].length);
  EXPECT_EQ(2, copy.blockNum);
  st_AsyncTransDataNode assigned;
  assigned = copy;
  EXPECT_EQ(5, assigned.blocks[1].length);
  EXPECT_NE(copy.blocks.get(), assigned.blocks.get());
  assigned.allocBlocks(0);
  EXPECT_EQ(0, assigned.blockNum);
  EXPECT_EQ(nullptr, assigned.blocks);
}

class FakeTask : public TransTask {
 public:
  void run() override {}
  std::shared_ptr<st_AsyncTransDetailNode>& getDetailNode() override { return node; }
  std::list<std::shared_ptr<ITransmitNotify>>& getNotifies() override { return notifies; }

  std::shared_ptr<st_AsyncTransDetailNode> node;
  std::list<std::shared_ptr<ITransmitNotify>> notifies;
};

// An operation that fails with `failure` (0: succeeds) and hands every
// observer's result to the first-error rule.
class FakeTransmit : public ITransmit {
 public:
  FakeTransmit(TransTask* task, int failure) : ITransmit(task), failure_(failure) {}
  int transmit() override {
    setStatus(TRANSMIT_TRANSFERRING);
    setFirstError(getTransTask(), failure_);
    return failure_;
  }
  int complete() override {
    setStatus(TRANSMIT_COMPLETED);
    FILE_DIR_INFO local;
    FILE_DIR_INFO remote;
    for (auto& n : getNotifies()) {
      setFirstError(getTransTask(), n->notify(this, local, remote));
    }
    return 0;
  }

 private:
  int failure_;
};

class CountingNotify : public ITransmitNotify {
 public:
  explicit CountingNotify(int result) : result_(result) {}
  int notify(ITransmit*, const FILE_DIR_INFO&, const FILE_DIR_INFO&) override {
    ++calls;
    return result_;
  }
  int calls = 0;

 private:
  int result_;
};

TEST(TransferInterfaces, ANewOperationIsConstructedWithoutObservers) {
  FakeTask task;
  FakeTransmit op(&task, 0);
  EXPECT_EQ(TRANSMIT_CONSTRUCTED, op.getStatus());
  EXPECT_TRUE(op.getNotifies().empty());
  EXPECT_EQ(&task, op.getTransTask());

  // The same observer added twice is called twice; copies share observers.
  auto observer = std::make_shared<CountingNotify>(0);
  op.addNotify(observer);
  op.addNotify(observer);
  FakeTransmit copy(op);
  EXPECT_EQ(2u, copy.getNotifies().size());
  op.transmit();
  op.complete();
  EXPECT_EQ(2, observer->calls);
  EXPECT_EQ(TRANSMIT_COMPLETED, op.getStatus());
}

// An observer's failure becomes the task's error only after a successful
// transfer; after a failed one the transfer's code stays.
TEST(TransferInterfaces, TheFirstFailureOfARunIsKept) {
  struct Case {
    int transferCode;
    int expected;
  } cases[] = {{0, -1000}, {-9002, -9002}};
  for (const Case& c : cases) {
    FakeTask task;
    FakeTransmit op(&task, c.transferCode);
    op.addNotify(std::make_shared<CountingNotify>(-1000));
    op.transmit();
    op.complete();
    EXPECT_EQ(c.expected, task.GetErrorCode()) << c.transferCode;
  }

  // Racing failures on one task: exactly one code wins and stays.
  FakeTask task;
  std::vector<std::thread> threads;
  for (int i = 1; i <= 8; ++i) {
    threads.emplace_back([&task, i] {
      for (int k = 0; k < 200; ++k) {
        setFirstError(&task, -i);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  const int winner = task.GetErrorCode();
  EXPECT_LT(winner, 0);
  setFirstError(&task, -77);
  EXPECT_EQ(winner, task.GetErrorCode());
}

TEST(TransferInterfaces, TheBaseObserverAcceptsEverything) {
  ITransmitNotify base;
  FILE_DIR_INFO entry;
  EXPECT_EQ(0, base.notify(nullptr, entry, entry));
  EXPECT_EQ(0, base.batchPreuploadNotify(nullptr, {}, {}, {}));
  base.notifyProgress(nullptr, 1, 2, 3);
}

}  // namespace
