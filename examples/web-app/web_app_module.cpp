// The web demo's native side: a text search through the files under a folder, on pool threads,
// streaming its matches and its progress into the page through the page's own functions.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "lumo/lumo.hpp"
#include "lumo/typed.hpp"

namespace {

namespace fs = std::filesystem;
using lumo::json;
using Function = lumo::JsCallingContext::Function;
using Sub = lumo::subscription<json>;

// Search::running starts from this count and find queues as many work tasks, so the two must stay
// equal for the last one to settle the search.
constexpr int workers = 4;
// Equals 4,194,304 bytes; a file of exactly that size is still searched.
constexpr std::uintmax_t largestFile = 4 << 20;
constexpr std::size_t longestLine = 300;

// One search: the shared state of its workers.
struct Search {
    // Filled by the folder walk before any worker is queued and only read afterwards, so the
    // workers share it without a lock.
    std::vector<fs::path> files;
    fs::path root;
    std::string pattern;
    std::size_t maxMatches = 0;
    Function onMatches;
    Function onProgress;
    // Index of the next file to claim; it can run past the end of files by up to one per worker.
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    // Counts matches before the cap is applied, so it may exceed maxMatches.
    std::atomic<std::size_t> matches{0};
    // Set by the match cap, a failure or a cancel, and not reset; the final "complete" is its
    // opposite.
    std::atomic<bool> stopped{false};
    std::atomic<int> running{workers};
    std::mutex failureMutex;
    std::string failure;
    Sub::ResolveCallback resolve;
    Sub::Reject reject;
};

// A line as the page shows it: valid UTF-8 is left to the JSON library, so bytes that are not
// are replaced, and a long line is cut around the match.
std::string excerpt(const std::string& line, std::size_t at) {
    if (line.size() <= longestLine) return line;
    // About a third of the room goes before the match: in a 600-byte line with the match at 250,
    // the excerpt runs from 150 to 450. The loops around this move both cuts off UTF-8
    // continuation bytes, so it may grow by a few bytes.
    std::size_t start = at > longestLine / 3 ? at - longestLine / 3 : 0;
    while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
    std::size_t end = std::min(line.size(), start + longestLine);
    while (end < line.size() && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) ++end;
    return (start ? "…" : "") + line.substr(start, end - start) + (end < line.size() ? "…" : "");
}

json searchFile(const Search& search, const fs::path& file) {
    json found = json::array();
    std::error_code error;
    // On an error file_size returns the largest uintmax_t, so an unreadable file is passed over
    // just like one that is too large.
    if (fs::file_size(file, error) > largestFile || error) return found;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    for (int number = 1; std::getline(in, line) && !search.stopped; ++number) {
        // A NUL on any line also drops the matches already found above it in the same file.
        if (line.find('\0') != std::string::npos) return json::array();  // a binary file
        // Takes the first occurrence only, so a line gives one match however often it holds the
        // pattern.
        auto at = line.find(search.pattern);
        if (at == std::string::npos) continue;
        found.push_back({{"file", fs::relative(file, search.root, error).generic_string()},
                         {"line", number},
                         {"text", excerpt(line, at)}});
    }
    return found;
}

void finishWorker(const std::shared_ptr<Search>& search) {
    // The atomic decrement lets just the last worker through, so the search settles once, after
    // the others have made their last callbacks.
    if (--search->running != 0) return;
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(search->failureMutex);
        failure = search->failure;
    }
    if (!failure.empty()) {
        std::runtime_error error(failure);
        search->reject(error);
        return;
    }
    // The count is capped because workers add all of a file's matches, including those cut off at
    // the limit.
    search->resolve(json{{"files", search->done.load()},
                         {"matches", std::min(search->matches.load(), search->maxMatches)},
                         {"complete", !search->stopped.load()}});
}

void work(const std::shared_ptr<Search>& search) {
    try {
        // stopped is tested before an index is claimed, and next++ hands each index to one worker.
        for (std::size_t i; !search->stopped && (i = search->next++) < search->files.size();) {
            json found = searchFile(*search, search->files[i]);
            if (!found.empty() && !search->stopped) {
                // fetch_add reserves a range of the total in one step, so two workers cannot fill
                // the same room. With a cap of 1000, 990 before and 25 found, room is 10: ten
                // matches are kept and the search stops.
                std::size_t before = search->matches.fetch_add(found.size());
                std::size_t room = before >= search->maxMatches ? 0 : search->maxMatches - before;
                if (found.size() >= room) {
                    found.erase(found.begin() + static_cast<std::ptrdiff_t>(room), found.end());
                    search->stopped = true;
                }
                // The outer array is the argument list; the page's function gets one argument, the
                // array of this file's matches.
                if (!found.empty()) search->onMatches(json::array({found}));
            }
            // Counting and reporting are separate steps on several threads, so the page may
            // receive progress values out of order.
            std::size_t done = ++search->done;
            // Every file would flood the page: a few dozen steps are enough for a bar.
            std::size_t step = std::max<std::size_t>(1, search->files.size() / 50);
            if (done % step == 0 || done == search->files.size())
                search->onProgress(json::array({done, search->files.size()}));
        }
    } catch (std::exception& error) {
        // The page went away, or one of its functions failed: the search ends with it.
        search->stopped = true;
        // Several workers may fail at once; the first message is kept and becomes the rejection.
        std::lock_guard<std::mutex> lock(search->failureMutex);
        if (search->failure.empty()) search->failure = error.what();
    }
    // Outside the try, so a worker that failed is counted off too; otherwise running would not
    // reach zero and the search would not settle.
    finishWorker(search);
}

Sub find(const std::string& root, const std::string& pattern, Function onMatches,
         Function onProgress, std::optional<double> maxMatches) {
    // An empty pattern would be found at position 0 of every line.
    if (pattern.empty()) throw std::invalid_argument("the pattern is empty");
    auto search = std::make_shared<Search>();
    search->root = fs::path(root);
    search->pattern = pattern;
    // Zero and negative limits become 1, a fraction is cut (2.7 gives 2), and no limit means 1000.
    search->maxMatches = static_cast<std::size_t>(std::max(1.0, maxMatches.value_or(1000)));
    search->onMatches = std::move(onMatches);
    search->onProgress = std::move(onProgress);
    Sub found([search](Sub::ResolveCallback resolve, Sub::Reject reject) {
        // Stored before the task is queued, because pool threads call them through finishWorker.
        search->resolve = resolve;
        search->reject = reject;
        lumo::executor::asynchronous()->run([search] {
            try {
                std::error_code error;
                // A missing path also counts as no directory here, since the error_code overload
                // returns false instead of throwing.
                if (!fs::is_directory(search->root, error))
                    throw std::invalid_argument("not a folder: " + search->root.string());
                auto options = fs::directory_options::skip_permission_denied;
                for (fs::recursive_directory_iterator it(search->root, options, error), end;
                     it != end && !search->stopped; it.increment(error)) {
                    if (error) break;
                    // An entry whose type cannot be read gives false and is skipped; the next
                    // increment resets the error.
                    if (it->is_regular_file(error)) search->files.push_back(it->path());
                }
            } catch (std::exception& error) {
                // No worker has been queued yet, so the count is lowered to let the single
                // finishWorker call below reach zero and reject.
                search->running = 1;
                std::lock_guard<std::mutex> lock(search->failureMutex);
                search->failure = error.what();
            }
            if (!search->failure.empty()) {
                finishWorker(search);
                return;
            }
            // An empty folder needs no special case: the workers find nothing to claim and the
            // last one resolves with zero counts.
            for (int i = 0; i < workers; ++i)
                lumo::executor::asynchronous()->run([search] { work(search); });
        });
    });
    // Cancelled from the page (its Cancel button, its timeout): the workers stop early.
    found.error([search](std::exception&) { search->stopped = true; });
    return found;
}

// Initialising this constant runs the registration when the module is loaded.
const bool registered = [] {
    lumo::JsModuleManager::getJsModuleManager()
        ->createModule("search")
        ->addTypedFunction("find", &find,
                           {"root", "pattern", "onMatches", "onProgress", "maxMatches"},
                           "Searches the files under root for the text pattern, on pool threads; "
                           "calls onMatches with each file's matches and onProgress with the files "
                           "done and their number. Settles with the counts.")
        ->addTypedFunction(
            "defaultRoot",
            [] {
                std::error_code error;
                // If the folder cannot be read, the path and so the answer is empty, without an
                // exception.
                return fs::current_path(error).string();
            },
            {}, "The folder the server runs in.");
    return true;
}();

}  // namespace
