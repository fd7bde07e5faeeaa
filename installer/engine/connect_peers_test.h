#pragma once
// The suites that run beside the connection check's real peers
// (tests/fakes/connect_peers.h): the peers start once per suite, while the
// test process is still single-threaded, and only inside the testbed; a
// suite anywhere else skips, naming the script that runs it there.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/fakes/connect_peers.h"
#include "tests/fakes/testbed_disk.h"

namespace zox {

class ConnectPeersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!in_testbed() || ::geteuid() != 0) return;
    peers_ = ConnectPeers::start(failure_);
  }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }
  void SetUp() override {
    if (!in_testbed()) GTEST_SKIP() << "runs inside the testbed (" << script() << ")";
    ASSERT_NE(peers_, nullptr) << failure_;
  }
  // The ctest script that runs the suite in the testbed.
  virtual const char* script() const = 0;

  static inline ConnectPeers* peers_ = nullptr;
  static inline std::string failure_;
};

}  // namespace zox
