/* SPDX-License-Identifier: LGPL-3.0-or-later */
// The call record: one line per SDK call, "NAME(ARGS) = RC" (kvtsim.h).
#ifndef KVTSIM_RECORD_H
#define KVTSIM_RECORD_H

#include <initializer_list>

namespace kvtsim {

// Records the call, runs the call hook and returns rc: the last step of every
// SDK export.
int record_call(const char *name, std::initializer_list<int> args, int rc);

} // namespace kvtsim

#endif
