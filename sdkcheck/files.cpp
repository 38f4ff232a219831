/* SPDX-License-Identifier: LGPL-3.0-or-later */
#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

namespace {

/* Whether `pid` is this process or one it started. */
bool ours(pid_t pid)
{
    if (pid == getpid())
        return true;
    // The parent is looked up when the event is drained, not when the entry was made. A pid whose
    // status file can't be opened gives no lines and counts as not ours.
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("PPid:", 0) == 0)
            return std::stol(line.substr(5)) == getpid();
    return false;
}

} // namespace

// Attribution is all or nothing: either each folder gets its own group, or groups_ ends up empty,
// which is what attributed() tests.
CreatedFiles::CreatedFiles(std::vector<std::string> folders) : folders_(std::move(folders))
{
    for (const std::string &dir : folders_) {
        const int fd = fanotify_init(
            FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_NONBLOCK | FAN_CLOEXEC, O_RDONLY);
        if (fd < 0 ||
            fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_ONLYDIR,
                          FAN_CREATE | FAN_MOVED_TO | FAN_ONDIR, AT_FDCWD, dir.c_str()) != 0) {
            /* Not root, or a kernel or file system that does not tell: every
             * new entry counts. */
            if (fd >= 0)
                close(fd);
            // Groups opened for earlier folders go too, since a partly filled groups_ would make
            // read() skip the folder scan and miss the rest.
            for (int g : groups_)
                close(g);
            groups_.clear();
            return;
        }
        groups_.push_back(fd);
    }
}

// Takes in the queued events until read() has no more; the groups are non-blocking, so an empty
// queue ends the loop instead of waiting. Removals are not watched, so made_ may hold paths that
// are gone.
void CreatedFiles::drain()
{
    alignas(fanotify_event_metadata) char buf[8192];
    for (size_t i = 0; i < groups_.size(); i++) {
        ssize_t n;
        while ((n = ::read(groups_[i], buf, sizeof buf)) > 0) {
            auto *m = reinterpret_cast<fanotify_event_metadata *>(buf);
            for (; FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
                if (m->vers != FANOTIFY_METADATA_VERSION)
                    return;
                if (m->event_len < sizeof *m + sizeof(fanotify_event_info_fid) || !ours(m->pid))
                    continue;
                auto *info = reinterpret_cast<fanotify_event_info_fid *>(m + 1);
                if (info->hdr.info_type != FAN_EVENT_INFO_TYPE_DFID_NAME)
                    continue;
                // The name follows the variable-length handle: with handle_bytes at 8, it starts 8
                // bytes into f_handle.
                auto *fh = reinterpret_cast<file_handle *>(info->handle);
                const char *name = reinterpret_cast<const char *>(fh->f_handle + fh->handle_bytes);
                made_.insert(folders_[i] + "/" + name);
            }
        }
    }
}

void CreatedFiles::read(long long &entries, long long &kb, long long min_kb)
{
    entries = kb = 0;
    std::set<std::string> now;
    if (attributed()) {
        drain();
        if (first_)
            made_.clear(); /* the growth counts from the first reading */
        now = made_;
    } else {
        for (const std::string &dir : folders_) {
            DIR *d = opendir(dir.c_str());
            if (!d)
                continue;
            while (const dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
                    const std::string path = dir + "/" + e->d_name;
                    // The first reading only fills baseline_, so it reports zero entries.
                    if (first_)
                        baseline_.insert(path);
                    else if (!baseline_.count(path))
                        now.insert(path);
                }
            closedir(d);
        }
    }
    first_ = false;
    for (const std::string &path : now) {
        // An entry removed since is skipped here. lstat sizes a symbolic link itself, not its
        // target.
        struct stat sb;
        if (lstat(path.c_str(), &sb) != 0)
            continue;
        entries++;
        // With min_kb at 4, a 100-byte file divides to 0 and counts as 4, while 10000 bytes count
        // as 9.
        kb += std::max<long long>(min_kb, static_cast<long long>(sb.st_size) / 1024);
    }
}
