/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * The files an SDK leaves outside the process (in /dev/shm, /tmp and the
 * working folder), as the worker sees them over the day of use: their
 * entries counted and their sizes added, never their content read. Where the
 * kernel tells who made an entry (fanotify, for root), only those of this
 * process and of the processes it started count, whatever else the machine
 * writes there meanwhile; elsewhere every entry that was not there at the
 * first reading does.
 */
#ifndef KVT35_SDKCHECK_FILES_H
#define KVT35_SDKCHECK_FILES_H

#include <set>
#include <string>
#include <vector>

class CreatedFiles {
public:
    explicit CreatedFiles(std::vector<std::string> folders);
    /* Whether the entries are told by who made them. */
    bool attributed() const { return !groups_.empty(); }
    /* The entries made since the first reading that are still there, and
     * their size in KB, each at least `min_kb`. */
    void read(long long &entries, long long &kb, long long min_kb);

private:
    void drain();
    std::vector<std::string> folders_;
    std::vector<int> groups_; /* one fanotify group a folder, in their order */
    std::set<std::string> made_, baseline_;
    bool first_ = true;
};

#endif
