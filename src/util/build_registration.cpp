/*
 * Registrations form a list, newest first, and the build time reported is that of the one
 * constructed last, whatever its date, or "unavailable" without any.
 */
#include "lumo/util.hpp"
#include "util/latest_registration.hpp"

namespace lumo {

BuildRegistration::BuildRegistration(const char* buildDate, const char* buildTime)
    : next(detail::latestRegistration), date(buildDate), time(buildTime) {
    detail::latestRegistration = this;
}

std::string BuildRegistration::latestBuildTime(bool) {
    const BuildRegistration* latest = detail::latestRegistration;
    if (latest == nullptr) return "unavailable";
    return vsprintf("%s %s", latest->date, latest->time);
}

}  // namespace lumo
