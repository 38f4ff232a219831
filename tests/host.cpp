#include "host.h"

#include "kvt35_priv.h"
#include "kvtsim.h"
#include "pause_recorder.h"

#include <biometric_storage.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

Host *current_host;

void on_status_changed(int, int type)
{
    if (!current_host)
        return;
    bio_dev *dev = current_host->dev();
    switch (type) {
    case STATUS_TYPE_DEVICE:
        current_host->record("status " + std::to_string(dev->dev_status));
        break;
    case STATUS_TYPE_OPERATION:
        current_host->record("result " + std::to_string(dev->ops_result));
        break;
    default:
        current_host->record("notify " + std::to_string(dev->notify_mid));
        break;
    }
}

void on_sdk_call(const char *line, void *ctx)
{
    static_cast<Host *>(ctx)->record(std::string("sdk ") + line);
}

void on_pause(unsigned int seconds, void *ctx)
{
    static_cast<Host *>(ctx)->record("pause " + std::to_string(seconds));
}

bool on_tmpfs(const char *path)
{
    struct statfs fs {};
    return statfs(path, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

std::string log_event(const std::string &line)
{
    static const struct {
        const char *prefix;
        const char *kind;
    } kLevels[] = {
        {"[ INFO] ", "info "},   {"[DEBUG] ", "debug "},   {"[ERROR] ", "error "},
        {"[NOTICE] ", "notice "}, {"[ WARN] ", "warning "},
    };
    for (const auto &level : kLevels) {
        size_t n = strlen(level.prefix);
        if (line.compare(0, n, level.prefix) == 0)
            return level.kind + line.substr(n);
    }
    // The framework's storage echoes the statements that create a database.
    for (const char *statement : {"CREATE TABLE ", "INSERT INTO "})
        if (line.compare(0, strlen(statement), statement) == 0)
            return "sql " + line;
    return std::string();
}

} // namespace

Host::Host(bool enabled)
{
    /* Tests must never reach the machine's own database or configuration. */
    if (!on_tmpfs("/var/lib/biometric-auth") || !on_tmpfs("/etc/biometric-auth")) {
        ADD_FAILURE() << "not isolated: run through tests/isolate (ctest does)";
        abort();
    }
    unlink("/var/lib/biometric-auth/biometric.db");
    setenv("BIO_PRINT_LEVEL", "7", 1);

    kvtsim_reset();
    kvtsim_set_time_scale(0);
    kvtsim_set_call_hook(on_sdk_call, this);
    pause_recorder_set_hook(on_pause, this);

    /* The logger writes info and debug to stdout and errors to stderr; both go
     * to one unbuffered file so that their order is kept. */
    fflush(stdout);
    fflush(stderr);
    setvbuf(stdout, nullptr, _IONBF, 0);
    char path[] = "/tmp/kvt35-host-log-XXXXXX";
    capture_fd_ = mkstemp(path);
    unlink(path);
    saved_stdout_ = dup(STDOUT_FILENO);
    saved_stderr_ = dup(STDERR_FILENO);
    dup2(capture_fd_, STDOUT_FILENO);
    dup2(capture_fd_, STDERR_FILENO);
    // A fresh database, created now so that the framework's lines about
    // creating it are not part of any operation's stream.
    bio_sto_disconnect_db(bio_sto_connect_db());
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        drain_logs_locked();
        events_.clear();
    }
    current_host = this;
    bio_status_changed_callback = on_status_changed;

    const char *plugin_path = getenv("KVT35_PLUGIN");
    plugin_ = dlopen(plugin_path ? plugin_path : "kvt35.so", RTLD_NOW | RTLD_LOCAL);
    if (!plugin_) {
        ADD_FAILURE() << "dlopen: " << dlerror();
        return;
    }
    auto configure = reinterpret_cast<int (*)(bio_dev *, GKeyFile *)>(dlsym(plugin_, "ops_configure"));
    if (!configure) {
        ADD_FAILURE() << "ops_configure is not exported by name";
        return;
    }

    dev_ = static_cast<bio_dev *>(calloc(1, sizeof(bio_dev)));
    conf_ = g_key_file_new();
    std::string text = std::string("[kvt35]\nEnable=") + (enabled ? "true" : "false") +
                       "\nDriver=" + (plugin_path ? plugin_path : "kvt35.so") + "\n";
    g_key_file_load_from_data(conf_, text.c_str(), text.size(), G_KEY_FILE_NONE, nullptr);
    configure_result_ = configure(dev_, conf_);
}

Host::~Host()
{
    if (dev_ && dev_->dev_priv && dev_->ops_free)
        dev_->ops_free(dev_);
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        drain_logs_locked();
    }
    bio_status_changed_callback = nullptr;
    current_host = nullptr;
    kvtsim_set_call_hook(nullptr, nullptr);
    pause_recorder_set_hook(nullptr, nullptr);
    dup2(saved_stdout_, STDOUT_FILENO);
    dup2(saved_stderr_, STDERR_FILENO);
    close(saved_stdout_);
    close(saved_stderr_);
    close(capture_fd_);
    if (conf_)
        g_key_file_free(conf_);
    free(dev_);
    if (plugin_)
        dlclose(plugin_);
}

void Host::scenario(const char *text)
{
    char err[256] = "";
    ASSERT_EQ(kvtsim_load_string(text, err, sizeof err), 0) << err;
}

Host::Priv Host::priv() const
{
    const auto *p = static_cast<const kvt35_driver *>(dev_->dev_priv);
    return Priv{p->stop.load(), p->hDev, p->width, p->height, p->extra_info};
}

void Host::record(std::string event)
{
    std::vector<std::function<void()>> due;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        drain_logs_locked();
        for (auto &t : triggers_)
            if (t.remaining > 0 && event.compare(0, t.prefix.size(), t.prefix) == 0 && --t.remaining == 0)
                due.push_back(t.action);
        record_locked(std::move(event));
    }
    for (auto &action : due)
        action();
}

void Host::record_locked(std::string event)
{
    events_.push_back(std::move(event));
}

/* Lines the logger wrote since the last look become events; anything else
 * (a failing assertion's message) goes on to the real standard output. */
void Host::drain_logs_locked()
{
    char buf[4096];
    for (;;) {
        ssize_t n = pread(capture_fd_, buf, sizeof buf, capture_offset_);
        if (n <= 0)
            break;
        capture_offset_ += n;
        partial_line_.append(buf, static_cast<size_t>(n));
    }
    size_t start = 0, end;
    while ((end = partial_line_.find('\n', start)) != std::string::npos) {
        std::string line = partial_line_.substr(start, end - start);
        std::string event = log_event(line);
        if (line.empty()) {
            /* the second newline of a text that ends in one */
        } else if (!event.empty()) {
            record_locked(event);
        } else if (saved_stdout_ >= 0) {
            line += '\n';
            ssize_t ignored = write(saved_stdout_, line.data(), line.size());
            (void)ignored;
        }
        start = end + 1;
    }
    partial_line_.erase(0, start);
}

std::vector<std::string> Host::events()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    drain_logs_locked();
    return events_;
}

std::vector<std::string> Host::only(std::initializer_list<const char *> kinds)
{
    std::vector<std::string> out;
    for (const auto &e : events()) {
        std::string kind = e.substr(0, e.find(' '));
        for (const char *k : kinds)
            if (kind == k)
                out.push_back(e);
    }
    return out;
}

void Host::clear()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    drain_logs_locked();
    events_.clear();
}

void Host::after(const std::string &prefix, int nth, std::function<void()> action)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    triggers_.push_back(Trigger{prefix, nth, std::move(action)});
}

std::string joined(const std::vector<std::string> &events)
{
    std::string out;
    for (const auto &e : events)
        out += e + "\n";
    return out;
}

Stored::Stored(int uid)
{
    sqlite3 *db = bio_sto_connect_db();
    list = bio_sto_get_feature_info(db, uid, BioT_FingerPrint, const_cast<char *>("kvt35"), 0, -1);
    bio_sto_disconnect_db(db);
}

Stored::~Stored()
{
    bio_sto_free_feature_info_list(list);
}

size_t Stored::count() const
{
    size_t n = 0;
    for (const feature_info *f = list; f; f = f->next)
        n++;
    return n;
}

size_t Stored::sample_count(const feature_info *list)
{
    size_t n = 0;
    for (const feature_info *f = list; f; f = f->next)
        for (const feature_sample *s = f->sample; s; s = s->next)
            n++;
    return n;
}
