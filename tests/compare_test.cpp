// flipsim compare and test --both against the real packages in dist/: the apps' own packages
// agree with their host builds, and a difference planted in a copy of a package (one format
// string changed) is reported at the first frame it shows in.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/files.h"
#include "tests/support/flipsim_run.h"

namespace {

using flipsim_test::contains;
using test_support::read_file;

const std::string DIST = FLIPSIM_DIST;

void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(Compare, APlantedDifferenceIsReportedAtItsFirstFrame) {
    std::string dir = test_support::make_temp_dir("flipsim-compare");
    std::string package = read_file(DIST + "/vellano.fap");
    size_t at = package.find("%0.3f  %0.3f");
    ASSERT_NE(at, std::string::npos) << "the numbers' format string";
    ASSERT_EQ(::mkdir((dir + "/planted").c_str(), 0755), 0);
    std::string planted = package;
    planted.replace(at, 12, "%0.3f  %0.2f");
    write(dir + "/planted/vellano.fap", planted);
    // The pins start idle, so that the first frame shows zeros however soon the app draws it.
    write(dir + "/numbers.scenario", "app vellano\nexpect screen \"0.000\"\npwm C1 47\npwm C0 53\n"
                                     "wait 200\nkey ok\nexpect screen \"47.000\" within 1000\n");

    flipsim_test::RunResult same =
        flipsim_test::run_flipsim(dir, "compare numbers.scenario --dist '" + DIST + "'");
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    EXPECT_TRUE(contains(same.out, "numbers.scenario  host and package  same\n")) << same.out;
    EXPECT_TRUE(contains(same.out, "\n3 passed, 0 failed in ")) << same.out;

    flipsim_test::RunResult differ =
        flipsim_test::run_flipsim(dir, "test --both --dist planted numbers.scenario");
    EXPECT_EQ(differ.status, 7) << differ.out << differ.err;
    EXPECT_TRUE(contains(differ.out, "numbers.scenario  package  passed")) << differ.out;
    EXPECT_TRUE(contains(differ.out, "numbers.scenario  host and package  differ  frame 1 "
                                     "(line 2): host draws \"0.000  0.000\", package draws "
                                     "\"0.000  0.00\"\n"))
        << differ.out;
    EXPECT_TRUE(contains(differ.out, "\n2 passed, 1 failed in ")) << differ.out;
    std::filesystem::remove_all(dir);
}

// Run from a folder with no dist/ of its own: the packages are the source tree's. A scenario
// that fails the same way on both builds is its two failures, with no comparison line.
TEST(Compare, FromAnyFolderAndASharedFailureIsNoDifference) {
    std::string dir = test_support::make_temp_dir("flipsim-compare");
    write(dir + "/a_fails.scenario", "app corvash\nuart \"hi\"\nexpect screen \"zz\" within 100\n");
    write(dir + "/b_same.scenario", "app corvash\nuart \"hi\"\nexpect screen \"hi\" within 500\n");
    // Refused before either build boots, so neither run leaves a transcript to compare.
    write(dir + "/c_bad_line.scenario", "app corvash\nkey sideways\n");
    flipsim_test::RunResult r = flipsim_test::run_flipsim(dir, "test --both .");
    EXPECT_EQ(r.status, 7) << r.out << r.err;
    for (const char* file : {"a_fails", "c_bad_line"}) {
        for (const char* build : {"host", "package"}) {
            SCOPED_TRACE(std::string(file) + " " + build);
            EXPECT_TRUE(contains(r.out, std::string(file) + ".scenario  " + build + "  failed  "))
                << r.out;
        }
        EXPECT_FALSE(contains(r.out, std::string(file) + ".scenario  host and package")) << r.out;
    }
    EXPECT_TRUE(contains(r.out, "b_same.scenario  host and package  same\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "\n3 passed, 4 failed in ")) << r.out;
    std::filesystem::remove_all(dir);
}

// With --both, the host build's run writes the golden and the package's run, after it,
// compares with it.
TEST(Compare, UpdatedGoldensComeFromTheHostBuildAndHoldForThePackage) {
    std::string dir = test_support::make_temp_dir("flipsim-compare");
    write(dir + "/shot.scenario", "app corvash\nuart \"hi\"\nexpect screenshot shot.png within "
                                  "500\n");
    flipsim_test::RunResult r = flipsim_test::run_flipsim(dir, "test --both --update-goldens .");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "shot.scenario  host  passed  ")) << r.out;
    EXPECT_TRUE(contains(r.out, "  wrote the golden shot.png (it was missing)\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "shot.scenario  package  passed  ")) << r.out;
    EXPECT_EQ(r.out.find("wrote the golden"), r.out.rfind("wrote the golden")) << "once";
    EXPECT_TRUE(contains(r.out, "shot.scenario  host and package  same\n")) << r.out;
    std::filesystem::remove_all(dir);
}

TEST(Compare, FapRunsThePackagesInstead) {
    std::string dir = test_support::make_temp_dir("flipsim-compare");
    write(dir + "/one.scenario", "app corvash\nuart \"hi\"\nexpect screen \"hi\" within 500\n");
    flipsim_test::RunResult run =
        flipsim_test::run_flipsim(dir, "test --fap --dist '" + DIST + "' one.scenario");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "one.scenario  package  passed")) << run.out;
    flipsim_test::RunResult missing =
        flipsim_test::run_flipsim(dir, "test --fap --dist nowhere one.scenario");
    EXPECT_EQ(missing.status, 7) << missing.out;
    EXPECT_TRUE(contains(missing.out, "one.scenario  package  failed")) << missing.out;
    EXPECT_TRUE(contains(missing.out, "nowhere/corvash.fap")) << missing.out;
    std::filesystem::remove_all(dir);
}

} // namespace
