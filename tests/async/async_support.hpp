// Helpers for the asynchronous tests: bounded waits, a timer factory the test fires by hand,
// and guards that put the process-wide installations back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumo/subscription.hpp"
#include "within_bound.hpp"

namespace async_test {

using namespace std::chrono_literals;

// Generous: only a broken implementation waits this long.
constexpr auto bound = 10s;

template <class Future>
::testing::AssertionResult readyInTime(const Future& future) {
    if (future.wait_for(bound) == std::future_status::ready) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not ready within the bound";
}

// Whether `call` throws the plain exception of a blocking wait: none of the reason's own type.
// With `text`, its what() must be that text as well.
template <class Callable>
::testing::AssertionResult throwsPlainException(Callable&& call, const char* text = nullptr) {
    try {
        call();
    } catch (const std::exception& error) {
        if (typeid(error) == typeid(lumo::detail::PlainException) &&
            (text == nullptr || std::string(error.what()) == text)) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << "threw " << typeid(error).name() << ": " << error.what();
    } catch (...) {
        return ::testing::AssertionFailure() << "threw something else";
    }
    return ::testing::AssertionFailure() << "threw nothing";
}

// A timer factory that only records; the test fires its timers on whichever thread it likes.
class ManualTimerFactory : public lumo::timer_factory {
public:
    struct Started {
        std::chrono::milliseconds delay;
        std::function<void()> callback;
        void* token;
    };

    void* startTimer(std::chrono::milliseconds delay, std::function<void()> callback) override {
        std::lock_guard<std::mutex> lock(mutex);
        void* token = new int(static_cast<int>(started.size()));
        started.push_back({delay, std::move(callback), token});
        return token;
    }

    // Releases what the token holds, as every factory must: the callback keeps the timer's
    // scheduling, and with it this factory, alive.
    void cancelTimer(void* handle) override {
        std::function<void()> released;
        std::lock_guard<std::mutex> lock(mutex);
        ++cancelled[handle];
        for (auto& timer : started) {
            if (timer.token == handle) released.swap(timer.callback);
        }
    }

    ~ManualTimerFactory() override {
        for (auto& timer : started) delete static_cast<int*>(timer.token);
    }

    // Takes the index-th callback out, as a factory does just before calling it; calling it
    // after a cancellation plays a fire that was already under way.
    std::function<void()> take(std::size_t index) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(started.at(index).callback);
    }

    // Calls the index-th callback, unless it was cancelled, then lets go of it.
    void fire(std::size_t index) {
        std::function<void()> callback = take(index);
        if (callback) callback();
    }

    std::size_t startedCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return started.size();
    }
    void* token(std::size_t index) {
        std::lock_guard<std::mutex> lock(mutex);
        return started.at(index).token;
    }
    std::chrono::milliseconds delay(std::size_t index) {
        std::lock_guard<std::mutex> lock(mutex);
        return started.at(index).delay;
    }
    int cancelCount(void* handle) {
        std::lock_guard<std::mutex> lock(mutex);
        auto entry = cancelled.find(handle);
        return entry == cancelled.end() ? 0 : entry->second;
    }

private:
    std::mutex mutex;
    std::vector<Started> started;
    std::map<void*, int> cancelled;
};

// Installs a timer factory for one test and puts the built-in one back afterwards.
template <class Factory>
class WithTimerFactory : public ::testing::Test {
protected:
    WithTimerFactory() : factory(std::make_shared<Factory>()) {
        lumo::timer_factory::init(factory);
    }
    ~WithTimerFactory() override { lumo::timer_factory::init(nullptr); }

    std::shared_ptr<Factory> factory;
};

// A thread-safe list of what happened, in order.
class Events {
public:
    void add(std::string event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::move(event));
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        events.clear();
    }

private:
    std::mutex mutex;
    std::vector<std::string> events;
};

// A subscription that stays pending until the test reports through the kept callbacks.
struct Held {
    lumo::subscription<lumo::json>::ResolveCallback resolve;
    lumo::subscription<lumo::json>::Reject reject;
    int starts = 0;

    lumo::subscription<lumo::json> make() {
        return lumo::subscription<lumo::json>(
            [this](lumo::subscription<lumo::json>::ResolveCallback r,
                   lumo::subscription<lumo::json>::Reject j) {
                ++starts;
                resolve = std::move(r);
                reject = std::move(j);
            });
    }
};

}  // namespace async_test
