/* SPDX-License-Identifier: LGPL-3.0-or-later */
// Replay of a recorded session (kvtsim.h): the SDK exports hand their calls
// here instead of to the scenario while a session is loaded.
#ifndef KVTSIM_REPLAY_H
#define KVTSIM_REPLAY_H

#include <initializer_list>

namespace kvtsim {

bool replaying();

// Answers the call from the next record of the session: the out-values the
// call has (in kvtapi.h's order, a null pointer where the caller gave none)
// and the buffer the call writes its bytes into (null for none). Records the
// call like every export and returns the recorded value, or -1 once the
// driver left the session.
int replay_call(const char *name, std::initializer_list<int> args,
                std::initializer_list<int *> outs, unsigned char *buf);

// Back to the scenario (kvtsim_reset).
void replay_end();

} // namespace kvtsim

#endif
