/* SPDX-License-Identifier: LGPL-3.0-or-later */
// The call record and its control functions. The lines live in the shared
// State, so that a reset or a load clears them together with the scenario.

#include "record.h"

#include "state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kvtsim {
namespace {

// Out-of-process hosts can't read the call record: KVTSIM_RECORD names a file
// that gets every line too. One write per line with O_APPEND keeps lines whole
// when several processes or threads share the file.
void append_to_record_file(const std::string &line)
{
    static const char *path = std::getenv("KVTSIM_RECORD");
    if (!path || !*path)
        return;
    // A record that silently misses calls would let a "no SDK call" check pass.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    std::string text = line + "\n";
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        std::fprintf(stderr, "kvtsim: %s: cannot append to the call record: %s\n", path,
                     std::strerror(errno));
        std::abort();
    }
    close(fd);
}

std::string format_call(const char *name, std::initializer_list<int> args, int rc)
{
    std::string s = name;
    s += '(';
    bool first = true;
    for (int a : args) {
        if (!first)
            s += ", ";
        first = false;
        s += std::to_string(a);
    }
    s += ") = ";
    s += std::to_string(rc);
    return s;
}

} // namespace

int record_call(const char *name, std::initializer_list<int> args, int rc)
{
    const std::string line = format_call(name, args, rc);
    kvtsim_call_hook hook;
    void *ctx;
    {
        std::lock_guard<std::mutex> g(st().mu);
        st().calls.push_back(line);
        hook = st().hook;
        ctx = st().hook_ctx;
    }
    append_to_record_file(line);
    if (hook)
        hook(line.c_str(), ctx);
    return rc;
}

} // namespace kvtsim

using kvtsim::st;

KVTSIM_EXPORT size_t kvtsim_call_count(void)
{
    std::lock_guard<std::mutex> g(st().mu);
    return st().calls.size();
}

KVTSIM_EXPORT const char *kvtsim_call_at(size_t i)
{
    std::lock_guard<std::mutex> g(st().mu);
    return i < st().calls.size() ? st().calls[i].c_str() : nullptr;
}

KVTSIM_EXPORT void kvtsim_clear_calls(void)
{
    std::lock_guard<std::mutex> g(st().mu);
    st().calls.clear();
    st().len_cells.clear();
}

KVTSIM_EXPORT size_t kvtsim_image_len_cells(int *out, size_t max)
{
    std::lock_guard<std::mutex> g(st().mu);
    for (size_t i = 0; i < max && i < st().len_cells.size(); i++)
        out[i] = st().len_cells[i];
    return st().len_cells.size();
}

KVTSIM_EXPORT void kvtsim_set_call_hook(kvtsim_call_hook hook, void *ctx)
{
    std::lock_guard<std::mutex> g(st().mu);
    st().hook = hook;
    st().hook_ctx = ctx;
}
