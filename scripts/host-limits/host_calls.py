#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-3.0-or-later
"""Timed calls to the framework's host service on the system bus named by
DBUS_SYSTEM_BUS_ADDRESS, for the host-limits scripts (they start the host).

  host_calls.py stop-window OP ROUNDS DELAY_MS...
      OP is identify or enroll. For each delay, ROUNDS times: the operation's
      call, StopOps DELAY_MS after it (on the same connection), and whether the
      operation then ended. A stop that did not end it within a bound is lost;
      StopOps is then sent again while the device is busy, as a client should.
      Prints one line per round and one summary line per delay:
        OP delay DELAY_MS lost LOST of ROUNDS sent_after_ms MIN..MAX resends N
          stop_answers ANSWERS
  host_calls.py stop-after-launch CLIENT ROUNDS DELAY_MS...
      CLIENT is gdbus (gdbus call of Identify, all users), client
      (biometric-auth-client verify of root's feature 0) or client-enroll
      (biometric-auth-client enroll for root). As stop-window, but the operation is the
      client's, launched as a process, and StopOps is sent DELAY_MS after the
      launch; a stop is lost when the client has not ended within the bound,
      and is sent again while it runs. Prints the same lines, CLIENT for OP.
  host_calls.py poll CALLS [METHOD]
      CALLS calls of METHOD (default UpdateStatus; one of POLL_ARGS), one
      after the other, on one connection.
"""
import subprocess
import sys
import threading
import time

from gi.repository import Gio, GLib

DEV = 100
# How long a stopped operation may take to end after StopOps answered. An
# identify sleeps through the driver's two prompt pauses (2 s) before its
# first wait on the sensor; an enroll waits on the sensor at once.
END_BOUND_S = {"identify": 4.0, "enroll": 2.5}
MAX_RESENDS = 5
# The device status the driver reports while the operation runs.
RUNNING_STATUS = {"identify": 4, "enroll": 201}

# Arguments of the methods that poll calls: root's features, every user's
# identify (each needs a press of an enrolled finger to end), a stop with no
# operation running, a clean of a user with no features.
POLL_ARGS = {
    "UpdateStatus": ("(i)", DEV),
    "GetDevList": (None,),
    "GetDevMesg": ("(i)", DEV),
    "GetNotifyMesg": ("(i)", DEV),
    "GetFeatureList": ("(iiii)", DEV, 0, 0, -1),
    "Identify": ("(iiii)", DEV, -1, 0, -1),
    "StopOps": ("(ii)", DEV, 3),
    "Clean": ("(iiii)", DEV, 1, 0, -1),  # uid 1's features: none, root's stay
}

bus = Gio.bus_get_sync(Gio.BusType.SYSTEM, None)


def call(method, signature, *args, timeout_ms=60000):
    reply = bus.call_sync("org.ukui.Biometric", "/org/ukui/Biometric",
                          "org.ukui.Biometric", method,
                          GLib.Variant(signature, args) if signature else None,
                          None, Gio.DBusCallFlags.NONE, timeout_ms, None)
    return reply.unpack()


def busy(op):
    return call("UpdateStatus", "(i)", DEV)[3] == RUNNING_STATUS[op]


def operation(op):
    if op == "identify":
        return lambda: call("Identify", "(iiii)", DEV, -1, 0, -1)
    if op == "enroll":
        return lambda: call("Enroll", "(iiis)", DEV, 0, 0, "stop-window")
    sys.exit(f"unknown operation {op}")


class CallInThread:
    """The operation's call on a thread of this process (stop-window)."""

    def __init__(self, op):
        self.op = op
        self.answer = []
        run = operation(op)
        self.worker = threading.Thread(target=lambda: self.answer.append(run()))
        self.worker.start()

    def running(self):
        return self.worker.is_alive()

    def wait(self, bound_s):
        self.worker.join(bound_s)

    def busy(self):
        return busy(self.op)

    def result(self):
        return self.answer[0]


# The clients stop-after-launch starts, and the bound of each after a stop:
# both capture with the driver's prompt pauses (2 s) first. Not a search: a
# stopped one returns no list, which kills Debian 13's host (search-no-match).
CLIENTS = {
    "gdbus": ["gdbus", "call", "--system", "--dest", "org.ukui.Biometric",
              "--object-path", "/org/ukui/Biometric", "--method",
              "org.ukui.Biometric.Identify", "--", str(DEV), "-1", "0", "-1"],
    "client": ["biometric-auth-client", "verify", "-d", str(DEV), "-i", "0"],
    "client-enroll": ["biometric-auth-client", "enroll", "-d", str(DEV), "-n", "stop-after-launch"],
}
END_BOUND_S.update({"gdbus": 4.0, "client": 4.0, "client-enroll": 4.0})


class ClientProcess:
    """The operation of a client process (stop-after-launch)."""

    def __init__(self, client):
        self.process = subprocess.Popen(CLIENTS[client], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)

    def running(self):
        return self.process.poll() is None

    def wait(self, bound_s):
        try:
            self.process.wait(bound_s)
        except subprocess.TimeoutExpired:
            pass

    def busy(self):
        return self.running()

    def result(self):
        return f"exit {self.process.returncode}"


def one_round(op, start, delay_ms):
    """Returns (lost, sent_after_ms, StopOps's answer, resends, the operation's answer)."""
    started = time.monotonic()
    running = start(op)
    time.sleep(delay_ms / 1000)
    sent_after_ms = (time.monotonic() - started) * 1000
    stop_answer = call("StopOps", "(ii)", DEV, 3)
    running.wait(END_BOUND_S[op])
    lost = running.running()
    resends = 0
    for _ in range(MAX_RESENDS):
        if not running.running():
            break
        if running.busy():
            call("StopOps", "(ii)", DEV, 3)
            resends += 1
        running.wait(END_BOUND_S[op])
    if running.running():
        sys.exit(f"{op} still running after {resends} more stops")
    return lost, sent_after_ms, stop_answer, resends, running.result()


def stop_window(op, rounds, delays, start=CallInThread):
    for delay in delays:
        lost_count = resend_count = 0
        sent = []
        stop_answers = set()
        for r in range(rounds):
            lost, sent_after_ms, stop_answer, resends, answer = one_round(op, start, delay)
            lost_count += lost
            resend_count += resends
            sent.append(sent_after_ms)
            stop_answers.add(str(stop_answer))
            print(f"{op} delay {delay} round {r + 1}: stop sent after {sent_after_ms:.2f} ms, "
                  f"StopOps {stop_answer}, {'lost' if lost else 'stopped'}, answer {answer}, "
                  f"resent {resends}", flush=True)
        print(f"{op} delay {delay} lost {lost_count} of {rounds} "
              f"sent_after_ms {min(sent):.2f}..{max(sent):.2f} resends {resend_count} "
              f"stop_answers {' '.join(sorted(stop_answers))}", flush=True)


def main():
    if len(sys.argv) >= 5 and sys.argv[1] == "stop-window":
        stop_window(sys.argv[2], int(sys.argv[3]), [int(d) for d in sys.argv[4:]])
    elif len(sys.argv) >= 5 and sys.argv[1] == "stop-after-launch" and sys.argv[2] in CLIENTS:
        stop_window(sys.argv[2], int(sys.argv[3]), [int(d) for d in sys.argv[4:]], ClientProcess)
    elif len(sys.argv) in (3, 4) and sys.argv[1] == "poll":
        method = sys.argv[3] if len(sys.argv) == 4 else "UpdateStatus"
        if method not in POLL_ARGS:
            sys.exit(f"poll: no arguments known for {method}")
        for _ in range(int(sys.argv[2])):
            call(method, *POLL_ARGS[method])
    else:
        sys.exit(__doc__)


main()
