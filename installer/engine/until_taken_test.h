#pragma once
// The screens' lock attempt is a single try, so it may meet the worker
// taking the lock on its way to sleep; the screens then answer the user's
// next key. Tests that need a request taken try the same way again.

#include <chrono>
#include <thread>

#include "base/result.h"

namespace zox {

template <typename Call>
Result<void> until_taken(Call call) {
  Result<void> answer = call();
  for (int i = 0; i < 10'000 && !answer && answer.error() == Error::Busy; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    answer = call();
  }
  return answer;
}

}  // namespace zox
