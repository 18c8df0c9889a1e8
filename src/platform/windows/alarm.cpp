#include "platform/alarm.hpp"

#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include <windows.h>

#include "platform/thread_pool.hpp"
#include "platform/windows/locked.hpp"

namespace lumo::detail::platform {

// A pool timer of the process's default pool, in no library's environment: a pending timer
// must not keep the DLL loaded. Its callback only submits a ring to the library's pool, whose
// callbacks keep the DLL loaded while they run, so that unload waits for nothing but that
// short callback.
struct Alarm::State : std::enable_shared_from_this<Alarm::State> {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE idle = CONDITION_VARIABLE_INIT;
    std::function<void()> ring;
    // Under `lock`:
    PTP_TIMER timer = nullptr;  // made with the first time set
    Clock::time_point when = Clock::time_point::max();
    bool stopped = false;
    bool ringing = false;  // a ring task is submitted or running; one at a time
};

namespace {

// The ring tasks are waited for through the alarm's own state.
class NoEnd final : public TaskEnd {
public:
    void ended(std::exception_ptr) noexcept override {}
};
NoEnd noEnd;

thread_local const Alarm::State* ringingHere = nullptr;

// Under the lock. A pool timer may fire a little early; the ring task looks at the clock.
void arm(Alarm::State& state) {
    if (state.timer == nullptr) return;
    if (state.when == Alarm::Clock::time_point::max()) {
        SetThreadpoolTimer(state.timer, nullptr, 0, 0);
        return;
    }
    using Ticks = std::chrono::duration<LONGLONG, std::ratio<1, 10000000>>;
    const auto left = std::chrono::ceil<Ticks>(state.when - Alarm::Clock::now()).count();
    // Relative due times are negative.
    LARGE_INTEGER due;
    due.QuadPart = -(left > 0 ? left : 0);
    FILETIME dueTime{due.LowPart, static_cast<DWORD>(due.HighPart)};
    SetThreadpoolTimer(state.timer, &dueTime, 0, 0);
}

void ringWhileDue(const std::shared_ptr<Alarm::State>& state) {
    for (;;) {
        {
            Locked locked(state->lock);
            if (state->stopped || Alarm::Clock::now() < state->when) {
                if (!state->stopped) arm(*state);
                state->ringing = false;
                break;
            }
            state->when = Alarm::Clock::time_point::max();
        }
        const Alarm::State* outer = ringingHere;
        ringingHere = state.get();
        try {
            state->ring();
        } catch (...) {
            // Nobody to report to on a pool thread.
        }
        ringingHere = outer;
    }
    WakeAllConditionVariable(&state->idle);
}

void CALLBACK timeHasCome(PTP_CALLBACK_INSTANCE, void* context, PTP_TIMER) {
    auto& state = *static_cast<Alarm::State*>(context);
    {
        Locked locked(state.lock);
        if (state.stopped || state.ringing) return;
        state.ringing = true;
    }
    try {
        submitToPool([held = state.shared_from_this()] { ringWhileDue(held); }, noEnd);
    } catch (...) {
        // No task could be made now: look again in a while.
        Locked locked(state.lock);
        state.ringing = false;
        if (!state.stopped) {
            FILETIME soon{static_cast<DWORD>(-10 * 10000), static_cast<DWORD>(-1)};
            SetThreadpoolTimer(state.timer, &soon, 0, 0);
        }
    }
}

}  // namespace

Alarm::Alarm(std::function<void()> ring) : state(std::make_shared<State>()) {
    state->ring = std::move(ring);
}

Alarm::~Alarm() {
    stop();
}

void Alarm::set(Clock::time_point when) {
    Locked locked(state->lock);
    if (state->stopped) return;
    state->when = when;
    if (state->timer == nullptr && when != Clock::time_point::max()) {
        state->timer = CreateThreadpoolTimer(timeHasCome, state.get(), nullptr);
        if (state->timer == nullptr) {
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                    "CreateThreadpoolTimer");
        }
    }
    arm(*state);
}

void Alarm::stop() {
    PTP_TIMER timer = nullptr;
    {
        Locked locked(state->lock);
        state->stopped = true;
        std::swap(timer, state->timer);
    }
    if (timer != nullptr) {
        SetThreadpoolTimer(timer, nullptr, 0, 0);
        WaitForThreadpoolTimerCallbacks(timer, TRUE);
        CloseThreadpoolTimer(timer);
    }
    if (ringingHere == state.get()) return;
    AcquireSRWLockExclusive(&state->lock);
    while (state->ringing) SleepConditionVariableSRW(&state->idle, &state->lock, INFINITE, 0);
    ReleaseSRWLockExclusive(&state->lock);
}

}  // namespace lumo::detail::platform
