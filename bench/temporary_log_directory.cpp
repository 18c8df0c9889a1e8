/*
 * Makes a uniquely named directory on the first call, returns the same path afterwards, and
 * removes it with its contents when static objects are destroyed.
 */
#include "temporary_log_directory.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace bench {

namespace {

struct TemporaryDirectory {
    TemporaryDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "lumo-bench-XXXXXX");
        // Overwrites the X's in place, so path is copied only after success.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary directory");
        }
        path = pattern;
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

}  // namespace

const std::string& temporaryLogDirectory() {
    static const TemporaryDirectory directory;
    return directory.path;
}

}  // namespace bench
