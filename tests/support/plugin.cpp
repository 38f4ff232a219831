/* SPDX-License-Identifier: LGPL-3.0-or-later */
#include "plugin.h"

#include <dlfcn.h>
#include <linux/magic.h>
#include <sys/vfs.h>

#include <cstdlib>

namespace {

// A path that statfs cannot examine counts as not being on tmpfs, so a missing folder makes
// framework_isolated() false.
bool on_tmpfs(const char *path)
{
    struct statfs fs {};
    return statfs(path, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

} // namespace

bool framework_isolated()
{
    return on_tmpfs("/var/lib/biometric-auth") && on_tmpfs("/etc/biometric-auth");
}

const char *plugin_path()
{
    const char *path = getenv("KVT35_PLUGIN");
    return path && *path ? path : KVT35_BUILT_PLUGIN;
}

Plugin::Plugin(const char *path) : path_(path)
{
    handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        error_ = std::string("dlopen: ") + dlerror();
        return;
    }
    configure_ = reinterpret_cast<int (*)(bio_dev *, GKeyFile *)>(dlsym(handle_, "ops_configure"));
    // Returning here or above leaves dev_ null, which is how configure() and the destructor know
    // that there is no device record.
    if (!configure_) {
        error_ = "ops_configure is not exported by name";
        return;
    }
    dev_ = static_cast<bio_dev *>(calloc(1, sizeof(bio_dev)));
}

int Plugin::configure(bool enabled, const std::string &lines)
{
    if (!dev_)
        return -1;
    // The key file is made once and loaded again by each later call; loading replaces its earlier
    // contents, so `lines` do not pile up.
    if (!conf_)
        conf_ = g_key_file_new();
    const std::string text = std::string("[kvt35]\nEnable=") + (enabled ? "true" : "false") +
                             "\nDriver=" + path_ + "\n" + lines;
    g_key_file_load_from_data(conf_, text.c_str(), text.size(), G_KEY_FILE_NONE, nullptr);
    configure_result_ = configure_(dev_, conf_);
    return configure_result_;
}

Plugin::~Plugin()
{
    // ops_free is the plug-in's code, so it must run before dlclose. A null dev_priv means there
    // is nothing to release, as when a test has already called ops_free itself.
    if (dev_ && dev_->dev_priv && dev_->ops_free)
        dev_->ops_free(dev_);
    if (conf_)
        g_key_file_free(conf_);
    free(dev_);
    if (handle_)
        dlclose(handle_);
}
