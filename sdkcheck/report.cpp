/* SPDX-License-Identifier: LGPL-3.0-or-later */
#include "report.h"

#include <algorithm>

namespace {

/* The table fits a terminal of 80 columns: each cell wraps within its column. */
constexpr size_t kWidth = 80;
constexpr size_t kCheckCols = 23;
constexpr size_t kExpectedCols = 21;
constexpr size_t kObservedCols = 21;
constexpr size_t kGap = 2;
// Seven is the widest text of the last column: "verdict", "warning" and "not run" each have 7
// characters. The sum is 23 + 21 + 21 + 3 * 2 + 7 = 78, so two columns are left to share out
// before the build stops here.
static_assert(kCheckCols + kExpectedCols + kObservedCols + 3 * kGap + 7 <= kWidth,
              "the table fits 80 columns");

/* Columns are counted in characters, not bytes: the texts hold a few UTF-8
 * signs (×, –). */
size_t columns(const std::string &s)
{
    // A UTF-8 continuation byte has the bits 10xxxxxx, so masking with 0xC0 gives 0x80; skipping
    // those counts one per character. "×5" is three bytes (C3 97 35) and counts as 2. A character
    // that a terminal draws double width would still count as one.
    return static_cast<size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

/* The byte offset of character `n` of `s`. */
size_t byte_at(const std::string &s, size_t n)
{
    // `chars` moves only on the first byte of a character, so the result never falls inside one.
    // For "×5" and `n` = 1 it is 2, past both bytes of the sign; with `n` at or beyond the end it
    // is the size of `s`.
    size_t chars = 0;
    for (size_t i = 0; i < s.size(); i++)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && chars++ == n)
            return i;
    return s.size();
}

/* `s` in lines of at most `width` characters, broken at spaces; a word longer
 * than a line is cut. */
std::vector<std::string> wrap(const std::string &s, size_t width)
{
    // `width` must be at least 1: with 0 the cut below would take nothing off the word and its
    // loop would not end. The result has at least one line, which lets callers print a first line
    // without testing for it.
    std::vector<std::string> lines;
    std::string line;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t end = s.find(' ', pos);
        std::string word = s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? s.size() : end + 1;
        // The line being built is closed first, so that a long word starts on a line of its own.
        // At width 21 a word of 30 characters gives a full line of 21, and the remaining 9 go on
        // as an ordinary word that the next one may join.
        while (columns(word) > width) {
            if (!line.empty()) {
                lines.push_back(line);
                line.clear();
            }
            size_t cut = byte_at(word, width);
            lines.push_back(word.substr(0, cut));
            word = word.substr(cut);
        }
        if (line.empty())
            line = word;
        else if (columns(line) + 1 + columns(word) <= width)
            line += " " + word;
        else {
            lines.push_back(line);
            line = word;
        }
    }
    // An empty text still gives one empty line; otherwise a row with an empty cell, or a paragraph
    // with only its lead, would lose that line.
    if (!line.empty() || lines.empty())
        lines.push_back(line);
    return lines;
}

// Pads by characters, where printf's %-*s counts bytes and would set a cell with "×" one column
// short. Text already at `width` or wider comes back whole, not cut.
std::string padded(const std::string &s, size_t width)
{
    std::string out = s;
    for (size_t n = columns(s); n < width; n++)
        out += ' ';
    return out;
}

// Quotes and escapes one string for print_json. Bytes from 0x20 up, UTF-8 sequences included, pass
// unchanged except for the quote and the backslash; the unsigned copy keeps bytes above 0x7F from
// comparing as negative and landing in the control branch.
std::string json_string(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

/* `text` wrapped after `lead`, its later lines indented by `indent` columns. */
void paragraph(FILE *out, const std::string &lead, const std::string &text, size_t indent)
{
    // All lines share the width left by the larger of lead and indent. "libkvtapi: " takes 11
    // columns, so with an indent of 2 every line holds at most 80 - 11 = 69 characters, the later
    // ones too.
    const size_t lead_cols = columns(lead);
    std::vector<std::string> lines = wrap(text, kWidth - std::max(indent, lead_cols));
    for (size_t i = 0; i < lines.size(); i++)
        fprintf(out, "%s%s\n", i ? std::string(indent, ' ').c_str() : lead.c_str(),
                lines[i].c_str());
}

/* The line under a FAIL that tells what the driver's separate SDK process
 * makes of it. */
std::string separate_line(const Separate &s)
{
    return std::string("With SdkProcess=separate: ") +
           (s.contained ? "contained" : "not contained") + ", " + s.why + ".";
}

} // namespace

// The largest threshold is tested first, so each branch needs only its lower bound: 12345 ms
// passes the first test and prints as "12 s", 1500 ms reaches the second and prints as "1.5 s".
std::string duration_text(double ms)
{
    char buf[32];
    if (ms >= 10000)
        snprintf(buf, sizeof buf, "%.0f s", ms / 1000);
    else if (ms >= 1000)
        snprintf(buf, sizeof buf, "%.1f s", ms / 1000);
    else if (ms >= 10)
        snprintf(buf, sizeof buf, "%.0f ms", ms);
    else
        snprintf(buf, sizeof buf, "%.2f ms", ms);
    return buf;
}

const char *verdict_name(Verdict v)
{
    // With no default label, a compiler that warns about switches can point out an enumerator
    // added later and not handled here. The return after the switch serves values outside the
    // enum, which read as the worst result.
    switch (v) {
    case Verdict::Ok:
        return "ok";
    case Verdict::Warning:
        return "warning";
    case Verdict::Fail:
        return "FAIL";
    case Verdict::NotRun:
        return "not run";
    }
    return "FAIL";
}

// Equal values share one entry of seen_, kept in the order of first sight, which is also the order
// observed() prints. The verdict is raised before the search, so a repeated value can still make
// the row worse.
void Row::observe(const std::string &value, Verdict v)
{
    // std::max follows the order of the enumerators, Ok < Warning < Fail < NotRun, so that order
    // must stay. NotRun must not be passed in, since it would outrank Fail; a row counts as not
    // run by having nothing observed.
    verdict_ = std::max(verdict_, v);
    for (auto &s : seen_)
        if (s.first == value) {
            s.second++;
            return;
        }
    seen_.emplace_back(value, 1);
}

// The text takes precedence over seen_ in observed(), while the gathered values stay stored. An
// empty text therefore leaves them showing, and does not by itself make the row count as run.
void Row::set_observed(std::string text, Verdict v)
{
    verdict_ = std::max(verdict_, v);
    text_ = std::move(text);
}

void Row::tell(const std::string &vendor, const std::string &driver)
{
    // The test on the vendor's sentence guards both fields, so the driver's sentence stays with
    // the problem it was given for.
    if (!vendor_.empty())
        return;
    vendor_ = vendor;
    driver_ = driver;
}

// A result outranks a reason for its absence: after an observation this does nothing, and an
// observation made after a skip hides the reason, since ran() is asked first. Of several reasons
// the last one stays.
void Row::skip(std::string why)
{
    if (!ran())
        skip_ = std::move(why);
}

// A single value seen once stands bare, as "37942"; seen five times it is "37942 ×5". As soon as
// there are two different values each gets its count, even 1: "37942 ×4, 0 ×1".
std::string Row::observed() const
{
    if (!text_.empty())
        return text_;
    std::string out;
    for (const auto &s : seen_) {
        if (!out.empty())
            out += ", ";
        out += s.first;
        if (seen_.size() > 1 || s.second > 1)
            out += " ×" + std::to_string(s.second);
    }
    return out;
}

void Report::add(const std::string &check, const std::string &expected, Separate separate)
{
    rows_.emplace_back(check, expected, separate);
}

// Finds the first row of that name. The reference points into rows_, so a later add(), or a call
// here with an undeclared name, can move the rows and leave it dangling.
Row &Report::row(const std::string &check)
{
    for (auto &r : rows_)
        if (r.check() == check)
            return r;
    /* Every row is declared before the check runs; one that is not is a
     * mistake of this program, shown rather than hidden. */
    rows_.emplace_back(check, "?", sep::kNotSdk);
    return rows_.back();
}

// Explains a row without a result: its own skip reason comes first, and a row that was never
// reached takes its reason from how the check ended.
std::string Report::observed(const Row &r) const
{
    if (r.ran())
        return r.observed();
    if (r.skipped())
        return "not run: " + r.skip_;
    return interrupted_ ? "not run: interrupted" : "not run: the check stopped";
}

// Asks verdict() rather than the stored field, so a row without observations counts as NotRun
// although its field still holds Ok.
int Report::count(Verdict v) const
{
    return static_cast<int>(
        std::count_if(rows_.begin(), rows_.end(), [v](const Row &r) { return r.verdict() == v; }));
}

// Counts come first, then how the run ended, then a conclusion. One FAIL settles the conclusion
// even in a run cut short, but a run cut short without a FAIL ends in a plain full stop, as the
// unseen rows could still fail. A full run with 9 ok, 1 warning and 2 not run reads "12 checks: 9
// ok, 1 warning, 0 FAIL, 2 not run. The driver can work with this SDK; read the warnings."
std::string Report::summary() const
{
    const int fails = count(Verdict::Fail), warnings = count(Verdict::Warning);
    std::string s =
        std::to_string(rows_.size()) + " checks: " + std::to_string(count(Verdict::Ok)) + " ok, " +
        std::to_string(warnings) + (warnings == 1 ? " warning, " : " warnings, ") +
        std::to_string(fails) + " FAIL, " + std::to_string(count(Verdict::NotRun)) + " not run";
    if (interrupted_)
        s += "; interrupted (" + interrupted_by_ + ")";
    else if (!stopped_.empty())
        s += "; stopped: " + stopped_;
    /* One verdict, the rows' worst: what a FAIL row's driver sentence says
     * the driver makes up for does not soften it. */
    if (fails > 0)
        s += ". The SDK does not keep what the driver relies on: do not ship it with the driver "
             "until every FAIL is fixed.";
    else if (interrupted_ || !stopped_.empty())
        s += ".";
    else if (warnings > 0)
        s += ". The driver can work with this SDK; read the warnings.";
    else
        s += ". The SDK keeps what the driver relies on.";
    return s;
}

void Report::print_table(FILE *out) const
{
    paragraph(out, "libkvtapi: ", library_, 2);
    fputc('\n', out);
    const size_t w[3] = {kCheckCols, kExpectedCols, kObservedCols};
    auto line = [&](const std::string &a, const std::string &b, const std::string &c,
                    const std::string &d) {
        std::string text =
            padded(a, w[0] + kGap) + padded(b, w[1] + kGap) + padded(c, w[2] + kGap) + d;
        // Drops the padding at the end of lines without a verdict. For a line of spaces only,
        // find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole text is erased.
        text.erase(text.find_last_not_of(' ') + 1);
        fprintf(out, "%s\n", text.c_str());
    };
    line("check", "expected", "observed", "verdict");
    line(std::string(w[0], '-'), std::string(w[1], '-'), std::string(w[2], '-'), "-------");
    for (const auto &r : rows_) {
        const std::vector<std::string> cells[3] = {wrap(r.check(), w[0]), wrap(r.expected(), w[1]),
                                                   wrap(observed(r), w[2])};
        // The tallest cell sets the row's height, and shorter cells are filled with empty text. As
        // wrap() gives at least one line, the loop below runs at least once and the verdict is
        // printed.
        const size_t n = std::max({cells[0].size(), cells[1].size(), cells[2].size()});
        for (size_t i = 0; i < n; i++) {
            auto cell = [&](int c) { return i < cells[c].size() ? cells[c][i] : std::string(); };
            /* The verdict on a row's first line only. */
            line(cell(0), cell(1), cell(2), i == 0 ? verdict_name(r.verdict()) : "");
        }
    }
    if (!legend_.empty()) {
        fputc('\n', out);
        paragraph(out, "", legend_, 0);
    }
    bool heading = false;
    std::vector<std::string> told; /* one problem can show in two rows */
    for (Verdict v : {Verdict::Fail, Verdict::Warning})
        for (const auto &r : rows_) {
            if (r.verdict() != v)
                continue;
            // Sentences are compared whole, so only an identical one counts as told. Every FAIL
            // comes before the warnings, so a warning with the same sentence as a FAIL is dropped.
            const bool told_before = std::find(told.begin(), told.end(), r.vendor()) != told.end();
            /* A FAIL told with another row still has its own answer of the
             * separate process. */
            if ((r.vendor().empty() || told_before) && v != Verdict::Fail)
                continue;
            // The heading waits for the first entry, so a report with nothing to tell has no empty
            // section.
            if (!heading)
                fprintf(out, "\nTo tell the vendor:\n");
            heading = true;
            if (r.vendor().empty() || told_before) {
                paragraph(out, "- ", "FAIL, " + r.check() + (told_before ? ": told above." : ""),
                          2);
                paragraph(out, "  ", separate_line(r.separate()), 2);
                continue;
            }
            told.push_back(r.vendor());
            paragraph(out, "- ",
                      std::string(verdict_name(v)) + ", " + r.check() + ": " + r.vendor(), 2);
            if (!r.driver().empty())
                paragraph(out, "  ", r.driver(), 2);
            if (v == Verdict::Fail)
                paragraph(out, "  ", separate_line(r.separate()), 2);
        }
    fputc('\n', out);
    paragraph(out, "", summary(), 0);
}

// Writes the same rows and summary as the table, unwrapped, with each text passed through
// json_string(). "contained" is null and "separate" empty unless the row is a FAIL, so a reader
// can tell "not contained" from "not asked". The last row has no comma after it, as JSON allows
// none there.
void Report::print_json(FILE *out) const
{
    fprintf(out, "{\n  \"library\": %s,\n  \"rows\": [\n", json_string(library_).c_str());
    for (size_t i = 0; i < rows_.size(); i++) {
        const Row &r = rows_[i];
        /* What the separate SDK process makes of it, told for a FAIL. */
        const bool fail = r.verdict() == Verdict::Fail;
        fprintf(out,
                "    {\"check\": %s, \"expected\": %s, \"observed\": %s, \"verdict\": %s, "
                "\"vendor\": %s, \"driver\": %s, \"contained\": %s, \"separate\": %s}%s\n",
                json_string(r.check()).c_str(), json_string(r.expected()).c_str(),
                json_string(observed(r)).c_str(), json_string(verdict_name(r.verdict())).c_str(),
                json_string(r.vendor()).c_str(), json_string(r.driver()).c_str(),
                fail ? (r.separate().contained ? "true" : "false") : "null",
                json_string(fail ? separate_line(r.separate()) : "").c_str(),
                i + 1 < rows_.size() ? "," : "");
    }
    fprintf(out, "  ],\n  \"workers\": [");
    for (size_t i = 0; i < workers_.size(); i++)
        fprintf(out, "%s%s", i ? ", " : "", json_string(workers_[i]).c_str());
    fprintf(out,
            "],\n  \"ok\": %d,\n  \"warning\": %d,\n  \"fail\": %d,\n  \"not_run\": %d,\n"
            "  \"complete\": %s,\n  \"interrupted\": %s,\n  \"summary\": %s\n}\n",
            count(Verdict::Ok), count(Verdict::Warning), count(Verdict::Fail),
            count(Verdict::NotRun), complete() ? "true" : "false", interrupted_ ? "true" : "false",
            json_string(summary()).c_str());
}
