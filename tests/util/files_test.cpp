#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "lumo/util.hpp"
#include "within_bound.hpp"

namespace {

namespace fs = std::filesystem;

class StringFromFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        directory_ = fs::temp_directory_path() / ("lumo_files_test_" + std::string(test->name()) +
                                                  "_" + std::to_string(std::random_device{}()));
        fs::create_directories(directory_);
    }

    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
    }

    std::string write(const std::string& name, const std::string& content) {
        const fs::path path = directory_ / name;
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    fs::path directory_;
};

TEST_F(StringFromFileTest, ReturnsTheWholeContent) {
    const std::string lines = "one\ntwo\nthree\n";
    EXPECT_EQ(lumo::stringFromFile(write("lines.txt", lines)), lines);

    // NUL bytes do not end the content.
    const std::string binary("a\0b\0\nc", 6);
    EXPECT_EQ(lumo::stringFromFile(write("binary.bin", binary)), binary);

    std::string large;
    for (int i = 0; i < 20000; ++i) large += std::to_string(i) + '\n';
    EXPECT_EQ(lumo::stringFromFile(write("large.txt", large)), large);
}

TEST_F(StringFromFileTest, UnreadablePathsGiveTheEmptyString) {
    EXPECT_EQ(lumo::stringFromFile(write("empty.txt", "")), "");
    EXPECT_EQ(lumo::stringFromFile((directory_ / "missing.txt").string()), "");
    EXPECT_EQ(lumo::stringFromFile(directory_.string()), "");
    EXPECT_EQ(lumo::stringFromFile(""), "");
}

// Names are UTF-8 on every platform; read in Windows's ANSI code page, their bytes would name
// other characters, or none.
TEST_F(StringFromFileTest, ReadsFilesWithNonAsciiNames) {
    for (const std::string name : {"caf\u00e9.txt", "\u65e5\u672c\u8a9e.txt", "\U0001F600.txt",
                                   "\u00e9t\u00e9/\u00e5r.txt"}) {
        const fs::path path = directory_ / fs::u8path(name);
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << name;
        EXPECT_EQ(lumo::stringFromFile(path.u8string()), name) << name;
    }

    // Byte 0xFF is no UTF-8, but "\u00ff" in the usual ANSI code page: the file of that name is
    // not the one meant.
    std::ofstream(directory_ / fs::u8path("\u00ff"), std::ios::binary) << "wrong file";
    EXPECT_EQ(lumo::stringFromFile(directory_.u8string() + "/\xFF"), "");
}

// Opening a FIFO that has no writer waits for one, and /dev/zero never ends: neither is read.
TEST_F(StringFromFileTest, OnlyRegularFilesAreRead) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no FIFOs, /dev nor /proc";
#else
    const std::string fifo = (directory_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(withinBound([&] { return lumo::stringFromFile(fifo); }), "");
    for (const char* device : {"/dev/zero", "/dev/null", "/dev/urandom"}) {
        EXPECT_EQ(withinBound([&] { return lumo::stringFromFile(device); }), "") << device;
    }
    // A regular file that reports no size still has its content read.
    EXPECT_NE(lumo::stringFromFile("/proc/self/status").find("Name:"), std::string::npos);
#endif
}

TEST_F(StringFromFileTest, ReadsALargeFileWhole) {
    std::string large(std::size_t{16} << 20, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
    const std::string path = write("large.bin", large);
    EXPECT_TRUE(lumo::stringFromFile(path) == large);
}

}  // namespace
