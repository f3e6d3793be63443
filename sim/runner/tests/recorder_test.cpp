// The recorder's output read back by the script language: what it quotes comes back byte for
// byte, and its lines and waits are a script the runner accepts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sim/runner/recorder.h"
#include "sim/runner/script.h"
#include "tests/support/files.h"

namespace {

TEST(Recorder, QuotedBytesTokenizeBackToThemselves) {
    std::string every_byte;
    for (int b = 0; b < 256; ++b) {
        every_byte += static_cast<char>(b);
    }
    for (const std::string& bytes : {std::string("plain"), std::string("a;b#c \"q\" \\"),
                                     std::string("\r\n\t\x1b[31m"), every_byte}) {
        std::vector<std::string> words;
        ASSERT_EQ(sim::tokenize("uart " + sim::script_quote(bytes), words), "");
        ASSERT_EQ(words.size(), 2u);
        EXPECT_EQ(words[1], bytes);
    }
}

TEST(Recorder, WritesAScriptWithWaitsAndJoinsAPaste) {
    std::string dir = test_support::make_temp_dir("recorder-test");
    std::string path = dir + "/session.txt";
    sim::Recorder recorder;
    ASSERT_EQ(recorder.open(path, "a session"), "");
    recorder.start_clock();
    recorder.line("tilt 2 0");
    recorder.uart("h");
    recorder.uart("i;\r");
    recorder.note("screenshot x.png");
    recorder.line("key ok long");
    recorder.close();
    std::string text = test_support::read_file(path);
    std::vector<sim::ScriptLine> lines;
    ASSERT_EQ(sim::parse_script(text, false, lines), "") << text;
    std::vector<std::string> commands;
    for (const sim::ScriptLine& line : lines) {
        if (line.words[0] != "wait") {
            commands.push_back(line.words[0] + (line.words.size() > 1 ? " " + line.words[1] : ""));
        }
    }
    // Bytes typed within one millisecond are one line; waits only appear between actions.
    EXPECT_EQ(commands, (std::vector<std::string>{"tilt 2", "uart hi;\r", "key ok"})) << text;
    EXPECT_EQ(text.rfind("# a session\n", 0), 0u) << text;
    EXPECT_NE(text.find("# screenshot x.png\n"), std::string::npos) << text;
    EXPECT_EQ(sim::Recorder().open(dir + "/no/such/folder/x.txt", "x"),
              "cannot write the recording '" + dir + "/no/such/folder/x.txt'");
    std::filesystem::remove_all(dir);
}

} // namespace
