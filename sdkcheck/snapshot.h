/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * The state of the process that a library loaded into it can change and that
 * its host relies on, taken whole, so that two snapshots around one SDK call
 * show every change the call made, including one nobody thought of: the
 * disposition of every signal and the calling thread's signal mask, the
 * interval timers and POSIX timers, the umask, the working folder, every
 * resource limit, the environment, the locale of every category, what each
 * of the host's descriptors is (0, 1, 2 and those open before the SDK was
 * loaded), locked memory and child processes.
 *
 * A snapshot is a sorted list of named items ("signal SIGPIPE" = "ignored");
 * a difference names the item and its two values. Only the process's own
 * state is read: no file's content, and no variable's value (the environment
 * is compared by a digest of each value).
 */
#ifndef KVT35_SDKCHECK_SNAPSHOT_H
#define KVT35_SDKCHECK_SNAPSHOT_H

#include <map>
#include <set>
#include <string>
#include <vector>

class ProcessState {
public:
    /* The descriptors that are the host's: compared by what they are; the
     * others are the SDK's own. */
    void set_host_fds(std::set<int> fds) { host_fds_ = std::move(fds); }
    /* Every descriptor open now. */
    static std::set<int> open_fds();

    /* Takes the snapshot now. */
    void take();

    struct Change {
        std::string item;          /* "signal SIGPIPE", "umask", "locale LC_CTYPE" */
        std::string before, after; /* "" for an item that was not there */
    };
    /* What differs from `earlier`, in the order of the items. */
    std::vector<Change> since(const ProcessState &earlier) const;

    const std::map<std::string, std::string> &items() const { return items_; }

private:
    std::set<int> host_fds_;
    std::map<std::string, std::string> items_;
};

/* The name of a signal: "SIGPIPE". */
std::string signal_name(int sig);

#endif
