// The stdio anchor: reads call lines and writes for each the answer lumo-serve --stdio gives.
#include <cstdio>
#include <iostream>
#include <string>

#include "answer.hpp"

int main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    std::string answer;
    std::printf("%s\n", lumo_serve_bench::hello());
    std::fflush(stdout);
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        lumo_serve_bench::answerSum(line, answer);
        answer.push_back('\n');
        std::fwrite(answer.data(), 1, answer.size(), stdout);
        std::fflush(stdout);
    }
    return 0;
}
