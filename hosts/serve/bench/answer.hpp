// The answer lumo-serve gives to a call of calc.sum(1, 2), with the call's id copied.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace lumo_serve_bench {

inline void answerSum(std::string_view call, std::string& answer) {
    const auto message = nlohmann::json::parse(call.begin(), call.end());
    answer.assign(R"({"envelope":{"result":3.0,"success":true},"id":)");
    answer += std::to_string(message.at("id").get<unsigned long long>());
    answer += R"(,"type":"result"})";
}

inline const char* hello() {
    return R"({"type":"hello","protocol":1})";
}

}  // namespace lumo_serve_bench
