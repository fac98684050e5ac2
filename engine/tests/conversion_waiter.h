// A job manager's message handler that waits for the conversion to end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "vntkrnl/vntkrnl.h"

namespace enginetest {

struct ConversionWaiter : CBaseClass {
  int OnMessage(int code, intptr_t param) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (code == VNT_MSG_CNV_PROGRESS) last_progress = static_cast<int>((param >> 8) & 0xFF);
    if (code == VNT_MSG_CNV_FINISHED || code == VNT_MSG_CNV_STOPWITHERROR ||
        code == VNT_MSG_CNV_USERSTOP) {
      end = code;
      status = param;
    }
    cv.notify_all();
    return 1;
  }
  // The message that ended the conversion, 0 when none came within a minute. It is taken, so
  // the next conversion is waited for in its turn.
  int Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return end != 0; });
    return std::exchange(end, 0);
  }
  std::mutex mutex;
  std::condition_variable cv;
  int end = 0;
  intptr_t status = 0;
  int last_progress = -1;
};

}  // namespace enginetest
