#include <filesystem>
#include <fstream>
#include <iterator>

#include "lumo/util.hpp"

namespace lumo {

std::string stringFromFile(const std::string& path) {
    // A directory opens as a stream on Linux, and its end position is a huge bogus size.
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) return {};

    std::ifstream stream(path);
    if (!stream.good()) return {};

    std::string result;
    stream.seekg(0, std::ios::end);
    const std::streamoff size = stream.tellg();
    if (size > 0) result.reserve(static_cast<std::size_t>(size));
    // An unseekable stream fails the seek; it is still read from where it stands.
    stream.clear();
    stream.seekg(0, std::ios::beg);
    result.append(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    return result;
}

}  // namespace lumo
