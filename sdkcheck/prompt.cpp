/* SPDX-License-Identifier: LGPL-3.0-or-later */
#include "prompt.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// Runs the dialogue on standard error and counts the signals that end it. The handler only changes
// two flags, which wait_enter and Prompter::ask read to give up. A step begins with ask, which
// starts the clock; tick is then called repeatedly to redraw the countdown and learn whether time
// is left, and done clears the line.
volatile sig_atomic_t g_interrupted = 0;
volatile sig_atomic_t g_first_signal = 0;

void on_interrupt(int sig)
{
    if (g_first_signal == 0)
        g_first_signal = sig;
    if (g_interrupted < 2)
        g_interrupted = g_interrupted + 1;
}

// Bounds the delay when a signal lands between the flag test and poll(), which then would not be
// woken by it.
constexpr int kEnterPollMs = 200;

/* Waits for a line on standard input, giving up on Ctrl-C or end of input. */
bool wait_enter()
{
    /* An Enter typed ahead must not skip this prompt. */
    if (isatty(STDIN_FILENO))
        tcflush(STDIN_FILENO, TCIFLUSH);
    fprintf(stderr, "  Press Enter when ready (Ctrl-C ends the check). ");
    for (;;) {
        if (g_interrupted)
            return false;
        struct pollfd p = {STDIN_FILENO, POLLIN, 0};
        int n = poll(&p, 1, kEnterPollMs);
        if (n < 0 && errno != EINTR)
            return false;
        if (n <= 0)
            continue;
        char c;
        ssize_t r;
        // Reads single bytes to take the rest of the line but nothing after its newline. A signal
        // breaks the read with EINTR, and the outer loop then sees the flag.
        while ((r = read(STDIN_FILENO, &c, 1)) == 1 && c != '\n') {
        }
        if (r == 1)
            return true;
        if (r == 0) {
            fprintf(
                stderr,
                "\nkvt35-sdk-check: standard input ended; run with --yes to go on without Enter\n");
            return false;
        }
        if (errno != EINTR)
            return false;
    }
}

} // namespace

void install_interrupt_handler()
{
    struct sigaction sa = {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; /* no SA_RESTART: poll() returns at once */
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    /* A worker that is gone is seen on its reply pipe, not by a signal. */
    signal(SIGPIPE, SIG_IGN);
}

bool interrupted()
{
    return g_interrupted != 0;
}

const char *interrupted_by()
{
    return g_first_signal == SIGTERM ? "SIGTERM" : "Ctrl-C";
}

int interrupt_count()
{
    return g_interrupted;
}

Prompter::Prompter(bool yes, int limit_s)
    : yes_(yes), tty_(isatty(STDERR_FILENO) != 0), limit_s_(limit_s)
{}

bool Prompter::ask(const char *text, int duration_s)
{
    shown_ = -1;
    current_s_ = duration_s > 0 ? duration_s : limit_s_;
    fprintf(stderr, "\n> %s\n", text);
    if (!yes_ && !wait_enter())
        return false;
    if (!tty_ && duration_s == 0)
        fprintf(stderr, "  (time limit %d s)\n", limit_s_);
    // The clock starts after Enter, so the person's waiting costs no time.
    start_ = std::chrono::steady_clock::now();
    tick();
    return !g_interrupted;
}

bool Prompter::tick()
{
    auto spent =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
    // Whole seconds are cut off: with a limit of 30, 29.9 s spent leaves 1, and 30 s leaves 0.
    int left = current_s_ - static_cast<int>(spent.count());
    if (left < 0)
        left = 0;
    if (tty_ && left != shown_) {
        fprintf(stderr, "\r  %2d s left ", left);
        fflush(stderr);
    }
    shown_ = left;
    return left > 0;
}

void Prompter::done()
{
    // Nothing is erased unless a countdown was drawn, so a second call prints nothing.
    if (tty_ && shown_ >= 0)
        fprintf(stderr, "\r\033[K");
    shown_ = -1;
}
