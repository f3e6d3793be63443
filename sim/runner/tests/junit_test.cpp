// The JUnit report on its own: each outcome in the form the Ant schema (and so Jenkins and
// GitLab) takes, texts that are not UTF-8 or hold control bytes made valid XML, and the
// screenshot pictures a failure message names.
#include "sim/runner/junit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "tests/support/files.h"
#include "tests/support/junit_schema.h"

namespace {

using sim::JunitCase;
using sim::JunitSuite;

// The report as a file, checked against the schema, removed again.
std::string schema_errors(const std::string& xml) {
    std::string dir = test_support::make_temp_dir("junit-test");
    std::string path = dir + "/report.xml";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the checker opens the file by its path. Binary mode keeps the report's bytes as they were
    // generated.
    std::ofstream(path, std::ios::binary) << xml;
    std::string errors = test_support::junit_schema_errors(path);
    // The file goes before its folder, because rmdir removes only an empty one.
    std::remove(path.c_str());
    ::rmdir(dir.c_str());
    return errors;
}

// A plain substring search: it proves that a fragment is in the report, not where it stands. The
// nesting is left to the schema check.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(Junit, EachOutcomeInTheAntFormWithCountsAndAttachments) {
    JunitSuite suite{"corvash", sim::junit_timestamp_now(), sim::junit_hostname(), {}};
    // A case lists class name, test name, seconds, outcome, message, log text and attachments.
    // Failure and error are separate outcomes, and the suite's header counts them apart.
    suite.cases = {
        {"corvash.capture", "host", 0.25, JunitCase::Outcome::passed, "", "", {}},
        {"corvash.capture",
         "package",
         1.5,
         JunitCase::Outcome::failure,
         "capture.scenario:4: expected \"a\" <b> & c",
         "[I][corvash] log\n",
         {"/r/full.actual.png", "/r/full.diff.png"}},
        {"corvash.stuck",
         "host",
         10,
         JunitCase::Outcome::error,
         "timeout (exit 4, timeout)",
         "",
         {}},
        {"corvash.stuck",
         "host and package compared",
         0,
         JunitCase::Outcome::error,
         "not compared",
         "",
         {}},
    };
    // The second suite has no cases, so an empty suite must still be written and pass the schema.
    // Its fixed timestamp and host let its whole opening tag be compared, while the first suite's
    // come from the machine and the expectation for it stops at the timestamp's opening quote.
    std::string xml = sim::junit_xml({suite, {"vellano", "2027-01-02T06:00:00", "ci", {}}});
    EXPECT_EQ(schema_errors(xml), "") << xml;
    // The suite's time is the sum over its cases, 0.25 + 1.5 + 10 + 0 = 11.75, written with three
    // decimals.
    EXPECT_TRUE(contains(xml, "<testsuite name=\"corvash\" tests=\"4\" failures=\"1\" "
                              "errors=\"2\" time=\"11.750\" timestamp=\""))
        << xml;
    EXPECT_TRUE(contains(xml, "<testsuite name=\"vellano\" tests=\"0\" failures=\"0\" "
                              "errors=\"0\" time=\"0.000\" timestamp=\"2027-01-02T06:00:00\" "
                              "hostname=\"ci\">"))
        << xml;
    // With no message, log or attachments, a passed case is one self-closing element.
    EXPECT_TRUE(contains(xml, "<testcase classname=\"corvash.capture\" name=\"host\" "
                              "time=\"0.250\"/>"))
        << xml;
    EXPECT_TRUE(contains(xml, "<failure message=\"capture.scenario:4: expected &quot;a&quot; "
                              "&lt;b&gt; &amp; c\">"))
        << xml;
    // Attachments keep the order given, one marker to a line.
    EXPECT_TRUE(contains(xml, "<system-out>[[ATTACHMENT|/r/full.actual.png]]\n"
                              "[[ATTACHMENT|/r/full.diff.png]]\n</system-out>"))
        << xml;
    EXPECT_TRUE(contains(xml, "<error message=\"timeout (exit 4, timeout)\">")) << xml;
}

// A byte that XML cannot carry becomes four visible characters, a backslash, an x and two
// lowercase hex digits, while well-formed UTF-8 passes unchanged. Each byte of a bad sequence is
// escaped by itself, so no input byte is lost from the report.
TEST(Junit, TextsThatXmlCannotHoldAreEscaped) {
    struct Case {
        const char* name;
        std::string text;
        std::string element;   // as element text
        std::string attribute; // as an attribute's value
    };
    // The control-byte text gives its length, 10, because it holds a NUL at which a plain literal
    // would end. Line breaks and tabs are where the two forms differ: a parser turns a raw one
    // inside an attribute into a space, so there it is written as a character reference.
    const Case cases[] = {
        {"Latin-1 byte", "caf\xe9.scenario", "caf\\xe9.scenario", "caf\\xe9.scenario"},
        {"UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"control bytes", std::string("a\x01\x1b[1m\rb\0c", 10), "a\\x01\\x1b[1m\\x0db\\x00c",
         "a\\x01\\x1b[1m\\x0db\\x00c"},
        {"line breaks", "a\nb\tc", "a\nb\tc", "a&#10;b&#9;c"},
        {"overlong and surrogate", "\xc0\xaf \xe0\x80\xaf \xed\xa0\x80",
         "\\xc0\\xaf \\xe0\\x80\\xaf \\xed\\xa0\\x80",
         "\\xc0\\xaf \\xe0\\x80\\xaf \\xed\\xa0\\x80"},
        {"cut sequence and noncharacter", "\xe2\x82 \xef\xbf\xbe", "\\xe2\\x82 \\xef\\xbf\\xbe",
         "\\xe2\\x82 \\xef\\xbf\\xbe"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sim::xml_text(c.text, false), c.element);
        EXPECT_EQ(sim::xml_text(c.text, true), c.attribute);
        // And a whole report carrying it everywhere is valid.
        JunitSuite suite{c.text, "2027-01-02T06:00:00", "ci", {}};
        // The same text goes into the class name, test name, message, log and attachment path, so
        // a field written without escaping breaks the schema check even when xml_text itself is
        // right.
        suite.cases.push_back(
            {"app." + c.text, c.text, 1, JunitCase::Outcome::failure, c.text, c.text, {c.text}});
        std::string xml = sim::junit_xml({suite});
        EXPECT_EQ(schema_errors(xml), "") << xml;
    }
}

TEST(Junit, AttachmentsAreTheScreenshotPicturesAMessageNames) {
    struct Case {
        const char* message;
        std::vector<std::string> files;
    };
    // Only the pictures after "see" are returned, not the golden image itself. The second message
    // has spaces in its paths, so a name cannot be taken to end at the first space. A failure
    // about a named screen, or an empty message, gives an empty list.
    const Case cases[] = {
        {"a.scenario:3: expected the screen of golden.png, got 2 differing pixels, the first at "
         "(1, 2) (see golden.actual.png and golden.diff.png) (exit 7, an expectation failed)",
         {"golden.actual.png", "golden.diff.png"}},
        {"x:1: expected the screen of my shots/a b.png, got 1 differing pixels (see my shots/a "
         "b.actual.png and my shots/a b.diff.png)",
         {"my shots/a b.actual.png", "my shots/a b.diff.png"}},
        {"a.scenario:2: expected screen \"x\", got \"y\" (exit 7, an expectation failed)", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(sim::screenshot_attachments(c.message), c.files);
    }
}

} // namespace
