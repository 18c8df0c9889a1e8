/*
 * Builds a log area, moving the given string into its name.
 */
#include <utility>

#include "lumo/log.hpp"

LogArea::LogArea(std::string areaName) : name(std::move(areaName)) {}
