/*
 * Checks how a request target becomes a file under an application folder or is refused. The
 * fixture builds a scratch tree for each test, with files inside the root, a secret and a sibling
 * folder beside it, and links leading in and out. Targets then go through the text-only rules, the
 * lookup on disk and the read that adds a type. Two tests need no files: they check the type table
 * and the policy text.
 */
#include <lumo/static_files.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "child_process.hpp"

namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the content is written out
    // before a test looks for it.
    std::ofstream(path, std::ios::binary) << content;
}

// An application folder beside a secret that a request must never reach, with links out of it.
class StaticFiles : public ::testing::Test {
protected:
    void SetUp() override {
        scratch = testsupport::makeScratchDirectory("lumo_static_");
        root = scratch / "app";
        writeFile(root / "index.html", "<p>home</p>");
        writeFile(root / "js" / "main.mjs", "export {};");
        writeFile(root / "js" / "index.html", "<p>js</p>");
        writeFile(root / "odd name.txt", "spaced");
        writeFile(scratch / "secret.txt", "secret");
        writeFile(scratch / "app-other" / "x.txt", "sibling");
        // Where links cannot be made (Windows without the right), their cases test nothing.
        std::error_code failed;
        // Passing an error code keeps a failed link from throwing out of the setup. Each call sets
        // it anew, so haveLinks tells whether the last link, inner-link.mjs, could be made.
        fs::create_directory_symlink(scratch, root / "out", failed);
        fs::create_symlink(scratch / "secret.txt", root / "secret-link.txt", failed);
        fs::create_symlink(root / "js" / "main.mjs", root / "inner-link.mjs", failed);
        haveLinks = !failed;
    }
    // remove_all deletes a link itself and does not follow it, which matters because "out" points
    // back to the scratch folder.
    void TearDown() override { fs::remove_all(scratch); }

    fs::path scratch;
    fs::path root;
    bool haveLinks = false;
};

TEST_F(StaticFiles, FindsFilesUnderTheRoot) {
    const struct {
        const char* target;
        const char* file;
    } cases[] = {
        {"/", "index.html"},
        {"/index.html", "index.html"},
        {"/index.html?v=2#top", "index.html"},
        {"/js/main.mjs", "js/main.mjs"},
        {"/js/", "js/index.html"},
        {"//js//main.mjs", "js/main.mjs"},
        {"/odd%20name.txt", "odd name.txt"},
        {"/%6a%73/main.mjs", "js/main.mjs"},
    };
    // Results are canonical and are compared name by name, so the expected side must be canonical
    // too, in case the temporary folder is itself reached through a link.
    const auto realRoot = fs::canonical(root);
    for (const auto& each : cases) {
        const auto found = lumo::resolveStaticFile(root, each.target);
        ASSERT_TRUE(found) << each.target;
        EXPECT_EQ(*found, realRoot / each.file) << each.target;
    }
    if (haveLinks) {
        // A link is accepted when its destination lies under the root, and the result names that
        // destination, not the link.
        EXPECT_EQ(lumo::resolveStaticFile(root, "/inner-link.mjs"), realRoot / "js/main.mjs");
    }
    // The same names for files held in memory.
    for (const auto& each : cases) EXPECT_EQ(lumo::staticRelativePath(each.target), each.file);
}

TEST_F(StaticFiles, RefusesEveryWayOut) {
    const char* const targets[] = {
        "/../secret.txt",
        "/js/../../secret.txt",
        "/js/../index.html",  // even a ".." that stays inside
        "/./index.html",
        "/%2e%2e/secret.txt",
        "/%2E%2E/secret.txt",
        "/.%2e/secret.txt",
        "/..%2fsecret.txt",
        "/js%2f..%2f..%2fsecret.txt",
        "/..%5csecret.txt",
        "/..\\secret.txt",
        "/%252e%252e/secret.txt",  // double encoding
        "/%25",
        "/index.html%00.png",
        "/%",
        "/%2",
        "/%zz",
        "/out/secret.txt",   // a link to a folder outside
        "/secret-link.txt",  // a link to a file outside
        "/out/app-other/x.txt",
        "/../app-other/x.txt",  // a sibling whose name starts with the root's
        "secret.txt",
        "",
        "http://127.0.0.1/index.html",
        "/missing.html",
        "/js",  // a folder is not a file
        "/js/main.mjs/",
    };
    for (const char* target : targets) {
        EXPECT_FALSE(lumo::resolveStaticFile(root, target)) << target;
        EXPECT_FALSE(lumo::readStaticFile(root, target)) << target;
    }
    // What the path rules refuse alone, before any file is looked at.
    for (const char* target : {"/../secret.txt", "/./index.html", "/%2e%2e/secret.txt",
                               "/..%2fsecret.txt", "/..%5csecret.txt", "/%252e%252e/secret.txt",
                               "/%2", "/%zz", "secret.txt", "", "http://127.0.0.1/index.html"}) {
        // The link, folder and missing-file targets are left out of this list because only the
        // disk can tell that they must be refused. %252e decodes once to %2e, and the text alone
        // is enough to refuse it.
        EXPECT_FALSE(lumo::staticRelativePath(target)) << target;
    }
    // The explicit length keeps the NUL: 11 characters of /index.html, the NUL and 4 of .txt make
    // 16. Without it the string would end at the NUL and name the existing index.html.
    const std::string withNul("/index.html\0.txt", 16);
    EXPECT_FALSE(lumo::resolveStaticFile(root, withNul));
    EXPECT_FALSE(lumo::resolveStaticFile(scratch / "missing-root", "/index.html"));
}

TEST_F(StaticFiles, AbsolutePathsInsideTheTargetStayUnderTheRoot) {
    // A segment that would be absolute on its own must not replace the root when joined.
    writeFile(root / "etc" / "hosts", "inside");
    const auto found = lumo::resolveStaticFile(root, "//etc/hosts");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, fs::canonical(root) / "etc" / "hosts");
    // On POSIX the added slash gives a target that starts with two slashes. It is looked up below
    // the root, where no such file exists, although the same path taken as absolute would name the
    // secret.
    EXPECT_FALSE(lumo::resolveStaticFile(root, "/" + (scratch / "secret.txt").string()));
}

TEST_F(StaticFiles, ReadsContentWithItsType) {
    const auto page = lumo::readStaticFile(root, "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->content, "<p>home</p>");
    EXPECT_EQ(page->mimeType, "text/html; charset=utf-8");
    const auto script = lumo::readStaticFile(root, "/js/main.mjs");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->mimeType, "text/javascript; charset=utf-8");
}

// Only the last extension counts, so a.js.map is JSON and not JavaScript, and its case does not
// matter. An unknown extension, or none as in Makefile, falls back to application/octet-stream.
TEST(StaticMimeType, KnowsTheTypesOfAnApplication) {
    const struct {
        const char* file;
        const char* type;
    } cases[] = {
        {"a.html", "text/html; charset=utf-8"},
        {"a.HTM", "text/html; charset=utf-8"},
        {"a.js", "text/javascript; charset=utf-8"},
        {"a.mjs", "text/javascript; charset=utf-8"},
        {"a.css", "text/css; charset=utf-8"},
        {"a.json", "application/json"},
        {"a.js.map", "application/json"},
        {"a.svg", "image/svg+xml"},
        {"a.png", "image/png"},
        {"a.jpg", "image/jpeg"},
        {"a.JPEG", "image/jpeg"},
        {"favicon.ico", "image/x-icon"},
        {"a.wasm", "application/wasm"},
        {"a.txt", "text/plain; charset=utf-8"},
        {"a.exe", "application/octet-stream"},
        {"Makefile", "application/octet-stream"},
    };
    for (const auto& each : cases)
        EXPECT_EQ(lumo::staticMimeType(each.file), each.type) << each.file;
}

TEST(StaticContentSecurityPolicy, AllowsOnlyItsOwnOriginAndTheGivenSockets) {
    // The first argument goes to connect-src alone. That directive replaces default-src for
    // connections instead of adding to it, so 'self' has to be repeated there.
    EXPECT_EQ(lumo::staticContentSecurityPolicy({"ws://127.0.0.1:8080", "ws://localhost:8080"}),
              "default-src 'self'; connect-src 'self' ws://127.0.0.1:8080 ws://localhost:8080; "
              "object-src 'none'; frame-ancestors 'none'; base-uri 'none'");
    // Origins in the second argument join both default-src and connect-src.
    EXPECT_EQ(lumo::staticContentSecurityPolicy({}, {"lumo-app://app"}),
              "default-src 'self' lumo-app://app; connect-src 'self' lumo-app://app; "
              "object-src 'none'; frame-ancestors 'none'; base-uri 'none'");
}

}  // namespace
