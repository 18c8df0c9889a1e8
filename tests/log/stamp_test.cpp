#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "log/stamp.hpp"

namespace {

using lumo::detail::formatLogStamp;

// Runs each test in a fixed time zone and puts the former one back.
class LogStampTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* zone = std::getenv("TZ")) saved_ = zone;
        setZone("UTC0");
    }
    void TearDown() override {
#if defined(_WIN32)
        _putenv_s("TZ", saved_ ? saved_->c_str() : "");
        _tzset();
#else
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
#endif
    }
    static void setZone(const char* zone) {
#if defined(_WIN32)
        _putenv_s("TZ", zone);
        _tzset();
#else
        setenv("TZ", zone, 1);
        tzset();
#endif
    }

private:
    std::optional<std::string> saved_;
};

constexpr std::int64_t second = 10'000'000;
constexpr std::int64_t microsecond = 10;
// 2024-05-17 09:15:02 UTC
constexpr std::int64_t may17 = 1715937302 * second;

TEST_F(LogStampTest, ShowsLocalTimeWithSixDigitMicroseconds) {
    EXPECT_EQ(formatLogStamp(may17 + 4071 * microsecond), "2024-05-17 09:15:02.004071");
    EXPECT_EQ(formatLogStamp(may17), "2024-05-17 09:15:02.000000");
    // Ticks below one microsecond are dropped, never rounded up.
    EXPECT_EQ(formatLogStamp(may17 + 999999 * microsecond + 9), "2024-05-17 09:15:02.999999");
    EXPECT_EQ(formatLogStamp(0), "1970-01-01 00:00:00.000000");

    // A zone that changes within the second shows at once, also when only its offset changes.
    // Names of three letters, the only ones the Windows C runtime reads.
    EXPECT_EQ(formatLogStamp(may17 + 4071 * microsecond), "2024-05-17 09:15:02.004071");
    setZone("EST-2");
    EXPECT_EQ(formatLogStamp(may17 + 4071 * microsecond), "2024-05-17 11:15:02.004071");
    setZone("EST-3");
    EXPECT_EQ(formatLogStamp(may17 + 4071 * microsecond), "2024-05-17 12:15:02.004071");
}

TEST_F(LogStampTest, ClockBefore1970GivesAWellFormedStamp) {
    EXPECT_EQ(formatLogStamp(-1), "1969-12-31 23:59:59.999999");
    EXPECT_EQ(formatLogStamp(-second), "1969-12-31 23:59:59.000000");
}

}  // namespace
