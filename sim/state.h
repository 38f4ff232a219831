/* SPDX-License-Identifier: LGPL-3.0-or-later */
// The simulator's state, shared by the SDK exports and the call record.
// Everything the SDK calls touch lives in one State under one mutex; the mutex
// is never held while sleeping or while the call hook runs, so a hook or a
// second thread may use kvtsim_* freely.
#ifndef KVTSIM_STATE_H
#define KVTSIM_STATE_H

#include "kvtsim.h"
#include "scenario.h"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// The library is built with hidden symbols; only the SDK and the kvtsim_*
// functions are exported.
#define KVTSIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace kvtsim {

struct State {
    std::mutex mu;
    Scenario sc;
    std::map<std::string, uint32_t> presses; // deliveries per finger
    std::deque<std::string> calls;           // deque: c_str() stays put on push_back
    std::vector<int> len_cells;              // what each KT_GetImage found in its length cell
    double scale = 1.0;
    kvtsim_call_hook hook = nullptr;
    void *hook_ctx = nullptr;
};

State &st();

// Loads the file that the environment variable `var` names, if any, with
// `load` (0, or -1 and a message). A file that cannot be loaded ends the
// process: a host scripted through its environment has no other way to learn.
void load_from_env(const char *var, int (*load)(const char *path, std::string &msg));

} // namespace kvtsim

#endif
