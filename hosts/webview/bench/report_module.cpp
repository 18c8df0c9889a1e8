// The module through which the benchmark page of lumo-webview reports, loaded beside calc:
// report.mark(message) prints the message on standard output and answers with the settings from
// $LUMO_WEBVIEW_BENCH; the message {"kind": "done"} ends the program. A watchdog thread ends it
// too when no "done" came in time, so that a page that never runs cannot hang the benchmark.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "lumo/lumo.hpp"

namespace {

using nlohmann::json;

// Seconds from $LUMO_WEBVIEW_BENCH_TIMEOUT, else ten minutes.
std::chrono::seconds watchdogTime() {
    const char* text = std::getenv("LUMO_WEBVIEW_BENCH_TIMEOUT");
    const long seconds = text ? std::atol(text) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 600);
}

json settings() {
    const char* text = std::getenv("LUMO_WEBVIEW_BENCH");
    return json::parse(text ? text : "{}");
}

// The arguments: [message].
json mark(const json& args) {
    const json message = args.is_array() && !args.empty() ? args[0] : json();
    std::printf("lumo-bench %ld %s\n", static_cast<long>(getpid()), message.dump().c_str());
    std::fflush(stdout);
    // Nothing of the host needs an orderly end for a benchmark run.
    if (message.is_object() && message.value("kind", "") == "done") std::_Exit(0);
    return settings();
}

const bool registered = [] {
    lumo::JsModuleManager::getJsModuleManager()->createModule("report")->addJsonWrappedFunction(
        "mark", &mark);
    std::thread([time = watchdogTime()] {
        std::this_thread::sleep_for(time);
        std::fprintf(stderr, "lumo_webview_bench_report: no \"done\" in time\n");
        std::_Exit(3);
    }).detach();
    return true;
}();

}  // namespace
