#include "platform/thread_pool.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include <windows.h>

#include "platform/thread_exit.hpp"
#include "platform/windows/library_state.hpp"
#include "platform/windows/locked.hpp"

namespace lumo::detail::platform {

// Tasks wait in a queue of the library's own, which a few callbacks of the system pool drain:
// a callback per task would have the pool start a thread for nearly every task of a burst. A
// pool timer looks every few milliseconds while tasks wait: if none was taken meanwhile, every
// draining callback is blocked or busy, and it adds one.
struct ThreadPool::State {
    PTP_POOL pool = nullptr;
    TP_CALLBACK_ENVIRON environment{};
    // Without the library: a timer that lives as long as the pool must not keep it loaded.
    TP_CALLBACK_ENVIRON watchEnvironment{};
    PTP_TIMER watch = nullptr;
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE ended = CONDITION_VARIABLE_INIT;
    // Under `lock`:
    std::deque<Job>* queue = new std::deque<Job>;  // left to the process at its exit
    std::size_t outstanding = 0;                   // submitted and not yet ended
    std::size_t draining = 0;                      // callbacks submitted and not yet returned
    std::size_t taken = 0;                         // tasks taken from the queue since load
    std::size_t takenAtLastLook = 0;
    bool watchSet = false;
};

namespace {

// A task's stack must not depend on which thread runs it: 8 MiB, as a main thread has.
constexpr SIZE_T poolStackSize = SIZE_T{8} << 20;

// Counted across every pool thread; constant-initialised and never destroyed, since threads
// end after the library is gone.
std::atomic<std::size_t> threadsAlive{0};
std::atomic<std::size_t> threadsStarted{0};
std::atomic<std::size_t> tasksRunning{0};
thread_local bool threadCounted = false;
// How many tasks this thread runs, nested ones included.
thread_local int tasksOnThisThread = 0;

void threadEnded(void*) {
    threadsAlive.fetch_sub(1);
}

void countThisThread() {
    if (threadCounted) return;
    threadCounted = true;
    threadsAlive.fetch_add(1);
    threadsStarted.fetch_add(1);
    releaseAtThreadExit(nullptr, threadEnded);
}

constexpr DWORD starvationDelayMs = 10;

void setWatch(ThreadPool::State& state) {
    // Relative, in 100-ns ticks.
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(starvationDelayMs) * 10000;
    FILETIME dueTime{due.LowPart, static_cast<DWORD>(due.HighPart)};
    state.watchSet = true;
    SetThreadpoolTimer(state.watch, &dueTime, 0, 0);
}

void CALLBACK drain(PTP_CALLBACK_INSTANCE, void* context);

// Under the lock. False when the system would take no more work.
bool startDrainer(ThreadPool::State& state) {
    if (!TrySubmitThreadpoolCallback(drain, &state, &state.environment)) return false;
    ++state.draining;
    return true;
}

void CALLBACK drain(PTP_CALLBACK_INSTANCE, void* context) {
    auto& state = *static_cast<ThreadPool::State*>(context);
    countThisThread();
    for (;;) {
        ThreadPool::Job job;
        {
            Locked locked(state.lock);
            if (state.queue->empty()) {
                --state.draining;
                return;
            }
            job = std::move(state.queue->front());
            state.queue->pop_front();
            ++state.taken;
        }
        tasksRunning.fetch_add(1);
        ++tasksOnThisThread;
        ThreadPool::run(job);
        --tasksOnThisThread;
        tasksRunning.fetch_sub(1);
        {
            Locked locked(state.lock);
            --state.outstanding;
        }
        WakeAllConditionVariable(&state.ended);
    }
}

void CALLBACK lookForStarvation(PTP_CALLBACK_INSTANCE, void* context, PTP_TIMER) {
    auto& state = *static_cast<ThreadPool::State*>(context);
    Locked locked(state.lock);
    state.watchSet = false;
    if (state.queue->empty()) return;
    if (state.taken == state.takenAtLastLook) startDrainer(state);
    state.takenAtLastLook = state.taken;
    setWatch(state);
}

}  // namespace

ThreadPool::State& ThreadPool::state() {
    if (State* existing = made.load(std::memory_order_acquire)) return *existing;
    auto fresh = std::make_unique<State>();
    fresh->pool = CreateThreadpool(nullptr);
    if (fresh->pool == nullptr) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "CreateThreadpool");
    }
    TP_POOL_STACK_INFORMATION stack{poolStackSize, 0};
    SetThreadpoolStackInformation(fresh->pool, &stack);
    SetThreadpoolThreadMinimum(fresh->pool, 0);
    InitializeThreadpoolEnvironment(&fresh->environment);
    SetThreadpoolCallbackPool(&fresh->environment, fresh->pool);
    SetThreadpoolCallbackLibrary(&fresh->environment, libraryModule());
    InitializeThreadpoolEnvironment(&fresh->watchEnvironment);
    SetThreadpoolCallbackPool(&fresh->watchEnvironment, fresh->pool);
    fresh->watch = CreateThreadpoolTimer(lookForStarvation, fresh.get(), &fresh->watchEnvironment);
    if (fresh->watch == nullptr) {
        const auto error = static_cast<int>(GetLastError());
        CloseThreadpool(fresh->pool);
        throw std::system_error(error, std::system_category(), "CreateThreadpoolTimer");
    }
    State* expected = nullptr;
    if (made.compare_exchange_strong(expected, fresh.get())) return *fresh.release();
    CloseThreadpoolTimer(fresh->watch);
    CloseThreadpool(fresh->pool);
    delete fresh->queue;
    return *expected;
}

ThreadPool::ThreadPool() = default;

ThreadPool::~ThreadPool() {
    State* existing = made.load();
    tasksRunOnCallerThread.store(true);
    // Every callback held the DLL, so none is left but maybe the one on this very thread.
    if (existing == nullptr) return;
    SetThreadpoolTimer(existing->watch, nullptr, 0, 0);
    WaitForThreadpoolTimerCallbacks(existing->watch, TRUE);
    CloseThreadpoolTimer(existing->watch);
    DestroyThreadpoolEnvironment(&existing->watchEnvironment);
    DestroyThreadpoolEnvironment(&existing->environment);
    CloseThreadpool(existing->pool);
    delete existing->queue;
    delete existing;
}

void ThreadPool::submit(Job job) {
    State& pool = state();
    const auto core = std::max<std::size_t>(2, std::thread::hardware_concurrency());
    Locked locked(pool.lock);
    if (pool.draining == 0 && !startDrainer(pool)) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "TrySubmitThreadpoolCallback");
    }
    pool.queue->push_back(std::move(job));
    ++pool.outstanding;
    // Up to the core at once; past it the watch decides.
    if (pool.queue->size() > 1 && pool.draining < core) {
        startDrainer(pool);
    } else if (!pool.watchSet) {
        pool.takenAtLastLook = pool.taken;
        setWatch(pool);
    }
}

void ThreadPool::waitForTasks() {
    State* pool = made.load();
    if (pool == nullptr) return;
    const std::size_t own = tasksOnThisThread > 0 ? 1 : 0;
    AcquireSRWLockExclusive(&pool->lock);
    while (pool->outstanding > own) {
        SleepConditionVariableSRW(&pool->ended, &pool->lock, INFINITE, 0);
    }
    ReleaseSRWLockExclusive(&pool->lock);
}

PoolStats ThreadPool::stats() {
    const std::size_t alive = threadsAlive.load();
    const std::size_t busy = std::min(alive, tasksRunning.load());
    const auto core = std::max<std::size_t>(2, std::thread::hardware_concurrency());
    return {alive, core, threadsStarted.load(), alive - busy};
}

void ThreadPool::setIdleTimes(std::chrono::milliseconds, std::chrono::milliseconds) {}

}  // namespace lumo::detail::platform
