/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * kvt35-sdk-check: a guided check, at the sensor, that a libkvtapi keeps what
 * the kvt35 driver relies on. It loads the SDK the way the driver does (linked
 * at load time, the driver's RUNPATH), runs the driver's sequences with a
 * person following the prompts, and prints a report. It never touches the
 * framework's database or configuration.
 *
 * Exit status: 0 when every step ran and no check failed, 1 when one failed or
 * the check stopped early, 2 for a usage or setup error, 130 after Ctrl-C. A libkvtapi that cannot be loaded is reported by the
 * system's loader before the check starts (status 127).
 */
#include "check.h"
#include "prompt.h"
#include "report.h"

#include <kvtapi.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;
constexpr int kMaxLimitS = 3600;

constexpr char kUsage[] =
    "usage: kvt35-sdk-check [--yes] [--json] [--timeout SECONDS] [--no-stop-check]\n"
    "                       [--session FILE [--session-content]]\n"
    "  --yes              go from prompt to prompt without waiting for Enter\n"
    "  --json             print the report as JSON\n"
    "  --timeout SECONDS  time limit of each prompt (default 30)\n"
    "  --no-stop-check    leave out the stop request during a wait\n"
    "  --session FILE     record every SDK call into FILE through the recording libkvtapi\n"
    "  --session-content  with --session: record images, features and templates too\n";

struct Options {
    CheckOptions check;
    bool json = false;
    const char *session = nullptr;
    bool content = false;
};

bool parse(int argc, char **argv, Options &o)
{
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!strcmp(a, "--yes")) {
            o.check.yes = true;
        } else if (!strcmp(a, "--json")) {
            o.json = true;
        } else if (!strcmp(a, "--no-stop-check")) {
            o.check.stop_check = false;
        } else if (!strcmp(a, "--session-content")) {
            o.content = true;
        } else if (!strcmp(a, "--session") && i + 1 < argc && argv[i + 1][0]) {
            o.session = argv[++i];
        } else if (!strcmp(a, "--timeout") && i + 1 < argc) {
            char *end;
            long s = strtol(argv[++i], &end, 10);
            if (*end || s < 1 || s > kMaxLimitS)
                return false;
            o.check.limit_s = static_cast<int>(s);
        } else {
            return false;
        }
    }
    return !o.content || o.session;
}

std::string dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string real_path(const std::string &path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

/* The file the SDK's functions come from: the library the driver would load. */
std::string loaded_sdk()
{
    Dl_info info;
    void *sym = dlsym(RTLD_DEFAULT, "KT_Init");
    if (!sym || !dladdr(sym, &info) || !info.dli_fname)
        return "";
    return real_path(info.dli_fname);
}

std::string recorder_dir()
{
    const char *env = getenv("KVT35_RECORDER_DIR");
    return real_path(env && *env ? env : KVT35_RECORDER_DIR);
}

/* --session: the check runs again with the recording libkvtapi first in the
 * search path, forwarding to the library it would have loaded. Only the
 * environment changes: the arguments are passed on as they are, no shell. */
int record_session(const Options &o, char **argv)
{
    std::string sdk = loaded_sdk();
    const std::string rec = recorder_dir();
    const std::string recorder = rec + "/libkvtapi.so";
    if (sdk.empty()) {
        fprintf(stderr, "kvt35-sdk-check: cannot tell which libkvtapi is loaded\n");
        return kExitUsage;
    }
    if (access(recorder.c_str(), R_OK) != 0) {
        fprintf(stderr, "kvt35-sdk-check: no recording libkvtapi at %s (KVT35_RECORDER_DIR)\n",
                recorder.c_str());
        return kExitUsage;
    }
    if (dir_of(sdk) == rec) {
        /* The recorder is in front already (LD_LIBRARY_PATH or LD_PRELOAD):
         * the run records through it, to the library it forwards to. */
        const char *next = getenv("KVTREC_LIBRARY");
        if (!next || !*next) {
            fprintf(
                stderr,
                "kvt35-sdk-check: %s is the recorder itself and KVTREC_LIBRARY names no library\n",
                sdk.c_str());
            return kExitUsage;
        }
        sdk = real_path(next);
    }
    const char *old = getenv("LD_LIBRARY_PATH");
    std::string path = old && *old ? rec + ":" + old : rec;
    setenv("LD_LIBRARY_PATH", path.c_str(), 1);
    setenv("KVTREC_LIBRARY", sdk.c_str(), 1);
    setenv("KVTREC_SESSION", o.session, 1);
    if (o.content)
        setenv("KVTREC_CONTENT", "1", 1);
    else
        unsetenv("KVTREC_CONTENT");
    fflush(nullptr);
    execv("/proc/self/exe", argv);
    fprintf(stderr, "kvt35-sdk-check: cannot run again with the recorder: %s\n", strerror(errno));
    return kExitUsage;
}

/* The run under the recorder: KVTREC_SESSION names our file. */
bool recording(const Options &o)
{
    const char *s = getenv("KVTREC_SESSION");
    return s && !strcmp(s, o.session);
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse(argc, argv, o)) {
        fputs(kUsage, stderr);
        return kExitUsage;
    }
    std::string library = loaded_sdk();
    if (o.session) {
        if (!recording(o))
            return record_session(o, argv);
        if (dir_of(library) != recorder_dir()) {
            fprintf(stderr, "kvt35-sdk-check: the recording libkvtapi was not loaded (%s was)\n",
                    library.c_str());
            return kExitUsage;
        }
        library = std::string(getenv("KVTREC_LIBRARY") ? getenv("KVTREC_LIBRARY") : "?") +
                  ", recorded into " + o.session;
    }

    install_interrupt_handler();
    Report report;
    report.set_library(library);
    run_check(o.check, report);
    fputc('\n', stderr); /* the report starts below the last prompt */
    if (o.json)
        report.print_json(stdout);
    else
        report.print_table(stdout);
    fflush(stdout);
    if (report.interrupted())
        return kExitInterrupted;
    /* A check that stopped early has not shown that the SDK is fit. */
    return report.count(Verdict::Fail) > 0 || !report.complete() ? kExitFailed : kExitOk;
}
