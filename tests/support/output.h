/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * Standard output and error of the process both sent to one file while an
 * owner lives, then back: the framework's logger writes info and debug to
 * standard output and errors to standard error.
 */
#ifndef KVT35_SUPPORT_OUTPUT_H
#define KVT35_SUPPORT_OUTPUT_H

class OutputTo {
public:
    /* Flushes both streams, then sends them to `fd` (which the caller keeps). */
    explicit OutputTo(int fd);
    /* Flushes both streams and sends them back. */
    ~OutputTo();
    OutputTo(const OutputTo &) = delete;
    OutputTo &operator=(const OutputTo &) = delete;

    /* Where standard output and error went before. */
    int saved_stdout() const { return saved_out_; }
    int saved_stderr() const { return saved_err_; }

private:
    int saved_out_, saved_err_;
};

#endif
