// Its own program, so that no callable has been registered before the test.
#include <gtest/gtest.h>

#include <memory>

#include "lumo/context.hpp"

TEST(CallingContextFirstIds, ProcessStartsAtOne) {
    auto first = std::make_shared<lumo::JsCallingContext>();
    auto second = std::make_shared<lumo::JsCallingContext>();
    EXPECT_EQ(first->addFunction([](const lumo::json& args) { return args; }).at("id"), 1u);
    EXPECT_EQ(second
                  ->addFunction(
                      [](const lumo::json& args) { return lumo::subscription<lumo::json>(args); })
                  .at("id"),
              2u);
}
