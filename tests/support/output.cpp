/* SPDX-License-Identifier: LGPL-3.0-or-later */
#include "output.h"

#include <unistd.h>

#include <cstdio>

// Swaps the process's descriptors rather than the stdio streams, so output that bypasses stdio
// follows too.
OutputTo::OutputTo(int fd)
{
    fflush(stdout);
    fflush(stderr);
    saved_out_ = dup(STDOUT_FILENO);
    saved_err_ = dup(STDERR_FILENO);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
}

OutputTo::~OutputTo()
{
    // Text still buffered must leave before the descriptors change back.
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out_, STDOUT_FILENO);
    dup2(saved_err_, STDERR_FILENO);
    close(saved_out_);
    close(saved_err_);
}
