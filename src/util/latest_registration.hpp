#pragma once

namespace lumo {
class BuildRegistration;
}  // namespace lumo

namespace lumo::detail {

// The build registration made last; constant-initialised, so registrations made while other
// libraries load find it already null.
extern BuildRegistration* latestRegistration;

}  // namespace lumo::detail
