// The parts every host shares: which function objects it honours, and its calls in flight.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumo/lumo.hpp"

using lumo::HostFunctionTexts;
using lumo::json;

namespace {

// The context is json rather than a string so that a test can also pass one of the wrong type,
// such as the number 5.
json functionObject(json context, json id = 1) {
    return {{"$$type", "function"}, {"context", std::move(context)}, {"id", std::move(id)}};
}

}  // namespace

TEST(HostFunctionTexts, HonoursItsTwoTextsAndRefusesEveryOther) {
    // The first text marks functions issued natively, the second those of the host.
    const HostFunctionTexts texts("ctxaddr:00000000000000AB", "jshost:AB");
    EXPECT_EQ(texts.issuerOf(functionObject("ctxaddr:00000000000000AB")),
              HostFunctionTexts::Issuer::native);
    EXPECT_EQ(texts.issuerOf(functionObject("jshost:AB")), HostFunctionTexts::Issuer::host);
    // Near misses: another last digit, another letter case, nothing, and a number. Only an exact
    // match of the whole text may pass.
    for (const json& context :
         {json("ctxaddr:00000000000000AC"), json("jshost:ab"), json(""), json(5)}) {
        SCOPED_TRACE(context.dump());
        try {
            texts.issuerOf(functionObject(context));
            ADD_FAILURE() << "not refused";
        } catch (const std::invalid_argument& error) {
            // A string is shown bare, because dump() would put double quotes inside the message's
            // single ones; the number 5 appears as '5'.
            const std::string shown =
                context.is_string() ? context.get<std::string>() : context.dump();
            EXPECT_EQ(std::string(error.what()),
                      "lumo: refused a function object that this JavaScript environment did not "
                      "issue (context '" +
                          shown + "')");
        }
    }

    std::vector<unsigned> found;
    // The walk goes down through objects and arrays but reports only the host's functions: id 3
    // arrives, the native id 4 is passed over, and "c", which has no context, is neither reported
    // nor refused.
    texts.forEachFunction({{"a", {functionObject("jshost:AB", 3), 1}},
                           {"b", functionObject("ctxaddr:00000000000000AB", 4)},
                           {"c", {{"$$type", "function"}}}},
                          [&](unsigned id) { found.push_back(id); });
    EXPECT_EQ(found, std::vector<unsigned>({3}));
    EXPECT_THROW(texts.forEachFunction(json::array({1, functionObject("jshost:X")})),
                 std::invalid_argument);
    // An id of -1 fails only when a callback wants it as unsigned; without a callback the same
    // object passes.
    EXPECT_THROW(texts.forEachFunction(functionObject("jshost:AB", -1), [](unsigned) {}),
                 std::invalid_argument);
    EXPECT_NO_THROW(texts.forEachFunction(functionObject("jshost:AB", -1)));
    EXPECT_NE(lumo::unguessableHostText("peer:"), lumo::unguessableHostText("peer:"));
}

TEST(CallsInFlight, CancelsOneOrAllOnceAndKeepsNoneAfterTheEnd) {
    using Sub = lumo::subscription<json>;
    lumo::CallsInFlight calls;
    // Started, with the rejection it saw recorded.
    auto pending = [](std::string& seen) {
        // Nothing here ever resolves or rejects, so only a cancel can fill the string.
        Sub sub([](Sub::ResolveCallback, Sub::Reject) {});
        sub.error([&seen](std::exception& error) { seen = error.what(); });
        sub.start();
        return sub;
    };
    std::string first, second, third, late;
    const auto one = calls.add(pending(first));
    const auto two = calls.add(pending(second));
    const auto three = calls.add(pending(third));
    EXPECT_EQ(calls.size(), 3u);
    // Removing forgets a call without rejecting it, so `third` stays empty through cancelAll.
    calls.remove(three);
    calls.cancel(one);
    EXPECT_EQ(first, "execution cancelled");
    EXPECT_EQ(second, "");
    calls.cancelAll();
    EXPECT_EQ(second, "execution cancelled");
    EXPECT_EQ(third, "");
    EXPECT_EQ(calls.size(), 0u);
    calls.remove(two);
    calls.cancel(two);
    // After cancelAll a new call gets 0 and is not kept, which is why the second cancelAll leaves
    // `late` empty.
    EXPECT_EQ(calls.add(pending(late)), 0u);
    calls.cancelAll();
    EXPECT_EQ(late, "");
    EXPECT_EQ(calls.size(), 0u);
}
