/*
 * Checks how an area's own settings and the defaults together decide whether a level is on. Most
 * tests enable levels and read the result back through levelsOn, which asks areaIsLoggable about
 * each named level. An area's setting wins for the levels it sets, and the defaults answer for the
 * rest or when there is no area. Further tests cover slot bounds, areas sharing a name, the
 * nesting of the guard across threads, and the member functions of a Loggable with owners.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "log_file.hpp"
#include "lumo/log.hpp"

namespace {

using logtest::LogCapture;
using logtest::LogTest;
using lumo::Loggable;

constexpr LogLevelT namedLevels[] = {LOG_ERROR,    LOG_WARNING, LOG_INFO, LOG_DEBUG,
                                     LOG_FUNCTION, LOG_TODO,    LOG_TRACE};

// The named levels that are on for `area`, as a word each.
std::string levelsOn(LogArea* area) {
    // Indexed by the level's numeric value, so the order of the words must follow the values of
    // the enumerators.
    static const char* const words[] = {"error",    "warning", "info", "debug",
                                        "function", "todo",    "trace"};
    std::string result;
    for (const LogLevelT level : namedLevels) {
        if (areaIsLoggable(area, level))
            result += std::string(result.empty() ? "" : " ") + words[level];
    }
    return result.empty() ? "none" : result;
}

class LevelsTest : public LogTest {};

TEST_F(LevelsTest, DefaultsDecideWhereTheAreaSetsNothing) {
    LogArea* area = freshArea();
    EXPECT_EQ(levelsOn(area), "error warning");
    EXPECT_EQ(levelsOn(nullptr), "error warning");
    Loggable::enable({LOG_TRACE, LOG_INFO});
    EXPECT_EQ(levelsOn(area), "error warning info trace");
    // Enabling what is on already changes nothing; nothing switches a level off.
    Loggable::enable({LOG_INFO});
    EXPECT_EQ(levelsOn(area), "error warning info trace");
}

TEST_F(LevelsTest, AnAreaOverridesOnlyTheLevelsItSets) {
    LogArea* area = freshArea();
    LogArea* other = freshArea(".other");
    Loggable::enable(area, {LOG_DEBUG});
    for (int slot = 0; slot < LogArea::levelSlots; ++slot) {
        // levelSet says whether the area decides a level and levelEnabled what it decides.
        // Enabling one level must touch only its slot; marking others as set would cut them off
        // from the defaults.
        EXPECT_EQ(area->levelSet[slot].load(), slot == LOG_DEBUG) << slot;
        EXPECT_EQ(area->levelEnabled[slot].load(), slot == LOG_DEBUG) << slot;
    }
    EXPECT_EQ(levelsOn(area), "error warning debug");
    EXPECT_EQ(levelsOn(other), "error warning");
    // The defaults still decide the other levels of the area.
    Loggable::enable({LOG_TODO});
    EXPECT_EQ(levelsOn(area), "error warning debug todo");
    // An override that is off, which only a configuration sets: see the setup scenarios.
}

// Made by hand, it is not one of the areas whose answers logging keeps: checked the long way.
TEST_F(LevelsTest, AnAreaMadeWithoutAreaFollowsItsFlagsAndTheDefaults) {
    LogArea own("LevelsTest.own");
    EXPECT_EQ(levelsOn(&own), "error warning");
    Loggable::enable(&own, {LOG_INFO});
    Loggable::enable({LOG_TRACE});
    EXPECT_EQ(levelsOn(&own), "error warning info trace");
}

// The slots are 0 to 9, so 10 is the first value past the end and -5 lies before the start. Such
// levels must be rejected before they are used as an index, both when enabling and when asking.
TEST_F(LevelsTest, LevelsOutsideTheTenSlotsAreNeverLoggableNorEnabled) {
    LogArea* area = freshArea();
    const auto outside = {LOG_DISABLED, static_cast<LogLevelT>(10), static_cast<LogLevelT>(100),
                          static_cast<LogLevelT>(-5)};
    Loggable::enable(area, outside);
    Loggable::enable(outside);
    for (int slot = 0; slot < LogArea::levelSlots; ++slot) {
        EXPECT_FALSE(area->levelSet[slot].load()) << slot;
        EXPECT_FALSE(area->levelEnabled[slot].load()) << slot;
    }
    EXPECT_EQ(levelsOn(area), "error warning");
    for (const LogLevelT level : outside) EXPECT_FALSE(areaIsLoggable(area, level)) << level;

    // The unnamed slots 7 to 9 exist and can be switched on.
    Loggable::enable(area, {static_cast<LogLevelT>(9)});
    EXPECT_TRUE(areaIsLoggable(area, static_cast<LogLevelT>(9)));
    EXPECT_FALSE(areaIsLoggable(area, static_cast<LogLevelT>(8)));
}

// A null area does not mean the defaults here, although areaIsLoggable answers from them when
// given null: LOG_INFO stays off.
TEST_F(LevelsTest, EnableWithoutAnAreaChangesNothing) {
    Loggable::enable(nullptr, {LOG_INFO});
    EXPECT_EQ(levelsOn(nullptr), "error warning");
}

TEST_F(LevelsTest, LogFileResetsTheDefaultsToErrorsAndWarnings) {
    LogArea* area = freshArea();
    Loggable::enable({LOG_INFO, LOG_TRACE});
    Loggable::enable(area, {LOG_DEBUG});
    // Info and trace were defaults and are gone afterwards, while debug survives because it is
    // stored in the area itself.
    Loggable::LogFile(logtest::logFilePath(), "");
    // The area's own settings stay.
    EXPECT_EQ(levelsOn(area), "error warning debug");
}

TEST(Area, EveryCallCreatesANewAreaWithAllFlagsOff) {
    LogArea* first = Loggable::Area("Twice");
    LogArea* second = Loggable::Area("Twice");
    // The addresses differ although the names are equal: an area is identified by its pointer, so
    // enabling a level on the first must leave the second untouched.
    ASSERT_NE(first, second);
    EXPECT_EQ(first->name, "Twice");
    EXPECT_EQ(second->name, "Twice");
    Loggable::enable(first, {LOG_INFO});
    for (int slot = 0; slot < LogArea::levelSlots; ++slot) {
        EXPECT_FALSE(second->levelSet[slot].load() || second->levelEnabled[slot].load());
    }
    // The older area keeps working for whoever holds it.
    EXPECT_TRUE(areaIsLoggable(first, LOG_INFO));
}

TEST(Guard, NestsOnOneThreadAndKeepsOtherThreadsOut) {
    std::atomic<bool> acquired{false};
    // Declared outside the guarded blocks because the destructor of a future from std::async waits
    // for its task. Inside the inner block it would wait for a thread that is itself waiting for
    // this one's lock.
    std::future<void> other;
    {
        Loggable::Guard outer;
        {
            Loggable::Guard inner;
            other = std::async(std::launch::async, [&] {
                Loggable::Guard guard;
                acquired = true;
            });
            // Gives the other thread time to start and reach its guard; without the pause the flag
            // could be false merely because it had not run yet.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(acquired);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(acquired) << "the outer guard still holds the lock";
    }
    // The outer guard is released by now, so the task can finish; the long limit allows for a slow
    // machine.
    ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(acquired);
}

// A component that logs through its owner.
class Component : public Loggable {
public:
    Component() = default;
    // The owner is handed to the base class, which forms the chain used below: leaf to middle to
    // root.
    explicit Component(Component* owner) : Loggable(owner) {}

    using Loggable::areaIsLoggable;
    using Loggable::getLogger;
};

TEST_F(LevelsTest, MembersAnswerLikeTheFreeFunctionsThroughTheParentChain) {
    LogArea* area = freshArea();
    Loggable::enable(area, {LOG_DEBUG});
    Component root;
    Component middle(&root);
    Component leaf(&middle);
    // The four levels cover the different sources of an answer: debug is on through the area, info
    // is off, error is on through the defaults, and LOG_DISABLED lies outside the slots.
    for (const LogLevelT level : {LOG_DEBUG, LOG_INFO, LOG_ERROR, LOG_DISABLED}) {
        EXPECT_EQ(leaf.areaIsLoggable(area, level), areaIsLoggable(area, level)) << level;
        EXPECT_EQ(root.areaIsLoggable(area, level), areaIsLoggable(area, level)) << level;
    }

    LogCapture capture;
    {
        Loggable::Guard guard;
        *leaf.getLogger(area, LOG_DEBUG, "leaf.src", 3, "Leaf::run") << "through" << std::endl;
    }
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    const auto parsed = logtest::parseLine(lines[0]);
    ASSERT_TRUE(parsed) << lines[0];
    // The line names the area and place passed in the call; nothing in it shows that it went
    // through two owners.
    EXPECT_EQ(parsed->rest, "DEBUG | " + area->name + " | Leaf::run (leaf.src:3) | through");
}

}  // namespace
