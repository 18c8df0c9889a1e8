#pragma once

#include <atomic>

namespace webview_test {

// probe.touch() calls.
extern std::atomic<int> touched;
// hang.forever() calls, and those of them cancelled.
extern std::atomic<int> hangsStarted;
extern std::atomic<int> hangsCancelled;

}  // namespace webview_test
