/*
 * Covers three small tools: StopWatch, BuildRegistration and the stream insertion of type
 * information and function objects. The stopwatch tests rely on real sleeps and therefore assert
 * lower bounds on the time passed. The registration test works on process-wide state, so its steps
 * depend on their order. The printing tests compare whole strings, including what follows an
 * inserted function, to show that the chain goes on.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "lumo/util.hpp"

namespace {

using lumo::BuildRegistration;
using lumo::StopWatch;

TEST(StopWatch, CountsFromConstructionOrReset) {
    StopWatch watch("load");
    const double first = watch.getSeconds();
    EXPECT_GE(first, 0.0);
    EXPECT_LT(first, 1.0);

    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double later = watch.getSeconds();
    // sleep_for blocks for at least the time given, so this bound holds on a loaded machine too;
    // an upper bound near 0.020 would not.
    EXPECT_GE(later, 0.020);
    // Reading does not stop it.
    EXPECT_GE(watch.getSeconds(), later);

    watch.reset();
    // Compared with the earlier reading, which is at least 0.020, rather than with a fixed small
    // number.
    EXPECT_LT(watch.getSeconds(), later);
    EXPECT_EQ(watch.getId(), "load");
}

TEST(StopWatch, CopiesKeepTheStart) {
    StopWatch original(std::string("copy"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The copies are made after the sleep, so they can show 0.020 seconds only if they took over
    // the start time instead of starting anew.
    const StopWatch copy(original);
    StopWatch assigned;
    assigned = original;
    StopWatch moved(std::move(assigned));
    // The cast gives both pointers the same type, without which the braced list has no single
    // element type to deduce.
    for (const StopWatch* watch : {&copy, static_cast<const StopWatch*>(&moved)}) {
        EXPECT_GE(watch->getSeconds(), 0.020);
        EXPECT_EQ(watch->getId(), "copy");
    }
}

TEST(StopWatch, IdEndsAtTheFirstNul) {
    EXPECT_EQ(StopWatch().getId(), "");
    EXPECT_EQ(StopWatch(static_cast<const char*>(nullptr)).getId(), "");
    // The length 5 keeps the NUL and "cd" in the std::string; without it the literal would already
    // end at "ab" and the case would show nothing.
    EXPECT_EQ(StopWatch(std::string("ab\0cd", 5)).getId(), "ab");
}

// Registrations are process-wide and never removed: these are the only ones in this program.
TEST(BuildRegistration, LatestIsTheOneRegisteredLast) {
    // Has to come before the two statics below, which register when control reaches them.
    EXPECT_EQ(BuildRegistration::latestBuildTime(true), "unavailable");
    // Static because a registration is never removed: the object must outlive the test body.
    static BuildRegistration first("Jan 5 2024", "10:00:00");
    EXPECT_EQ(BuildRegistration::latestBuildTime(true), "Jan 5 2024 10:00:00");
    static BuildRegistration second("May 17 2024", "09:15:02");
    EXPECT_EQ(BuildRegistration::latestBuildTime(true), "May 17 2024 09:15:02");
    EXPECT_EQ(BuildRegistration::latestBuildTime(false), "May 17 2024 09:15:02");

    // Assignment copies the fields and leaves the list alone.
    BuildRegistration copy = first;
    copy = second;
    EXPECT_EQ(BuildRegistration::latestBuildTime(true), "May 17 2024 09:15:02");
}

struct Plain {};

TEST(StreamPrinting, TypeInformationIsWrittenReadable) {
    std::ostringstream stream;
    stream << typeid(std::string) << '|' << typeid(int) << '|' << typeid(Plain) << '|'
           << typeid(std::map<int, double>);
    // This is the spelling of libstdc++ with its __cxx11 strings; default template arguments are
    // written out in full.
    EXPECT_EQ(stream.str(),
              "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >|"
              "int|(anonymous namespace)::Plain|"
              "std::map<int, double, std::less<int>, std::allocator<std::pair<int const, "
              "double> > >");
}

TEST(StreamPrinting, FunctionsStandInAChainOfInsertions) {
    std::ostringstream stream;
    const std::function<void(std::ostream&)> writer = [](std::ostream& out) { out << "two words"; };
    const std::function<std::ostream&(std::ostream&)> manipulator =
        [](std::ostream& out) -> std::ostream& { return out << '[' << 42 << ']'; };
    stream << "before " << writer << " middle " << manipulator << " after";
    EXPECT_EQ(stream.str(), "before two words middle [42] after");

    // A capturing lambda without a result converts to the writer form by itself.
    std::ostringstream direct;
    const std::string word = "lambda";
    // The lambda returns nothing, so it fits the std::function form without a result and is
    // converted implicitly.
    direct << "<" << [&word](std::ostream& out) { out << word; } << ">";
    EXPECT_EQ(direct.str(), "<lambda>");
}

TEST(StreamPrinting, EmptyFunctionsThrow) {
    std::ostringstream stream;
    // Calling an empty std::function throws bad_function_call, and the insertion lets that reach
    // the caller.
    EXPECT_THROW(stream << std::function<void(std::ostream&)>(), std::bad_function_call);
    EXPECT_THROW(stream << std::function<std::ostream&(std::ostream&)>(), std::bad_function_call);
}

}  // namespace
