/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * kvt35-sdk-check: a guided check, at the sensor, that a libkvtapi keeps what
 * the kvt35 driver relies on. It finds the SDK where the driver's loader
 * would (LD_LIBRARY_PATH, then the driver's SDK folder), has a worker process
 * load it and make every call, runs the driver's sequences with a person
 * following the prompts, and prints a report. It never touches the
 * framework's database or configuration.
 *
 * Exit status: 0 when every step ran and no check failed, 1 when one failed or
 * the check stopped early, 2 for a usage or setup error (no libkvtapi found,
 * a templates file that cannot be used), 130 after Ctrl-C or SIGTERM.
 */
#include "check.h"
#include "dayofuse.h"
#include "prompt.h"
#include "report.h"
#include "templates.h"

#include <sys/stat.h>
#include <unistd.h>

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
constexpr char kSdkFile[] = "libkvtapi.so";

constexpr char kUsage[] =
    "kvt35-sdk-check: checks, at the sensor, that a vendor libkvtapi keeps what the\n"
    "kvt35 driver relies on, and prints a report with a verdict on each check, a\n"
    "sentence to send to the vendor for each FAIL and warning, and a summary.\n"
    "It waits for a person at the sensor: follow the prompts (a finger to press or\n"
    "lift, or nothing to touch) and press Enter at each; a default run takes about\n"
    "two minutes. Run it as root, where the driver runs.\n"
    "\n"
    "usage: kvt35-sdk-check [--yes] [--json] [--timeout SECONDS] [--cycles N]\n"
    "         [--no-stop-check] [--no-new-process] [--save-templates FILE]\n"
    "         [--templates FILE] [--session FILE [--session-content]]\n"
    "  --yes                  go from prompt to prompt without waiting for Enter\n"
    "  --json                 print the report as JSON\n"
    "  --timeout SECONDS      time limit of each prompt (default 30, from 1 to 3600)\n"
    "  --cycles N             sessions of the day of use (default 1000, from 10 to\n"
    "                         100000; every 20th with a 500 ms wait)\n"
    "  --no-stop-check        leave out the stop request during a wait\n"
    "  --no-new-process       leave out the step in a new process (a session replay)\n"
    "  --save-templates FILE  keep the run's two templates in FILE (mode 0600; it\n"
    "                         holds fingerprint templates), for --templates with\n"
    "                         another SDK\n"
    "  --templates FILE       verify this run's presses against the templates in FILE\n"
    "  --session FILE         record every SDK call into FILE through the recording\n"
    "                         libkvtapi\n"
    "  --session-content      with --session: record images, features and templates\n"
    "  --help                 print this and exit\n"
    "\n"
    "The SDK is the first libkvtapi.so in LD_LIBRARY_PATH's folders, else\n" KVT35_SDK_DIR
    "/libkvtapi.so.\n"
    "On the simulator (kvt35-sim), the presses come from its scenario:\n"
    "  KVTSIM_SCENARIO=/usr/share/doc/kvt35-sim/examples/sdk-check.scenario \\\n"
    "    kvt35-sdk-check --yes\n"
    "See kvt35-sdk-check(1) and /usr/share/doc/kvt35-driver/sdk-check.md.gz.\n"
    "\n"
    "Exit status: 0 every step ran and no check failed; 1 a check failed or the\n"
    "check stopped early; 2 a usage or setup error; 130 after Ctrl-C or SIGTERM.\n";

struct Options {
    CheckOptions check;
    bool json = false;
    bool help = false;
    const char *session = nullptr;
    bool content = false;
    const char *save = nullptr;
    const char *templates = nullptr;
};

bool usage_error(const std::string &what)
{
    fprintf(stderr, "kvt35-sdk-check: %s\n%s", what.c_str(), kUsage);
    return false;
}

bool parse(int argc, char **argv, Options &o)
{
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc && argv[i + 1][0];
        auto value = [&](const char *&out) {
            if (!has_value)
                return usage_error(a + " needs a FILE");
            out = argv[++i];
            return true;
        };
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--yes") {
            o.check.yes = true;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--no-stop-check") {
            o.check.stop_check = false;
        } else if (a == "--no-new-process") {
            o.check.no_new_process = "--no-new-process";
        } else if (a == "--session-content") {
            o.content = true;
        } else if (a == "--session") {
            if (!value(o.session))
                return false;
        } else if (a == "--save-templates") {
            if (!value(o.save))
                return false;
        } else if (a == "--templates") {
            if (!value(o.templates))
                return false;
        } else if (a == "--timeout") {
            char *end = nullptr;
            long s = has_value ? strtol(argv[i + 1], &end, 10) : 0;
            if (!has_value || *end || s < 1 || s > kMaxLimitS)
                return usage_error("--timeout needs SECONDS from 1 to " +
                                   std::to_string(kMaxLimitS));
            i++;
            o.check.limit_s = static_cast<int>(s);
        } else if (a == "--cycles") {
            char *end = nullptr;
            long n = has_value ? strtol(argv[i + 1], &end, 10) : 0;
            if (!has_value || *end || n < kMinCycles || n > kMaxCycles)
                return usage_error("--cycles needs N from " + std::to_string(kMinCycles) + " to " +
                                   std::to_string(kMaxCycles));
            i++;
            o.check.cycles = static_cast<int>(n);
        } else {
            return usage_error("unknown option " + a);
        }
    }
    if (o.content && !o.session)
        return usage_error("--session-content needs --session FILE");
    return true;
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

/* The library the driver would load: the first libkvtapi.so in a folder of
 * LD_LIBRARY_PATH, else the one in the driver's SDK folder (its RUNPATH). */
std::string find_sdk()
{
    const char *env = getenv("LD_LIBRARY_PATH");
    std::string dirs = env ? env : "";
    size_t pos = 0;
    while (pos <= dirs.size()) {
        size_t end = dirs.find_first_of(":;", pos);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string dir = dirs.substr(pos, end - pos);
        pos = end + 1;
        if (dir.empty())
            continue;
        const std::string path = dir + "/" + kSdkFile;
        if (access(path.c_str(), R_OK) == 0)
            return path;
    }
    const std::string installed = std::string(KVT35_SDK_DIR) + "/" + kSdkFile;
    return access(installed.c_str(), R_OK) == 0 ? installed : "";
}

std::string recorder_dir()
{
    const char *env = getenv("KVT35_RECORDER_DIR");
    return real_path(env && *env ? env : KVT35_RECORDER_DIR);
}

/* --session: the worker loads the recording libkvtapi, which forwards every
 * call to the SDK and writes it into the session. */
bool record_through(const Options &o, const std::string &sdk, CheckOptions &c)
{
    const std::string rec = recorder_dir();
    const std::string recorder = rec + "/" + kSdkFile;
    if (access(recorder.c_str(), R_OK) != 0) {
        fprintf(stderr, "kvt35-sdk-check: no recording libkvtapi at %s (KVT35_RECORDER_DIR)\n",
                recorder.c_str());
        return false;
    }
    if (real_path(dir_of(sdk)) == rec) {
        fprintf(stderr,
                "kvt35-sdk-check: %s is the recorder itself: take its folder out of "
                "LD_LIBRARY_PATH\n",
                sdk.c_str());
        return false;
    }
    c.library = recorder;
    c.env = {{"KVTREC_LIBRARY", sdk},
             {"KVTREC_SESSION", o.session},
             {"KVTREC_CONTENT", o.content ? "1" : "0"}};
    /* The recorder writes one process's calls: a second process would start
     * the session again. */
    c.no_new_process = "--session records one process";
    return true;
}

/* The --templates and --save-templates files, before anyone is at the sensor. */
bool template_files(const Options &o, CheckOptions &c)
{
    std::string why;
    if (o.templates) {
        c.saved_path = o.templates;
        if (!read_template_file(o.templates, c.saved, why)) {
            fprintf(stderr, "kvt35-sdk-check: --templates %s\n", why.c_str());
            return false;
        }
    }
    if (o.save) {
        c.save_path = o.save;
        if (!create_template_file(o.save, why)) {
            fprintf(stderr, "kvt35-sdk-check: --save-templates %s\n", why.c_str());
            return false;
        }
    }
    return true;
}

/* A templates file the run did not fill is not left behind. */
void drop_unsaved(const std::string &path)
{
    struct stat sb;
    if (!path.empty() && lstat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size == 0)
        unlink(path.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse(argc, argv, o))
        return kExitUsage;
    if (o.help) {
        fputs(kUsage, stdout);
        return kExitOk;
    }
    CheckOptions &c = o.check;
    c.sdk = find_sdk();
    if (c.sdk.empty()) {
        fprintf(stderr,
                "kvt35-sdk-check: no %s in LD_LIBRARY_PATH's folders or in %s: install the "
                "vendor's library there\n",
                kSdkFile, KVT35_SDK_DIR);
        return kExitUsage;
    }
    c.library = c.sdk;
    std::string shown = c.sdk;
    if (o.session) {
        if (!record_through(o, c.sdk, c))
            return kExitUsage;
        shown += ", recorded into " + std::string(o.session);
    }
    if (!template_files(o, c))
        return kExitUsage;

    install_interrupt_handler();
    Report report;
    report.set_library(shown);
    run_check(c, report);
    drop_unsaved(c.save_path);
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
