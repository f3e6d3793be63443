// Transcripts of headless runs and their comparison (see transcript.h).
#include "sim/runner/transcript.h"

#include <cstdio>
#include <mutex>

#include "sim/core/device_object.h"
#include "sim/core/observers.h"
#include "sim/host/output_file.h"
#include "sim/gui/gui_service.h"
#include "sim/host/input_file.h"
#include "sim/runner/recorder.h"
#include "sim/runner/script.h"

namespace sim {
namespace {

// What the run showed so far: the frames noted, and what the transcript heard on the device's
// bus since boot (the app's UART bytes, the log lines without their times).
struct Noted {
    // Held wherever the members below are appended to, cleared or copied.
    std::mutex mutex;
    std::vector<TranscriptFrame> frames;
    std::string uart;
    std::vector<std::string> log;
};

Noted& noted() {
    return device_part<Noted>();
}

void on_sent(const uint8_t* data, size_t size, uint64_t, uint32_t, bool by_app) {
    if (!by_app) {
        return; // the console's time-stamped lines differ between any two runs
    }
    Noted& n = noted();
    std::lock_guard lock(n.mutex);
    // The size is passed on, so zero bytes are kept. Pieces are joined as they come, so how the
    // app split its sends makes no difference to the comparison.
    n.uart.append(reinterpret_cast<const char*>(data), size);
}

// "<ms> [I][tag] text": the transcript keeps what follows the time.
void on_log(const std::string& line) {
    // "1234 [I][app] ready" is kept as "[I][app] ready"; a line without a space is kept whole.
    size_t space = line.find(' ');
    Noted& n = noted();
    std::lock_guard lock(n.mutex);
    n.log.push_back(space == std::string::npos ? line : line.substr(space + 1));
}

// The quoted strings of a call ("draw_str 0 7 \"Red\"" -> Red), or the call itself.
std::string drawn(const std::string& call) {
    std::vector<std::string> words;
    std::vector<bool> quoted;
    // tokenize returns "" on success and fills quoted in step with words. A call it can't split
    // falls through to the plain form below.
    if (tokenize(call, words, &quoted).empty()) {
        std::string strings;
        for (size_t i = 0; i < words.size(); ++i) {
            if (quoted[i]) {
                strings += (strings.empty() ? "" : " ") + script_quote(words[i]);
            }
        }
        // The prefix test takes in longer names that start with draw_str. A draw_box call, or a
        // draw_str call without a quoted word, is shown whole after "calls".
        if (!strings.empty() && call.rfind("draw_str", 0) == 0) {
            return "draws " + strings;
        }
    }
    return "calls " + call;
}

std::string frame_name(const TranscriptFrame& frame) {
    std::string name = "frame " + std::to_string(frame.number);
    return frame.line == 0 ? name + " (the last)"
                           : name + " (line " + std::to_string(frame.line) + ")";
}

std::string shown(const std::string& bytes, size_t at) {
    // At most 40 bytes, starting 20 before the difference: at 50 shows bytes 30 to 69, at 5 starts
    // from 0. The caller's at never exceeds the size, which substr needs; when one side merely
    // ended first, its excerpt is its tail.
    size_t from = at > 20 ? at - 20 : 0;
    return script_quote(bytes.substr(from, 40));
}

} // namespace

// The first word is read without a check, so words must not be empty.
bool looks_at_screen(const std::vector<std::string>& words) {
    const std::string& name = words[0];
    if (name == "frame" || name == "screen" || name == "screenshot") {
        return true;
    }
    // `expect no screen` looks at the screen too.
    size_t what = words.size() > 2 && words[1] == "no" ? 2 : 1;
    return name == "expect" && words.size() > what &&
           (words[what] == "screen" || words[what] == "pixel" || words[what] == "screenshot");
}

void transcript_begin() {
    Noted& n = noted();
    {
        // The lock ends before subscribing, because the handlers take the same mutex. Clearing
        // first also means that nothing heard after subscribing is thrown away.
        std::lock_guard lock(n.mutex);
        n.uart.clear();
        n.log.clear();
    }
    observers().uart_sent.subscribe(on_sent);
    observers().log_line.subscribe(on_log);
}

void transcript_note_frame(int line) {
    // The frame is fetched before the mutex is taken, so the GUI call runs without it. Looking
    // twice at one frame notes it twice; the comparison pairs frames by their place in this list.
    gui::Frame frame = gui::last_frame();
    std::lock_guard lock(noted().mutex);
    noted().frames.push_back({frame.number, line, frame.calls});
}

std::string transcript_write(const std::string& path, const std::vector<std::string>& leaks,
                             int status) {
    if (path.empty()) {
        return "";
    }
    std::vector<TranscriptFrame> frames;
    std::string sent;
    std::vector<std::string> log;
    {
        // The three are copied under one lock, so they belong to the same moment, and the text is
        // built and written without holding up the bus handlers.
        std::lock_guard lock(noted().mutex);
        frames = noted().frames;
        sent = noted().uart;
        log = noted().log;
    }
    std::string text;
    for (const TranscriptFrame& frame : frames) {
        text += "frame " + std::to_string(frame.number) + " " + std::to_string(frame.line) + "\n";
        for (const std::string& call : frame.calls) {
            // Quoting makes the call a single word for the reader, and sets a call whose text is
            // "end" apart from the bare end that closes the frame.
            text += script_quote(call) + "\n";
        }
        text += "end\n";
    }
    text += "uart " + script_quote(sent) + "\n";
    for (const std::string& line : log) {
        text += "log " + script_quote(line) + "\n";
    }
    for (const std::string& leak : leaks) {
        text += "leak " + script_quote(leak) + "\n";
    }
    text += "status " + std::to_string(status) + "\n";
    OutputFile out;
    std::string error = out.open(path, false, 0);
    if (error.empty()) {
        error = out.begin();
    }
    if (error.empty()) {
        error = out.write(text);
    }
    // The file is closed even after a failed step. The first error is the one reported; a closing
    // error counts only if all before it went well.
    std::string closing = out.close();
    error = error.empty() ? closing : error;
    return error.empty() ? "" : "the transcript: " + error;
}

std::string transcript_read(const std::string& path, Transcript& transcript) {
    // Nothing of an earlier read is mixed in. After an error the transcript holds what was read up
    // to the bad line.
    transcript = Transcript{};
    std::string text;
    if (std::string error = read_input_file(path, text); !error.empty()) {
        return error;
    }
    std::vector<ScriptLine> lines;
    if (std::string error = parse_script(text, false, lines); !error.empty()) {
        return path + ": " + error;
    }
    // The frame whose calls are being read, or null between frames. It points into
    // transcript.frames, and stays valid because no frame is added while it is set.
    TranscriptFrame* open = nullptr;
    for (const ScriptLine& line : lines) {
        const std::vector<std::string>& w = line.words;
        std::string bad = path + ":" + std::to_string(line.number) + ": not a transcript line";
        if (open != nullptr) {
            if (w.size() == 1 && w[0] == "end" && !line.quoted[0]) {
                open = nullptr;
            } else if (w.size() == 1 && line.quoted[0]) {
                open->calls.push_back(w[0]);
            } else {
                return bad;
            }
            continue;
        }
        // Outside a frame the kinds of line may come in any order. Log and leak lines add up,
        // while a later uart or status line replaces the earlier one.
        if (w[0] == "frame" && w.size() == 3) {
            TranscriptFrame frame;
            frame.number = static_cast<uint32_t>(std::strtoul(w[1].c_str(), nullptr, 10));
            frame.line = std::atoi(w[2].c_str());
            transcript.frames.push_back(frame);
            open = &transcript.frames.back();
        } else if (w[0] == "uart" && w.size() == 2) {
            transcript.uart = w[1];
        } else if (w[0] == "log" && w.size() == 2) {
            transcript.log.push_back(w[1]);
        } else if (w[0] == "leak" && w.size() == 2) {
            transcript.leaks.push_back(w[1]);
        } else if (w[0] == "status" && w.size() == 2) {
            transcript.status = std::atoi(w[1].c_str());
        } else {
            return bad;
        }
    }
    return "";
}

namespace {

// What leaked, without the sizes that follow the pointer width: "block of 24 bytes not freed"
// on the host is "block of 12 bytes not freed" in the package, the same leak.
std::vector<std::string> leaks_kinds(const std::vector<std::string>& leaks) {
    std::vector<std::string> kinds;
    for (std::string leak : leaks) {
        const std::string of = " of ";
        const std::string bytes = " bytes";
        // In "block of 24 bytes not freed", at is 5, digits 9 and end 11, so 12 characters go and
        // "block not freed" is left. A missing " of " passes npos down to end, which leaves the
        // text as it was.
        size_t at = leak.find(of);
        size_t digits = at == std::string::npos ? at : at + of.size();
        size_t end =
            digits == std::string::npos ? digits : leak.find_first_not_of("0123456789", digits);
        // At least one digit must be followed directly by " bytes", so wording such as "list of
        // files" is untouched.
        if (end != std::string::npos && end > digits &&
            leak.compare(end, bytes.size(), bytes) == 0) {
            leak.erase(at, end + bytes.size() - at);
        }
        kinds.push_back(leak);
    }
    return kinds;
}

} // namespace

// Each part is compared only once the parts before it agree, and the first difference returns. For
// lists, the stretch both have is compared first, then the lengths. Frames are paired by position
// and only their calls are compared; the number and script line in the message are the host's.
std::string transcript_difference(const Transcript& host, const Transcript& package) {
    size_t frames = std::min(host.frames.size(), package.frames.size());
    for (size_t i = 0; i < frames; ++i) {
        const TranscriptFrame& a = host.frames[i];
        const TranscriptFrame& b = package.frames[i];
        size_t calls = std::min(a.calls.size(), b.calls.size());
        for (size_t j = 0; j < calls; ++j) {
            if (a.calls[j] != b.calls[j]) {
                return frame_name(a) + ": host " + drawn(a.calls[j]) + ", package " +
                       drawn(b.calls[j]);
            }
        }
        // All shared calls were equal, so calls is the shorter length and indexes the first extra
        // one. With 5 host calls and 7 package calls, the package's sixth is named.
        if (a.calls.size() != b.calls.size()) {
            const TranscriptFrame& longer = a.calls.size() > b.calls.size() ? a : b;
            return frame_name(a) + ": " + (&longer == &a ? "host" : "package") + " also " +
                   drawn(longer.calls[calls]);
        }
    }
    if (host.frames.size() != package.frames.size()) {
        return "the host build's run looked at " + std::to_string(host.frames.size()) +
               " frames, the package's at " + std::to_string(package.frames.size());
    }
    if (host.uart != package.uart) {
        size_t at = 0;
        // This stops at the first unequal byte or at the end of the shorter side: "abc" against
        // "abcd" gives byte 3, counted from 0.
        while (at < host.uart.size() && at < package.uart.size() &&
               host.uart[at] == package.uart[at]) {
            ++at;
        }
        return "UART 0 byte " + std::to_string(at) + ": host sends " + shown(host.uart, at) +
               ", package sends " + shown(package.uart, at);
    }
    size_t lines = std::min(host.log.size(), package.log.size());
    for (size_t i = 0; i < lines; ++i) {
        if (host.log[i] != package.log[i]) {
            // Log lines are numbered from 1 in the message, unlike UART bytes.
            return "log line " + std::to_string(i + 1) + ": host logs " +
                   script_quote(host.log[i]) + ", package logs " + script_quote(package.log[i]);
        }
    }
    if (host.log.size() != package.log.size()) {
        bool host_longer = host.log.size() > package.log.size();
        const std::vector<std::string>& longer = host_longer ? host.log : package.log;
        // Here lines is the shorter log's length, so it indexes the first line that only the
        // longer log has.
        return "log line " + std::to_string(lines + 1) + ": " + (host_longer ? "host" : "package") +
               " also logs " + script_quote(longer[lines]);
    }
    // Sizes are left out of the comparison but not of the message, which prints the full leak
    // texts. The order and number of leaks still have to match.
    if (leaks_kinds(host.leaks) != leaks_kinds(package.leaks)) {
        auto audit = [](const std::vector<std::string>& leaks) {
            std::string text;
            for (const std::string& leak : leaks) {
                text += (text.empty() ? "" : "; ") + leak;
            }
            return text.empty() ? std::string("clean") : text;
        };
        return "audit: host " + audit(host.leaks) + ", package " + audit(package.leaks);
    }
    if (host.status != package.status) {
        return "exit status: host " + std::to_string(host.status) + ", package " +
               std::to_string(package.status);
    }
    return "";
}

} // namespace sim
