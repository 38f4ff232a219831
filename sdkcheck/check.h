/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * The steps of the check: libkvtapi driven through the driver's own sequences
 * (open, empty waits, enrollment, capture, matching across sessions and
 * processes, close), each SDK call made by a supervised worker process, each
 * measurement compared with what the driver relies on and entered into the
 * report.
 */
#ifndef KVT35_SDKCHECK_CHECK_H
#define KVT35_SDKCHECK_CHECK_H

#include "dayofuse.h"
#include "report.h"
#include "templates.h"
#include "worker.h"

#include <string>

struct CheckOptions {
    bool yes = false;            /* no Enter between prompts */
    int limit_s = 30;            /* time limit of each prompt */
    bool stop_check = true;      /* the stop request during a wait */
    int cycles = kDefaultCycles; /* sessions of the day of use */
    std::string library;         /* the file the worker loads (the recorder with --session) */
    std::string sdk;             /* the SDK checked */
    WorkerEnv env;               /* given to the worker only (the recorder's) */
    std::string no_new_process;  /* why the new-process step is left out, or "" */
    std::string save_path;       /* --save-templates: created already, or "" */
    std::string saved_path;      /* --templates: the file read into `saved` */
    TemplateFile saved;
};

/* Runs every step that can run and leaves the sensor closed and the SDK
 * released wherever the worker still answers (Ctrl-C included). */
void run_check(const CheckOptions &opt, Report &report);

#endif
