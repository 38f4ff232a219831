/* SPDX-License-Identifier: LGPL-3.0-or-later */
#include "session.h"

#include "kvtapi_sizes.h"

#include <nlohmann/json.hpp>

#include <climits>
#include <cstdint>
#include <cstring>

namespace session {

using json = nlohmann::ordered_json;

namespace {

// Built on first use: the replay reads a session while the simulator loads,
// before other files' static objects may be.
const std::vector<Call> &calls()
{
    // Never destroyed: a driver thread may still return from the SDK while the
    // process exits, after static destructors have run.
    static const std::vector<Call> &table = *new std::vector<Call>{
        {"KT_GetDeviceCount", {}, {}, Data::None},
        {"KT_Init", {}, {}, Data::None},
        {"KT_OpenDevice", {"index"}, {"hDev"}, Data::None},
        {"KT_GetImageInfo", {}, {"width", "height"}, Data::None},
        {"KT_GetImage", {"hDev", "waitMs"}, {"len"}, Data::Raw},
        {"KT_RawToBMP", {"width", "height"}, {"len"}, Data::Bmp},
        {"KT_Extract", {"width", "height"}, {"len"}, Data::Feature},
        {"KT_GenTemplateWithImage", {"count", "width", "height"}, {"len"}, Data::Template},
        {"KT_Verify", {}, {"score"}, Data::None},
        {"KT_CloseDevice", {"hDev"}, {}, Data::None},
        {"KT_Free", {}, {}, Data::None},
    };
    // Record::call and find_call hand out pointers into this vector, so it must not grow or change
    // once it is built.
    return table;
}

// parse_mark refuses any mark that is not listed here, so a new kind must be added before a
// session holding it can be read.
const char *const kMarks[] = {"stop"};

// The index of a character is its 6-bit value. base64_decode searches the array with strchr, so
// the terminating zero is needed.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Leaves `out` unchanged on failure. A JSON 3 passes, while 3.0, "3" and true do not.
bool as_int(const json &v, int &out)
{
    if (!v.is_number_integer())
        return false;
    // Taken wide first, so that the range is tested before the narrowing: 3000000000 is refused
    // instead of turning into a negative int.
    const long long x = v.get<long long>();
    if (x < INT_MIN || x > INT_MAX)
        return false;
    out = static_cast<int>(x);
    return true;
}

// Keys of `obj` that `allowed` does not name.
std::string unknown_key(const json &obj, const std::vector<const char *> &allowed)
{
    // With an empty `allowed`, as for a call without arguments, the first key found is already
    // unknown.
    for (const auto &item : obj.items()) {
        bool known = false;
        for (const char *a : allowed)
            known = known || item.key() == a;
        if (!known)
            return item.key();
    }
    return std::string();
}

// Has to run before the other line parsers: parse_load_failure depends on s.version and parse_call
// on s.content. Further header fields, such as "library", are not examined.
bool parse_header(const json &j, Session &s, std::string &msg)
{
    // The order of the tests matters: operator[] on a const json needs an object that has the key,
    // so contains comes first, here and in the parsers below.
    if (!j.is_object() || !j.contains("format") || j["format"] != kFormat) {
        msg = std::string("not a session: the first line must be the header {\"format\":\"") +
              kFormat + "\",...}";
        return false;
    }
    int version = 0;
    if (!j.contains("version") || !as_int(j["version"], version)) {
        msg = "header: no version number";
        return false;
    }
    if (version < kOldestVersion || version > kVersion) {
        msg = "header: version " + std::to_string(version) +
              " is not supported (this reader reads versions " + std::to_string(kOldestVersion) +
              " to " + std::to_string(kVersion) + ")";
        return false;
    }
    s.version = version;
    if (!j.contains("content") || !j["content"].is_boolean()) {
        msg = "header: \"content\" must be true or false";
        return false;
    }
    s.content = j["content"].get<bool>();
    return true;
}

bool parse_mark(const json &j, Session &s, std::string &msg)
{
    const json &m = j["mark"];
    bool known = false;
    for (const char *k : kMarks)
        known = known || (m.is_string() && m == k);
    if (!known) {
        msg = "unknown mark " + m.dump();
        return false;
    }
    int at = -1;
    // Calls are numbered from 1, so the count read so far is also the number of the latest call:
    // after 17 calls only "after":17 passes. At 0 there is no record to attach the mark to, and it
    // goes to marks_first.
    const long last = static_cast<long>(s.calls.size());
    if (!j.contains("after") || !as_int(j["after"], at) || at != last) {
        msg = "mark " + m.dump() + ": \"after\" must be " + std::to_string(last) +
              ", the call before it";
        return false;
    }
    (last == 0 ? s.marks_first : s.calls.back().marks).push_back(m.get<std::string>());
    return true;
}

bool parse_load_failure(const json &j, Session &s, std::string &msg)
{
    // The version in the header decides which lines may follow, so a file that says 1 is refused
    // at its first failure line.
    if (s.version < 2) {
        msg = "a failure line in a version " + std::to_string(s.version) + " session";
        return false;
    }
    std::string extra = unknown_key(j, {"failure", "library", "why"});
    if (j["failure"] != "load" || !extra.empty()) {
        msg = "unknown failure " + j["failure"].dump() +
              (extra.empty() ? "" : ", field \"" + extra + "\"");
        return false;
    }
    // load_failure doubles as the flag for a failure already read. That works because the ": " put
    // between the two texts keeps it from being empty, even when both texts are.
    if (!s.calls.empty() || !s.marks_first.empty() || !s.load_failure.empty()) {
        msg = "failure \"load\": stands right after the header, once";
        return false;
    }
    if (!j.contains("library") || !j["library"].is_string() || !j.contains("why") ||
        !j["why"].is_string()) {
        msg = "failure \"load\": \"library\" and \"why\" must be texts";
        return false;
    }
    s.load_failure = j["library"].get<std::string>() + ": " + j["why"].get<std::string>();
    return true;
}

// Fills `r` step by step and may leave it half filled on failure; parse then drops it. The session
// is only read here and the caller appends the record afterwards.
bool parse_call(const json &j, Session &s, Record &r, std::string &msg)
{
    // is_string comes first because get<std::string> throws on any other type.
    if (!j["call"].is_string() || !(r.call = find_call(j["call"].get<std::string>()))) {
        msg = "unknown call " + j["call"].dump();
        return false;
    }
    const Call &c = *r.call;
    const std::string who = std::string(c.name) + ": ";
    int n = 0;
    // The record is not in s.calls yet, hence the + 1: with 16 calls read, this one must say 17. A
    // gap, a repeat or a swap is refused.
    if (!j.contains("n") || !as_int(j["n"], n) || n != static_cast<int>(s.calls.size()) + 1) {
        msg = who + "\"n\" must be " + std::to_string(s.calls.size() + 1) +
              " (calls are numbered from 1, in order)";
        return false;
    }
    // Refused rather than ignored: "out" is optional, so a misspelt one would otherwise pass as a
    // call without out-values.
    std::string extra = unknown_key(j, {"n", "call", "args", "ret", "out", "us", "data"});
    if (!extra.empty()) {
        msg = who + "unknown field \"" + extra + "\"";
        return false;
    }
    // A call without arguments may leave "args" out. For the others the loop below then reports
    // the first missing name.
    const json args = j.value("args", json::object());
    if (!args.is_object() || !(extra = unknown_key(args, c.args)).empty()) {
        msg = who + "unknown argument \"" + extra + "\"";
        return false;
    }
    // Walks the table, not the JSON object, so r.args has the table's order whatever the file's:
    // {"waitMs":1000,"hDev":1} gives {1, 1000}. write_bound reads the arguments by position.
    for (const char *a : c.args) {
        int v = 0;
        if (!args.contains(a) || !as_int(args[a], v)) {
            msg = who + "argument \"" + a + "\" missing or not an int";
            return false;
        }
        r.args.push_back(v);
    }
    if (!j.contains("ret") || !as_int(j["ret"], r.ret)) {
        msg = who + "\"ret\" missing or not an int";
        return false;
    }
    const json out = j.value("out", json::object());
    if (!out.is_object() || !(extra = unknown_key(out, c.outs)).empty()) {
        msg = who + "unknown out-value \"" + extra + "\"";
        return false;
    }
    // A missing out-value is no error. It gets an empty entry, so that values[i] still belongs to
    // c.outs[i]: a KT_GetImageInfo with only "height" gives an empty entry, then the height.
    for (const char *o : c.outs) {
        int v = 0;
        if (!out.contains(o)) {
            r.outs.values.emplace_back();
        } else if (as_int(out[o], v)) {
            r.outs.values.emplace_back(v);
        } else {
            msg = who + "out-value \"" + o + "\" is not an int";
            return false;
        }
    }
    // Not read through as_int: in an int, microseconds would end at a little under 36 minutes.
    if (!j.contains("us") || !j["us"].is_number_integer() || j["us"].get<long long>() < 0) {
        msg = who + "\"us\" (the duration) missing or negative";
        return false;
    }
    r.us = j["us"].get<long long>();
    if (j.contains("data")) {
        std::string bytes;
        // "data" may be missing even in a content session, but it is refused where no bytes can
        // belong.
        if (!s.content || c.data == Data::None) {
            msg = who + "\"data\" in a " +
                  (s.content ? "call that writes no bytes" : "session without content");
            return false;
        }
        if (!j["data"].is_string() || !base64_decode(j["data"].get<std::string>(), bytes)) {
            msg = who + "\"data\" is not Base64";
            return false;
        }
        // Empty bytes still set the optional, so a call that wrote nothing stays distinct from a
        // line without "data".
        r.data = std::move(bytes);
    }
    return true;
}

} // namespace

// Compares the text, not the pointers. The result stays valid for the whole process, as the table
// is never destroyed.
const Call *find_call(const std::string &name)
{
    for (const Call &c : calls())
        if (name == c.name)
            return &c;
    return nullptr;
}

const Call &call(const char *name)
{
    // There is no null check: the name must be one that the table holds.
    return *find_call(name);
}

std::string call_text(const Call &c, const std::vector<int> &args)
{
    std::string s = std::string(c.name) + "(";
    for (size_t i = 0; i < args.size(); ++i)
        s += (i ? ", " : "") + std::to_string(args[i]);
    return s + ")";
}

size_t write_bound(const Call &c, const std::vector<int> &args, int width, int height)
{
    // For KT_RawToBMP, args[0] and args[1] are width and height. With fewer than two arguments the
    // reported size is used instead.
    if (c.data == Data::Bmp && args.size() >= 2)
        return data_bound(c.data, args[0], args[1]);
    return data_bound(c.data, width, height);
}

size_t data_bound(Data kind, int w, int h)
{
    // Multiplied in 64 bits, since 65536 x 65536 would overflow an int. The header is counted for
    // raw images too, so one limit serves both kinds.
    const bool sane = w > 0 && h > 0 && int64_t(w) * h + KT_BMP_HEADER_BYTES <= INT_MAX;
    // With the 1078-byte header, 256 x 144 gives 36864 bytes raw and 37942 as a BMP. Features and
    // templates have a fixed bound, even when the size is no valid one.
    switch (kind) {
    case Data::Raw:
        return sane ? size_t(w) * size_t(h) : 0;
    case Data::Bmp:
        return sane ? size_t(w) * size_t(h) + KT_BMP_HEADER_BYTES : 0;
    case Data::Feature:
        return KT_FEATURE_BYTES;
    case Data::Template:
        return KT_TEMPLATE_BYTES;
    default:
        return 0;
    }
}

std::string base64_encode(const unsigned char *p, size_t n)
{
    std::string out;
    // Each started group of three bytes becomes four characters: 3 bytes give 4, 4 bytes give 8.
    out.reserve((n + 2) / 3 * 4);
    for (size_t i = 0; i < n; i += 3) {
        // Bytes past the end count as zero and show as '='. The single byte 0x4D gives v =
        // 0x4D0000, indexes 19 and 16, and so "TQ==".
        const uint32_t v = uint32_t(p[i]) << 16 | (i + 1 < n ? uint32_t(p[i + 1]) << 8 : 0) |
                           (i + 2 < n ? uint32_t(p[i + 2]) : 0);
        // v has 24 bits, so this shift leaves just 6 and needs no mask.
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < n ? kAlphabet[v & 63] : '=';
    }
    return out;
}

// On failure `out` may hold the groups decoded before the bad one.
bool base64_decode(const std::string &text, std::string &out)
{
    if (text.size() % 4)
        return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t v = 0;
        int pad = 0;
        for (size_t k = 0; k < 4; ++k) {
            const char ch = text[i + k];
            // strchr also finds the terminating zero, so without this test a zero byte in the text
            // would pass as index 64.
            const char *at = ch ? strchr(kAlphabet, ch) : nullptr;
            // '=' counts as padding only in third or fourth place of the last group. Elsewhere it
            // fails the next test, as the alphabet does not hold it.
            if (ch == '=' && i + 4 == text.size() && k >= 2) {
                ++pad;
                v <<= 6;
                continue;
            }
            // The pad test refuses a character after a '=', as in "TQ=A".
            if (!at || pad)
                return false;
            v = v << 6 | uint32_t(at - kAlphabet);
        }
        // Each '=' takes one byte away: "TQ==" gives v = 0x4D0000 with pad 2, so only 0x4D is
        // written.
        out += char(v >> 16);
        if (pad < 2)
            out += char((v >> 8) & 0xff);
        if (pad < 1)
            out += char(v & 0xff);
    }
    return true;
}

std::string header_line(bool content, const std::string &library)
{
    // By default dump throws on text that is not UTF-8; with `replace` such a library path still
    // gives a header.
    return json{
        {"format", kFormat}, {"version", kVersion}, {"content", content}, {"library", library}}
        .dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string call_line(long n, const Call &c, const std::vector<int> &args, int ret,
                      const Outs &outs, long long us, const unsigned char *data, size_t data_len)
{
    // ordered_json keeps the order of insertion, so the order of these assignments is the order of
    // the fields in the line.
    json j = {{"n", n}, {"call", c.name}};
    json a = json::object(), o = json::object();
    for (size_t i = 0; i < c.args.size() && i < args.size(); ++i)
        a[c.args[i]] = args[i];
    // An empty value writes no key, which parse_call turns back into an empty entry.
    for (size_t i = 0; i < c.outs.size() && i < outs.values.size(); ++i)
        if (outs.values[i])
            o[c.outs[i]] = *outs.values[i];
    j["args"] = std::move(a);
    j["ret"] = ret;
    j["out"] = std::move(o);
    j["us"] = us;
    // The last character is now the object's closing brace; the insertion below puts "data" just
    // before it.
    std::string line = j.dump();
    // Base64 needs no escaping: appended as it is, not scanned by the dump.
    if (data)
        line.insert(line.size() - 1, ",\"data\":\"" + base64_encode(data, data_len) + "\"");
    return line;
}

std::string mark_line(const std::string &mark, long call)
{
    // `call` has to be the number of the last call written, or 0 before the first, because
    // parse_mark accepts nothing else.
    return json{{"mark", mark}, {"after", call}}.dump();
}

std::string load_failure_line(const std::string &library, const std::string &why)
{
    // A path or a loader's message need not be UTF-8.
    return json{{"failure", "load"}, {"library", library}, {"why", why}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
}

bool parse(const std::string &text, Session &out, int &line, std::string &msg)
{
    // Everything is collected in a local session, so a failed parse leaves `out` as it was.
    Session s;
    line = 0;
    size_t pos = 0;
    bool header = false;
    while (pos < text.size()) {
        ++line;
        const size_t nl = text.find('\n', pos);
        // A last line without a newline is refused even if it would parse, so a recording cut off
        // there is noticed.
        if (nl == std::string::npos) {
            msg = "truncated: the last line has no end";
            return false;
        }
        const std::string_view body(text.data() + pos, nl - pos);
        pos = nl + 1;
        // The `false` turns exceptions off: bad text, a blank line included, gives a discarded
        // value.
        json j = json::parse(body, nullptr, false);
        if (j.is_discarded()) {
            msg = "not a JSON object";
            return false;
        }
        if (!header) {
            if (!parse_header(j, s, msg))
                return false;
            header = true;
            continue;
        }
        if (!j.is_object() ||
            (!j.contains("mark") && !j.contains("call") && !j.contains("failure"))) {
            msg = "neither a call, a mark nor a failure";
            return false;
        }
        // "failure" is looked for first, then "mark", then "call"; a line holding several of these
        // keys is taken as the first that matches.
        if (j.contains("failure")) {
            if (!parse_load_failure(j, s, msg))
                return false;
            continue;
        }
        if (j.contains("mark")) {
            if (!parse_mark(j, s, msg))
                return false;
            continue;
        }
        Record r;
        r.line = line;
        if (!parse_call(j, s, r, msg))
            return false;
        s.calls.push_back(std::move(r));
    }
    if (!header) {
        // Reached only for an empty text, since a first line either becomes the header or ends the
        // parse. `line` is still 0 here, but callers count from 1.
        line = 1;
        msg = "empty: no header";
        return false;
    }
    out = std::move(s);
    return true;
}

} // namespace session
