/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * What the fuzz targets share beyond the test support (tests/support): the
 * plug-in loaded once for the run, the simulated sensor scripted in-process,
 * and the checks that turn a wrong answer of the driver into a crash the
 * fuzzer keeps.
 */
#ifndef KVT35_FUZZ_HARNESS_H
#define KVT35_FUZZ_HARNESS_H

#include "stored.h"

#include <biometric_common.h>
#include <biometric_storage.h>

#include <string>

/* The configured plug-in's device record, loaded on first use. Aborts unless
 * the framework's folders are private tmpfs mounts (tests/isolate). */
bio_dev *fuzz_device();

/* Scripts the simulated sensor; aborts on a scenario error. KVT35_FUZZ_SHOW
 * set prints the scenario (to see what a kept input does). */
void fuzz_sensor(const std::string &scenario);

/* Aborts with the message: the fuzzer keeps the input as a crash. */
[[noreturn]] void fuzz_fail(const char *what);

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond))                                                                               \
            fuzz_fail(#cond);                                                                      \
    } while (0)

#endif
