#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-3.0-or-later
"""Runs a command on a pseudo-terminal, as a user at a console would: what it
prints is read as it comes, keys are typed when given texts appear, and the
simulated sensor's call record is followed at the same time, so that each line
of either comes with the moment it appeared.

  terminal.py [--record FILE] [--key WHEN KEYS]... [--bound S] -- COMMAND...

  --record FILE   the simulator's call record (KVTSIM_RECORD), followed from
                  its current end
  --key WHEN KEYS types KEYS ("\\r" for Enter, "\\x1b" for Esc) when WHEN
                  appears: "term:TEXT" at a new appearance of TEXT in the
                  output, "sdk:TEXT" at a new record line with TEXT. The keys
                  given for one WHEN are typed in turn, one per appearance;
                  once they are all typed, further appearances type nothing
  --bound S       the command is killed after S seconds (default 60)

Prints one line per event, in order, with the seconds since the start:
  T term LINE      a line the command printed (ANSI codes left out)
  T sdk LINE       a line of the call record
  T key KEYS       keys typed
  T exit STATUS    the command's exit status (128 + N for a signal N), last
"""
import argparse
import codecs
import os
import pty
import re
import select
import signal
import sys
import time

ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")
POLL_S = 0.002  # how often the record is read: the precision of its moments


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--record")
    ap.add_argument("--key", nargs=2, action="append", default=[], metavar=("WHEN", "KEYS"))
    ap.add_argument("--bound", type=float, default=60)
    ap.add_argument("command", nargs="+")
    args = ap.parse_args()

    rules = {}  # (source, text): [keys still to type, appearances seen]
    for when, keys in args.key:
        source, _, text = when.partition(":")
        if source not in ("term", "sdk") or not text:
            sys.exit(f"terminal.py: --key {when}: not term:TEXT or sdk:TEXT")
        rules.setdefault((source, text), [[], 0])[0].append(codecs.decode(keys, "unicode_escape"))

    record = open(args.record, "rb") if args.record else None
    if record:
        record.seek(0, os.SEEK_END)
    started = time.monotonic()

    def event(kind, text):
        print(f"{time.monotonic() - started:.3f} {kind} {text}", flush=True)

    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(args.command[0], args.command)

    decoder = codecs.getincrementaldecoder("utf-8")("replace")
    output = ""  # everything printed, for the term rules
    line = ""  # the line being printed
    record_part = b""
    sdk_seen = {text: 0 for source, text in rules if source == "sdk"}  # record lines with each text
    status = None

    def appeared(source, count):
        """Types the next keys of each rule of SOURCE whose text COUNT(TEXT) finds more often than before."""
        for (rule_source, text), rule in rules.items():
            if rule_source != source or count(text) <= rule[1]:
                continue
            rule[1] = count(text)
            if rule[0]:
                keys = rule[0].pop(0)
                event("key", keys.encode("unicode_escape").decode())
                os.write(fd, keys.encode())

    def read_record():
        nonlocal record_part
        if not record:
            return
        record_part += record.read()
        *lines, record_part = record_part.split(b"\n")
        for raw in lines:
            text = raw.decode("utf-8", "replace")
            event("sdk", text)
            for key in sdk_seen:
                sdk_seen[key] += key in text
            appeared("sdk", sdk_seen.get)

    while status is None:
        if time.monotonic() - started > args.bound:
            os.kill(pid, signal.SIGKILL)
        ready, _, _ = select.select([fd], [], [], POLL_S)
        read_record()
        if ready:
            try:
                data = os.read(fd, 4096)
            except OSError:  # EIO: the terminal's last writer has gone
                data = b""
            if data:
                text = ANSI.sub("", decoder.decode(data))
                output += text
                for c in text:
                    if c in "\r\n":
                        if line.strip():
                            event("term", line.strip())
                        line = ""
                    else:
                        line += c
                appeared("term", output.count)
                continue
        done, wstatus = os.waitpid(pid, os.WNOHANG)
        if done:
            status = os.waitstatus_to_exitcode(wstatus)
    if line.strip():
        event("term", line.strip())
    read_record()
    event("exit", status if status >= 0 else 128 - status)


main()
