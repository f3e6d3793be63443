// The JUnit XML report of `flipsim test`, in the Ant form that Jenkins and GitLab read: one
// testsuite per app (with its start time and host), one testcase per scenario and build whose
// classname is APP.SCENARIO, a run that could not run as an <error>, one whose expectation did
// not hold as a <failure>, and the pictures a failed screenshot left as attachments. Every text
// is made valid UTF-8 XML 1.0, whatever bytes a file name or a log holds.
#pragma once

#include <string>
#include <vector>

namespace sim {

struct JunitCase {
    enum class Outcome { passed, failure, error };
    std::string classname; // APP.SCENARIO
    std::string name;      // the build: "host", "package", "host and package compared"
    double seconds = 0;
    Outcome outcome = Outcome::passed;
    std::string message;                  // why it failed or could not run
    std::string log;                      // the last lines of the run's log (system-err)
    std::vector<std::string> attachments; // files a CI server shows beside the case
};

struct JunitSuite {
    std::string name;      // the app
    std::string timestamp; // when its first run started, ISO 8601 in UTC without a zone
    std::string hostname;
    std::vector<JunitCase> cases;
};

std::string junit_xml(const std::vector<JunitSuite>& suites);

// Text for an XML attribute value or element: markup as entities, line breaks in attributes as
// character references (so they survive attribute normalisation), and whatever XML 1.0 cannot
// hold (control bytes, bytes that are not UTF-8, U+FFFE and U+FFFF) as the text \xHH.
std::string xml_text(const std::string& text, bool attribute);

// The golden screenshot's pictures a screenshot expectation's message names ("(see A.actual.png
// and A.diff.png)"), as written: relative to the scenario's folder, or "" when it names none.
std::vector<std::string> screenshot_attachments(const std::string& message);

// Now, as a JUnit timestamp ("2027-01-02T06:32:05", UTC).
std::string junit_timestamp_now();

// The machine's name, "localhost" when it has none.
std::string junit_hostname();

} // namespace sim
