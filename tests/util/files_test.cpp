#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "lumo/util.hpp"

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

}  // namespace
