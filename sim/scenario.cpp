/* SPDX-License-Identifier: LGPL-3.0-or-later */
// Parsing of scenarios: one directive per line, each a row of kDirectives
// that carries its arity, its usage text and the handler that applies it.

#include "scenario.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kvtsim {

// Turns scenario text into a Scenario, line by line. parse_scenario() cuts the text at newlines,
// drops what follows a '#', splits the rest on whitespace and hands the tokens to
// parse_directive(), which looks up the table row, checks the argument count and runs the row's
// handler on an Args. Handlers write straight into the Scenario: a repeated setting overwrites the
// earlier one, while presses, errors and failure codes queue up in script order. The first failure
// ends the parse; its message gains a line number in parse_scenario() and the path in
// parse_scenario_file().
bool parse_int(const std::string &tok, int &out)
{
    size_t i = 0;
    bool neg = false;
    if (i < tok.size() && tok[i] == '-') {
        neg = true;
        ++i;
    }
    // Turns away both the empty token and a lone "-".
    if (i == tok.size())
        return false;
    long long v = 0;
    for (; i < tok.size(); ++i) {
        if (tok[i] < '0' || tok[i] > '9')
            return false;
        v = v * 10 + (tok[i] - '0');
        // Testing after every digit also keeps the long long from overflowing, however long the
        // token is.
        if (v > 1LL + INT_MAX)
            return false; // keeps going past INT_MIN's magnitude out
    }
    if (neg)
        v = -v;
    // The loop lets 2147483648 through for the sake of "-2147483648"; without the sign that value
    // is refused here.
    if (v < INT_MIN || v > INT_MAX)
        return false;
    out = int(v);
    return true;
}

namespace {

// The grammar of parse_int() without its range. It only picks the wording of a message:
// "99999999999" is out of range, "12x" is a bad number.
bool is_number_shape(const std::string &tok)
{
    size_t i = (!tok.empty() && tok[0] == '-') ? 1 : 0;
    if (i == tok.size())
        return false;
    for (; i < tok.size(); ++i)
        if (tok[i] < '0' || tok[i] > '9')
            return false;
    return true;
}

// Compares with ASCII ranges instead of using isalnum(), so the locale has no say and a byte of a
// UTF-8 letter is refused.
bool valid_finger(const std::string &name)
{
    if (name.empty())
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '.' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// One line's directive and arguments, as its handler sees them: a[0] is the
// directive, a[1] the first argument. The first failure (a bad number from
// num(), or fail()) becomes the line's message; a handler may go on after a
// bad number, since a scenario with an error is thrown away whole.
class Args {
public:
    // Both arguments are kept by reference and must outlive the Args; parse_directive() uses it
    // within one call.
    Args(const std::vector<std::string> &tok, std::string &msg) : tok_(tok), msg_(msg) {}

    // Leaves out the directive itself. There must be at least one token, or the subtraction wraps
    // around; parse_scenario() skips lines without any.
    size_t count() const { return tok_.size() - 1; }
    // Unchecked: a handler may index up to its row's min_args freely, and beyond that only after
    // looking at count().
    const std::string &operator[](size_t i) const { return tok_[i]; }
    bool ok() const { return !failed_; }

    void fail(const std::string &msg)
    {
        // Later failures are dropped, so the message names the leftmost problem the handler met.
        if (failed_)
            return;
        failed_ = true;
        msg_ = msg;
    }

    // Argument i as an int; 0 after a failure.
    int num(size_t i)
    {
        int v = 0;
        if (parse_int(tok_[i], v))
            return v;
        fail(tok_[0] + (is_number_shape(tok_[i]) ? ": number out of range \"" : ": bad number \"") +
             tok_[i] + "\"");
        return 0;
    }

private:
    const std::vector<std::string> &tok_;
    std::string &msg_;
    bool failed_ = false;
};

// Without a wait clause the event keeps its defaults, zero timeouts remaining. Any failure returns
// before the event is queued.
void press(Args &a, Scenario &sc)
{
    Event ev;
    ev.kind = Event::Press;
    ev.finger = a[1];
    if (!valid_finger(ev.finger)) {
        a.fail("press: bad finger name \"" + ev.finger + "\" (letters, digits, _ . - only)");
        return;
    }
    if (a.count() > 1) {
        // The count is tested first because a[4] exists only with four arguments. "press alice
        // after 3" has three and is refused here, although the table's range of 1 to 4 let it in.
        if (a.count() != 4 || a[2] != "after" || (a[4] != "timeouts" && a[4] != "ms")) {
            std::string rest;
            for (size_t i = 2; i <= a.count(); ++i)
                rest += (i > 2 ? " " : "") + a[i];
            a.fail("press: expected \"after N timeouts\" or \"after MS ms\", got \"" + rest + "\"");
            return;
        }
        const int n = a.num(3);
        // num() gives 0 for a bad number, which would pass the sign test below and be queued as a
        // press without a wait.
        if (!a.ok())
            return;
        if (n < 0) {
            a.fail("press: negative " + std::string(a[4] == "ms" ? "time" : "count") + " \"" +
                   a[3] + "\"");
            return;
        }
        ev.mode = a[4] == "ms" ? Event::Millis : Event::Timeouts;
        ev.remaining = n;
    }
    sc.events.push_back(ev);
}

// Errors share the queue of the presses, so "press alice" followed by "error -5" keeps that order.
void error(Args &a, Scenario &sc)
{
    Event ev;
    ev.kind = Event::Error;
    ev.code = a.num(1);
    sc.events.push_back(ev);
}

// The handlers are plain function pointers, which lambdas without captures convert to, so the
// table can be constexpr.
struct Directive {
    const char *name;
    const char *usage; // arguments, for messages
    // Counted without the directive's name, both ends included.
    size_t min_args, max_args;
    void (*apply)(Args &a, Scenario &sc);
};

constexpr Directive kDirectives[] = {
    {"devices", "N", 1, 1, [](Args &a, Scenario &sc) { sc.devices = a.num(1); }},
    {"devices_file", "PATH", 1, 1, [](Args &a, Scenario &sc) { sc.devices_file = a[1]; }},
    {"init", "CODE", 1, 1, [](Args &a, Scenario &sc) { sc.init = a.num(1); }},
    {"open", "CODE [HANDLE]", 1, 2,
     [](Args &a, Scenario &sc) {
         sc.open_code = a.num(1);
         sc.open_handle = a.count() == 2 ? a.num(2) : 1;
     }},
    {"imageinfo", "CODE [sizes]", 1, 2,
     [](Args &a, Scenario &sc) {
         sc.imageinfo = a.num(1);
         sc.imageinfo_sizes = a.count() == 2;
         if (sc.imageinfo_sizes && a[2] != "sizes")
             a.fail("imageinfo: expected \"sizes\", got \"" + a[2] + "\"");
     }},
    {"size", "W H", 2, 2,
     [](Args &a, Scenario &sc) {
         sc.width = a.num(1);
         sc.height = a.num(2);
     }},
    {"feature_size", "N", 1, 1, [](Args &a, Scenario &sc) { sc.feature_size = a.num(1); }},
    {"template_size", "N", 1, 1, [](Args &a, Scenario &sc) { sc.template_size = a.num(1); }},
    {"same_finger", "CODE", 1, 1,
     [](Args &a, Scenario &sc) {
         sc.same_finger_check = true;
         sc.same_finger = a.num(1);
     }},
    {"press", "FINGER [after N timeouts | after MS ms]", 1, 4, press},
    {"error", "CODE", 1, 1, error},
    {"bmp_fail", "CODE", 1, 1, [](Args &a, Scenario &sc) { sc.bmp_fail.push_back(a.num(1)); }},
    {"extract_fail", "CODE", 1, 1,
     [](Args &a, Scenario &sc) { sc.extract_fail.push_back(a.num(1)); }},
    {"gen_fail", "CODE", 1, 1, [](Args &a, Scenario &sc) { sc.gen_fail.push_back(a.num(1)); }},
    {"image_len", "N", 1, 1,
     [](Args &a, Scenario &sc) {
         sc.image_len_set = true;
         sc.image_len = a.num(1);
     }},
    {"bmp_len", "N", 1, 1,
     [](Args &a, Scenario &sc) {
         sc.bmp_len_set = true;
         sc.bmp_len = a.num(1);
     }},
    {"verify_fail", "CODE", 1, 1,
     [](Args &a, Scenario &sc) { sc.verify_fail.push_back(a.num(1)); }},
    {"late", "MS", 1, 1,
     [](Args &a, Scenario &sc) {
         sc.late_ms = a.num(1);
         if (a.ok() && sc.late_ms < 0)
             a.fail("late: negative time \"" + a[1] + "\"");
     }},
    {"verify_ms", "MS", 1, 1,
     [](Args &a, Scenario &sc) {
         sc.verify_ms = a.num(1);
         if (a.ok() && sc.verify_ms < 0)
             a.fail("verify_ms: negative time \"" + a[1] + "\"");
     }},
    {"close", "CODE", 1, 1, [](Args &a, Scenario &sc) { sc.close_code = a.num(1); }},
    {"free", "CODE", 1, 1, [](Args &a, Scenario &sc) { sc.free_code = a.num(1); }},
};

// Fills `msg` and returns false on the first problem of one line's tokens.
bool parse_directive(const std::vector<std::string> &tok, Scenario &sc, std::string &msg)
{
    const std::string &name = tok[0];
    const Directive *d = nullptr;
    for (const Directive &cand : kDirectives)
        if (name == cand.name)
            d = &cand;
    if (!d) {
        msg = "unknown directive \"" + name + "\"";
        return false;
    }
    // Both limits are checked before the handler runs; the handlers count on it when they index
    // their arguments.
    const size_t nargs = tok.size() - 1;
    const std::string usage = std::string(" (usage: ") + d->name + " " + d->usage + ")";
    if (nargs < d->min_args) {
        msg = name + ": missing argument" + usage;
        return false;
    }
    if (nargs > d->max_args) {
        // The first surplus token: for "size 1 2 3" max_args is 2, and tok[3] is the "3" that gets
        // quoted.
        msg = name + ": extra argument \"" + tok[d->max_args + 1] + "\"" + usage;
        return false;
    }
    Args args(tok, msg);
    d->apply(args, sc);
    return args.ok();
}

} // namespace

// Appends to `out` without clearing it, so the caller passes an empty string. After a read error,
// `out` holds what had been read so far.
bool read_file(const char *path, std::string &out, std::string &why)
{
    FILE *f = std::fopen(path, "rb");
    if (!f) {
        why = std::strerror(errno);
        return false;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    // fread() returns 0 at the end of the file as well as on an error; ferror() tells them apart.
    // errno is saved before fclose(), which may change it.
    bool bad = std::ferror(f) != 0;
    int e = errno;
    std::fclose(f);
    if (bad) {
        why = std::strerror(e);
        return false;
    }
    return true;
}

bool parse_scenario(const std::string &text, Scenario &sc, ParseError &err)
{
    int lineno = 0;
    size_t pos = 0;
    // With <= the text after the last newline is a line too, even when empty. A last line without
    // a newline is thus parsed, and pos then becomes size + 1 and ends the loop.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        ++lineno;
        size_t hash = line.find('#');
        // A '#' cuts anywhere, even inside a word: "press al#ice" presses "al".
        if (hash != std::string::npos)
            line.erase(hash);
        std::vector<std::string> tok;
        size_t i = 0;
        while (i < line.size()) {
            // The cast is needed because isspace() is undefined for negative values, which a plain
            // char may have. The '\r' of a CRLF line counts as whitespace and disappears here.
            while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
                ++i;
            size_t j = i;
            while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j])))
                ++j;
            // Trailing whitespace leaves i and j both at the end of the line; no empty token may
            // come of it.
            if (j > i)
                tok.push_back(line.substr(i, j - i));
            i = j;
        }
        // The line was already counted, so blank and comment lines don't shift the numbers in
        // messages.
        if (tok.empty())
            continue;
        std::string msg;
        if (!parse_directive(tok, sc, msg)) {
            err.line = lineno;
            err.msg = msg;
            return false;
        }
    }
    return true;
}

bool parse_scenario_file(const char *path, Scenario &sc, std::string &msg)
{
    std::string text, why;
    if (!read_file(path, text, why)) {
        msg = std::string(path) + ": cannot read: " + why;
        return false;
    }
    ParseError pe;
    if (!parse_scenario(text, sc, pe)) {
        msg = std::string(path) + ":" + std::to_string(pe.line) + ": " + pe.msg;
        return false;
    }
    return true;
}

} // namespace kvtsim
