#include "log/stamp.hpp"

#include <cstring>
#include <ctime>

#include "platform/local_time.hpp"
#include "platform/system_clock.hpp"

namespace lumo::detail {

namespace {

// What the local time is converted with. tzset rewrites these, so a zone that changes within a
// second shows in the next stamp.
struct Zone {
    const char* standardName;
    const char* daylightName;
    long offset;
    int daylight;

    bool operator==(const Zone& other) const {
        return standardName == other.standardName && daylightName == other.daylightName &&
               offset == other.offset && daylight == other.daylight;
    }
};

Zone currentZone() {
    return {tzname[0], tzname[1], timezone, daylight};
}

// The calendar part changes once a second, and converting it costs more than the rest of a
// line, so each thread keeps the last one it made.
struct Calendar {
    bool made = false;
    std::int64_t seconds = 0;
    Zone zone{};
    std::size_t length = 0;
    char text[100] = "";
};

thread_local Calendar lastCalendar;

const Calendar& calendarOf(std::int64_t seconds) {
    Calendar& calendar = lastCalendar;
    if (calendar.made && calendar.seconds == seconds && calendar.zone == currentZone()) {
        return calendar;
    }
    std::tm local{};
    if (!platform::toLocalTime(seconds, local)) {
        calendar.length = 0;
    } else {
        // Spelled out: not every C library knows %F and %T.
        calendar.length =
            std::strftime(calendar.text, sizeof calendar.text, "%Y-%m-%d %H:%M:%S", &local);
    }
    calendar.text[calendar.length] = '\0';
    calendar.made = true;
    calendar.seconds = seconds;
    // Read after the conversion, which may have set the zone up.
    calendar.zone = currentZone();
    return calendar;
}

}  // namespace

std::size_t formatLogStamp(std::int64_t ticks, char (&text)[logStampCapacity]) {
    // Floor division, so that a clock set before 1970 still gives a well-formed stamp.
    std::int64_t seconds = ticks / ticksPerSecond;
    std::int64_t rest = ticks % ticksPerSecond;
    if (rest < 0) {
        --seconds;
        rest += ticksPerSecond;
    }

    const Calendar& calendar = calendarOf(seconds);
    std::memcpy(text, calendar.text, calendar.length);
    char* const micros = text + calendar.length + 1;
    micros[-1] = '.';
    auto remaining = static_cast<int>(rest / ticksPerMicrosecond);
    for (int digit = 5; digit >= 0; --digit) {
        micros[digit] = static_cast<char>('0' + remaining % 10);
        remaining /= 10;
    }
    micros[6] = '\0';
    return calendar.length + 7;
}

std::string formatLogStamp(std::int64_t ticks) {
    char text[logStampCapacity];
    const std::size_t length = formatLogStamp(ticks, text);
    return std::string(text, length);
}

}  // namespace lumo::detail
