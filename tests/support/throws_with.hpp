/*
 * Runs a callable and turns what it throws into a gtest result, with a failure text that tells a
 * wrong message, a wrong type and no exception apart.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>

// Whether `call` throws an Exception whose what() is exactly `expected`.
// Use as EXPECT_TRUE(throwsWith<E>([&] { ... }, "text")).
template <class Exception, class Callable>
::testing::AssertionResult throwsWith(Callable&& call, const std::string& expected) {
    try {
        call();
    } catch (const Exception& error) {
        // Compares text, not pointers, because `expected` is a std::string. Types derived from
        // Exception also arrive here.
        if (error.what() == expected) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "threw \"" << error.what() << "\", expected \"" << expected << "\"";
    } catch (const std::exception& other) {
        return ::testing::AssertionFailure() << "threw another type: \"" << other.what() << "\"";
    } catch (...) {
        return ::testing::AssertionFailure() << "threw something not derived from std::exception";
    }
    return ::testing::AssertionFailure() << "threw nothing";
}
