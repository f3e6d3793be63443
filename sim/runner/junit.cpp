// The JUnit report (see junit.h). Attribute and element texts go through one escaper that walks
// the bytes as UTF-8, so a scenario file named in Latin-1 or a log with a stray control byte
// still gives a report every XML reader accepts.
#include "sim/runner/junit.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <regex>

namespace sim {
namespace {

// Writes the high nibble before the low one, so byte 0x1b comes out as the four characters \x1b.
// The unsigned parameter keeps both indexes within 0 to 15.
void hex_byte(std::string& out, unsigned char byte) {
    static const char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[byte >> 4];
    out += hex[byte & 15];
}

// The length of the well-formed UTF-8 sequence at text[at] that encodes a character XML 1.0
// allows, or 0.
size_t xml_char_length(const std::string& text, size_t at) {
    // Plain char may be signed; without the cast a byte such as 0xc3 could turn negative and miss
    // every range test below.
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    size_t length = 0;
    uint32_t code = 0;
    // Control bytes also count as length 1 here; xml_text turns those away itself.
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        // Leads 0xc0 and 0xc1 are left out because they could only spell codes below 0x80, which
        // is why the overlong test further down needs no two-byte case.
        length = 2;
        code = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    // Must come before the loop, which reads up to length - 1 bytes past the lead.
    if (at + length > text.size()) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: for C3 A9, 3 shifted left by six, with 0x29 added,
        // gives 0xe9.
        code = (code << 6) | (byte(at + i) & 0x3fu);
    }
    // E0 80 AF, for example, decodes to 0x2f, which one byte should have held.
    bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    bool surrogate = code >= 0xd800 && code <= 0xdfff;
    // The upper bound still matters after the lead check: F4 90 80 80 decodes to 0x110000.
    if (overlong || surrogate || code > 0x10ffff || code == 0xfffe || code == 0xffff) {
        return 0;
    }
    return length;
}

// The message goes out twice, since the attribute needs its line breaks as references while the
// element body keeps them literally.
std::string outcome_element(const JunitCase& c) {
    if (c.outcome == JunitCase::Outcome::passed) {
        return "";
    }
    const char* tag = c.outcome == JunitCase::Outcome::error ? "error" : "failure";
    return std::string("      <") + tag + " message=\"" + xml_text(c.message, true) + "\">" +
           xml_text(c.message, false) + "</" + tag + ">\n";
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

} // namespace

std::string xml_text(const std::string& text, bool attribute) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        auto byte = static_cast<unsigned char>(text[at]);
        size_t length = xml_char_length(text, at);
        // A rejected byte advances by one only, so the bytes after it get a fresh chance: Latin-1
        // E9 followed by 't' gives \xe9 and then a plain t. Carriage return is escaped here too,
        // as \x0d.
        if (length == 0 || (byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f) {
            hex_byte(out, byte);
            ++at;
            continue;
        }
        if (length > 1) {
            // Every byte of a longer sequence is 0x80 or above, so none can be markup and the
            // whole is copied unchanged.
            out.append(text, at, length);
            at += length;
            continue;
        }
        switch (byte) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\n':
            out += attribute ? "&#10;" : "\n";
            break;
        case '\t':
            out += attribute ? "&#9;" : "\t";
            break;
        default:
            out += static_cast<char>(byte);
        }
        ++at;
    }
    return out;
}

std::string junit_xml(const std::vector<JunitSuite>& suites) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
    for (const JunitSuite& suite : suites) {
        // Totals are counted in a pass of their own because the suite's opening tag carries them
        // ahead of its cases.
        size_t failures = 0;
        size_t errors = 0;
        double seconds = 0;
        for (const JunitCase& c : suite.cases) {
            failures += c.outcome == JunitCase::Outcome::failure;
            errors += c.outcome == JunitCase::Outcome::error;
            // Sums unrounded times, so the suite can differ from its printed cases: two of 0.0004
            // each print 0.000, their suite 0.001.
            seconds += c.seconds;
        }
        xml += "  <testsuite name=\"" + xml_text(suite.name, true) + "\" tests=\"" +
               std::to_string(suite.cases.size()) + "\" failures=\"" + std::to_string(failures) +
               "\" errors=\"" + std::to_string(errors) + "\" time=\"" + seconds_text(seconds) +
               "\" timestamp=\"" + xml_text(suite.timestamp, true) + "\" hostname=\"" +
               xml_text(suite.hostname, true) + "\">\n";
        for (const JunitCase& c : suite.cases) {
            xml += "    <testcase classname=\"" + xml_text(c.classname, true) + "\" name=\"" +
                   xml_text(c.name, true) + "\" time=\"" + seconds_text(c.seconds) + "\"";
            // Collected before the tag is closed: a passed case without attachments or log leaves
            // it empty and becomes a self-closing element.
            std::string body = outcome_element(c);
            if (!c.attachments.empty()) {
                // The Jenkins JUnit attachments plugin's form, one file a line.
                body += "      <system-out>";
                for (const std::string& file : c.attachments) {
                    body += "[[ATTACHMENT|" + xml_text(file, false) + "]]\n";
                }
                body += "</system-out>\n";
            }
            if (!c.log.empty()) {
                body += "      <system-err>" + xml_text(c.log, false) + "</system-err>\n";
            }
            xml += body.empty() ? "/>\n" : ">\n" + body + "    </testcase>\n";
        }
        xml += "  </testsuite>\n";
    }
    return xml + "</testsuites>\n";
}

std::vector<std::string> screenshot_attachments(const std::string& message) {
    // The expectation's own wording.
    static const std::regex see(R"(\(see (.+?\.actual\.png) and (.+?\.diff\.png)\))");
    std::smatch match;
    if (!std::regex_search(message, match, see)) {
        return {};
    }
    // Group 0 is the whole parenthesis, so the paths are groups 1 and 2. str() copies them out, as
    // the match itself only points into message.
    return {match[1].str(), match[2].str()};
}

std::string junit_timestamp_now() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    // Fills the caller's own struct, unlike gmtime, whose result is shared between calls.
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return text;
}

std::string junit_hostname() {
    // Zero-filled and passed one byte short, so the name stays terminated even if gethostname cuts
    // a long one without ending it.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "localhost";
    }
    return name;
}

} // namespace sim
