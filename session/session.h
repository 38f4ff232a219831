/* SPDX-License-Identifier: LGPL-3.0-or-later */
// The session file: what the recording libkvtapi writes and the simulator's
// replay reads. JSON Lines, one object per line:
//   line 1   {"format":"kvt35-session","version":1,"content":false,...}
//   a call   {"n":17,"call":"KT_GetImage","args":{"hDev":1,"waitMs":1000},
//             "ret":0,"out":{"len":36864},"us":412}
//   a mark   {"mark":"stop","after":17}
//   a fault  {"failure":"load","library":"/usr/lib/.../libkvtapi.so",
//             "why":"...: cannot open shared object file: ..."}
// "n" counts the calls from 1 in the order they were made; "args" holds the
// call's int arguments by their kvtapi.h names; "out" the out-values the
// caller found after the call (a null pointer gives no key); "us" the
// call's duration in microseconds; "data", only in a content session, the
// Base64 of the bytes the call wrote (image, BMP, feature or template). A mark
// stands after the record of the call during which (or after which) it came.
// A failure line (from version 2) says why the real library could not be
// loaded; it stands before the first call, whose answers are then all -1.
#ifndef KVT35_SESSION_H
#define KVT35_SESSION_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace session {

constexpr const char *kFormat = "kvt35-session";
constexpr int kVersion = 2;       // what the recorder writes
constexpr int kOldestVersion = 1; // the oldest a reader reads: no failure lines

// What kind of bytes a call writes into the caller's buffer, and its bound.
enum class Data { None, Raw, Bmp, Feature, Template };

struct Call {
    const char *name;
    std::vector<const char *> args; // int inputs, in the order of kvtapi.h
    std::vector<const char *> outs; // int out-values
    Data data;
};

// Every call of kvtapi.h; nullptr for an unknown name.
const Call *find_call(const std::string &name);
const Call &call(const char *name); // a name known to exist

// "KT_GetImage(1, 1000)": the call as messages show it.
std::string call_text(const Call &c, const std::vector<int> &args);

// The most bytes of `kind` a caller's buffer holds for an image of w x h
// (0 when that size is no valid one).
size_t data_bound(Data kind, int w, int h);

// The most bytes a call of `c` with `args` may write into the caller's
// buffer, where width x height is the size KT_GetImageInfo last reported,
// whatever it returned: a caller may keep the out-values of a failed call and
// size its raw image buffer by them. The BMP's size is the caller's own.
size_t write_bound(const Call &c, const std::vector<int> &args, int width, int height);

std::string base64_encode(const unsigned char *p, size_t n);
bool base64_decode(const std::string &text, std::string &out);

// One line of a session, without its newline.
std::string header_line(bool content, const std::string &library);
struct Outs {
    std::vector<std::optional<int>> values; // in the order of Call::outs
};
std::string call_line(long n, const Call &c, const std::vector<int> &args, int ret,
                      const Outs &outs, long long us, const unsigned char *data, size_t data_len);
std::string mark_line(const std::string &mark, long call);
std::string load_failure_line(const std::string &library, const std::string &why);

// A session as read back.
struct Record {
    int line = 0;
    const Call *call = nullptr;
    std::vector<int> args;
    int ret = 0;
    Outs outs;
    long long us = 0;
    std::optional<std::string> data; // decoded bytes, content sessions only
    std::vector<std::string> marks;  // the marks that stand after it
};
struct Session {
    int version = kVersion;
    bool content = false;
    std::string load_failure;             // "LIBRARY: WHY" of a failure line, else empty
    std::vector<std::string> marks_first; // marks before the first call
    std::vector<Record> calls;
};

// Reads the whole text; on the first fault false, with the line (from 1) and
// what is wrong.
bool parse(const std::string &text, Session &out, int &line, std::string &msg);

} // namespace session

#endif
