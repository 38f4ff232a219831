/* SPDX-License-Identifier: LGPL-3.0-or-later */
// The scenario language of kvtsim.h: what a script sets and queues, and the
// parser that turns a script into a Scenario. Parsing touches no state of the
// simulator; kvtsim.cpp installs what it returns.
#ifndef KVTSIM_SCENARIO_H
#define KVTSIM_SCENARIO_H

#include <deque>
#include <string>

namespace kvtsim {

struct Event {
    enum Kind { Press, Error } kind = Press;
    int code = 0;       // Error
    std::string finger; // Press
    enum Mode { Timeouts, Millis } mode = Timeouts;
    long long remaining = 0; // timeouts or virtual ms still to pass
};

struct Scenario {
    int devices = 1;
    std::string devices_file; // read by every KT_GetDeviceCount when set
    int init = 0;
    int open_code = 0;
    int open_handle = 1;
    int imageinfo = 0;
    bool imageinfo_sizes = false; // hostile: the sizes written by a failing KT_GetImageInfo too
    int width = 192;
    int height = 192;
    int feature_size = 512;
    int template_size = 640;
    bool image_len_set = false; // hostile: the lengths reported instead of the true ones
    int image_len = 0;
    bool bmp_len_set = false;
    int bmp_len = 0;
    int late_ms = 0;   // virtual ms every KT_GetImage returns past its wait
    int verify_ms = 0; // virtual ms every KT_Verify takes
    int close_code = 0;
    int free_code = 0;
    bool same_finger_check = false;
    int same_finger = 0;
    std::deque<Event> events; // presses and errors, for KT_GetImage
    std::deque<int> bmp_fail, extract_fail, gen_fail, verify_fail;
};

struct ParseError {
    int line = 0;
    std::string msg;
};

// False at the first bad line, with its number and message in `err`; `sc` is
// then half filled and good for nothing.
bool parse_scenario(const std::string &text, Scenario &sc, ParseError &err);

// A decimal int, with an optional '-', and nothing else.
bool parse_int(const std::string &tok, int &out);

// The whole file at `path` into `out`; false with strerror's text in `why`.
bool read_file(const char *path, std::string &out, std::string &why);

// Reads and parses the file at `path`. False with "PATH: cannot read: WHY" or
// "PATH:LINE: MESSAGE" in `msg`.
bool parse_scenario_file(const char *path, Scenario &sc, std::string &msg);

} // namespace kvtsim

#endif
